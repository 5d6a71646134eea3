// The service goes back in time: its drive is put back to a copy taken earlier, while the agent
// runs. The agent must not take the older drive for the user's wish: it lists the drive afresh
// and merges both sides as a first sync does, so files made or edited in the folder since the
// copy stay (under their own name or beside the older version as a conflict copy), what only
// the older drive holds comes down, and nothing is deleted on either side.
#include <gtest/gtest.h>

#include "tests/agent_folder_case.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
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

TEST_P(AgentHistoryTest, BothSidesMergeWithoutLoss) {
  Tree files = {{"docs", std::nullopt}, {"docs/inner.txt", "inner"}};
  for (int i = 0; i < 8; ++i) files["f" + std::to_string(i) + ".txt"] = "old " + std::to_string(i);
  synced_folder(files);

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
  converges("in step before the restore", newer);

  // The service is put back to the copy while the agent runs.
  service.stop();
  fs::remove_all(service.data());
  fs::copy(copy, service.data(), fs::copy_options::recursive);
  service.restart();
  if (GetParam().expire) service.drive({{"op", "expire_cursors"}});
  Tree restored = files;
  for (int i = 0; i < GetParam().changes_after; ++i) {
    const std::string name = "after-restore-" + std::to_string(i) + ".txt";
    remote_file(name, name);
    restored[name] = name;
  }

  // The agent notices that the service no longer knows its cursor and merges both sides: in
  // the end they hold the same files, among them every file of the folder before the restore
  // and every file of the restored drive, each at its path or in a conflict copy beside it.
  // Conflict copies are made only where both sides hold different bytes at a path.
  Tree expected_files = restored;
  for (const auto& [path, bytes] : newer) expected_files.emplace(path, bytes);
  const auto converged = [&] {
    const Tree here = local_tree(root);
    return here == service.tree(node) && here.size() == expected_files.size() + 2;
  };
  EXPECT_TRUE(eventually(converged))
      << "local: " << difference(local_tree(root), service.tree(node));
  const Tree here = local_tree(root);
  for (const auto& [path, bytes] : newer)
    EXPECT_TRUE(bytes ? kept(here, path, *bytes) : here.contains(path)) << path << " lost";
  for (const auto& [path, bytes] : restored)
    EXPECT_TRUE(bytes ? kept(here, path, *bytes) : here.contains(path)) << path << " lost";
  // The two files edited since the copy (one here, one there) differ from the older drive's.
  for (const char* edited : {"f1.txt", "f2.txt"}) {
    EXPECT_EQ(here.at(edited), restored.at(edited));
    EXPECT_TRUE(kept(here, edited, *newer.at(edited))) << edited;
  }
  drained("after the restore");
  const json spaces = result("status")["spaces"];
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].value("error_details", json::array()).dump().find("invalid_cursor"),
            std::string::npos)
      << spaces.dump();
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentHistoryTest,
                         ::testing::Values(Restore{"AsItWas", false, 0},
                                           Restore{"ThenChanged", false, 1},
                                           Restore{"ThenCursorsExpired", true, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth
