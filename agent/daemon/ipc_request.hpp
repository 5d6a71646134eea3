#pragma once
// Requests and answers of the agent's socket, and the readers methods use for their parameters.
//
// A request is a JSON object {"id", "method", "params"} (other members ignored, params optional
// and null when absent) or an array [id, method] / [id, method, params]. The id must be a JSON
// number or string and is echoed unchanged; the method a string. Each request gets one answer:
// {"id", "result"} or {"error": {"code", "message"}, "id"}.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"

namespace noreth::ipc {

struct Request {
  nlohmann::json id;  // a number or a string
  std::string method;
  nlohmann::json params;  // null when the request has none
};

// Texts of the answers the connection layer gives by itself.
inline constexpr std::string_view kInvalidRequestCode = "invalid_request";
inline constexpr std::string_view kInvalidRequestMessage = "Request needs id, method and params";
inline constexpr std::string_view kQueueFullCode = "timeout";
inline constexpr std::string_view kQueueFullMessage = "Transfer queue full; retry later";

// The request a frame's value holds, or the invalid-request answer to send in its place. That
// answer carries the frame's "id" member as sent when the frame is an object with one, else null.
std::expected<Request, nlohmann::json> read_request(nlohmann::json frame);

nlohmann::json success_answer(nlohmann::json id, nlohmann::json result);
nlohmann::json error_answer(nlohmann::json id, std::string code, std::string message);
// The code of the error's kind (Error::client_code) and its display text.
nlohmann::json error_answer(nlohmann::json id, const Error& error);
nlohmann::json invalid_request_answer(nlohmann::json id);
nlohmann::json queue_full_answer(nlohmann::json id);

// The notice a client gets in place of the events it fell too far behind to receive.
nlohmann::json resync_notice();

// The cheap reads, answered by the connection's reader itself in request order; every other
// method text (unknown ones too) runs as a queued request. Exact, case-sensitive comparison.
bool is_inline(std::string_view method);

// Parameter readers. A params value that is not an object has no members. Each fails with the
// Invalid kind and the text given.
namespace param {

// An integer from 0 to 2^64-1: "Missing number <name>".
Result<std::uint64_t> number(const nlohmann::json& params, std::string_view name);
// A string (empty accepted), borrowed from params: "Missing string <name>".
Result<std::string_view> string(const nlohmann::json& params, std::string_view name);
// Member "version": absent or null gives none, else an integer from 0 to 2^64-1:
// "version must be a content version integer or null".
Result<std::optional<std::uint64_t>> version(const nlohmann::json& params);
// Member "ids": an array of at most `max` strings, in order, duplicates kept:
// "ids must contain at most <max> strings", then "ids must be strings" for the first
// element that is not one.
Result<std::vector<std::string>> item_ids(const nlohmann::json& params, std::size_t max);

}  // namespace param
}  // namespace noreth::ipc
