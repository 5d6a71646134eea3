/*
 * Turns the agent's folder list into menu rows in one pass, copying the texts so that the rows do
 * not depend on the JSON afterwards.
 */
#include "desktop/app/tray/rows.hpp"

#include "desktop/app/agent/read.hpp"

namespace noreth::app::tray {

std::vector<FolderEntry> entries(const nlohmann::json* folders) {
  std::vector<FolderEntry> out;
  for (const nlohmann::json& item : agent::list(folders, "items")) {
    const std::string* id = agent::text(item, "id");
    // The id names the folder when its row is clicked, so an item without one gets no row.
    if (id == nullptr) continue;
    const std::string* label = agent::text(item, "label");
    out.push_back(FolderEntry{*id, label != nullptr ? *label : std::string("Folder"),
                              agent::text_is(item, "state", "paused")});
  }
  return out;
}

}  // namespace noreth::app::tray
