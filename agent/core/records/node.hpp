#pragma once
// A remote file or folder as the drive service describes it (camelCase JSON keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"

namespace noreth {

struct Node {
  std::string id;
  std::optional<std::string> parent_id;  // "parentId"; none at the top of the space
  std::string name;
  std::string kind;  // "file", "folder" (or "shortcut", which the store skips)
  std::optional<std::uint64_t> size;
  std::uint64_t version = 0;
  std::optional<std::string> head_revision_id;
  std::uint64_t content_version = 0;
  std::optional<std::string> role;
  std::string updated_at;  // opaque text, empty when the service gave none
  std::string created_at;
  std::optional<std::string> trashed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> device_id;  // key left out of the text when none

  // Reads the stored compact text (or any JSON text): strict, one value, no trailing data.
  static Result<Node> from_text(std::string_view text);
  // The text null gives none; anything else reads as a Node.
  static Result<std::optional<Node>> optional_from_text(std::string_view text);
  // Reads a value the service client already parsed.
  static Result<Node> from_value(const nlohmann::json& value);

  // Compact text, keys in declared order (the `nodes.remote` column).
  std::string to_text() const;
  // In-memory value, keys in byte order (request bodies, replies).
  nlohmann::json to_value() const;

  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace noreth
