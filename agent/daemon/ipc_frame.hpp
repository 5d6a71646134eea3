#pragma once
// Frames of the agent's socket, the same in both directions: a 4-byte big-endian body length L
// (1 to 4,194,304), then L bytes of UTF-8 JSON text holding exactly one value. No other header,
// no terminator; frames follow each other back to back.
//
// The agent writes compact JSON; the objects it builds (nlohmann::json, keys in byte order) list
// their members sorted. Reading keeps the last of repeated keys and refuses nesting deeper than
// jsonio::kMaxDepth, so no value that arrives can exhaust the stack when it is copied or written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"

namespace noreth::ipc {

using Socket = asio::local::stream_protocol::socket;

inline constexpr std::uint32_t kMaxFrame = 4'194'304;

// Failure texts (all of the Io kind).
inline constexpr std::string_view kFrameLimit = "IPC frame exceeds limit";
inline constexpr std::string_view kInvalidJson = "Invalid JSON frame";
inline constexpr std::string_view kTruncated = "Unexpected end of data";

// The body length of a frame header; "IPC frame exceeds limit" for 0 or above kMaxFrame.
Result<std::uint32_t> frame_length(const std::array<unsigned char, 4>& header);

// One JSON value from a frame body; "Invalid JSON frame" for anything else (invalid UTF-8 or
// JSON, text after the value, nesting too deep).
Result<nlohmann::json> parse_body(std::string_view body);

// The whole frame (header and compact JSON body) of a value. A value that cannot be written as
// JSON fails with the writer's text; an empty or too long body with "IPC frame exceeds limit".
Result<std::string> encode_frame(const nlohmann::json& value);

// Reads one frame. None when the stream ends cleanly before a frame's first byte; an end of the
// stream anywhere inside a frame is an error ("Unexpected end of data"), as are a bad length
// (the body is then not read), a body that is not one JSON value, and read errors. The body's
// buffer grows as its bytes arrive, never ahead of them to the length the header announces.
asio::awaitable<Result<std::optional<nlohmann::json>>> read_frame(Socket& socket);

// Writes one frame whole. Nothing is written when the value cannot be encoded.
asio::awaitable<Result<void>> write_frame(Socket& socket, const nlohmann::json& value);

}  // namespace noreth::ipc
