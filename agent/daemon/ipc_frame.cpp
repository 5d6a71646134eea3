/*
 * Adapts the codec in `frames` to the agent's Result and Error types. Each function leaves the
 * framing or parsing to that codec, then turns a failure into a fixed text, the writer's own text
 * or a system error number. No state is kept between calls, and write_frame goes through
 * encode_frame.
 */
#include "agent/daemon/ipc_frame.hpp"

#include <system_error>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/core/records/json_value.hpp"
#include "base/socket_frames.hpp"

namespace noreth::ipc {

namespace {

using json = nlohmann::json;

// What arrives on the socket is later read as records, which refuse deeper nesting.
static_assert(frames::kMaxDepth <= jsonio::kMaxDepth);
// The codec enforces its own limit while callers rely on kMaxFrame, so the build stops if the two
// differ.
static_assert(frames::kMaxBody == kMaxFrame);

Error read_error(const frames::ReadError& e) {
  switch (e.kind) {
    case frames::ReadError::Kind::truncated:
      return Error::io(std::string(kTruncated));
    case frames::ReadError::Kind::limit:
      return Error::io(std::string(kFrameLimit));
    case frames::ReadError::Kind::invalid_json:
      return Error::io(std::string(kInvalidJson));
    case frames::ReadError::Kind::io:
      // An io failure has no fixed text; it leaves the switch to be reported by its error number.
      break;
  }
  return Error::io(e.io.value());
}

}  // namespace

Result<std::uint32_t> frame_length(const std::array<unsigned char, 4>& header) {
  if (auto n = frames::body_length(header)) return *n;
  return fail(Error::io(std::string(kFrameLimit)));
}

Result<json> parse_body(std::string_view body) {
  if (auto value = frames::parse_body(body)) return std::move(*value);
  return fail(Error::io(std::string(kInvalidJson)));
}

Result<std::string> encode_frame(const json& value) {
  auto frame = frames::encode(value);
  if (frame) return std::move(*frame);
  if (frame.error().too_large) return fail(Error::io(std::string(kFrameLimit)));
  return fail(Error::io(frame.error().text));
}

asio::awaitable<Result<std::optional<json>>> read_frame(Socket& socket) {
  auto frame = co_await frames::read(socket);
  if (!frame) co_return fail(read_error(frame.error()));
  // A clean end is a success holding no value, so callers test the Result first, then the
  // optional.
  co_return std::move(*frame);
}

asio::awaitable<Result<void>> write_frame(Socket& socket, const json& value) {
  std::string frame = NORETH_CO_TRY(encode_frame(value));
  std::error_code ec;
  // The buffer only points into `frame`, which must outlive the write. A failure lands in `ec`
  // instead of throwing, possibly after part of the frame was sent.
  co_await asio::async_write(socket, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::io(ec.value()));
  co_return Result<void>{};
}

}  // namespace noreth::ipc
