#include "agent/core/folders/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/hash.hpp"

namespace noreth::folders {
namespace {

using testing::make_folder;
using testing::make_node;

std::string op(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

// A folder "F" bound to the drive folder "D", which holds the file "f" (role editor), the file
// "ro" (role viewer) and nothing else.
struct JournalTest : testing::FakeEngineTest {
  std::filesystem::path root = dir.path() / "folder";
  std::shared_ptr<const LocalTree> tree = [this] {
    std::filesystem::create_directories(root);
    return std::make_shared<NativeTree>(NativeTree::open(root).value());
  }();
  FolderRecord record = [this] {
    {
      auto store = engine->db();
      EXPECT_TRUE(store->put_remote(make_folder("D")));
      Node f = make_node("f", "D");
      f.role = "editor";
      EXPECT_TRUE(store->put_remote(f));
      Node ro = make_node("ro", "D");
      ro.role = "viewer";
      EXPECT_TRUE(store->put_remote(ro));
    }
    FolderRecord r;
    r.folder.id = "F";
    r.folder.path = root.string();
    r.folder.drive_node = "D";
    EXPECT_TRUE(save_folder(*engine, r));
    return r;
  }();

  static LocalEntry local(std::string path, std::string kind = "file") {
    return LocalEntry{.path = std::move(path), .kind = std::move(kind), .identity = "i"};
  }
  static Intent create(std::string path, std::string kind, std::string parent, int n) {
    return Intent{
        Intent::Create{local(std::move(path), std::move(kind)), std::move(parent), op(n)}};
  }
  static Intent modify(std::string id, int n, bool content = false) {
    Intent::Modify m;
    m.entry = local("m.txt");
    m.op_id = op(n);
    m.name = "m.txt";
    m.node = make_node(std::move(id), "D");
    m.hash = "agreed";
    m.content = content;
    return Intent{std::move(m)};
  }
  std::set<std::string> operations() {
    std::set<std::string> out;
    const std::vector<OpMeta> metas = engine->db()->pending_meta().value();
    for (const OpMeta& m : metas) out.insert(m.op_id);
    return out;
  }
  std::size_t count(const std::string& label) {
    return static_cast<std::size_t>(std::count(timings.begin(), timings.end(), label));
  }
};

TEST_F(JournalTest, BatchesSpansAndPriority) {
  struct Case {
    std::size_t intents;
    bool bulk;
    std::size_t batches;
    std::uint8_t priority;
  };
  int n = 0;
  for (const Case& c : {Case{0, false, 0, 0}, Case{64, false, 1, 0}, Case{257, true, 2, 1}}) {
    SCOPED_TRACE(c.intents);
    timings.clear();
    std::vector<Intent> intents;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.intents; ++i) {
      intents.push_back(create("d" + std::to_string(n), "folder", "D", n));
      ids.insert(op(n++));
    }
    auto journaled = enqueue_intents(*engine, record, *tree, std::move(intents), c.bulk);
    ASSERT_TRUE(journaled);
    EXPECT_EQ(*journaled, ids);
    EXPECT_EQ(count("folder.spool"), c.batches);
    EXPECT_EQ(count("folder.journal"), c.batches);
    EXPECT_EQ(record.folder.pending, folder_effects(*engine, "F").value().size());
    const std::vector<OpMeta> metas = engine->db()->pending_meta().value();
    for (const OpMeta& m : metas) {
      if (ids.contains(m.op_id)) {
        EXPECT_EQ(m.priority, c.priority);
        EXPECT_EQ(m.origin, "F");
      }
    }
  }
  // Folder creates spool nothing.
  EXPECT_TRUE(std::filesystem::is_empty(engine->spool_dir()));
}

TEST_F(JournalTest, EffectsAsJournaled) {
  testing::write_file(root / "dir/new.txt", "fresh");
  testing::write_file(root / "m.txt", "changed");
  std::vector<Intent> intents;
  intents.push_back(create("dir", "folder", "D", 1));
  intents.push_back(create("dir/new.txt", "file", "local:" + op(1), 2));
  intents.push_back(modify("f", 3, false));
  Intent del{Intent::Delete{make_node("f", "D"), {"k1", "k2"}, op(4)}};
  auto journaled = enqueue_intents(*engine, record, *tree, std::move(intents), false);
  ASSERT_TRUE(journaled) << journaled.error().display();
  std::map<std::string, PendingEffect> effects;
  for (auto& e : folder_effects(*engine, "F").value_or(std::vector<PendingEffect>{}))
    effects[e.op_id] = e;
  ASSERT_EQ(effects.size(), 3u);
  EXPECT_EQ(effects[op(2)].id, "local:" + op(2));
  EXPECT_EQ(effects[op(2)].path, "dir/new.txt");
  EXPECT_EQ(effects[op(2)].hash, hash::blake3_hex("fresh"));
  EXPECT_FALSE(effects[op(2)].old_id);
  EXPECT_FALSE(effects[op(1)].hash);
  EXPECT_EQ(effects[op(3)].old_id, "f");
  EXPECT_EQ(effects[op(3)].hash, "agreed");  // a rename keeps the agreed hash
  // A modify with content records the new copy's digest; a delete its children.
  std::vector<Intent> more;
  more.push_back(modify("f", 5, true));
  ASSERT_TRUE(enqueue_intents(*engine, record, *tree, std::move(more), false));
  std::vector<Intent> last;
  last.push_back(std::move(del));
  ASSERT_TRUE(enqueue_intents(*engine, record, *tree, std::move(last), false));
  for (auto& e : folder_effects(*engine, "F").value_or(std::vector<PendingEffect>{}))
    effects[e.op_id] = e;
  EXPECT_EQ(effects[op(5)].hash, hash::blake3_hex("changed"));
  EXPECT_EQ(effects[op(4)].children, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(effects[op(4)].path, "");
  EXPECT_FALSE(effects[op(4)].local);
  EXPECT_EQ(record.folder.pending, 5u);
}

TEST_F(JournalTest, RefusalsThatStayBecomeProblems) {
  testing::write_file(root / "ok.txt", "ok");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  {
    const int fd = ::open((root / "huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100ll * 1024 * 1024 * 1024 + 1), 0);  // sparse
    ::close(fd);
  }
  std::vector<Intent> intents;
  intents.push_back(create("pipe", "file", "D", 1));
  intents.push_back(create("huge", "file", "D", 2));
  intents.push_back(create("f.txt/x", "folder", "f", 3));    // its parent is a file
  intents.push_back(modify("ro", 4));                        // not ours to change
  intents.push_back(modify("gone", 5));                      // gone meanwhile: planned again
  intents.push_back(create("missing.txt", "file", "D", 6));  // vanished before its copy
  intents.push_back(create("ok.txt", "file", "D", 7));
  auto journaled = enqueue_intents(*engine, record, *tree, std::move(intents), false);
  ASSERT_TRUE(journaled) << journaled.error().display();
  EXPECT_EQ(*journaled, std::set<std::string>{op(7)});
  EXPECT_EQ(record.folder.problems,
            (std::vector<FolderProblem>{FolderProblem::make("pipe", "invalid", "retry"),
                                        FolderProblem::make("huge", "too_big", "retry"),
                                        FolderProblem::make("f.txt/x", "invalid", "retry"),
                                        FolderProblem::make("m.txt", "role", "retry")}));
  EXPECT_EQ(operations(), std::set<std::string>{op(7)});
  // No copy is left of what was not journaled.
  std::size_t copies = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(engine->spool_dir()))
    ++copies;
  EXPECT_EQ(copies, 1u);
}

// Creates of a batch share their parents' checks, but not past a change that may alter a
// parent: a create below a folder deleted earlier in the batch is not journaled.
TEST_F(JournalTest, ParentsCheckedInABatchFollowItsDeletes) {
  ASSERT_TRUE(engine->db()->put_remote(make_folder("g", "D")));
  std::vector<Intent> intents;
  intents.push_back(create("dir", "folder", "D", 1));
  intents.push_back(create("dir/a", "folder", "local:" + op(1), 2));
  intents.push_back(create("dir/b", "folder", "local:" + op(1), 3));
  intents.push_back(create("g/x", "folder", "g", 4));
  intents.push_back(Intent{Intent::Delete{make_node("g", "D", "folder"), {}, op(5)}});
  intents.push_back(create("g/y", "folder", "g", 6));
  auto journaled = enqueue_intents(*engine, record, *tree, std::move(intents), false);
  ASSERT_TRUE(journaled) << journaled.error().display();
  EXPECT_EQ(*journaled, (std::set<std::string>{op(1), op(2), op(3), op(4), op(5)}));
  for (int n : {2, 3})
    EXPECT_EQ(engine->db()->item("local:" + op(n)).value().parent, "local:" + op(1));
  EXPECT_FALSE(engine->db()->record("local:" + op(6)).value());
}

TEST_F(JournalTest, AFailedIntentLeavesNothingAndADatabaseFailureEndsTheBatch) {
  // An operation already holds op(2): queuing the second create fails in the database after its
  // node and item rows were written.
  {
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    const Item item = store->item("f").value();
    ASSERT_TRUE(Engine::enqueue_delete(*store, Delete{"f", item.version, op(2)}, {}, 0));
    ASSERT_TRUE(tx.commit());
  }
  std::vector<Intent> intents;
  intents.push_back(create("a", "folder", "D", 1));
  intents.push_back(create("b", "folder", "D", 2));
  intents.push_back(create("c", "folder", "D", 3));
  auto journaled = enqueue_intents(*engine, record, *tree, std::move(intents), false);
  ASSERT_FALSE(journaled);
  EXPECT_TRUE(journaled.error().is(Error::Kind::Database));
  EXPECT_FALSE(engine->db()->record("local:" + op(2)).value());
  EXPECT_FALSE(engine->db()->record("local:" + op(1)).value());
  EXPECT_EQ(operations(), std::set<std::string>{op(2)});
  EXPECT_TRUE(folder_effects(*engine, "F").value().empty());
}

}  // namespace
}  // namespace noreth::folders
