#pragma once
// Small pure helpers for building service requests and reading their answers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/records/operation.hpp"

namespace noreth::engine {

// "path?k=v&k2=v2" with form-urlencoded keys and values; pairs without a value are left out.
std::string query(std::string_view path,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

// The text escaped as one path segment ("/" becomes "%2F", a space "+").
std::string segment(std::string_view text);

// The node of an answer: its "node" member when it has one, else the answer itself.
Result<Node> parse_node(const nlohmann::json& answer);

// A deterministic id laid out like a version-4 UUID, from an op id and a suffix ("metadata",
// "reopen-2"): retries of the same request carry the same id.
std::string derived_op(std::string_view op_id, std::string_view suffix);

// Checks a byte upload's receipt against the operation: a non-empty "receipt", a "size" equal
// to the item's size, and, when both sides have one, the same SHA-256 (case-insensitive).
Result<void> verify_receipt(const nlohmann::json& answer, const Operation& op);

}  // namespace noreth::engine
