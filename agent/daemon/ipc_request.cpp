/*
 * Turns a parsed JSON frame into a Request, builds the answers and notices sent back, and extracts
 * typed parameters from a request's params. read_request owns its frame and moves the parts out of
 * it; a frame it refuses comes back as a finished answer in the error side of the result. The
 * parameter readers look a member up through one shared helper, and the integer ones share a
 * second that decides what counts as an unsigned integer. Nothing is kept between calls.
 */
#include "agent/daemon/ipc_request.hpp"

#include <algorithm>
#include <array>

namespace noreth::ipc {

namespace {

using json = nlohmann::json;

bool valid_id(const json& id) {
  return id.is_number() || id.is_string();
}

// A member of an object; null for a missing member and for params that are not an object.
const json* member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  // The pointer leads into params, so it is good only while params lives unchanged.
  return it == params.end() ? nullptr : &*it;
}

bool unsigned_integer(const json& v, std::uint64_t& out) {
  // This branch must come first: is_number_integer() is also true for unsigned values, and 2^64-1
  // read as int64_t would turn into -1 and be refused.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // Values built in code from a signed int, such as json(5), are stored as signed even when not
  // negative. A float such as 10.0 matches neither branch, and out is then left as it was.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

}  // namespace

std::expected<Request, json> read_request(json frame) {
  if (frame.is_object()) {
    auto id = frame.find("id");
    auto method = frame.find("method");
    // Copied before the checks so that a refusal can echo an id of the wrong type: {"id":true} is
    // answered with id true. A missing id gives null.
    json answer_id = id == frame.end() ? json() : *id;
    if (id == frame.end() || !valid_id(*id) || method == frame.end() || !method->is_string()) {
      return std::unexpected(invalid_request_answer(std::move(answer_id)));
    }
    Request r;
    r.id = std::move(*id);
    // get_ref reaches the string stored in the frame, so it is moved; get<std::string>() would
    // copy it.
    r.method = std::move(method->get_ref<std::string&>());
    if (auto params = frame.find("params"); params != frame.end()) r.params = std::move(*params);
    return r;
  }
  // The size is tested before the elements are indexed, because operator[] past the end of a
  // non-const array would grow it. [1] therefore falls through to the refusal with a null id.
  if (frame.is_array() && (frame.size() == 2 || frame.size() == 3) && valid_id(frame[0]) &&
      frame[1].is_string()) {
    Request r;
    r.id = std::move(frame[0]);
    r.method = std::move(frame[1].get_ref<std::string&>());
    if (frame.size() == 3) r.params = std::move(frame[2]);
    return r;
  }
  return std::unexpected(invalid_request_answer(json()));
}

json success_answer(json id, json result) {
  json answer = json::object();
  answer["id"] = std::move(id);
  answer["result"] = std::move(result);
  return answer;
}

json error_answer(json id, std::string code, std::string message) {
  json error = json::object();
  error["code"] = std::move(code);
  error["message"] = std::move(message);
  json answer = json::object();
  answer["error"] = std::move(error);
  answer["id"] = std::move(id);
  return answer;
}

json error_answer(json id, const Error& error) {
  return error_answer(std::move(id), error.client_code(), error.display());
}

json invalid_request_answer(json id) {
  return error_answer(std::move(id), std::string(kInvalidRequestCode),
                      std::string(kInvalidRequestMessage));
}

json queue_full_answer(json id) {
  return error_answer(std::move(id), std::string(kQueueFullCode), std::string(kQueueFullMessage));
}

json resync_notice() {
  json notice = json::object();
  notice["event"] = "status";
  notice["resync"] = true;
  return notice;
}

bool is_inline(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kInline = {
      "hello", "status", "item", "items", "list", "pins", "folders", "changes", "web_url",
      "settings_get"};
  return std::find(kInline.begin(), kInline.end(), method) != kInline.end();
}

namespace param {

Result<std::uint64_t> number(const json& params, std::string_view name) {
  std::uint64_t n = 0;
  const json* v = member(params, name);
  if (!v || !unsigned_integer(*v, n)) {
    return fail(Error::invalid("Missing number " + std::string(name)));
  }
  return n;
}

Result<std::string_view> string(const json& params, std::string_view name) {
  const json* v = member(params, name);
  if (!v || !v->is_string()) return fail(Error::invalid("Missing string " + std::string(name)));
  // The view must refer to the string inside params; one made from a get<std::string>() temporary
  // would dangle.
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::uint64_t>> version(const json& params) {
  const json* v = member(params, "version");
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  std::uint64_t n = 0;
  if (!unsigned_integer(*v, n)) {
    return fail(Error::invalid("version must be a content version integer or null"));
  }
  return std::optional<std::uint64_t>(n);
}

Result<std::vector<std::string>> item_ids(const json& params, std::size_t max) {
  const json* v = member(params, "ids");
  // The array test is needed besides the size: null has size 0 and would otherwise pass as an
  // empty list. An oversized list is refused before any element is copied.
  if (!v || !v->is_array() || v->size() > max) {
    return fail(Error::invalid("ids must contain at most " + std::to_string(max) + " strings"));
  }
  std::vector<std::string> ids;
  ids.reserve(v->size());
  for (const json& e : *v) {
    if (!e.is_string()) return fail(Error::invalid("ids must be strings"));
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

}  // namespace param
}  // namespace noreth::ipc
