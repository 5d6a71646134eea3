/*
 * Builds log lines for mirrored folders. Adding and removing give one fixed line each, while
 * States turns a stream of folder views into lines only when the text differs from the last one
 * for that id. Views in a passing state return early and leave the remembered line alone.
 */
#include "agent/daemon/folder_log.hpp"

#include <set>

namespace noreth::folder_log {

namespace {

using json = nlohmann::json;

// A missing key, a null and a value that is not a string all read as empty.
std::string text_of(const json& view, const char* key) {
  auto it = view.find(key);
  return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string added(const Folder& folder) {
  return "folder " + folder.id + " (" + folder.label + "): added at " + folder.path + " (" +
         std::string(direction_name(folder.options.direction)) + ")";
}

std::string removed(std::string_view id, bool keep_in_drive) {
  return "folder " + std::string(id) + ": removed, " +
         (keep_in_drive ? "its drive copy kept" : "its drive copy moved to the drive's trash");
}

std::optional<std::string> States::seen(const json& view) {
  if (!view.is_object()) return std::nullopt;
  const std::string id = text_of(view, "id");
  const std::string state = text_of(view, "state");
  if (id.empty() || state.empty() || state == "scanning" || state == "syncing") {
    return std::nullopt;
  }
  std::string line = "folder " + id + " (" + text_of(view, "label") + "): " + state;
  if (const std::string until = text_of(view, "paused_until"); !until.empty()) {
    line += " until " + until;
  }
  // A set sorts the codes and merges repeats, so the order of the problems alone cannot make a new
  // line.
  std::set<std::string> codes;
  if (auto problems = view.find("problems"); problems != view.end() && problems->is_array()) {
    for (const json& problem : *problems) {
      const std::string code = problem.is_object() ? text_of(problem, "code") : std::string();
      if (!code.empty() && !code.starts_with("skipped_")) codes.insert(code);
    }
  }
  if (!codes.empty()) {
    line += " (";
    // Only the first code follows the opening parenthesis directly: "(a", then "(a, b".
    for (const std::string& code : codes) line += (line.ends_with("(") ? "" : ", ") + code;
    line += ")";
  }
  auto it = logged_.find(id);
  if (it != logged_.end() && it->second == line) return std::nullopt;
  logged_.insert_or_assign(id, line);
  return line;
}

}  // namespace noreth::folder_log
