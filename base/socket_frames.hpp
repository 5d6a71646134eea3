#pragma once
// Frames of the agent's local socket, which both programs speak: a 4-byte big-endian body length
// L (1 to 4,194,304), then L bytes of UTF-8 JSON text holding exactly one value. No other
// header, no terminator; frames follow each other back to back, the same in both directions.
//
// Reading refuses nesting deeper than kMaxDepth levels while it reads, so no value that arrives
// can exhaust the stack when it is later copied or written.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

namespace noreth::frames {

using Socket = asio::local::stream_protocol::socket;

inline constexpr std::uint32_t kMaxBody = 4'194'304;
inline constexpr std::size_t kMaxDepth = 128;

// The body length of a header; none for 0 or above kMaxBody.
std::optional<std::uint32_t> body_length(const std::array<unsigned char, 4>& header);

// One JSON value from a frame body; none for anything else (invalid UTF-8 or JSON, text after
// the value, nesting too deep).
std::optional<nlohmann::json> parse_body(std::string_view body);

struct EncodeError {
  bool too_large = false;  // the body is empty or longer than kMaxBody
  std::string text;        // the writer's text when the value cannot be written as JSON
};
// The whole frame (header and compact JSON body) of a value. The buffer starts with room for
// the header and 128 bytes of body.
std::expected<std::string, EncodeError> encode(const nlohmann::json& value);

struct ReadError {
  enum class Kind { truncated, limit, invalid_json, io };
  Kind kind;
  std::error_code io;  // Kind::io: the read's error
};
// Reads one frame. None when the stream ends cleanly before a frame's first byte; an end of the
// stream anywhere inside a frame is `truncated`, a bad length is `limit` (the body is then not
// read), a body that is not one JSON value `invalid_json`. The body's buffer grows as its bytes
// arrive, never ahead of them to the length the header announces.
asio::awaitable<std::expected<std::optional<nlohmann::json>, ReadError>> read(Socket& socket);

// The user id of the process at the other end of a connected local socket (SO_PEERCRED); the
// error number when the kernel does not tell.
std::expected<unsigned, int> peer_uid(int fd);

}  // namespace noreth::frames
