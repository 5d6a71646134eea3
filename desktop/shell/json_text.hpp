#pragma once
// Reading small JSON files and answers strictly: the whole text must be one JSON value, and a
// member the reader looks for must not be given twice at the top level.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace noreth::shell {

// The value, or a discarded value when the text is not one JSON value or one of `watched` keys
// of the top-level object comes twice. `error`, when given, gets the reader's message.
nlohmann::json parse_watched(std::string_view text, std::initializer_list<std::string_view> watched,
                             std::string* error = nullptr);

// The value, or a discarded value when the text is not one JSON value or any object in it
// holds a key twice.
nlohmann::json parse_unique(std::string_view text);

// The text of a string member of an object, or nothing.
const std::string* string_member(const nlohmann::json& object, std::string_view key);

}  // namespace noreth::shell
