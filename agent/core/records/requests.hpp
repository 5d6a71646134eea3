/*
 * Declares three plain value types, each made by its own static from_value, which gives either a
 * whole record or an error. Modify and Delete name an item by id together with a base_version;
 * Create names a parent instead.
 */
#pragma once
// A local client's request to change an item, read from a method's params.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"

namespace noreth {

struct Create {
  std::string parent;
  std::string name;
  std::string kind;
  std::optional<std::string> source_path;
  std::string op_id;

  static Result<Create> from_value(const nlohmann::json& value);
  friend bool operator==(const Create&, const Create&) = default;
};

struct Modify {
  std::string id;
  std::uint64_t base_version = 0;
  // Optional, so that an absent value stays distinct from an empty string.
  std::optional<std::string> name;
  std::optional<std::string> parent;
  std::optional<std::string> source_path;
  std::string op_id;

  static Result<Modify> from_value(const nlohmann::json& value);
  friend bool operator==(const Modify&, const Modify&) = default;
};

struct Delete {
  std::string id;
  std::uint64_t base_version = 0;
  std::string op_id;

  static Result<Delete> from_value(const nlohmann::json& value);
  friend bool operator==(const Delete&, const Delete&) = default;
};

}  // namespace noreth
