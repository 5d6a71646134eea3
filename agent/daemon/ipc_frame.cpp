#include "agent/daemon/ipc_frame.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/core/records/json_value.hpp"

namespace noreth::ipc {

namespace {

using json = nlohmann::json;

// nlohmann's document builder with a limit on nesting.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit BoundedBuilder(json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool deeper() { return ++depth_ <= jsonio::kMaxDepth; }
  std::size_t depth_ = 0;
};

Error read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error::io(std::string(kTruncated));
  return Error::io(ec.value());
}

// Reads a body of `length` bytes, its buffer grown only by what the socket holds at each read:
// a peer that announces a long body and sends little of it holds no more memory than it sent.
asio::awaitable<Result<std::string>> read_body(Socket& socket, std::uint32_t length) {
  std::string body;
  std::error_code ec;
  while (body.size() < length) {
    co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(read_error(ec));
    // Nothing to read from a readable socket: its end (or an error), which the read tells.
    const std::size_t ready = std::max<std::size_t>(socket.available(ec), 1);
    const std::size_t have = body.size();
    const std::size_t want = std::min<std::size_t>(ready, length - have);
    body.resize(have + want);
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(body.data() + have, want), asio::redirect_error(asio::use_awaitable, ec));
    body.resize(have + got);
    if (ec) co_return fail(read_error(ec));
  }
  co_return body;
}

}  // namespace

Result<std::uint32_t> frame_length(const std::array<unsigned char, 4>& header) {
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kMaxFrame) return fail(Error::io(std::string(kFrameLimit)));
  return n;
}

Result<json> parse_body(std::string_view body) {
  json value;
  BoundedBuilder builder(value);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || builder.is_errored()) return fail(Error::io(std::string(kInvalidJson)));
  return value;
}

Result<std::string> encode_frame(const json& value) {
  std::string frame(4, '\0');
  frame.reserve(4 + 128);
  try {
    frame += value.dump();
  } catch (const std::exception& e) {
    return fail(Error::io(e.what()));
  }
  std::size_t n = frame.size() - 4;
  if (n == 0 || n > kMaxFrame) return fail(Error::io(std::string(kFrameLimit)));
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  return frame;
}

asio::awaitable<Result<std::optional<json>>> read_frame(Socket& socket) {
  std::array<unsigned char, 4> header{};
  std::error_code ec;
  // One byte first: an end of the stream here is the orderly end, between frames.
  std::size_t got =
      co_await socket.async_read_some(asio::buffer(header.data(), 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::optional<json>();
  if (ec) co_return fail(Error::io(ec.value()));
  if (got != 1) co_return fail(Error::io(std::string(kTruncated)));
  co_await asio::async_read(socket, asio::buffer(header.data() + 1, 3),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(read_error(ec));
  std::uint32_t length = NORETH_CO_TRY(frame_length(header));
  Result<std::string> read = co_await read_body(socket, length);
  if (!read) co_return fail(std::move(read).error());
  const std::string body = std::move(*read);
  json value = NORETH_CO_TRY(parse_body(body));
  co_return std::optional<json>(std::move(value));
}

asio::awaitable<Result<void>> write_frame(Socket& socket, const json& value) {
  std::string frame = NORETH_CO_TRY(encode_frame(value));
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::io(ec.value()));
  co_return Result<void>{};
}

}  // namespace noreth::ipc
