#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/native_tree.hpp"

namespace noreth::folders {
namespace {

using testing::make_folder;
using testing::make_node;

// A folder "F" bound to the drive folder "D", with one agreed file "old" at "a.txt".
struct EffectsTest : testing::FakeEngineTest {
  std::shared_ptr<const LocalTree> tree = [this] {
    std::filesystem::create_directories(dir.path() / "folder");
    return std::make_shared<NativeTree>(NativeTree::open(dir.path() / "folder").value());
  }();
  FolderRecord record = [this] {
    {
      auto store = engine->db();
      EXPECT_TRUE(store->put_remote(make_folder("D")));
      Node old = make_node("old", "D");
      old.role = "editor";
      EXPECT_TRUE(store->put_remote(old));
    }
    FolderRecord r;
    r.folder.id = "F";
    r.folder.path = (dir.path() / "folder").string();
    r.folder.drive_node = "D";
    r.baseline.insert("old", Agreed{make_node("old", "D"), local("a.txt"), "h0"});
    r.baseline.insert("child", Agreed{make_node("child", "old"), local("a.txt/x"), {}});
    EXPECT_TRUE(save_folder(*engine, r));
    return r;
  }();

  static LocalEntry local(std::string path) {
    return LocalEntry{.path = std::move(path), .kind = "file", .size = 1, .identity = "i"};
  }
  // Queues an operation through the journaling steps and journals its effect.
  Operation queue(const std::string& action, const std::string& op_id, PendingEffect effect) {
    return queue_on("old", "new.txt", action, op_id, std::move(effect));
  }
  // The same on the node `node` ("create": a folder named `created` in "D").
  Operation queue_on(const std::string& node, const std::string& created, const std::string& action,
                     const std::string& op_id, PendingEffect effect) {
    Operation op;
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    if (action == "create") {
      op =
          Engine::enqueue_create(*store, Create{"D", created, "folder", {}, op_id}, nullptr, "F", 0)
              .value()
              .second;
    } else if (action == "modify") {
      const Item item = store->item(node).value();
      op = Engine::enqueue_modify(*store, Modify{node, item.version, "b.txt", {}, {}, op_id},
                                  nullptr, nullptr, "F", 0)
               .value()
               .second;
    } else {
      const Item item = store->item(node).value();
      op = Engine::enqueue_delete(*store, Delete{node, item.version, op_id}, "F", 0).value();
    }
    effect.op_id = op_id;
    EXPECT_TRUE(store->conn.execute("INSERT INTO folder_effects VALUES (?1,?2,?3)", "F", op_id,
                                    effect.to_text()));
    EXPECT_TRUE(tx.commit());
    return op;
  }
  void sql(const std::string& statement, const std::string& op_id) {
    EXPECT_TRUE(engine->db()->conn.execute(statement, op_id));
  }
  std::size_t journaled() { return folder_effects(*engine, "F").value().size(); }
};

TEST_F(EffectsTest, NothingJournaledWritesNothing) {
  std::vector<FolderProblem> problems;
  EXPECT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(0));
  EXPECT_TRUE(record.baseline.touched().empty());
}

TEST_F(EffectsTest, OnlyOperationsThatCompletedAreFolded) {
  const PendingEffect rename{
      .old_id = "old", .id = "old", .path = "b.txt", .local = local("b.txt"), .hash = "h1"};
  const PendingEffect create{.id = "local:c0000000-0000-4000-8000-000000000000",
                             .path = "new.txt",
                             .local = local("new.txt")};
  const PendingEffect remove{.old_id = "old", .id = "old", .children = {"child"}};
  struct Case {
    const char* name;
    std::string action;
    PendingEffect effect;
    std::function<void(EffectsTest&, const Operation&)> then;
    bool finished;                        // the journal row goes
    bool baseline_kept;                   // the agreed entries stay as they were
    std::optional<std::string> op_error;  // the operation's error afterwards
  };
  const auto fail_with = [](std::string code) {
    return [code](EffectsTest& t, const Operation& op) {
      ASSERT_TRUE(t.engine->db()->failed(op, Error::api(code, 409)));
    };
  };
  const Case cases[] = {
      {"gone", "modify", rename,
       [](EffectsTest& t, const Operation& op) {
         t.sql("DELETE FROM operations WHERE op_id=?1", op.op_id);
       },
       true, true, std::nullopt},
      {"still queued", "modify", rename, [](EffectsTest&, const Operation&) {}, false, true,
       std::nullopt},
      {"a create refused for its name is planned again", "create", create, fail_with("name_taken"),
       true, true, "cancelled"},
      {"a modify refused for its name waits", "modify", rename, fail_with("name_taken"), false,
       true, "name_taken"},
      {"a failed delete waits", "delete", remove,
       [](EffectsTest& t, const Operation& op) {
         ASSERT_TRUE(t.engine->db()->failed(op, Error::io(EIO)));
       },
       false, true, "io"},
      {"cancelled", "modify", rename,
       [](EffectsTest& t, const Operation& op) {
         t.sql("UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1", op.op_id);
       },
       true, true, "cancelled"},
      {"ended with an error", "modify", rename,
       [](EffectsTest& t, const Operation& op) {
         t.sql("UPDATE operations SET pending=0,error='role' WHERE op_id=?1", op.op_id);
       },
       true, true, "role"},
      {"completed", "modify", rename,
       [](EffectsTest& t, const Operation& op) {
         Node renamed = make_node("old", "D", "file", 100);
         renamed.name = "b.txt";
         ASSERT_TRUE(t.engine->db()->finish(op, renamed));
       },
       true, false, std::nullopt},
      // The drive gave the name to another item, which keeps it: refused for as long as that
      // item has it, so the change is planned again against the drive as it now is.
      {"a modify refused for a name another item holds at the service is planned again",
       "modify", rename,
       [](EffectsTest& t, const Operation& op) {
         Node holder = make_node("holder", "D", "file", 100);
         holder.name = "b.txt";
         ASSERT_TRUE(t.engine->db()->put_remote(holder));
         ASSERT_TRUE(t.engine->db()->failed(op, Error::api("name_taken", 409)));
       },
       true, true, "cancelled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string op_id = "c000000" + std::to_string(n++) + "-0000-4000-8000-000000000000";
    PendingEffect effect = c.effect;
    if (c.action == "create") effect.id = "local:" + op_id;
    const Operation op = queue(c.action, op_id, effect);
    c.then(*this, op);
    FolderRecord r = folder_record(*engine, "F").value();
    const auto before = r.baseline.entries();
    std::vector<FolderProblem> problems;
    EXPECT_EQ(complete_effects(*engine, r, tree, problems),
              Result<std::uint64_t>(c.finished ? 1 : 0));
    EXPECT_EQ(journaled(), c.finished ? 0u : 1u);
    EXPECT_EQ(r.baseline.entries() == before, c.baseline_kept);
    EXPECT_EQ(folder_record(*engine, "F").value().baseline.entries(), r.baseline.entries());
    auto queued = engine->db()->operation(op_id).value();
    ASSERT_TRUE(queued || !c.op_error);
    if (queued) {
      EXPECT_EQ(queued->error, c.op_error);
    }
    // Leave the space as it was for the next case.
    sql("DELETE FROM folder_effects WHERE op_id=?1", op_id);
    sql("UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1", op_id);
    ASSERT_TRUE(engine->db()->put_remote(make_node("old", "D", "file", 10 + n)));
    ASSERT_TRUE(engine->db()->conn.execute("UPDATE nodes SET dirty=0,visible=1 WHERE id='old'"));
    ASSERT_TRUE(save_folder(*engine, record));
  }
}

TEST_F(EffectsTest, AJournalOfThousandsIsFoldedWholeAndInOrder) {
  // More effects than the completion reads at a time: every one is decided, the last ones too.
  constexpr int kGone = 5000;  // operations that are gone: their effects are dropped
  {
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    for (int i = 0; i < kGone; ++i) {
      char op_id[16];
      std::snprintf(op_id, sizeof op_id, "op-%05d", i);
      const PendingEffect gone{.op_id = op_id, .old_id = "old", .id = "old"};
      ASSERT_TRUE(store->conn.execute("INSERT INTO folder_effects VALUES (?1,?2,?3)", "F",
                                      std::string(op_id), gone.to_text()));
    }
    ASSERT_TRUE(tx.commit());
  }
  // After them all in journal order: one still queued, which stays, and one whose operation
  // completed, which is folded.
  const Operation queued = queue("modify", "op-99998", PendingEffect{.id = "old"});
  const PendingEffect create{
      .id = "local:op-99999", .path = "new.txt", .local = local("new.txt"), .hash = "h2"};
  const Operation made = queue_on("old", "new.txt", "create", "op-99999", create);
  Node node = make_node("made-id", "D", "folder");
  node.name = "new.txt";
  ASSERT_TRUE(engine->db()->finish(made, node));

  std::vector<FolderProblem> problems;
  EXPECT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(kGone + 1));
  EXPECT_TRUE(problems.empty());
  const auto left = folder_effects(*engine, "F").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].op_id, queued.op_id);
  const FolderRecord stored = folder_record(*engine, "F").value();
  ASSERT_TRUE(stored.baseline.find("made-id"));
  EXPECT_EQ(stored.baseline.find("made-id")->local.path, "new.txt");
  EXPECT_EQ(stored.baseline.find("made-id")->hash, "h2");
  // A gone operation leaves the baseline as it was.
  EXPECT_TRUE(stored.baseline.find("old"));
}

// A rename refused because another node of the folder holds the name (two nodes agreed with one
// local item, say) can never succeed while that node keeps it: it is planned again, so that the
// next pass sees both sides as they are, never kept failing for ever. Another holder of the
// name leaves it waiting (see above).
TEST_F(EffectsTest, ARenameOntoTheFoldersOwnOtherNodeIsPlannedAgain) {
  record.baseline.insert("b", Agreed{make_node("b", "D"), local("b.txt"), "h1"});  // "b.txt"
  ASSERT_TRUE(save_folder(*engine, record));
  const std::string op_id = "c2000000-0000-4000-8000-000000000000";
  const Operation op = queue(
      "modify", op_id,
      PendingEffect{.old_id = "old", .id = "old", .path = "b.txt", .local = local("b.txt")});
  ASSERT_TRUE(engine->db()->failed(op, Error::api("name_taken", 409)));
  FolderRecord r = folder_record(*engine, "F").value();
  std::vector<FolderProblem> problems;
  EXPECT_EQ(complete_effects(*engine, r, tree, problems), Result<std::uint64_t>(1));
  EXPECT_EQ(journaled(), 0u);
  EXPECT_EQ(engine->db()->operation(op_id).value()->error, "cancelled");
  EXPECT_TRUE(r.baseline.find("old"));
  EXPECT_TRUE(r.baseline.find("b"));
  EXPECT_TRUE(problems.empty());
}

TEST_F(EffectsTest, ACompletedCreateIsAgreedUnderTheServicesId) {
  const std::string op_id = "c1000000-0000-4000-8000-000000000000";
  const Operation op = queue("create", op_id,
                             PendingEffect{.old_id = "child",
                                           .id = "local:" + op_id,
                                           .path = "new.txt",
                                           .local = local("new.txt"),
                                           .hash = "h9"});
  Node made = make_node("X", "D", "folder");
  made.name = "new.txt";
  ASSERT_TRUE(engine->db()->finish(op, made));
  std::vector<FolderProblem> problems;
  ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(1));
  const std::optional<Agreed> agreed = record.baseline.find("X");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->node.id, "X");
  EXPECT_EQ(agreed->local, local("new.txt"));
  EXPECT_EQ(agreed->hash, "h9");
  EXPECT_FALSE(record.baseline.find("local:" + op_id));
  EXPECT_FALSE(record.baseline.find("child"));
  EXPECT_TRUE(problems.empty());
}

// Beside the run, the completion reads the committed state without the store's lock: the ends
// of operations in a write transaction still open (a finish of many, with the aliases it holds
// back to its end) are not folded, nor waited for, until that transaction commits.
TEST_F(EffectsTest, ACompletionBesideTheRunFoldsOnlyWhatIsCommitted) {
  ASSERT_NE(engine->db()->committed_reads(), nullptr);
  const std::string renamed_id = "c2000000-0000-4000-8000-000000000000";
  const std::string created_id = "c3000000-0000-4000-8000-000000000000";
  const Operation renaming = queue(
      "modify", renamed_id,
      PendingEffect{
          .old_id = "old", .id = "old", .path = "b.txt", .local = local("b.txt"), .hash = "h1"});
  const Operation creating = queue(
      "create", created_id,
      PendingEffect{
          .id = "local:" + created_id, .path = "new.txt", .local = local("new.txt"), .hash = "h9"});
  Node renamed = make_node("old", "D", "file", 100);
  renamed.name = "b.txt";
  Node made = make_node("X", "D", "folder");
  made.name = "new.txt";
  const auto before = record.baseline.entries();
  std::vector<FolderProblem> problems;
  std::future<Result<std::uint64_t>> beside;
  EndedOperations ended;
  {
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    ASSERT_TRUE(store->finish_many_in({{renaming, renamed}, {creating, made}}));
    ended.add(renaming.op_id);
    ended.add(creating.op_id);
    beside = std::async(std::launch::async,
                        [&] { return complete_effects(*engine, record, tree, problems, ended); });
    // Only a completion that waits for the store's lock, held here, would never end.
    EXPECT_EQ(beside.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the completion beside the run waited for the store's lock";
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(beside.get(), Result<std::uint64_t>(0));
  EXPECT_EQ(record.baseline.entries(), before);
  EXPECT_EQ(journaled(), 2u);

  // The operations read as still pending are left for the next completion.
  ASSERT_EQ(complete_effects(*engine, record, tree, problems, ended), Result<std::uint64_t>(2));
  EXPECT_EQ(journaled(), 0u);
  const std::optional<Agreed> agreed = record.baseline.find("old");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->node.name, "b.txt");
  EXPECT_EQ(agreed->local, local("b.txt"));
  const std::optional<Agreed> created = record.baseline.find("X");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->local, local("new.txt"));
  EXPECT_EQ(created->hash, "h9");
  EXPECT_EQ(folder_record(*engine, "F").value().baseline.entries(), record.baseline.entries());
  EXPECT_TRUE(problems.empty());
}

// Beside the run, a completion reads the effects of the operations handed to it alone, in
// journal order; those ended by other paths wait for the completion after the run. An
// operation read as still pending, or behind one planned again, is left for the next completion
// without being handed over again.
TEST_F(EffectsTest, BesideTheRunOnlyTheOperationsHandedOverAreFolded) {
  // Six modifies, each of a file of its own, journaled in this order.
  std::vector<Operation> ops;
  for (int n = 0; n < 6; ++n) {
    const std::string node = "m" + std::to_string(n);
    Node remote = make_node(node, "D");
    remote.role = "editor";
    ASSERT_TRUE(engine->db()->put_remote(remote));
    record.baseline.insert(node, Agreed{make_node(node, "D"), local(node + ".txt"), "h"});
    ASSERT_TRUE(save_folder(*engine, record));
    ops.push_back(queue_on(
        node, "", "modify", "c60000" + std::to_string(n) + "0-0000-4000-8000-000000000000",
        PendingEffect{
            .id = node, .path = node + ".txt", .local = local(node + ".txt"), .hash = "h2"}));
  }
  const auto finish = [&](int n) {
    ASSERT_TRUE(engine->db()->finish(ops[n], make_node(ops[n].node_id, "D", "file", 100)));
  };
  struct Step {
    const char* name;
    std::function<void()> then;
    std::vector<int> handed;  // the operations handed over before the completion
    std::uint64_t finished;
    std::vector<int> journaled;  // the operations whose effects are left
  };
  const Step steps[] = {
      {"ended, one of them not handed over; one handed over still pending; one gone",
       [&] {
         finish(0);
         finish(1);
         sql("DELETE FROM operations WHERE op_id=?1", ops[3].op_id);
       },
       {2, 0, 3},
       2,
       {1, 2, 4, 5}},
      {"the pending one ended; one planned again ahead of a later one that ended",
       [&] {
         finish(2);
         ASSERT_TRUE(engine->db()->failed(ops[4], Error::api("version_conflict", 409)));
         finish(5);
       },
       {5, 4},
       1,
       {1, 4, 5}},
      {"the one planned again cancelled meanwhile",
       [&] {
         sql("UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1", ops[4].op_id);
       },
       {},
       2,
       {1}},
  };
  EndedOperations ended;
  std::vector<FolderProblem> problems;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.then();
    for (int n : step.handed) ended.add(ops[n].op_id);
    ASSERT_EQ(complete_effects(*engine, record, tree, problems, ended),
              Result<std::uint64_t>(step.finished));
    std::vector<std::string> expected;
    for (int n : step.journaled) expected.push_back(ops[n].op_id);
    std::vector<std::string> left;
    const std::vector<PendingEffect> effects = folder_effects(*engine, "F").value();
    for (const PendingEffect& effect : effects) left.push_back(effect.op_id);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(folder_record(*engine, "F").value().baseline.entries(), record.baseline.entries());
  }
  EXPECT_EQ(record.baseline.find("m1")->hash, "h");  // ended outside the run: not folded yet
  ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(1));
  EXPECT_EQ(journaled(), 0u);
  for (const char* folded : {"m0", "m1", "m2", "m5"})
    EXPECT_EQ(record.baseline.find(folded)->hash, "h2") << folded;
  for (const char* dropped : {"m3", "m4"})
    EXPECT_EQ(record.baseline.find(dropped)->hash, "h") << dropped;
  EXPECT_TRUE(problems.empty());
}

// The operations handed to a completion beside the run that fails are folded by the next one.
TEST_F(EffectsTest, AFailedCompletionBesideTheRunLeavesItsOperationsToTheNext) {
  const std::string op_id = "c7000000-0000-4000-8000-000000000000";
  const Operation op =
      queue("delete", op_id, PendingEffect{.old_id = "old", .id = "old", .children = {"child"}});
  ASSERT_TRUE(engine->db()->finish(op, std::nullopt));
  EndedOperations ended;
  ended.add(op_id);
  record.folder.path = "\xff not text";  // the record cannot be written
  std::vector<FolderProblem> problems;
  EXPECT_FALSE(complete_effects(*engine, record, tree, problems, ended));
  EXPECT_EQ(journaled(), 1u);
  FolderRecord again = folder_record(*engine, "F").value();
  EXPECT_EQ(complete_effects(*engine, again, tree, problems, ended), Result<std::uint64_t>(1));
  EXPECT_FALSE(again.baseline.find("old"));
  EXPECT_FALSE(again.baseline.find("child"));
  EXPECT_EQ(journaled(), 0u);
}

// A node hidden since (trashed at the service, or gone from a listing) stays agreed as the
// operation left it, so that the next pass takes it as deleted there instead of uploading the
// local file again.
TEST_F(EffectsTest, ADirtyNodeWaitsAndAHiddenOneStaysAgreedAsItWasLeft) {
  const std::string first = "c2000000-0000-4000-8000-000000000000";
  const std::string second = "c2000001-0000-4000-8000-000000000000";
  const Operation op =
      queue("modify", first,
            PendingEffect{.old_id = "old", .id = "old", .path = "b.txt", .local = local("b.txt")});
  queue("modify", second, PendingEffect{.id = "old", .path = "b.txt", .local = local("b.txt")});
  Node renamed = make_node("old", "D", "file", 2);
  renamed.name = "b.txt";
  ASSERT_TRUE(engine->db()->finish(op, renamed));
  std::vector<FolderProblem> problems;
  // The second modify still queued keeps the node dirty: the first effect waits.
  ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(0));
  ASSERT_EQ(journaled(), 2u);

  sql("UPDATE operations SET pending=0,error=NULL WHERE op_id=?1", second);
  ASSERT_TRUE(engine->db()->conn.execute("UPDATE nodes SET dirty=0,visible=0 WHERE id='old'"));
  ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(2));
  const std::optional<Agreed> agreed = record.baseline.find("old");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->node.name, "b.txt");
  EXPECT_FALSE(agreed->node.trashed_at);
  EXPECT_EQ(agreed->local, local("b.txt"));
  EXPECT_EQ(journaled(), 0u);
}

// An edit and a rename made at the service after the operation, and pulled before its effect
// is completed, stay a difference that the next pass sees: the baseline holds the node as the
// operation left it, not as it is now.
TEST_F(EffectsTest, LaterChangesAtTheServiceAreNotTakenAsAgreed) {
  const std::string op_id = "c3000000-0000-4000-8000-000000000000";
  const Operation op =
      queue("modify", op_id,
            PendingEffect{.id = "old", .path = "b.txt", .local = local("b.txt"), .hash = "h1"});
  Node committed = make_node("old", "D", "file", 2, "r2");
  committed.name = "b.txt";
  committed.content_version = 2;
  ASSERT_TRUE(engine->db()->finish(op, committed));
  Node later = committed;
  later.version = 3;
  later.content_version = 3;
  later.head_revision_id = "r3";
  later.name = "c.txt";
  ASSERT_TRUE(engine->db()->put_remote(later));

  std::vector<FolderProblem> problems;
  ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(1));
  const std::optional<Agreed> agreed = record.baseline.find("old");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->node.version, 2u);
  EXPECT_EQ(agreed->node.content_version, 2u);
  EXPECT_EQ(agreed->node.name, "b.txt");
  EXPECT_EQ(agreed->local, local("b.txt"));
  EXPECT_TRUE(mirrored::remote_changed(*agreed, later));
  EXPECT_TRUE(problems.empty());
}

TEST_F(EffectsTest, TheServicesNameIsGivenToTheLocalItem) {
  struct Case {
    Direction direction;
    bool blocked;  // something already has the service's name
    std::string agreed_path;
    std::vector<FolderProblem> problems;
  };
  const Case cases[] = {
      {Direction::TwoWay, false, "a/c.txt", {}},
      {Direction::Download, false, "a/c.txt", {}},
      {Direction::Backup, false, "a/b.txt", {}},
      {Direction::TwoWay,
       true,
       "a/b.txt",
       {FolderProblem::make("a/b.txt", "name_conflict", "rename")}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string op_id = "c300000" + std::to_string(n++) + "-0000-4000-8000-000000000000";
    std::filesystem::remove_all(dir.path() / "folder/a");
    std::filesystem::create_directories(dir.path() / "folder/a");
    testing::write_file(dir.path() / "folder/a/b.txt", "mine");
    if (c.blocked) testing::write_file(dir.path() / "folder/a/c.txt", "other");
    const Operation op = queue(
        "modify", op_id,
        PendingEffect{.old_id = "old", .id = "old", .path = "a/b.txt", .local = local("a/b.txt")});
    Node named = make_node("old", "D", "file", 20 + n);
    named.name = "c.txt";
    ASSERT_TRUE(engine->db()->finish(op, named));
    record.folder.options.direction = c.direction;
    std::vector<FolderProblem> problems;
    ASSERT_EQ(complete_effects(*engine, record, tree, problems), Result<std::uint64_t>(1));
    EXPECT_EQ(record.baseline.find("old")->local.path, c.agreed_path);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder" / c.agreed_path));
    EXPECT_EQ(problems, c.problems);
  }
}

TEST_F(EffectsTest, AFailedSaveKeepsTheJournal) {
  const std::string op_id = "c4000000-0000-4000-8000-000000000000";
  const Operation op =
      queue("delete", op_id, PendingEffect{.old_id = "old", .id = "old", .children = {"child"}});
  ASSERT_TRUE(engine->db()->finish(op, std::nullopt));
  record.folder.path = "\xff not text";  // the record cannot be written
  std::vector<FolderProblem> problems;
  EXPECT_FALSE(complete_effects(*engine, record, tree, problems));
  EXPECT_EQ(journaled(), 1u);
  // Once the record can be saved, the effect completes.
  FolderRecord again = folder_record(*engine, "F").value();
  EXPECT_EQ(complete_effects(*engine, again, tree, problems), Result<std::uint64_t>(1));
  EXPECT_FALSE(again.baseline.find("old"));
  EXPECT_FALSE(again.baseline.find("child"));
  EXPECT_EQ(journaled(), 0u);
}

TEST_F(EffectsTest, AnUnreadablePayloadFailsEveryCall) {
  ASSERT_TRUE(engine->db()->conn.execute("INSERT INTO folder_effects VALUES ('F','x','{nope')"));
  std::vector<FolderProblem> problems;
  for (int i = 0; i < 2; ++i) {
    auto done = complete_effects(*engine, record, tree, problems);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(Error::Kind::Json));
  }
  EXPECT_FALSE(folder_effects(*engine, "F"));
}

