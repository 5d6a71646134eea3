/*
 * Checks what a local change sends to its remote node, and how conflict copies are named. Each row
 * of the first table fills a fresh record's baseline, builds the intent with local_change and
 * compares its fields; sent_name gets the same arguments, so the two must agree. The label tests
 * use fixed UTC times. The path tests work in a real temporary directory, and because
 * conflict_path creates nothing, they put files and links in place between calls to push the
 * number up.
 */
#include "agent/core/folders/changes.hpp"

#include <gtest/gtest.h>

#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"
#include "base/uuid.hpp"

namespace noreth::folders {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The id is fixed to "n1" because the baseline is searched by the node's id: an entry inserted
// under another key would not be found, and the row would run as if nothing had been agreed.
Node node_at(std::optional<std::string> parent, std::string name = "b.txt") {
  Node n;
  n.id = "n1";
  n.parent_id = std::move(parent);
  n.name = std::move(name);
  n.kind = "file";
  n.head_revision_id = "r1";
  return n;
}

// Only the last component of the path decides the name sent. The directory part is not compared;
// whether a changed file's parent is sent depends on the node's parent id against the parent
// passed in.
LocalEntry entry_at(std::string path, std::string kind = "file") {
  return LocalEntry{.path = std::move(path),
                    .kind = std::move(kind),
                    .size = 4,
                    .modified_ns = 9,
                    .identity = "i1"};
}

TEST(LocalChangeTest, WhatIsSent) {
  struct Case {
    const char* name;
    std::optional<Agreed> agreed;
    LocalEntry local;
    Node remote;
    bool content;
    std::optional<std::string> name_sent;
    std::optional<std::string> parent_sent;
    bool upload;
  };
  const Agreed same{node_at("P"), entry_at("a/b.txt"), "h1"};
  // The service named it "B.txt" while the local name stayed "b.txt".
  const Agreed named_apart{node_at("P", "B.txt"), entry_at("a/b.txt"), "h1"};
  // In the rows with named_apart the local name is still the agreed "b.txt", so it is no rename,
  // and sending it would undo the service's "B.txt". A node now in Q as "C.txt" goes back to P as
  // "B.txt"; one already called "B.txt" needs only the parent; one renamed within P keeps "C.txt".
  // The folder row has content set, yet it uploads nothing, because only files carry content.
  const Case cases[] = {
      {"content only", same, entry_at("a/b.txt"), node_at("P"), true, {}, {}, true},
      {"content and a new name", same, entry_at("a/c.txt"), node_at("P"), true, "c.txt", {}, true},
      {"rename only", same, entry_at("a/c.txt"), node_at("P"), false, "c.txt", "P", false},
      {"content moved elsewhere", same, entry_at("x/b.txt"), node_at("Q"), true, {}, "P", true},
      {"a folder always sends both", std::nullopt, entry_at("a/b.txt", "folder"), node_at("P"),
       true, "b.txt", "P", false},
      {"a node without parent takes the parent",
       same,
       entry_at("a/b.txt"),
       node_at(std::nullopt),
       true,
       {},
       "P",
       true},
      {"no baseline: the local name counts",
       std::nullopt,
       entry_at("a/c.txt"),
       node_at("P"),
       true,
       "c.txt",
       {},
       true},
      {"a difference the baseline held is not a rename",
       named_apart,
       entry_at("a/b.txt"),
       node_at("P", "B.txt"),
       true,
       {},
       {},
       true},
      {"moved elsewhere, it comes back under the name it was agreed on", named_apart,
       entry_at("a/b.txt"), node_at("Q", "C.txt"), true, "B.txt", "P", true},
      {"moved elsewhere under that name, it keeps it",
       named_apart,
       entry_at("a/b.txt"),
       node_at("Q", "B.txt"),
       true,
       {},
       "P",
       true},
      {"renamed in place there, it keeps the drive's name",
       named_apart,
       entry_at("a/b.txt"),
       node_at("P", "C.txt"),
       true,
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    FolderRecord record;
    if (c.agreed) record.baseline.insert("n1", *c.agreed);
    const Intent made = local_change(record, c.local, "P", c.remote, c.content);
    const auto& m = made.get<Intent::Modify>();
    EXPECT_EQ(m.name, c.name_sent) << c.name;
    EXPECT_EQ(sent_name(record, c.local, "P", c.remote, c.content), c.name_sent) << c.name;
    EXPECT_EQ(m.parent, c.parent_sent) << c.name;
    EXPECT_EQ(m.content, c.upload) << c.name;
    EXPECT_EQ(m.entry, c.local) << c.name;
    EXPECT_EQ(m.node, c.remote) << c.name;
    EXPECT_EQ(m.hash, c.agreed ? c.agreed->hash : std::nullopt) << c.name;
    // The base is the node as agreed, not the remote one of the row: with "C.txt" at the service
    // it still says "B.txt".
    EXPECT_EQ(m.base, c.agreed ? std::optional(c.agreed->node) : std::nullopt) << c.name;
    EXPECT_TRUE(is_uuid(m.op_id)) << c.name;
  }
  // Identical arguments must still give two op ids, since operations and their journaled effects
  // are looked up by that id.
  FolderRecord record;
  EXPECT_NE(local_change(record, entry_at("b.txt"), "P", node_at("P"), true).op_id(),
            local_change(record, entry_at("b.txt"), "P", node_at("P"), true).op_id());
}

// Built from sys_days, so the result does not depend on the time zone of the machine that runs the
// test.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(h) +
         std::chrono::minutes(min);
}

TEST(ConflictNameTest, Labels) {
  struct Case {
    std::string device;
    std::chrono::system_clock::time_point at;
    std::string label;
  };
  // Each forbidden character becomes one underscore, nine for nine. U+0085 takes two bytes, c2 85,
  // but is replaced as one character, so with DEL before it there are two underscores, while the ü
  // (c3 bc) stays. The day has no leading zero.
  const Case cases[] = {
      {"host:1", utc(2025, 3, 5, 12, 0), "conflict, host_1, 5 Mar"},
      {"a\tb/c", utc(2025, 12, 31, 23, 59), "conflict, a_b_c, 31 Dec"},
      {"<>:\"/\\|?*", utc(2024, 1, 1, 0, 0), "conflict, _________, 1 Jan"},
      {"Bücher\x7f\u0085", utc(2024, 2, 29, 0, 1), "conflict, Bücher__, 29 Feb"},
      // Just after midnight UTC the new day counts, whatever the local calendar says.
      {"D", utc(2025, 7, 1, 0, 0) + std::chrono::seconds(1), "conflict, D, 1 Jul"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_label(c.device, c.at), c.label) << c.device;
}

TEST(ConflictNameTest, FreePaths) {
  TempDir dir;
  const auto tree = NativeTree::open(dir.path()).value();
  const auto day = utc(2025, 3, 5, 8, 0);
  fs::create_directories(dir / "a/b");
  EXPECT_EQ(conflict_path(tree, "a/b/report.txt", "host:1", day).value(),
            "a/b/report (conflict, host_1, 5 Mar).txt");
  write_file(dir / "a/b/report (conflict, host_1, 5 Mar).txt", "x");
  EXPECT_EQ(conflict_path(tree, "a/b/report.txt", "host:1", day).value(),
            "a/b/report (conflict, host_1, 5 Mar, 1).txt");
  // A dangling link counts as taken.
  fs::create_symlink("nowhere", dir / "a/b/report (conflict, host_1, 5 Mar, 1).txt");
  // Each call searches from the start: the plain label is taken by the file, 1 by the link, so 2
  // is free. The link is seen because lstat looks at the link itself; following it to its missing
  // target would make the name look free.
  EXPECT_EQ(conflict_path(tree, "a/b/report.txt", "host:1", day).value(),
            "a/b/report (conflict, host_1, 5 Mar, 2).txt");
  // A leading dot starts no extension, so the label goes to the end; otherwise only the part after
  // the last dot counts as one.
  EXPECT_EQ(conflict_path(tree, ".profile", "D", day).value(), ".profile (conflict, D, 5 Mar)");
  EXPECT_EQ(conflict_path(tree, "archive.tar.gz", "D", day).value(),
            "archive.tar (conflict, D, 5 Mar).gz");
  // The tree refuses a path that leaves the folder, and that error ends the search before anything
  // is looked up on disk.
  EXPECT_FALSE(conflict_path(tree, "../x", "D", day));
}

}  // namespace
}  // namespace noreth::folders
