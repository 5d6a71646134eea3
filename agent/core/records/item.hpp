#pragma once
// An item as local clients see it: the agent's own view of a Node (snake_case JSON keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"

namespace noreth {

struct Node;

struct Item {
  std::string id;
  std::string parent;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t version = 0;
  std::uint64_t content_version = 0;
  std::string modified;
  std::string created;
  bool pinned = false;
  std::string state;                 // "cloud", "local", "uploading" or "error"
  std::optional<std::string> error;  // key left out when none
  bool can_write = true;

  // The item view of a remote node: state "cloud", not pinned, parent "root" at the top.
  static Item from(const Node& node);

  static Result<Item> from_text(std::string_view text);
  static Result<Item> from_value(const nlohmann::json& value);
  std::string to_text() const;
  nlohmann::json to_value() const;

  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace noreth
