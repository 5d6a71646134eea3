/*
 * Turns JSON text into values through nlohmann's parser callback, which sees keys as they are
 * read, because the finished object keeps only the last of two equal keys. Both parsers note a
 * repeat in a flag while parsing and act on it afterwards, by giving a discarded value in place of
 * the result. The member lookup accepts such a value and finds nothing in it.
 */
#include "desktop/shell/json_text.hpp"

#include <set>
#include <vector>

namespace noreth::shell {

nlohmann::json parse_watched(std::string_view text, std::initializer_list<std::string_view> watched,
                             std::string* error) {
  bool twice = false;
  std::set<std::string, std::less<>> seen;
  const nlohmann::json::parser_callback_t watch =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        // Depth 1 is directly inside the outermost container, so a watched name further down does
        // not count: {"a":{"a":1}} passes when "a" is watched.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
          const auto& key = value.get_ref<const std::string&>();
          for (std::string_view w : watched) {
            if (key == w && !seen.insert(key).second) twice = true;
          }
        }
        return true;
      };
  try {
    nlohmann::json json = nlohmann::json::parse(text, watch, true);
    if (twice) {
      if (error) *error = "a member is given twice";
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return json;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

nlohmann::json parse_unique(std::string_view text) {
  bool twice = false;
  // One set of keys for each object still open, innermost last: {"a":{"a":1}} uses two sets and
  // passes, while {"a":1,"a":2} fails.
  std::vector<std::set<std::string>> objects;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) objects.emplace_back();
    if (event == E::object_end && !objects.empty()) objects.pop_back();
    if (event == E::key && !objects.empty() &&
        !objects.back().insert(value.get<std::string>()).second) {
      twice = true;
    }
    return true;
  };
  nlohmann::json json = nlohmann::json::parse(text, watch, false);
  if (twice) return nlohmann::json(nlohmann::json::value_t::discarded);
  return json;
}

// The pointer refers into `object`, so it must not be used after that value is changed or
// destroyed.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace noreth::shell
