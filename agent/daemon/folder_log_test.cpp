/*
 * Checks the exact text of the folder log lines and when they appear. The first test feeds one
 * States object a sequence of views, so each expected result depends on the steps before it. The
 * second checks the lines for adding and removing.
 */
#include "agent/daemon/folder_log.hpp"

#include <gtest/gtest.h>

namespace noreth::folder_log {
namespace {

using json = nlohmann::json;

// By default there are no problems and paused_until is null, which must read as no time at all.
json view(std::string state, json problems = json::array(), json until = nullptr) {
  return {{"id", "f1"},     {"label", "Demo"},      {"path", "/home/u/Demo"},
          {"state", state}, {"problems", problems}, {"paused_until", until},
          {"pending", 0}};
}

// A folder's views as events bring them, and what the log says of each: once per state it
// comes to rest in, with its problem codes, never for the passing states of a pass.
TEST(FolderLogTest, LogsEachStateAFolderComesToRestIn) {
  const json link = json::array({{{"code", "symlink_not_supported"}, {"path", "link"}}});
  const json skipped = json::array({{{"code", "skipped_temp"}, {"path", "a.tmp"}}});
  const json two = json::array({{{"code", "symlink_not_supported"}, {"path", "link"}},
                                {{"code", "name_conflict"}, {"path", "x"}},
                                {{"code", "symlink_not_supported"}, {"path", "other"}}});
  // Step 3 is silent because "syncing" did not replace the remembered "idle", and step 4 because
  // skip codes are left out of the line. Step 9 has three problems but two codes, sorted. Step 12
  // logs "idle" again, since only the last line is remembered. The final two views, an array and
  // an object without an id, give nothing.
  const std::vector<std::pair<json, std::optional<std::string>>> steps = {
      {view("scanning"), std::nullopt},
      {view("idle"), "folder f1 (Demo): idle"},
      {view("syncing"), std::nullopt},
      {view("idle"), std::nullopt},
      {view("idle", skipped), std::nullopt},
      {view("syncing", link), std::nullopt},
      {view("error", link), "folder f1 (Demo): error (symlink_not_supported)"},
      {view("syncing", link), std::nullopt},
      {view("error", link), std::nullopt},
      {view("error", two), "folder f1 (Demo): error (name_conflict, symlink_not_supported)"},
      {view("paused", two, "2026-01-02T03:04:05Z"),
       "folder f1 (Demo): paused until 2026-01-02T03:04:05Z (name_conflict, "
       "symlink_not_supported)"},
      {view("paused"), "folder f1 (Demo): paused"},
      {view("idle"), "folder f1 (Demo): idle"},
      {json::array(), std::nullopt},
      {json{{"state", "idle"}}, std::nullopt},
  };
  States states;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(states.seen(steps[i].first), steps[i].second) << "step " << i;
  }
  // Each folder is followed on its own.
  json other = view("idle");
  // The same state was just logged for "f1", so a line here shows that the memory is kept by id.
  other["id"] = "f2";
  other["label"] = "Other";
  EXPECT_EQ(states.seen(other), "folder f2 (Other): idle");
}

TEST(FolderLogTest, AddedAndRemoved) {
  Folder folder;
  folder.id = "f1";
  folder.label = "Demo";
  folder.path = "/home/u/Demo";
  folder.options.direction = Direction::Backup;
  EXPECT_EQ(added(folder), "folder f1 (Demo): added at /home/u/Demo (backup)");
  EXPECT_EQ(removed("f1", true), "folder f1: removed, its drive copy kept");
  EXPECT_EQ(removed("f1", false), "folder f1: removed, its drive copy moved to the drive's trash");
}

}  // namespace
}  // namespace noreth::folder_log
