// The service goes back in time: its drive is put back to a copy taken earlier. The agent must
// not take the older drive for the user's wish: files made or edited in the folder since the
// copy stay (under their own name or beside the older version) and nothing is deleted on
// either side.
#include <gtest/gtest.h>

#include "tests/agent_folder_case.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

struct Restore {
  std::string name;
  bool expire;          // the restored service also forgets every cursor it handed out
  int changes_after;    // changes made at the restored service before the agent sees it
};

void PrintTo(const Restore& c, std::ostream* os) { *os << c.name; }

class AgentHistoryTest : public testing::agent_drive::AgentFolderCase,
                         public ::testing::WithParamInterface<Restore> {};

// Whether `tree` holds `bytes` at `path` or in a conflict copy of it (same folder, same stem).
bool kept(const Tree& tree, const std::string& path, const std::string& bytes) {
  if (auto it = tree.find(path); it != tree.end() && it->second == bytes) return true;
  const fs::path p(path);
  const std::string stem = (p.parent_path() / p.stem()).generic_string() + " (";
  for (const auto& [other, held] : tree)
    if (other.starts_with(stem) && other.find("onflict") != std::string::npos && held == bytes)
      return true;
  return false;
}

TEST_P(AgentHistoryTest, TheUsersNewerFilesStay) {
  Tree files = {{"docs", std::nullopt}, {"docs/inner.txt", "inner"}};
  for (int i = 0; i < 8; ++i) files["f" + std::to_string(i) + ".txt"] = "old " + std::to_string(i);
  start_synced(files);

  // The copy of the drive as it is now.
  const fs::path copy = dir.path() / "service-copy";
  service.stop();
  fs::copy(service.data(), copy, fs::copy_options::recursive);
  service.restart();

  // Then both sides change: new files, edits, a rename and a delete, here and there.
  write(root / "new-here.txt", "made here");
  write(root / "docs/deeper/new.txt", "made deeper");
  write(root / "f1.txt", "edited here");
  fs::rename(root / "f4.txt", root / "f4-renamed.txt");
  remote_file("new-there.txt", "made there");
  service.drive({{"op", "edit"}, {"id", service.child_id(node, "f2.txt")}, {"content", "edited there"}});
  service.drive({{"op", "trash"}, {"id", service.child_id(node, "f3.txt")}});
  Tree newer = files;
  newer["new-here.txt"] = "made here";
  newer["docs/deeper"] = std::nullopt;
  newer["docs/deeper/new.txt"] = "made deeper";
  newer["f1.txt"] = "edited here";
  newer["f4-renamed.txt"] = "old 4";
  newer.erase("f4.txt");
  newer["new-there.txt"] = "made there";
  newer["f2.txt"] = "edited there";
  newer.erase("f3.txt");
  ends_with("in step before the restore", newer);

  // The service is put back to the copy while the agent runs.
  service.stop();
  fs::remove_all(service.data());
  fs::copy(copy, service.data(), fs::copy_options::recursive);
  service.restart();
  if (GetParam().expire) service.drive({{"op", "expire_cursors"}});
  for (int i = 0; i < GetParam().changes_after; ++i) {
    const std::string name = "after-restore-" + std::to_string(i) + ".txt";
    remote_file(name, name);
  }

  // The agent notices: the service no longer knows the cursor it handed out, and the space
  // shows it. Meanwhile nothing of the user's newer folder is lost or overwritten, and nothing
  // the older drive holds is deleted there.
  const Tree restored = service.tree(node);
  EXPECT_TRUE(eventually([&] {
    const json spaces = result("status")["spaces"];
    return spaces.size() == 1 &&
           spaces[0].value("error_details", json::array()).dump().find("invalid_cursor") !=
               std::string::npos;
  })) << result("status").dump();
  const Tree here = local_tree(root);
  for (const auto& [path, bytes] : newer)
    EXPECT_TRUE(bytes ? kept(here, path, *bytes) : here.contains(path)) << path << " lost";
  const Tree there = service.tree(node);
  for (const auto& [path, bytes] : restored)
    EXPECT_TRUE(there.contains(path)) << path << " deleted at the service";
  EXPECT_EQ(pending_ops(), 0u);
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentHistoryTest,
                         ::testing::Values(Restore{"AsItWas", false, 0},
                                           Restore{"ThenChanged", false, 1},
                                           Restore{"ThenCursorsExpired", true, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth
