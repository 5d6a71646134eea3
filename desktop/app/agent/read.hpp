#pragma once
// Reading the agent's JSON as the application does everywhere: a count is a member that is a
// non-negative integer written without fraction or exponent (anything else counts as 0), a text
// counts only when it is a string, a list only when it is an array.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace noreth::app::agent {

// A non-negative integer (parsed ones are unsigned, built ones may be signed).
inline std::optional<std::uint64_t> whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

inline std::uint64_t count(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  return whole(*found).value_or(0);
}

inline const std::string* text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Whether the member is exactly this text.
inline bool text_is(const nlohmann::json& object, std::string_view key, std::string_view value) {
  const std::string* found = text(object, key);
  return found != nullptr && *found == value;
}

// Whether the member is exactly this boolean.
inline bool boolean_is(const nlohmann::json& object, std::string_view key, bool value) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>() == value;
}

// The member's elements when it is an array; an empty list otherwise.
inline const nlohmann::json& list(const nlohmann::json* object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (object == nullptr || !object->is_object()) return empty;
  const auto found = object->find(key);
  if (found == object->end() || !found->is_array()) return empty;
  return *found;
}

}  // namespace noreth::app::agent
