#include "agent/core/folders/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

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
// The problem of a refusal at `path`, fix "retry", with the refusal's text.
FolderProblem refusal(std::string path, std::string code, std::string message) {
  FolderProblem p = FolderProblem::make(std::move(path), std::move(code), "retry");
  p.message = std::move(message);
  return p;
}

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
  // The names of the copies in the spool.
  std::set<std::string> copies() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(engine->spool_dir()))
      out.insert(e.path().filename().string());
    return out;
  }
  std::string copy_of(int n) {
    return engine::spool_path(engine->spool_dir(), op(n)).filename().string();
  }
  // The first intent of batch `b`.
  static std::size_t batch_start(std::size_t b) {
    return b == 0 ? 0 : kJournalBatch + (b - 1) * kJournalLaterBatch;
  }
  // Whole batches of folder creates below "D" from op(first) on, each ending in a create of the
  // file "<name>.<batch>" (written here); the folders' and the files' op numbers are added.
  std::vector<Intent> batches(int first, int count, const std::string& name,
                              std::vector<std::set<int>>& ops, std::vector<int>& files) {
    std::vector<Intent> out;
    int n = first;
    for (int b = 0; b < count; ++b) {
      ops.emplace_back();
      const std::size_t size = b == 0 ? kJournalBatch : kJournalLaterBatch;
      for (std::size_t i = 0; i + 1 < size; ++i, ++n) {
        out.push_back(create(name + "-d" + std::to_string(n), "folder", "D", n));
        ops.back().insert(n);
      }
      const std::string file = name + "." + std::to_string(b);
      testing::write_file(root / file, file);
      out.push_back(create(file, "file", "D", n));
      ops.back().insert(n);
      files.push_back(n++);
    }
    return out;
  }
  Result<std::set<std::string>> journal(const std::vector<Intent>& intents,
                                        std::vector<FolderProblem>& problems,
                                        const JournalSteps& steps = {}) {
    return journal_groups(*engine, "F", *tree, intents, shown_paths(record, intents), false,
                          problems, steps);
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
  for (const Case& c : {Case{0, false, 0, 0}, Case{64, false, 1, 0}, Case{257, true, 2, 1},
                        Case{769, true, 3, 1}}) {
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
    EXPECT_EQ(journal_batches(c.intents), c.batches);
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
  // The first batch, then larger ones.
  for (const auto& [intents, batches] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {256, 1}, {768, 2}, {1280, 3}, {1281, 4}}) {
    EXPECT_EQ(journal_batches(intents), batches) << intents;
  }
}

// The intent with its entry's size set to `size`.
Intent sized(Intent intent, std::uint64_t size) {
  if (auto* c = intent.get_if<Intent::Create>()) c->entry.size = size;
  if (auto* m = intent.get_if<Intent::Modify>()) m->entry.size = size;
  return intent;
}

