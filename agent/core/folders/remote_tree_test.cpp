/*
 * Checks how remote nodes are laid out as local paths, the packed tree that holds them, and the
 * basics of intents and downloads. The layout tests share a fixture: a flat list of nodes is
 * packed into a tree, `folder_remote` lays it out under the node "R", and the paths come back by
 * id while problems gather in the fixture. The packed tree is tested by applying the same changes
 * to it and to a `std::map`, then comparing the two through walks, lookups and decoded entries.
 */
#include "agent/core/folders/remote_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "agent/core/folders/intents.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

Node remote(std::string id, std::optional<std::string> parent, std::string name,
            std::string kind = "file") {
  // Fields not set here keep the defaults of `Node`.
  Node n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = std::move(name);
  n.kind = std::move(kind);
  return n;
}

struct RemoteTreeTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the directory has to exist before
  // `tree` opens it, and to outlast it.
  testing::TempDir dir;
  NativeTree tree = NativeTree::open(dir.path()).value();
  std::vector<FolderProblem> problems;

  // Path of every laid-out node, by id.
  std::map<std::string, std::string> layout(const std::vector<Node>& list) {
    auto out = folders::folder_remote("R", tree, problems, nodes(list));
    // ASSERT cannot be used in a function that returns a value, so the failure is only recorded
    // here and the check of `out` below prevents reading a missing result.
    EXPECT_TRUE(out.has_value()) << out.error().display();
    std::map<std::string, std::string> paths;
    if (!out) return paths;
    for (const folders::RemoteTree::Ref entry : *out) {
      const Node node = entry.node();
      // Placing a node must change only its path: the node decoded from the result equals the one
      // put in.
      EXPECT_EQ(node, *std::find_if(list.begin(), list.end(),
                                    [&](const Node& n) { return n.id == entry.key(); }));
      paths.emplace(entry.key(), entry.path());
    }
    return paths;
  }

  // The nodes of a list by id, without paths.
  static folders::RemoteTree nodes(const std::vector<Node>& list) {
    folders::RemoteTree::Builder out;
    // The empty path shows that the layout takes nothing from the paths of its input.
    for (const Node& n : list) out.add(n.id, "", n);
    return std::move(out).done();
  }
};

TEST_F(RemoteTreeTest, LaysOutDuplicatesInvalidNamesAndStrayNodes) {
  const std::string long_name(300, 'n');
  auto paths = layout({
      remote("R", std::nullopt, "Root", "folder"),
      remote("b2", "R", "report.pdf"),
      remote("b1", "R", "report.pdf"),
      remote("x3", "R", "x"),
      remote("x1", "R", "x"),
      remote("x2", "R", "x"),
      remote("d", "R", "docs", "folder"),
      remote("d1", "d", "a.txt"),
      remote("bad", "R", "..", "folder"),
      remote("bad-child", "bad", "inside.txt"),
      remote("long", "R", long_name),
      remote("local:op1", "R", "pending.txt"),
      remote("orphan", "nowhere", "lost.txt"),
      remote("top", std::nullopt, "elsewhere", "folder"),
      // A name equal to a substitute path already given out is itself substituted.
      remote("z", "R", "x (case conflict)"),
  });
  // The first depth is handled as b1, b2, bad, d, long, x1, x2, x3, z, so b1 keeps "report.pdf"
  // although b2 is listed first. x1 takes "x" and x2 "x (case conflict)"; x3 finds both taken and
  // builds on the last candidate; z arrives with x2's path as its own name and gets a second
  // suffix.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"b1", "report.pdf"},
                       {"b2", "report (case conflict).pdf"},
                       {"d", "docs"},
                       {"d1", "docs/a.txt"},
                       {"x1", "x"},
                       {"x2", "x (case conflict)"},
                       {"x3", "x (case conflict) (case conflict 1)"},
                       {"z", "x (case conflict) (case conflict)"},
                   }));
  // "bad" sorts before "long", which fixes this order. "bad-child" is left out without a problem
  // of its own.
  EXPECT_EQ(problems, (std::vector<FolderProblem>{
                          FolderProblem::make("..", "invalid_name", "rename"),
                          FolderProblem::make(long_name, "invalid_name", "rename"),
                      }));
}

