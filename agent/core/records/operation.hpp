#pragma once
// A queued local change and the parts of a multipart upload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/item.hpp"
#include "agent/core/records/node.hpp"

namespace noreth {

struct Part {
  std::uint32_t n = 0;  // counts from 1
  std::string etag;     // empty: treated as not sent
  std::uint64_t size = 0;

  static Result<Part> from_value(const nlohmann::json& value);
  static Result<std::vector<Part>> list_from_value(const nlohmann::json& value);
  static Result<Part> from_text(std::string_view text);
  std::string to_text() const;
  nlohmann::json to_value() const;  // {"etag", "n", "size"}

  friend bool operator==(const Part&, const Part&) = default;
};

struct Operation {
  std::string op_id;
  std::string node_id;
  std::string action;  // "create", "modify" or "delete"
  Item item;
  std::optional<std::string> base_revision_id;
  std::uint64_t base_version = 0;
  std::optional<std::string> spool;  // path of the spooled copy, as text
  std::optional<std::string> sha256;
  std::optional<std::string> upload_id;
  std::vector<Part> parts;
  std::optional<std::string> receipt;
  bool join_started = false;
  std::uint32_t attempt = 0;
  bool name_changed = false;
  bool parent_changed = false;
  std::optional<Node> committed_node;
  bool conflict_copy = false;
  std::optional<std::string> origin;  // key left out when none
  std::uint8_t priority = 0;
  // A folder's deletion that a mirrored folder planned: the nodes below the folder it was
  // planned to take with it (key left out when none).
  std::optional<std::vector<std::string>> planned_below;
  // The versions those nodes had when the deletion was planned, in the same order (key left out
  // when none): a node changed since refuses the deletion.
  std::optional<std::vector<std::uint64_t>> planned_versions;

  static Result<Operation> from_text(std::string_view text);
  // Compact text (the `operations.payload` column). Fails only for a spool path that is not
  // valid UTF-8.
  Result<std::string> to_text() const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

}  // namespace noreth
