/*
 * Turns JSON values into length-prefixed frames and back. On the way in, read takes the header,
 * body_length checks it, read_body collects the bytes and parse_body builds the value under a
 * nesting limit; a failure at one stage ends the read with an error that names its kind. On the
 * way out, encode builds header and body in one buffer and leaves sending to the caller.
 */
#include "base/socket_frames.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace noreth::frames {

namespace {

using json = nlohmann::json;

// nlohmann's document builder with a limit on nesting.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit BoundedBuilder(json& root) : Base(root, /*allow_exceptions=*/false) {}

  // These four methods hide the base's rather than override them; the parser is a template on the
  // handler's type, so it calls these. Returning false stops the parse before the base adds the
  // level.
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
  // Counts the level being opened: at a limit of 128, the 128th nested array passes and the 129th
  // is refused.
  bool deeper() { return ++depth_ <= kMaxDepth; }
  std::size_t depth_ = 0;
};

ReadError read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return ReadError{ReadError::Kind::truncated, {}};
  return ReadError{ReadError::Kind::io, ec};
}

// Reads a body of `length` bytes, its buffer grown only by what the socket holds at each read:
// a peer that announces a long body and sends little of it holds no more memory than it sent.
asio::awaitable<std::expected<std::string, ReadError>> read_body(Socket& socket,
                                                                 std::uint32_t length) {
  std::string body;
  std::error_code ec;
  while (body.size() < length) {
    // Waits without a buffer, so memory is taken only once there is something to read.
    co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(read_error(ec));
    // Nothing to read from a readable socket: its end (or an error), which the read tells.
    const std::size_t ready = std::max<std::size_t>(socket.available(ec), 1);
    const std::size_t have = body.size();
    // Stops at the end of this body, since later bytes belong to the next frame: with length 1000,
    // 600 bytes held and 900 ready, it asks for 400.
    const std::size_t want = std::min<std::size_t>(ready, length - have);
    body.resize(have + want);
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(body.data() + have, want), asio::redirect_error(asio::use_awaitable, ec));
    // A read may deliver less than asked; the unused tail is cut so that body.size() counts
    // received bytes only.
    body.resize(have + got);
    if (ec) co_return std::unexpected(read_error(ec));
  }
  co_return body;
}

}  // namespace

std::optional<std::uint32_t> body_length(const std::array<unsigned char, 4>& header) {
  // Each byte is widened before its shift, as a plain int could not hold 0x80 << 24. Header bytes
  // 0, 0, 1, 2 give 258.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kMaxBody) return std::nullopt;
  return n;
}

std::optional<json> parse_body(std::string_view body) {
  json value;
  BoundedBuilder builder(value);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || builder.is_errored()) return std::nullopt;
  return value;
}

std::expected<std::string, EncodeError> encode(const json& value) {
  // Four placeholder bytes, filled in once the body's length is known.
  std::string frame(4, '\0');
  frame.reserve(4 + 128);
  try {
    // By default dump throws on a string that is not valid UTF-8.
    frame += value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(EncodeError{false, e.what()});
  }
  const std::size_t n = frame.size() - 4;
  if (n == 0 || n > kMaxBody) return std::unexpected(EncodeError{true, {}});
  // Most significant byte first, the reverse of body_length: 258 is written as 0, 0, 1, 2.
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  return frame;
}

asio::awaitable<std::expected<std::optional<json>, ReadError>> read(Socket& socket) {
  using Result = std::expected<std::optional<json>, ReadError>;
  std::array<unsigned char, 4> header{};
  std::error_code ec;
  // One byte first: an end of the stream here is the orderly end, between frames.
  const std::size_t got = co_await socket.async_read_some(
      asio::buffer(header.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return Result(std::optional<json>());
  if (ec) co_return std::unexpected(ReadError{ReadError::Kind::io, ec});
  if (got != 1) co_return std::unexpected(ReadError{ReadError::Kind::truncated, {}});
  // Unlike async_read_some, this goes on until all three bytes are there or an error occurs.
  co_await asio::async_read(socket, asio::buffer(header.data() + 1, 3),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(read_error(ec));
  const auto length = body_length(header);
  // The announced body stays in the socket, so another read would take its bytes for a header.
  if (!length) co_return std::unexpected(ReadError{ReadError::Kind::limit, {}});
  auto body = co_await read_body(socket, *length);
  if (!body) co_return std::unexpected(body.error());
  auto value = parse_body(*body);
  if (!value) co_return std::unexpected(ReadError{ReadError::Kind::invalid_json, {}});
  co_return Result(std::move(value));
}

std::expected<unsigned, int> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel reports the credentials recorded when the connection was set up, not the peer's
  // current ones.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  return static_cast<unsigned>(cred.uid);
}

}  // namespace noreth::frames
