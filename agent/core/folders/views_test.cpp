/*
 * Tests the planning filters and visiting orders on small hand-built trees, without an engine. The
 * scan filter also gets a real temporary directory, because telling an inside link from an outside
 * one means resolving it on disk. The filter tests follow the order a pass uses: the scan is
 * skipped first, queued effects become journal sets, those and the skip rules thin out the remote
 * entries, and the baseline view is taken last. Several filters change their arguments in place,
 * so the tests check the journal, the folder and the remote tree as well as return values.
 */
#include "agent/core/folders/views.hpp"

#include <gtest/gtest.h>

#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"

namespace noreth::folders {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Builds a remote node whose name is its id. By default it has no size and hangs under
// "root-node", the id that the baseline test gives the folder's drive node.
Node node(std::string id, std::string kind = "file", std::optional<std::uint64_t> size = {},
          std::optional<std::string> parent = "root-node") {
  Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.size = size;
  n.parent_id = std::move(parent);
  n.name = n.id;
  return n;
}

// The identity defaults to "id:" plus the path, so entries at different paths are different items
// unless a test passes an identity on purpose. `path` is copied rather than moved because the
// identity is built from it afterwards.
LocalEntry entry(std::string path, std::string kind = "file", std::uint64_t size = 1,
                 std::string identity = "") {
  return LocalEntry{.path = path,
                    .kind = std::move(kind),
                    .size = size,
                    .modified_ns = 1,
                    .identity = identity.empty() ? "id:" + path : identity};
}

// Depth decides first: "a", "c.txt" and "b.txt" precede everything under "a/". At depth 0 the
// folder leads, then size 0 comes before 5; at depth 1 the folder "a/y" goes before the file
// "a/x".
TEST(OrderTest, RemoteEntries) {
  RemoteTree remote;
  remote.insert_or_assign("n1", "a", node("n1", "folder"));
  remote.insert_or_assign("n2", "a/x", node("n2", "file", 10));
  remote.insert_or_assign("n3", "b.txt", node("n3", "file", 5));
  remote.insert_or_assign("n4", "a/y", node("n4", "folder"));
  remote.insert_or_assign("n5", "c.txt", node("n5", "file"));  // no size: counts as 0
  std::vector<std::string> paths;
  for (const auto& [path, n] : remote_order(remote)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "c.txt", "b.txt", "a/y", "a/x"}));

  // Two nodes at one path keep node id order.
  RemoteTree twins;
  // Inserted in reverse, so the expected m, z can only come from ordering by id and not from
  // insertion order.
  twins.insert_or_assign("z", "same", node("z"));
  twins.insert_or_assign("m", "same", node("m"));
  std::vector<std::string> ids;
  for (const auto& [path, n] : remote_order(twins)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "z"}));
}

TEST(OrderTest, RemainingLocalEntriesAndDeletions) {
  mirrored::Scanned local;
  for (const LocalEntry& e :
       {entry("a/b", "folder", 0), entry("big", "file", 100), entry("a/c/small", "file", 1),
        entry("a", "folder", 0), entry("held", "file", 0)}) {
    local[e.path] = e;
  }
  // The predicate refuses "held", which with size 0 would otherwise lead the files. Folders come
  // shallowest first, but files ignore depth: "a/c/small" (size 1, depth 2) goes before "big"
  // (size 100, depth 0).
  std::vector<std::string> paths;
  for (const LocalEntry* e :
       remaining_order(local, [](const std::string& p) { return p != "held"; }))
    paths.push_back(e->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/c/small", "big"}));

  SyncedTree::Entries agreed;
  agreed["k1"] = Agreed{node("k1"), entry("a"), {}};
  agreed["k2"] = Agreed{node("k2"), entry("a/b/c"), {}};
  agreed["k3"] = Agreed{node("k3"), entry("a/b"), {}};
  agreed["k4"] = Agreed{node("k4"), entry("x/y"), {}};
  agreed["k5"] = Agreed{node("k5"), entry("still/here"), {}};
  SyncedTree::View view;
  SyncedTree tree;
  for (const auto& [key, a] : agreed) tree.load(key, a);
  for (const SyncedTree::Ref a : tree.refs()) view.emplace(a.key(), a);
  RemoteTree remote;
  // Only k5 is still remote, so it is no deletion. The others have depths 0, 2, 1 and 1 for k1 to
  // k4: k2 goes first, k3 and k4 tie and keep key order, and k1 is last, so a folder goes after
  // what lies below it.
  remote.insert_or_assign("k5", "still/here", node("k5"));
  EXPECT_EQ(deletion_order(view, remote), (std::vector<std::string>{"k2", "k3", "k4", "k1"}));
}

TEST(ViewsTest, ScanFilterCountsSkipsAndRefusesLinks) {
  TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside");
  const auto tree = NativeTree::open(dir / "root").value();
  std::vector<LocalEntry> scanned;
  // Twelve files of 3 bytes give 36 bytes and exceed the cap of 10 samples. Numbering from 10
  // keeps the names at equal length, so path order is also numeric order.
  for (int i = 0; i < 12; ++i) {
    scanned.push_back(entry("t" + std::to_string(10 + i) + ".tmp", "file", 3));
  }
  scanned.push_back(entry("node_modules", "folder", 0));
  scanned.push_back(entry("keep.txt", "file", 7));
  write_file(dir / "root/keep.txt", "keep me");
  // The scanned entries are handmade, but the links must exist on disk to be resolved: "inside"
  // ends under the root, "away" leaves it and "dangling" reaches nothing. "link.tmp" also points
  // inside, yet its name meets a skip rule first, so it is counted as skipped and raises no
  // problem.
  fs::create_symlink("keep.txt", dir / "root/inside");
  fs::create_symlink(dir / "outside", dir / "root/away");
  fs::create_symlink("nowhere", dir / "root/dangling");
  fs::create_symlink("keep.txt", dir / "root/link.tmp");
  for (const char* link : {"inside", "away", "dangling", "link.tmp"}) {
    scanned.push_back(entry(link, "symlink", 0));
  }
  Folder folder;
  // A leftover of an earlier scan; the later size of 2 shows that the filter empties the map
  // before counting.
  folder.skipped["old"] = SkippedCount{1, 1, {}};
  std::vector<FolderProblem> problems;
  std::vector<LocalEntry> skipped;
  const PatternSet rules = folder.options.rules().value();
  const auto kept = skip_local(tree, rules, folder, scanned, problems, skipped);

  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("keep.txt"));
  ASSERT_EQ(folder.skipped.size(), 2u);
  const SkippedCount& temp = folder.skipped.at("temp");
  EXPECT_EQ(temp.files, 12u);  // the link counts as skipped but is no file
  EXPECT_EQ(temp.bytes, 36u);
  // Samples are taken in path order, so "link.tmp" comes before "t10.tmp" and the .tmp files fill
  // the nine places left.
  ASSERT_EQ(temp.samples.size(), 10u);
  EXPECT_EQ(temp.samples.front(), "link.tmp");
  const SkippedCount& dev = folder.skipped.at("developer");
  EXPECT_EQ(dev.files, 0u);
  EXPECT_EQ(dev.samples, std::vector<std::string>{"node_modules"});
  // Twelve files, "node_modules" and "link.tmp". The three links reported as problems are removed
  // from the scan but are not in this list.
  EXPECT_EQ(skipped.size(), 14u);
  EXPECT_EQ(problems,
            (std::vector<FolderProblem>{FolderProblem::make("away", "skipped_external_link"),
                                        FolderProblem::make("dangling", "skipped_external_link"),
                                        FolderProblem::make("inside", "symlink_not_supported")}));
}

