#include "agent/core/folders/remote_tree.hpp"

#include <gtest/gtest.h>

#include "agent/core/folders/intents.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

Node remote(std::string id, std::optional<std::string> parent, std::string name,
            std::string kind = "file") {
  Node n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = std::move(name);
  n.kind = std::move(kind);
  return n;
}

struct RemoteTreeTest : ::testing::Test {
  testing::TempDir dir;
  NativeTree tree = NativeTree::open(dir.path()).value();
  std::vector<FolderProblem> problems;

  // Path of every laid-out node, by id.
  std::map<std::string, std::string> layout(std::vector<Node> list) {
    std::map<std::string, Node> nodes;
    for (auto& n : list) nodes.emplace(n.id, std::move(n));
    auto out = folders::folder_remote("R", tree, problems, std::move(nodes));
    EXPECT_TRUE(out.has_value()) << out.error().display();
    std::map<std::string, std::string> paths;
    if (!out) return paths;
    for (const auto& [id, entry] : *out) {
      EXPECT_EQ(entry.second.id, id);
      paths.emplace(id, entry.first);
    }
    return paths;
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
  EXPECT_EQ(problems, (std::vector<FolderProblem>{
                          FolderProblem::make("..", "invalid_name", "rename"),
                          FolderProblem::make(long_name, "invalid_name", "rename"),
                      }));
}

TEST_F(RemoteTreeTest, EmptyFolderAndMissingFolderNode) {
  EXPECT_TRUE(layout({remote("R", "P", "Root", "folder")}).empty());
  EXPECT_TRUE(problems.empty());

  problems.push_back(FolderProblem::make("earlier", "io"));
  std::map<std::string, Node> nodes{{"a", remote("a", "R", "a")}};
  auto out = folders::folder_remote("R", tree, problems, std::move(nodes));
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
    EXPECT_TRUE(tree.valid_name(path)) << id << " " << path.size();
    distinct.insert(path);
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(paths["a"], name);
  EXPECT_TRUE(paths["b"].ends_with(" (case conflict).txt"));
  EXPECT_TRUE(paths["c"].ends_with(" (case conflict 1).txt"));
  EXPECT_TRUE(problems.empty());
}

TEST(IntentTest, ActionsAndIds) {
  Intent create{Intent::Create{.entry = {}, .parent = "local:op-parent", .op_id = "op1"}};
  Intent modify{Intent::Modify{.op_id = "op2", .content = true}};
  Intent del{Intent::Delete{.node = remote("n", "R", "d", "folder"), .children = {"c1", "c2"},
                            .op_id = "op3"}};
  EXPECT_EQ(create.action(), "create");
  EXPECT_EQ(modify.action(), "modify");
  EXPECT_EQ(del.action(), "delete");
  EXPECT_EQ(create.op_id(), "op1");
  EXPECT_EQ(del.op_id(), "op3");
  Download d{.node = remote("f", "R", "f")};
  EXPECT_EQ(d.fix, "retry");
  EXPECT_FALSE(d.expected.has_value());
}

}  // namespace
}  // namespace noreth
