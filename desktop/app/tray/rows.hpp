#pragma once
// The rows of the tray's "Pause a Folder" submenu, read from the agent's "folders" result.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace noreth::app::tray {

struct FolderEntry {
  std::string id;
  std::string label;
  bool checked = false;  // the folder is paused
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// One row per item whose "id" is a text, in order; the label is the item's "label" when that is
// a text (even empty), else "Folder". None for a missing result.
std::vector<FolderEntry> entries(const nlohmann::json* folders);

}  // namespace noreth::app::tray