// One call completing a journal of many effects of every kind (more than one thread parses, and
// cancellations fall between the others) ends each effect as a journal of that effect alone
// would: the same journal rows go, and the baseline entries, operation states, problems and
// local names are the same. So do completions while the executor runs, after each effect has
// ended, followed by one after the run: each journaled ahead of the earlier ones, it is folded
// at once unless it waits or is planned again (whose cancellation, and the effects after it,
// wait for the completion after the run).
TEST_F(EffectsTest, ManyEffectsEndAsEachWouldAlone) {
  using Then = std::function<void(EffectsTest&, const Operation&, const std::string& node)>;
  struct Case {
    const char* name;
    std::string action;
    Then then;
    std::uint64_t finished;               // the journal rows that go (its own first)
    std::optional<std::string> op_error;  // of the operation afterwards ("-": gone)
    // The baseline afterwards: none keeps the node's entry as it was, "" removes it (and its
    // child's), a path agrees the node (or the node a create made) at it.
    std::optional<std::string> agreed;
    std::optional<std::string> problem;  // the code of a problem at the node's local path
    bool planned_again = false;          // cancelled by the completion after the executor's run
  };
  const auto finish_as = [](std::string suffix) {
    return [suffix](EffectsTest& t, const Operation& op, const std::string& node) {
      Node done = make_node(node, "D", "file", 100);
      if (op.action == "create") done = make_node(node + "x", "D", "folder", 100);
      done.name = node + suffix;
      ASSERT_TRUE(t.engine->db()->finish(
          op, op.action == "delete" ? std::nullopt : std::optional<Node>(done)));
    };
  };
  const auto sql_on = [](std::string statement) {
    return [statement](EffectsTest& t, const Operation& op, const std::string&) {
      t.sql(statement, op.op_id);
    };
  };
  const auto fail_with = [](std::string code) {
    return [code](EffectsTest& t, const Operation& op, const std::string&) {
      ASSERT_TRUE(t.engine->db()->failed(op, Error::api(code, 409)));
    };
  };
  const Case cases[] = {
      {"gone", "modify", sql_on("DELETE FROM operations WHERE op_id=?1"), 1, "-", {}, {}},
      {"still queued",
       "modify",
       [](EffectsTest&, const Operation&, const std::string&) {},
       0,
       std::nullopt,
       {},
       {}},
      {"refused for a state planned again",
       "modify",
       fail_with("version_conflict"),
       1,
       "cancelled",
       {},
       {},
       true},
      {"refused, waiting", "modify", fail_with("name_taken"), 0, "name_taken", {}, {}},
      {"failed",
       "modify",
       sql_on("UPDATE operations SET pending=0,error='role' WHERE op_id=?1"),
       1,
       "role",
       {},
       {}},
      {"cancelled",
       "modify",
       sql_on("UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1"),
       1,
       "cancelled",
       {},
       {}},
      {"folded under the service's name",
       "modify",
       finish_as("r.txt"),
       1,
       std::nullopt,
       "r.txt",
       {}},
      {"folded, the service's name taken here", "modify",
       [&](EffectsTest& t, const Operation& op, const std::string& node) {
         testing::write_file(t.dir.path() / "folder" / (node + "r.txt"), "other");
         finish_as("r.txt")(t, op, node);
       },
       1, std::nullopt, ".txt", "name_conflict"},
      {"folded, trashed at the service since",
       "modify",
       [&](EffectsTest& t, const Operation& op, const std::string& node) {
         finish_as("r.txt")(t, op, node);
         ASSERT_TRUE(t.engine->db()->conn.execute("UPDATE nodes SET visible=0 WHERE id=?1", node));
       },
       1,
       std::nullopt,
       ".txt",
       {}},
      {"completed, another change queued since",
       "modify",
       [&](EffectsTest& t, const Operation& op, const std::string& node) {
         finish_as(".txt")(t, op, node);
         ASSERT_TRUE(t.engine->db()->conn.execute("UPDATE nodes SET dirty=1 WHERE id=?1", node));
       },
       0,
       std::nullopt,
       {},
       {}},
      {"deleted", "delete", finish_as(""), 1, std::nullopt, "", {}},
      {"created", "create", finish_as("x.txt"), 1, std::nullopt, "x.txt", {}},
      {"cancelled for a new plan before a later change of its node completed",
       "modify",
       [&](EffectsTest& t, const Operation& op, const std::string& node) {
         // The later change journals the same local path under the next operation id; the
         // cancellation cleans the node, which lets it fold.
         std::string later = op.op_id;
         later.back() = '1';
         const Operation second = t.queue_on(
             node, "", "modify", later,
             PendingEffect{.id = node, .path = node + ".txt", .local = local(node + ".txt")});
         ASSERT_TRUE(t.engine->db()->failed(op, Error::api("version_conflict", 409)));
         finish_as(".txt")(t, second, node);
       },
       2,
       "cancelled",
       ".txt",
       {},
       true},
  };
  enum class Mode { Alone, AtTheEnd, WhileRunning };
  struct Run {
    std::size_t copies;
    Mode mode;
  };
  for (const Run run :
       {Run{1, Mode::Alone}, Run{40, Mode::AtTheEnd}, Run{10, Mode::WhileRunning}}) {
    const std::size_t copies = run.copies;
    const std::size_t tag = static_cast<std::size_t>(run.mode) + 1;
    SCOPED_TRACE(tag);
    struct Queued {
      const Case* c;
      std::string node;
      Operation op;
      Agreed before;
    };
    std::vector<Queued> queued;
    std::vector<FolderProblem> problems;
    std::uint64_t finished = 0;
    EndedOperations ended;
    for (std::size_t i = 0; i < copies * std::size(cases); ++i) {
      const Case& c = cases[i % std::size(cases)];
      // While running, each operation is journaled ahead of those before it.
      const std::size_t order = run.mode == Mode::WhileRunning ? 0xffff - i : i;
      char id[64];
      std::snprintf(id, sizeof id, "%08zx-%04zx-4000-8000-000000000000", tag, order);
      const std::string node = "n" + std::to_string(tag) + "-" + std::to_string(i);
      Node remote = make_node(node, "D");
      remote.role = "editor";
      ASSERT_TRUE(engine->db()->put_remote(remote));
      testing::write_file(dir.path() / "folder" / (node + ".txt"), "mine");
      testing::write_file(dir.path() / "folder" / (node + "x.txt"), "made");
      const Agreed before{make_node(node, "D"), local(node + ".txt"), "h"};
      record.baseline.insert(node, before);
      record.baseline.insert(node + "c",
                             Agreed{make_node(node + "c", node), local(node + ".txt/c"), {}});
      ASSERT_TRUE(save_folder(*engine, record));
      PendingEffect effect{
          .id = node, .path = node + ".txt", .local = local(node + ".txt"), .hash = "h2"};
      if (c.action == "create") {
        effect = PendingEffect{.id = std::string("local:") + id,
                               .path = node + "x.txt",
                               .local = local(node + "x.txt")};
      } else if (c.action == "delete") {
        effect = PendingEffect{.old_id = node, .id = node, .children = {node + "c"}};
      }
      const Operation op = queue_on(node, node + "x", c.action, id, effect);
      c.then(*this, op, node);
      queued.push_back(Queued{&c, node, op, before});
      // One effect alone: completed as soon as it is journaled.
      if (run.mode == Mode::Alone) {
        finished += complete_effects(*engine, record, tree, problems).value();
      } else if (run.mode == Mode::WhileRunning) {
        // The run hands over the operation it ran (whatever became of it).
        ended.add(op.op_id);
        finished += complete_effects(*engine, record, tree, problems, ended).value();
      }
    }
    if (run.mode != Mode::Alone) {
      const std::uint64_t after = complete_effects(*engine, record, tree, problems).value();
      finished += after;
      if (run.mode == Mode::WhileRunning) {
        // Only the cancellations (and the later change behind one) were left to the end.
        std::uint64_t left_to_end = 0;
        for (const Case& c : cases) left_to_end += c.planned_again ? c.finished * copies : 0;
        EXPECT_EQ(after, left_to_end);
      }
    }

    const FolderRecord stored = folder_record(*engine, "F").value();
    EXPECT_EQ(stored.baseline.entries(), record.baseline.entries());
    const std::vector<PendingEffect> left = folder_effects(*engine, "F").value();
    std::uint64_t expected_finished = 0;
    std::vector<FolderProblem> expected_problems;
    for (const Queued& q : queued) {
      const Case& c = *q.c;
      SCOPED_TRACE(std::string(c.name) + " " + q.node);
      const bool journaled = std::any_of(
          left.begin(), left.end(), [&](const PendingEffect& e) { return e.op_id == q.op.op_id; });
      EXPECT_EQ(journaled, c.finished == 0);
      expected_finished += c.finished;
      const auto op = engine->db()->operation(q.op.op_id).value();
      EXPECT_EQ(!op, c.op_error == "-");
      if (op && c.op_error != "-") {
        EXPECT_EQ(op->error, c.op_error);
      }
      const std::optional<Agreed> entry = record.baseline.find(q.node);
      if (!c.agreed) {
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry, q.before);
      } else if (c.agreed->empty()) {
        EXPECT_FALSE(entry);
        EXPECT_FALSE(record.baseline.find(q.node + "c"));
      } else {
        const std::string key = c.action == "create" ? q.node + "x" : q.node;
        const std::optional<Agreed> agreed = record.baseline.find(key);
        ASSERT_TRUE(agreed);
        EXPECT_EQ(agreed->local.path, q.node + *c.agreed);
        EXPECT_FALSE(agreed->node.trashed_at);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder" / (q.node + *c.agreed)));
      }
      if (c.problem) {
        expected_problems.push_back(FolderProblem::make(q.node + ".txt", *c.problem, "rename"));
      }
    }
    EXPECT_EQ(finished, expected_finished);
    EXPECT_EQ(problems, expected_problems);
  }
}

}  // namespace
}  // namespace noreth::folders