// Large copies that nothing waits for go last, smallest first; everything else keeps its
// order, and a large copy makes a batch of its own.
TEST(JournalOrder, LargeCopiesGoLastInBatchesOfTheirOwn) {
  constexpr std::uint64_t kLarge = kJournalBatchBytes;
  const auto content_only = [](int n) {
    Intent intent = JournalTest::modify("f", n, true);
    intent.get<Intent::Modify>().name.reset();
    return intent;
  };
  std::vector<Intent> intents;
  intents.push_back(sized(JournalTest::create("big", "file", "D", 1), 3 * kLarge));
  intents.push_back(JournalTest::create("dir", "folder", "D", 2));
  intents.push_back(sized(content_only(3), kLarge));                        // goes last
  intents.push_back(sized(JournalTest::modify("f", 4, true), 2 * kLarge));  // renames: stays
  intents.push_back(sized(JournalTest::create("small", "file", "D", 5), 10));
  intents.push_back(sized(JournalTest::create("mid", "file", "D", 6), kLarge - 1));
  intents.push_back(Intent{Intent::Delete{make_node("g", "D"), {}, op(7)}});
  journal_order(intents);
  std::vector<std::string> order;
  for (const Intent& intent : intents) order.push_back(intent.op_id());
  EXPECT_EQ(order, (std::vector<std::string>{op(2), op(4), op(5), op(6), op(7), op(3), op(1)}));
  // Batches: the folder; the rename's copy alone; the small file (the next would bring it over
  // the bound); the middle-sized file with the delete; each large copy alone.
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < intents.size(); at = journal_batch_end(intents, at))
    ends.push_back(journal_batch_end(intents, at));
  EXPECT_EQ(ends, (std::vector<std::size_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(journal_batches(intents), 6u);
}

// A small file written beside a large one is committed, for the executor to take up, before
// the large copy: it never waits behind it.
TEST_F(JournalTest, ASmallFileIsCommittedBeforeALargeCopy) {
  {
    const int fd = ::open((root / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kJournalBatchBytes)), 0);  // sparse
    ::close(fd);
  }
  testing::write_file(root / "small", "small");
  std::vector<Intent> intents;
  intents.push_back(sized(create("big", "file", "D", 1), kJournalBatchBytes));
  intents.push_back(sized(create("small", "file", "D", 2), 5));
  journal_order(intents);
  std::vector<std::set<std::string>> at_commit;
  const JournalSteps steps{.stop = {}, .committed = [&] { at_commit.push_back(operations()); }};
  std::vector<FolderProblem> problems;
  auto journaled = journal(intents, problems, steps);
  ASSERT_TRUE(journaled) << journaled.error().display();
  EXPECT_EQ(at_commit, (std::vector<std::set<std::string>>{{op(2)}, {op(1), op(2)}}));
  std::map<std::string, PendingEffect> effects;
  const std::vector<PendingEffect> journaled_effects = folder_effects(*engine, "F").value();
  for (const PendingEffect& e : journaled_effects) effects[e.op_id] = e;
  EXPECT_EQ(effects[op(2)].hash, hash::blake3_hex("small"));
  std::string big(kJournalBatchBytes, '\0');
  big.replace(0, 4, "head");
  EXPECT_EQ(effects[op(1)].hash, hash::blake3_hex(big));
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
  // Each with the refusal's own text where it says more than its code.
  EXPECT_EQ(record.folder.problems,
            (std::vector<FolderProblem>{
                refusal("pipe", "invalid", "Only regular files can be uploaded"),
                FolderProblem::make("huge", "too_big", "retry"),
                refusal("f.txt/x", "invalid", "Parent must be folder"),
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

// The next batch is spooled during a batch's transaction; a journaling stopped once a batch is
// committed journals no further batch and leaves no copy of the one spooled ahead.
TEST_F(JournalTest, AStoppedJournalingLeavesNoCopyOfTheBatchSpooledAhead) {
  std::set<std::string> queued;
  std::set<std::string> kept_copies;
  int n = 0;
  for (const std::size_t stop_after : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(stop_after);
    const std::string name = "s" + std::to_string(stop_after);
    std::vector<std::set<int>> ops;
    std::vector<int> files;
    const std::vector<Intent> intents = batches(n, 3, name, ops, files);
    n += static_cast<int>(intents.size());
    std::size_t committed = 0;
    const JournalSteps steps{.stop = [&] { return committed >= stop_after; },
                             .committed = [&] { ++committed; }};
    std::vector<FolderProblem> problems;
    auto journaled = journal(intents, problems, steps);
    ASSERT_TRUE(journaled) << journaled.error().display();
    std::set<std::string> expected;
    for (std::size_t b = 0; b < std::min<std::size_t>(stop_after, 3); ++b) {
      for (int i : ops[b]) expected.insert(op(i));
      kept_copies.insert(copy_of(files[b]));
    }
    EXPECT_EQ(*journaled, expected);
    EXPECT_EQ(committed, std::min<std::size_t>(stop_after, 3));
    queued.merge(expected);
    EXPECT_EQ(operations(), queued);
    EXPECT_EQ(copies(), kept_copies);
    EXPECT_TRUE(problems.empty());
  }
}

// While a batch's transaction waits for the store, the batches after it are spooled, kSpoolAhead
// of them and no further; once the store is free every batch is journaled.
TEST_F(JournalTest, BatchesAreSpooledAheadWhileATransactionWaitsForTheStore) {
  std::vector<std::set<int>> ops;
  std::vector<int> files;
  const std::vector<Intent> intents =
      batches(0, static_cast<int>(kSpoolAhead) + 3, "a", ops, files);
  std::set<std::string> ahead;  // the copies of the first batch and of those spooled ahead
  for (std::size_t b = 0; b <= kSpoolAhead; ++b) ahead.insert(copy_of(files[b]));
  std::vector<std::set<std::string>> at_commit;
  const JournalSteps steps{.stop = {}, .committed = [&] { at_commit.push_back(copies()); }};
  std::optional<Result<std::set<std::string>>> journaled;
  std::vector<FolderProblem> problems;
  std::jthread journaling;
  {
    const auto held = engine->db();
    journaling = std::jthread([&] { journaled = journal(intents, problems, steps); });
    while (copies().size() < ahead.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(copies(), ahead);
  }
  journaling.join();
  ASSERT_TRUE(journaled && *journaled) << journaled->error().display();
  std::set<std::string> all;
  for (const auto& batch : ops)
    for (int i : batch) all.insert(op(i));
  EXPECT_EQ(**journaled, all);
  ASSERT_EQ(at_commit.size(), ops.size());
  // The first batch committed before any batch past those spooled ahead was started.
  EXPECT_EQ(at_commit[0], ahead);
  EXPECT_TRUE(problems.empty());
}

// A failure of the database in any batch keeps the batches committed before it, and leaves no
// copy of the batch it rolled back nor of the one spooled meanwhile.
TEST_F(JournalTest, ADatabaseFailureLeavesNoCopyOfTheOpenBatchNorOfTheBatchSpooledAhead) {
  // An operation holds op(0): a create with that id fails in the database.
  std::vector<Intent> first;
  first.push_back(create("held", "folder", "D", 0));
  ASSERT_TRUE(enqueue_intents(*engine, record, *tree, std::move(first), false));
  std::set<std::string> queued{op(0)};
  std::set<std::string> kept_copies;
  int n = 1;
  for (const std::size_t failing : {0u, 1u, 2u}) {
    SCOPED_TRACE(failing);
    std::vector<std::set<int>> ops;
    std::vector<int> files;
    std::vector<Intent> intents = batches(n, 3, "f" + std::to_string(failing), ops, files);
    n += static_cast<int>(intents.size());
    // Past the batch's file create, so that its copy exists when the batch fails.
    intents[batch_start(failing + 1) - 1] = create("x" + std::to_string(failing), "folder", "D", 0);
    const std::size_t file_at = batch_start(failing + 1) - 2;
    const std::string file = "g" + std::to_string(failing);
    testing::write_file(root / file, file);
    intents[file_at] = create(file, "file", "D", files[failing] - 1);
    std::size_t committed = 0;
    const JournalSteps steps{.stop = {}, .committed = [&] { ++committed; }};
    std::vector<FolderProblem> problems;
    auto journaled = journal(intents, problems, steps);
    ASSERT_FALSE(journaled);
    EXPECT_TRUE(journaled.error().is(Error::Kind::Database));
    EXPECT_EQ(committed, failing);
    for (std::size_t b = 0; b < failing; ++b) {
      for (int i : ops[b]) queued.insert(op(i));
      kept_copies.insert(copy_of(files[b]));
    }
    EXPECT_EQ(operations(), queued);
    EXPECT_EQ(copies(), kept_copies);
    EXPECT_FALSE(engine->db()->record("local:" + op(files[failing] - 1)).value());
  }
}

// A refused intent leaves no row and no copy wherever it stands in its batch, and the other
// intents of the batch are journaled as if it had not been there.
TEST_F(JournalTest, ARefusedIntentLeavesNothingWhereverItStandsInItsBatch) {
  enum class Refused { Role, FileParent, Gone };
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Refused>> refused;  // positions among 6 intents
  };
  const std::vector<Case> cases = {
      {"first", {{0, Refused::Role}}},
      {"middle", {{2, Refused::FileParent}}},
      {"last", {{5, Refused::Gone}}},
      {"two", {{2, Refused::Gone}, {4, Refused::Role}}},
  };
  std::set<std::string> queued;
  std::set<std::string> kept_copies;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // b.txt, dir, dir/a.txt, dir/sub, dir/sub/c.txt, e.txt: the files' places are refused.
    const std::string p = c.name;
    for (const std::string& file : {p + ".b.txt", p + "/a.txt", p + "/sub/c.txt", p + ".e.txt"})
      testing::write_file(root / file, file);
    const int at = n;
    std::vector<Intent> intents;
    intents.push_back(create(p + ".b.txt", "file", "D", n++));
    intents.push_back(create(p, "folder", "D", n++));
    intents.push_back(create(p + "/a.txt", "file", "local:" + op(at + 1), n++));
    intents.push_back(create(p + "/sub", "folder", "local:" + op(at + 1), n++));
    intents.push_back(create(p + "/sub/c.txt", "file", "local:" + op(at + 3), n++));
    intents.push_back(create(p + ".e.txt", "file", "D", n++));
    std::vector<FolderProblem> expected_problems;
    std::set<std::size_t> refused;
    for (const auto& [i, kind] : c.refused) {
      refused.insert(i);
      const int id = n++;
      switch (kind) {
        case Refused::Role:
          intents[i] = modify("ro", id);
          expected_problems.push_back(FolderProblem::make("m.txt", "role", "retry"));
          break;
        case Refused::FileParent:
          intents[i] = create(p + ".f/x", "folder", "f", id);
          expected_problems.push_back(refusal(p + ".f/x", "invalid", "Parent must be folder"));
          break;
        case Refused::Gone:
          intents[i] = modify("gone", id);
          break;
      }
    }
    std::set<std::string> expected;
    for (std::size_t i = 0; i < intents.size(); ++i) {
      if (refused.contains(i)) continue;
      expected.insert(intents[i].op_id());
      if (i != 1 && i != 3) kept_copies.insert(copy_of(at + static_cast<int>(i)));
    }
    std::vector<FolderProblem> problems;
    auto journaled = journal(intents, problems);
    ASSERT_TRUE(journaled) << journaled.error().display();
    EXPECT_EQ(*journaled, expected);
    EXPECT_EQ(problems, expected_problems);
    queued.merge(expected);
    EXPECT_EQ(operations(), queued);
    std::set<std::string> effects;
    const std::vector<PendingEffect> pending = folder_effects(*engine, "F").value();
    for (const PendingEffect& e : pending) effects.insert(e.op_id);
    EXPECT_EQ(effects, queued);
    EXPECT_EQ(copies(), kept_copies);
    for (std::size_t i = 0; i < intents.size(); ++i) {
      if (!intents[i].holds<Intent::Create>()) continue;
      EXPECT_EQ(engine->db()->record("local:" + intents[i].op_id()).value().has_value(),
                !refused.contains(i))
          << i;
    }
  }
}

}  // namespace
}  // namespace noreth::folders
