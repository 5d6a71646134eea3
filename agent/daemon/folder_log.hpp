#pragma once
// The agent log's lines about mirrored folders: added, removed, and each state a folder comes
// to rest in. Lines name the folder by id and label and carry paths and problem codes, never
// file contents or secrets.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/core/folders/records.hpp"

namespace noreth::folder_log {

// "folder ID (LABEL): added at PATH (DIRECTION)".
std::string added(const Folder& folder);
// "folder ID: removed, its drive copy kept" (or "... moved to the drive's trash").
std::string removed(std::string_view id, bool keep_in_drive);

// Follows the views of "folder" events and tells when a folder has come to rest in another state
// than the one last logged: "folder ID (LABEL): STATE", with " until TIME" for a timed pause and
// the codes of its problems (skip counts left out) in parentheses. The passing states of a pass
// ("scanning", "syncing") are not logged, so a folder whose passes keep finding it in step, or
// keep finding the same problems, is logged once.
class States {
 public:
  // The line to log for this view, if any. A view that does not read as a folder gives none.
  std::optional<std::string> seen(const nlohmann::json& view);

 private:
  std::map<std::string, std::string, std::less<>> logged_;  // id -> the last line logged
};

}  // namespace noreth::folder_log