TEST_F(RemoteTreeTest, EmptyFolderAndMissingFolderNode) {
  // R's parent "P" is not among the nodes, which is no error: only the folder's own node has to be
  // there.
  EXPECT_TRUE(layout({remote("R", "P", "Root", "folder")}).empty());
  EXPECT_TRUE(problems.empty());

  problems.push_back(FolderProblem::make("earlier", "io"));
  // Called directly, since `layout` expects success. The earlier problem has to survive the
  // failure, with none added.
  auto out = folders::folder_remote("R", tree, problems, nodes({remote("a", "R", "a")}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Error::api("folder_access_lost", 409));
  EXPECT_EQ(problems.size(), 1u);
}

// Substitute names of long remote names stay names the folder can hold, so the pass can place
// them; each clash gets its own.
TEST_F(RemoteTreeTest, CaseConflictNamesOfLongNamesStayValid) {
  std::string name;
  for (int i = 0; i < 83; ++i) name += "\xE2\x82\xAC";  // 249 bytes of 3-byte characters
  name += ".txt";
  ASSERT_TRUE(tree.valid_name(name));  // 253 bytes; the plain copy name would have 269
  auto paths = layout({remote("R", std::nullopt, "Root", "folder"), remote("a", "R", name),
                       remote("b", "R", name), remote("c", "R", name)});
  ASSERT_EQ(paths.size(), 3u);
  std::set<std::string> distinct;
  for (const auto& [id, path] : paths) {
    // These nodes lie directly under the root, so each path is also a name that `valid_name` can
    // judge.
    EXPECT_TRUE(tree.valid_name(path)) << id << " " << path.size();
    distinct.insert(path);
  }
  EXPECT_EQ(distinct.size(), 3u);
  // "a" has the lowest id and keeps the full name. For the others only the endings are checked, as
  // the stem has to lose bytes to make room for the suffix.
  EXPECT_EQ(paths["a"], name);
  EXPECT_TRUE(paths["b"].ends_with(" (case conflict).txt"));
  EXPECT_TRUE(paths["c"].ends_with(" (case conflict 1).txt"));
  EXPECT_TRUE(problems.empty());
}

// The packed tree against the map of decoded entries it replaces, on one table of entries
// (every optional field present and absent, digests packed as bytes and kept as text, a key
// that is not the node's id): the same entries read back, in the same order, with the same
// answers to lookups, erasures and insertions.
TEST(RemoteTreeForm, EntriesOrderAndLookupsMatchAMap) {
  using Old = std::map<std::string, std::pair<std::string, Node>>;
  // 64 lowercase hex digits are the form packed as bytes; entries "g" and "h" below hold digests
  // kept as text.
  const std::string digest(64, 'a');
  std::vector<std::tuple<std::string, std::string, Node>> table;
  const auto add = [&](std::string key, std::string path, Node n) {
    table.emplace_back(std::move(key), std::move(path), std::move(n));
  };
  Node full = remote("f", "R", "full.bin");
  full.size = std::numeric_limits<std::uint64_t>::max();
  full.version = 7;
  full.head_revision_id = "rev-1";
  full.content_version = 300;
  full.role = "owner";
  full.updated_at = "2026-01-02T03:04:05Z";
  full.created_at = "2026-01-01T00:00:00Z";
  full.trashed_at = "2026-01-03T00:00:00Z";
  full.sha256 = digest;
  full.device_id = "dev";
  add("f", "docs/full.bin", full);
  Node upper = full;
  upper.id = "g";
  upper.sha256 = std::string(64, 'A');  // not lowercase hex: kept as text
  add("g", "docs/upper.bin", upper);
  Node odd = full;
  odd.id = "h";
  odd.sha256 = "short";
  // A size of 0 must read back as 0, not as absent.
  odd.size = 0;
  add("h", "h", odd);
  add("R", "", remote("R", std::nullopt, "", "folder"));
  add("other-key", "elsewhere", remote("n", "R", "named"));  // key is not the id
  add("\xC3\xA9", "caf\xC3\xA9/\xC3\xA9", remote("\xC3\xA9", "caf", "\xC3\xA9"));
  // This key is a prefix of the next two; byte order gives a, a0, ab, since '0' is below 'b'.
  add("a", "a", remote("a", "R", "a", "folder"));
  add("ab", "a/b", remote("ab", "a", "b"));
  add("a0", "a/0", remote("a0", "a", "0"));

  Old old;
  folders::RemoteTree placed;
  folders::RemoteTree::Builder built;
  for (const auto& [key, path, n] : table) {
    old.insert_or_assign(key, std::pair{path, n});
    placed.insert_or_assign(key, path, n);
    built.add(key, "stale", n);  // the later of equal keys wins
  }
  // The real entries follow the stale ones, in reverse, so 9 entries make 18 blocks. `done` has to
  // sort them and keep the later of each pair; a "stale" path left over would fail in `same`.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    built.add(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it));
  }
  const folders::RemoteTree from_builder = std::move(built).done();

  const auto same = [&](const folders::RemoteTree& tree, const std::string& when) {
    EXPECT_EQ(tree.entries(), old) << when;
    EXPECT_EQ(tree.size(), old.size()) << when;
    EXPECT_EQ(tree.empty(), old.empty()) << when;
    std::vector<std::string> keys, old_keys;
    for (const folders::RemoteTree::Ref ref : tree) {
      keys.emplace_back(ref.key());
      const Node n = ref.node();
      EXPECT_EQ(ref.parent_id(), n.parent_id) << when << " " << ref.key();
      EXPECT_EQ(ref.name(), n.name) << when;
      EXPECT_EQ(ref.kind(), n.kind) << when;
      EXPECT_EQ(ref.size(), n.size) << when;
    }
    for (const auto& [key, entry] : old) old_keys.push_back(key);
    EXPECT_EQ(keys, old_keys) << when;
    // The probes cover hits, gaps and both ends: "" sorts below every stored key and "\xFF" above.
    // "n" is the id of the node stored under "other-key", so looking it up must find nothing.
    for (const std::string probe : {"", "0", "R", "a", "a0", "aa", "ab", "f", "g", "gone", "h",
                                    "n", "other-key", "zz", "\xC3\xA9", "\xFF"}) {
      const folders::RemoteTree::Ref ref = tree.find(probe);
      const auto it = old.find(probe);
      // A failed ASSERT leaves only this lambda; the test itself goes on.
      ASSERT_EQ(static_cast<bool>(ref), it != old.end()) << when << " " << probe;
      EXPECT_EQ(tree.contains(probe), old.contains(probe)) << when << " " << probe;
      if (!ref) continue;
      EXPECT_EQ(ref.key(), probe);
      EXPECT_EQ(ref.path(), it->second.first) << when << " " << probe;
      EXPECT_EQ(ref.node(), it->second.second) << when << " " << probe;
    }
  };
  same(placed, "inserted");
  same(from_builder, "built");
  same(folders::RemoteTree(placed), "copied");

  // Erasing: the same answers, and keys read before stay readable until erase_if.
  std::vector<std::string_view> before;
  for (const folders::RemoteTree::Ref ref : placed) before.push_back(ref.key());
  // The second "ab" and "missing" erase nothing, so 3 of the 9 entries go and 6 stay.
  for (const std::string key : {"ab", "R", "ab", "missing", "other-key"}) {
    EXPECT_EQ(placed.erase(key), old.erase(key) == 1) << key;
  }
  same(placed, "erased");
  // The strings are built from the views only now, so this reads the blocks of the erased "R",
  // "ab" and "other-key" again.
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.end()),
            (std::vector<std::string>{"R", "a", "a0", "ab", "f", "g", "h", "other-key",
                                      "\xC3\xA9"}));

  // Adding: an erased key is free again, a stored one stays unless assigned.
  EXPECT_TRUE(placed.emplace("ab", "a/b2", remote("ab", "a", "b2")));
  old.emplace("ab", std::pair{std::string("a/b2"), remote("ab", "a", "b2")});
  // `old` gets no matching change: a refused `emplace` must leave "a" as it was.
  EXPECT_FALSE(placed.emplace("a", "x", remote("a", "R", "x")));
  // `upper` has the id "g" but is stored under "f", so the new block must keep its key apart from
  // the id.
  placed.insert_or_assign("f", "docs/full2.bin", upper);
  old.insert_or_assign("f", std::pair{std::string("docs/full2.bin"), upper});
  same(placed, "added");

  const auto drop = [](std::string_view path) { return path.starts_with("docs/") || path == "h"; };
  // "f", "g" and "h" go, so both sides count 3. The blocks of "R" and "other-key", erased earlier,
  // are freed as well but not counted.
  EXPECT_EQ(placed.erase_if([&](const folders::RemoteTree::Ref ref) { return drop(ref.path()); }),
            std::erase_if(old, [&](const auto& item) { return drop(item.second.first); }));
  same(placed, "erased if");
}

TEST(IntentTest, ActionsAndIds) {
  Intent create{Intent::Create{.entry = {}, .parent = "local:op-parent", .op_id = "op1"}};
  Intent modify{Intent::Modify{.op_id = "op2", .content = true}};
  Intent del{Intent::Delete{.node = remote("n", "R", "d", "folder"), .children = {"c1", "c2"},
                            .op_id = "op3"}};
  // The action follows from the alternative each intent was built with; no kind is passed
  // separately.
  EXPECT_EQ(create.action(), "create");
  EXPECT_EQ(modify.action(), "modify");
  EXPECT_EQ(del.action(), "delete");
  EXPECT_EQ(create.op_id(), "op1");
  EXPECT_EQ(del.op_id(), "op3");
  Download d{.node = remote("f", "R", "f")};
  // Neither `fix` nor `expected` was set above, so these are the defaults.
  EXPECT_EQ(d.fix, "retry");
  EXPECT_FALSE(d.expected.has_value());
}

}  // namespace
}  // namespace noreth
