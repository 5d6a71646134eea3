// Reads arbitrary frame bodies as requests. A request read must carry a number or string id and
// give answers that can be framed; a refused one must get the exact invalid-request answer with
// the frame's own id, or null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/daemon/ipc_frame.hpp"
#include "agent/daemon/ipc_request.hpp"

namespace ipc = noreth::ipc;
using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = ipc::parse_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  json frame = *value;
  auto request = ipc::read_request(std::move(*value));
  if (!request) {
    json id = frame.is_object() && frame.contains("id") ? frame["id"] : json();
    if (request.error() != ipc::invalid_request_answer(id)) std::abort();
    if (!ipc::encode_frame(request.error())) std::abort();
    return 0;
  }
  if (!request->id.is_number() && !request->id.is_string()) std::abort();
  const json& params = request->params;
  (void)ipc::param::number(params, "offset");
  (void)ipc::param::string(params, "space");
  (void)ipc::param::version(params);
  (void)ipc::param::item_ids(params, 32);
  if (!ipc::encode_frame(ipc::success_answer(request->id, params))) std::abort();
  noreth::Error failure = noreth::Error::invalid(request->method);
  auto refused = ipc::encode_frame(ipc::error_answer(request->id, failure));
  if (!refused) std::abort();
  return 0;
}
