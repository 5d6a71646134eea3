// The agent program against changes that meet: both sides change the same item, a file meets a
// folder of the same name, a deletion meets an edit, and a file is edited while a download is on
// its way to replace it. Nothing is dropped: each case ends with the local folder and the drive
// holding the same files, the loser's bytes in a conflict copy beside the item, and the queue and
// the spool empty.
#include <regex>

#include <gtest/gtest.h>

#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

// A tree with the labels of conflict copies ("a (conflict, <device>, <day> <month>).txt", or
// "a (conflict copy).txt" when the service kept the copy) written as "a (conflict).txt", so that
// expectations need not know the device, the day or which side made the copy.
Tree plain(const Tree& tree) {
  static const std::regex label(R"( \(conflict(, [^)/]*| copy)\))");
  Tree out;
  for (const auto& [path, bytes] : tree)
    testing::agent_drive::put(out, std::regex_replace(path, label, " (conflict)"), bytes);
  return out;
}

class AgentConflictsTest : public testing::agent_drive::FolderDriveTest {
 protected:
  // Waits until both sides hold `expected` (conflict labels made plain), then for the queue and
  // the spool to empty.
  void converges_plain(const std::string& step, const Tree& expected) {
    SCOPED_TRACE(step);
    const bool done = eventually([&] {
      return plain(local_tree(root)) == expected && plain(service.tree(node)) == expected;
    });
    EXPECT_TRUE(done) << "local: " << difference(plain(local_tree(root)), expected)
                      << "drive: " << difference(plain(service.tree(node)), expected)
                      << "folder: " << folder(folder_id).dump();
    drained(step);
  }

 public:
  // The changes of the cases below, made on either side.
  using AgentDriveTest::write;
  // The id of the drive item at a folder-relative path.
  std::string id_of(const std::string& path) {
    std::string at = node;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = path.find('/', from);
      at = service.child_id(at, path.substr(from, slash - from));
      if (slash == std::string::npos || at.empty()) return at;
      from = slash + 1;
    }
  }
  // The drive item at `path` gets `bytes`: an edit of the file there, else a new file.
  void remote_write(const std::string& path, const std::string& bytes) {
    if (const std::string id = id_of(path); !id.empty()) {
      service.drive({{"op", "edit"}, {"id", id}, {"content", bytes}});
      return;
    }
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? node : id_of(path.substr(0, slash));
    service.drive({{"op", "create_file"},
                   {"parent", parent},
                   {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                   {"content", bytes}});
  }
  void remote_mkdir(const std::string& name) {
    service.drive({{"op", "create_folder"}, {"parent", node}, {"name", name}});
  }
  void remote_trash(const std::string& path) {
    service.drive({{"op", "trash"}, {"id", id_of(path)}});
  }
};

const Tree kStart = {{"a.txt", "alpha"}, {"d", std::nullopt}, {"d/b.txt", "beta"}};

Tree with(Tree tree, const std::vector<std::pair<std::string, std::optional<std::string>>>& edits,
          const std::vector<std::string>& gone = {}) {
  for (const std::string& path : gone) tree.erase(path);
  for (const auto& [path, bytes] : edits) tree[path] = bytes;
  return tree;
}

struct Meeting {
  std::string name;
  std::function<void(AgentConflictsTest&, const fs::path& root)> local;
  std::function<void(AgentConflictsTest&)> remote;
  Tree after;  // both sides, conflict labels made plain
};

void PrintTo(const Meeting& c, std::ostream* os) { *os << c.name; }

class MeetingTest : public AgentConflictsTest, public ::testing::WithParamInterface<Meeting> {};