TEST(ViewsTest, JournalSetsAndTheRemoteFilters) {
  // The modify carries two different paths, its own and that of its local entry, and both must be
  // covered. The remove has no path and contributes only ids, its children's included.
  PendingEffect create{
      .op_id = "o1", .id = "local:o1", .path = "new.txt", .local = entry("new.txt")};
  PendingEffect modify{
      .op_id = "o2", .old_id = "n2", .id = "n2", .path = "m.txt", .local = entry("moved/m.txt")};
  PendingEffect remove{.op_id = "o3", .old_id = "n3", .id = "n3", .children = {"n4", "n5"}};
  const JournalSets journal = journal_sets({create, modify, remove});
  EXPECT_EQ(journal.ids, (std::set<std::string, std::less<>>{"local:o1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(journal.paths, (std::set<std::string, std::less<>>{"m.txt", "moved/m.txt", "new.txt"}));

  RemoteTree remote;
  // Each entry but n6 falls to a different rule: n1 to a journaled path although its id is
  // unknown, n4 to a journaled child id, n7 to the skip rule for its name, and n8 to the limit of
  // 100 bytes.
  remote.insert_or_assign("n1", "new.txt", node("n1"));
  remote.insert_or_assign("n4", "d/x", node("n4"));
  remote.insert_or_assign("n6", "other", node("n6"));
  remote.insert_or_assign("n7", "build.tmp", node("n7", "file", 3));
  remote.insert_or_assign("n8", "huge", node("n8", "file", 1000));
  FolderOptions options;
  options.max_file_bytes = 100;
  skip_remote(remote, options, options.rules().value());
  drop_journaled(remote, journal);
  std::vector<std::string> ids;
  for (const RemoteTree::Ref item : remote) ids.emplace_back(item.key());
  EXPECT_EQ(ids, std::vector<std::string>{"n6"});
}

// A new file renamed (or a changed one moved) before its queued change was answered is left to
// that change, at its new path too: never a second new item.
TEST(ViewsTest, JournalPathsCoverItemsMovedSinceTheirChangeWasQueued) {
  PendingEffect create{
      .op_id = "o1", .id = "local:o1", .path = "new.txt", .local = entry("new.txt")};
  PendingEffect modify{
      .op_id = "o2", .old_id = "n2", .id = "n2", .path = "m.txt", .local = entry("m.txt")};
  JournalSets journal = journal_sets({create, modify});
  mirrored::Scanned local;
  // "m.txt" was saved anew since (an inode of its own), and the system gave its old inode to a
  // folder made meanwhile: that folder is another item, and so is the drive's item at its path.
  for (const LocalEntry& e :
       {entry("renamed.txt", "file", 1, "id:new.txt"), entry("d/m.txt", "file", 1, "id:m.txt"),
        entry("other.txt"), entry("made", "folder", 0, "id:m.txt")}) {
    local[e.path] = e;
  }
  cover_moved(journal, local);
  // The queued paths stay covered and the new places of both files join them. "made" is absent: it
  // shares the identity "id:m.txt", but the journal recorded that identity for a file, not a
  // folder.
  EXPECT_EQ(journal.paths, (std::set<std::string, std::less<>>{"d/m.txt", "m.txt", "new.txt",
                                                               "renamed.txt"}));
  RemoteTree remote;
  // The id n9 is in no effect; the entry goes only because its path was added by cover_moved,
  // which therefore has to run before drop_journaled.
  remote.insert_or_assign("n9", "renamed.txt", node("n9"));
  remote.insert_or_assign("n6", "other.txt", node("n6"));
  remote.insert_or_assign("n7", "made", node("n7"));
  drop_journaled(remote, journal);
  EXPECT_FALSE(remote.contains("n9"));
  EXPECT_TRUE(remote.contains("n6"));
  EXPECT_TRUE(remote.contains("n7"));
}

TEST(ViewsTest, BaselineView) {
  FolderRecord record;
  record.folder.drive_node = "root-node";
  record.folder.options.max_file_bytes = 100;
  // Records an agreed item whose key is also its node id and whose local identity is "id:" plus
  // its path; the skipped entries below are matched against these.
  const auto agree = [&](std::string key, std::string path, std::uint64_t size = 1) {
    record.baseline.insert(key, Agreed{node(key), entry(path, "file", size), {}});
  };
  agree("journaled", "j.txt");
  agree("skipped-local", "x.tmp");
  agree("refused-remote", "bad");     // still visible under the folder, left out of the remote
  agree("gone", "gone.txt");          // no longer under the folder: a deletion
  agree("grown", "grown.bin", 50);    // agreed small, now past the limit on disk
  agree("moved-big", "old.bin", 50);  // same file, moved and grown
  agree("plain", "plain.txt");
  RemoteTree remote;
  for (const char* key : {"journaled", "skipped-local", "grown", "moved-big", "plain"}) {
    remote.insert_or_assign(key, key, node(key));
  }
  // Only parent links are stored here. "refused-remote" still leads up to "root-node", so its
  // absence from `remote` means it was filtered out; "gone" has no link at all, so its absence
  // means a deletion.
  mirrored::Parents subtree;
  subtree["root-node"] = node("root-node", "folder", {}, std::nullopt).parent_id;
  subtree["refused-remote"] = node("refused-remote").parent_id;
  JournalSets journal;
  journal.ids.insert("journaled");
  // The first entry still lies at its agreed path "grown.bin". The second matches no agreed path
  // and is recognised only by "id:old.bin", the identity agreed for "moved-big".
  const std::vector<LocalEntry> skipped = {entry("grown.bin", "file", 500),
                                           entry("new/place.bin", "file", 500, "id:old.bin")};
  const auto view = baseline_view(record, record.folder.options.rules().value(), remote, subtree,
                                  journal, skipped);
  std::vector<std::string> keys;
  for (const auto& [key, agreed] : view) keys.push_back(key);
  // "gone" has to stay in the view although no remote entry is left, because deletion_order finds
  // deletions as view keys missing from the remote side.
  EXPECT_EQ(keys, (std::vector<std::string>{"gone", "plain"}));
  // The grown files are left alone on both sides.
  EXPECT_FALSE(remote.contains("grown"));
  EXPECT_FALSE(remote.contains("moved-big"));
  EXPECT_TRUE(remote.contains("plain"));
}

}  // namespace
}  // namespace noreth::folders