// Both sides change while the agent is stopped, so the next start meets both changes at once.
TEST_P(MeetingTest, NothingIsDropped) {
  synced_folder(kStart);
  stop_agent();
  GetParam().local(*this, root);
  GetParam().remote(*this);
  start_agent();
  converges_plain("after the start", GetParam().after);
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeetingTest,
    ::testing::Values(
        Meeting{"BothEdited",
                [](auto& t, const fs::path& root) { t.write(root / "a.txt", "mine, longer"); },
                [](auto& t) { t.remote_write("a.txt", "theirs"); },
                with(kStart, {{"a.txt", "theirs"}, {"a (conflict).txt", "mine, longer"}})},
        Meeting{"BothCreatedDifferent",
                [](auto& t, const fs::path& root) { t.write(root / "n.txt", "mine"); },
                [](auto& t) { t.remote_write("n.txt", "theirs!"); },
                with(kStart, {{"n.txt", "theirs!"}, {"n (conflict).txt", "mine"}})},
        Meeting{"FileAgainstFolder",
                [](auto& t, const fs::path& root) { t.write(root / "x", "a file"); },
                [](auto& t) {
                  t.remote_mkdir("x");
                  t.remote_write("x/y", "inside");
                },
                with(kStart, {{"x", std::nullopt}, {"x/y", "inside"}, {"x (conflict)", "a file"}})},
        // The drive held d/b.txt before the stop, so the edited file is an item of the trashed
        // folder however far the agent had recorded its upload: it gets a conflict name of its
        // own inside the folder's conflict copy.
        Meeting{"RemoteFolderDeleteLocalEditInside",
                [](auto& t, const fs::path& root) { t.write(root / "d" / "b.txt", "beta, mine"); },
                [](auto& t) { t.remote_trash("d"); },
                with(kStart,
                     {{"d (conflict)", std::nullopt}, {"d (conflict)/b (conflict).txt", "beta, mine"}},
                     {"d", "d/b.txt"})},
        Meeting{"FolderAgainstFile",
                [](auto& t, const fs::path& root) { t.write(root / "x" / "y", "inside"); },
                [](auto& t) { t.remote_write("x", "a file"); },
                with(kStart, {{"x", "a file"},
                              {"x (conflict)", std::nullopt},
                              {"x (conflict)/y", "inside"}})},
        Meeting{"LocalDeleteRemoteEdit",
                [](auto&, const fs::path& root) { fs::remove(root / "a.txt"); },
                [](auto& t) { t.remote_write("a.txt", "theirs"); },
                with(kStart, {{"a.txt", "theirs"}})},
        Meeting{"LocalEditRemoteDelete",
                [](auto& t, const fs::path& root) { t.write(root / "a.txt", "mine, kept"); },
                [](auto& t) { t.remote_trash("a.txt"); },
                with(kStart, {{"a (conflict).txt", "mine, kept"}}, {"a.txt"})},
        Meeting{"LocalFolderDeleteRemoteEditInside",
                [](auto&, const fs::path& root) { fs::remove_all(root / "d"); },
                [](auto& t) { t.remote_write("d/b.txt", "beta, theirs"); },
                with(kStart, {{"d/b.txt", "beta, theirs"}})}),
    [](const auto& info) { return info.param.name; });

// A file edited after the pass planned to replace it with the service's newer bytes, while the
// download is on its way, stays the user's: the download does not overwrite it, and the next
// pass keeps both versions.
TEST_F(AgentConflictsTest, AFileEditedBeforeItsReplacementIsKept) {
  synced_folder(kStart);
  // The service holds the content links of the next download back, which keeps the download
  // between its planning and its writing until well after the user's edit.
  auto res = service.post("/dev/faults", {{"method", "POST"},
                                          {"path", "/v1/drive/content/links"},
                                          {"stall_before_ms", 5000}});
  ASSERT_TRUE(res && res->status == 200);
  remote_write("a.txt", "theirs");
  // The pass has planned the download once the folder counts a file left to come down.
  ASSERT_TRUE(eventually([&] {
    const json f = folder(folder_id);
    return !f.is_null() && f["transfer"].is_object() &&
           f["transfer"].value("downFilesLeft", 0) > 0;
  })) << folder(folder_id).dump();
  write(root / "a.txt", "mine, written meanwhile");
  converges_plain("after the download",
            with(kStart, {{"a.txt", "theirs"}, {"a (conflict).txt", "mine, written meanwhile"}}));
  stop_agent();
}

}  // namespace
}  // namespace noreth
