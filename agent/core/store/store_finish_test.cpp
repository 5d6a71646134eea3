/*
 * Checks the rows that finishing queued operations leaves behind. The first tests journal
 * operations into a store, finish them with made-up committed nodes and compare rows, queue, pins,
 * aliases and change log with values written out by hand. The parameterised tests run a case's
 * setup on several fresh stores, finish one with plain_finish and the others with the store's own
 * forms, and compare the dumped tables as text, so a setup has to journal the same rows on any
 * store. The tests of shared transactions give several finishes to together, let some fail through
 * triggers or returned errors, and check that the other parts keep their rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::make_folder;
using testing::make_node;
using testing::make_op;
using testing::StoreTest;

// The helpers return the operation as it was when queued. A finish rewrites the queue's own copy
// and not this one, so tests read the effect back through queued().
class FinishTest : public StoreTest {
 protected:
  // Journals a local create the way the item interface does: node row, dirty item, operation.
  Operation journal_create(const std::string& op_id, const std::string& parent,
                           const std::string& kind = "file") {
    // The prefix is what the finish takes as the mark of a temporary id: operation "c1" gets the
    // row "local:c1", and finishing it with another id writes an alias.
    const std::string id = "local:" + op_id;
    Operation op = make_op(op_id, id, "create", parent, kind);
    // A node at the top has no parent at all, while the operation is given the word "root".
    Node node = make_node(id, parent == "root" ? std::nullopt : std::optional(parent), kind);
    ok(store.put_remote(node));
    ok(store.set_item(op.item, true, true));
    ok(store.enqueue(op, json::parse(op.item.to_text())));
    return op;
  }
  // Starts from the item the row shows now, so a second change of the same row builds on the
  // first. An operation with an origin keeps its base revision when it is rebased; one without
  // takes the committed revision.
  Operation journal_modify(const std::string& op_id, const std::string& id, const std::string& name,
                           std::optional<std::string> origin = std::nullopt) {
    Item item = rec(id).item;
    item.name = name;
    Operation op = make_op(op_id, id, "modify", item.parent, item.kind);
    op.item = item;
    op.origin = std::move(origin);
    // No node in these tests has this revision, so finding it after a finish proves that the base
    // revision was left alone, and finding another proves a rebase.
    op.base_revision_id = "stale";
    ok(store.set_item(item, true, true));
    ok(store.enqueue(op, json::parse(item.to_text())));
    return op;
  }
  // Needs an existing row, since the optional is dereferenced unchecked. Finished operations are
  // still found: a finish sets pending to 0 and keeps the row.
  QueuedOperation queued(const std::string& op_id) { return *ok(store.operation(op_id)); }
};

// A folder with a child, two queued changes of its own and a pin has something to move in each
// branch that handles references to the old id.
TEST_F(FinishTest, LocalCreateMovesEverythingToServerId) {
  const Operation create = journal_create("c1", "root", "folder");
  const std::string L = "local:c1";
  const Operation child = journal_create("c2", L);
  const Operation rename = journal_modify("m1", L, "renamed");
  const Operation tagged = journal_modify("m2", L, "renamed2", "folder-7");
  ok(store.pin(L, true));
  // Taken after the journaling, so that the changes read from here on are those logged by the
  // finish.
  const auto mark = last_seq();

  Node server = make_folder("S1");
  server.version = 3;
  server.head_revision_id = "rev-3";
  ok(store.finish(create, server));

  EXPECT_EQ(ok(store.resolve(L)), "S1");
  {
    // Read with a statement of its own, because a look-up by the temporary id now follows the
    // alias and would show the row of S1.
    auto st = ok(store.conn.prepare("SELECT dirty,visible FROM nodes WHERE id=?1"));
    ok(st.bind(1, L));
    ASSERT_TRUE(ok(st.step()));
    EXPECT_FALSE(ok(st.boolean(0)));
    EXPECT_FALSE(ok(st.boolean(1)));
  }
  const auto logged = change_ids(mark);
  // The temporary id is logged before the children are moved and before the committed node is
  // stored, so it comes first.
  EXPECT_EQ(logged.front(), L);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "local:c2"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "S1"), logged.end());

  // The child now hangs below the server id, in its column and in its item.
  const Record c = rec("local:c2");
  EXPECT_EQ(c.item.parent, "S1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE id='local:c2' AND parent='S1'"), 1);
  // The pin's row itself is moved to the new id, so the temporary id is no longer listed.
  EXPECT_EQ(ok(store.pin_ids()), std::vector<std::string>{"S1"});

  // Queued operations are re-pointed and rebased.
  const Operation r = queued("m1").operation;
  EXPECT_EQ(r.node_id, "S1");
  EXPECT_EQ(r.item.id, "S1");
  EXPECT_EQ(r.base_version, 3u);
  EXPECT_EQ(r.base_revision_id, "rev-3");
  const Operation t = queued("m2").operation;
  EXPECT_EQ(t.node_id, "S1");
  EXPECT_EQ(t.base_version, 3u);
  EXPECT_EQ(t.base_revision_id, "stale");  // an operation with an origin keeps its base revision
  EXPECT_EQ(queued("c2").operation.item.parent, "S1");
  // Covers both ways of referring to the old id: as the operation's own node and as the parent in
  // its item.
  EXPECT_EQ(ok(store.pending_referencing(L)).size(), 0u);

  // The finished create leaves the queue with the committed item as its result.
  const QueuedOperation done = queued("c1");
  EXPECT_FALSE(done.pending);
  // The result is made from the committed node, not from the row's item, which by now shows the
  // later rename m2.
  EXPECT_EQ(ok(store.operation_result("c1")), json::parse(Item::from(server).to_text()));

  // The server row shows the newest queued change, dirty.
  const Record s = rec("S1");
  // The remote side holds the answer while the item comes from the last queued change: the node is
  // stored first, then the item of m2 is laid over it and marks the row dirty.
  EXPECT_EQ(s.remote, server);
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.item.id, "S1");
  EXPECT_EQ(s.item.name, "renamed2");
  // The temporary id still reaches the item.
  EXPECT_EQ(ok(store.item(L)).id, "S1");
  // The child has no pin row of its own. It counts as pinned through its parent, which works only
  // if both the pin and the child's parent moved to S1.
  EXPECT_TRUE(ok(store.item("local:c2")).pinned);
  // And is reported as deleted in the change feed.
  const LocalChanges feed = ok(store.changes(store.generation() + ":" + std::to_string(mark)));
  // The position handed to the feed is the store's generation and a sequence number, joined by a
  // colon. Starting at the mark takes in what the finish logged.
  EXPECT_NE(std::find(feed.deleted.begin(), feed.deleted.end(), L), feed.deleted.end());
}

// Moving the pin would give S1 a second row. The update is an UPDATE OR IGNORE, so it passes over
// the conflict and the old pin stays under the temporary id instead of failing the finish.
TEST_F(FinishTest, PinOnTemporaryIdStaysWhenServerIdAlreadyPinned) {
  const Operation create = journal_create("c1", "root", "folder");
  ok(store.put_remote(make_folder("S1")));
  ok(store.pin("S1", true));
  ok(store.pin("local:c1", true));
  ok(store.finish(create, make_folder("S1")));
  EXPECT_EQ(ok(store.pin_ids()), (std::vector<std::string>{"S1", "local:c1"}));
}

// Here the pin comes after the finish, so nothing is left to move it: pinning and unpinning have
// to follow the alias themselves.
TEST_F(FinishTest, PinThroughAliasedTemporaryIdLandsOnServerRow) {
  const Operation create = journal_create("c1", "root", "folder");
  ok(store.finish(create, make_folder("S1")));
  ok(store.pin("local:c1", true));
  EXPECT_EQ(ok(store.pin_ids()), std::vector<std::string>{"S1"});
  EXPECT_TRUE(ok(store.item("S1")).pinned);
  ok(store.pin("local:c1", false));
  EXPECT_TRUE(ok(store.pin_ids()).empty());
}

// Without a node the finish takes its short path: the operation leaves the queue, the row is
// hidden and cleaned, and exactly one change is logged.
TEST_F(FinishTest, DeleteWithoutNodeHidesRow) {
  ok(store.put_remote(make_node("n1", std::nullopt)));
  Operation del = make_op("d1", "n1", "delete");
  ok(store.set_item(rec("n1").item, true, false));
  ok(store.enqueue(del, json::object()));
  const auto mark = last_seq();
  ok(store.finish(del, std::nullopt));
  EXPECT_EQ(change_ids(mark), std::vector<std::string>{"n1"});
  const Record r = rec("n1");
  EXPECT_FALSE(r.dirty);
  EXPECT_FALSE(r.visible);
  // This path writes no result. What is read back equals the empty object given to enqueue.
  EXPECT_EQ(ok(store.operation_result("d1")), json::object());
  EXPECT_FALSE(queued("d1").pending);
}

// Finishes three operations on one row in queue order. After each finish the row shows the newest
// change still pending, or nothing more when the queue is empty.
TEST_F(FinishTest, LaterQueuedChangeKeepsRowDirty) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 1, "r1")));
  const Operation upload = journal_modify("u1", "n1", "first");
  const Operation later = journal_modify("u2", "n1", "second");
  Node committed = make_node("n1", std::nullopt, "file", 2, "r2");
  committed.name = "first";
  ok(store.finish(upload, committed));
  Record r = rec("n1");
  EXPECT_TRUE(r.dirty);
  EXPECT_TRUE(r.visible);
  EXPECT_EQ(r.item.name, "second");
  EXPECT_EQ(r.remote, committed);
  // u2 was queued against version 1. Finishing u1 with version 2 moves it onto the new version and
  // revision, so that it applies to what is now committed.
  EXPECT_EQ(queued("u2").operation.base_version, 2u);
  EXPECT_EQ(queued("u2").operation.base_revision_id, "r2");

  // With a later delete queued the row is hidden.
  Operation del = make_op("d1", "n1", "delete");
  // When a change before it is finished, the item of the last queued operation is written to the
  // row, so the delete carries a full item although it only hides the row.
  del.item = r.item;
  ok(store.enqueue(del, json::object()));
  Node second = committed;
  second.version = 3;
  second.name = "second";
  ok(store.finish(later, second));
  r = rec("n1");
  EXPECT_TRUE(r.dirty);
  // The newest pending operation is now the delete, and its action makes the finish write the row
  // as not visible.
  EXPECT_FALSE(r.visible);

  // The last one finished: clean.
  ok(store.finish(del, std::nullopt));
  EXPECT_FALSE(rec("n1").dirty);
}

// With nothing queued behind it, the dirty flag is cleared before the node is stored, and the
// row's item becomes the one made from the committed node.
TEST_F(FinishTest, LastOperationLeavesRowClean) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 1, "r1")));
  const Operation upload = journal_modify("u1", "n1", "first");
  Node committed = make_node("n1", std::nullopt, "file", 2, "r2");
  committed.name = "first";
  ok(store.finish(upload, committed));
  const Record r = rec("n1");
  EXPECT_FALSE(r.dirty);
  EXPECT_EQ(r.item, Item::from(committed));
}

// The stored row wins only when its version is strictly greater. Stored 5 against an answer of 4
// keeps r5, while 5 against 5 takes the answer, which the revision r5b tells apart.
TEST_F(FinishTest, NewerStoredRemoteWins) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 5, "r5")));
  const Operation upload = journal_modify("u1", "n1", "x");
  ok(store.finish(upload, make_node("n1", std::nullopt, "file", 4, "r4")));
  EXPECT_EQ(rec("n1").remote.version, 5u);
  EXPECT_EQ(rec("n1").remote.head_revision_id, "r5");

  const Operation again = journal_modify("u2", "n1", "y");
  Node equal = make_node("n1", std::nullopt, "file", 5, "r5b");
  ok(store.finish(again, equal));
  EXPECT_EQ(rec("n1").remote, equal);
}

// The old id is not a temporary one, so it gets no alias and is not hidden. Its row goes back to
// its own remote node, which drops the name "changed" from the item.
TEST_F(FinishTest, AnotherServerNodeThanNamedKeepsOldRowVisible) {
  ok(store.put_remote(make_node("old", std::nullopt, "file", 1, "r1")));
  const Operation op = journal_modify("u1", "old", "changed");
  ok(store.finish(op, make_node("new", std::nullopt, "file", 1, "r9")));
  const Record old_row = rec("old");
  EXPECT_FALSE(old_row.dirty);
  EXPECT_TRUE(old_row.visible);
  EXPECT_EQ(old_row.item, Item::from(make_node("old", std::nullopt, "file", 1, "r1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM aliases"), 0);
  EXPECT_TRUE(rec("new").visible);
}

TEST_F(FinishTest, FailureInTheMiddleLeavesNothing) {
  const Operation create = journal_create("c1", "root", "folder");
  journal_create("c2", "local:c1");
  ok(store.pin("local:c1", true));
  const std::string before = dump();
  // Matches just the update that moves a child from the temporary id to S1. By then the operation
  // is already ended and the alias written, so the rollback has rows to undo.
  fail_updates("nodes", "NEW.parent='S1' AND OLD.parent='local:c1'");  // moving the children
  auto r = store.finish(create, make_folder("S1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  // The transaction object goes out of scope uncommitted on the early return, which has to bring
  // back the rows written before the failure.
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(queued("c1").pending);
}

// In a batch the aliases are held back and written together at the end. The third one fails after
// the operations of all four finishes have been updated and two aliases inserted.
TEST_F(FinishTest, FinishManyIsAllOrNothing) {
  std::vector<Finished> batch;
  for (int i = 1; i <= 4; ++i) {
    const Operation op = journal_create("c" + std::to_string(i), "root");
    batch.emplace_back(op, make_node("S" + std::to_string(i), std::nullopt));
  }
  const std::string before = dump();
  fail_inserts("aliases", "NEW.local='local:c3'");
  auto r = store.finish_many(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(dump(), before);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(queued("c" + std::to_string(i)).pending) << i;

  // The same batch then succeeds on the same store, so the failed attempt left neither rows nor
  // held-back state in the way.
  sql("DROP TRIGGER temp.fail_aliases_1");
  ok(store.finish_many(batch));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(queued("c" + std::to_string(i)).pending) << i;
    EXPECT_EQ(ok(store.resolve("local:c" + std::to_string(i))), "S" + std::to_string(i));
  }
  // An empty batch is allowed and commits a transaction without rows.
  ok(store.finish_many({}));
}

TEST_F(FinishTest, FailedRecordsClientCode) {
  ok(store.put_remote(make_node("n1", std::nullopt)));
  ok(store.put_remote(make_node("h", std::nullopt)));
  // Hidden beforehand, to check further down that a failure does not make a hidden row visible
  // again.
  ok(store.hide_subtree("h"));
  const Operation op = journal_modify("o1", "n1", "x");
  struct Case {
    Error error;
    const char* code;
  };
  // An error from the service keeps its own code, while database and JSON errors both become
  // "local_state". The cases run on one operation, so each failure also has to replace the code
  // left by the one before.
  for (const Case& c :
       {Case{Error::network("reset"), "offline"}, Case{Error::api("not_found", 404), "not_found"},
        Case{Error::database(5, "busy"), "local_state"}, Case{Error::json("bad"), "local_state"},
        Case{Error::io(13), "io"}, Case{Error::invalid("x"), "invalid"},
        Case{Error::verification("x"), "verification_failed"}}) {
    ok(store.failed(op, c.error));
    const QueuedOperation q = queued("o1");
    // A failure records the error but does not end the operation, which stays in the queue.
    EXPECT_TRUE(q.pending);
    EXPECT_EQ(q.error, c.code);
    const Record r = rec("n1");
    EXPECT_EQ(r.item.state, "error");
    EXPECT_EQ(r.item.error, c.code);
    EXPECT_TRUE(r.dirty);
  }

  Operation hidden = make_op("o2", "h", "modify");
  ok(store.enqueue(hidden, json::object()));
  ok(store.failed(hidden, Error::network("x")));
  EXPECT_FALSE(rec("h").visible);

  // Without a row there is no item to mark: the error goes to the operation alone, and the change
  // log does not grow.
  Operation orphan = make_op("o3", "no-row", "create");
  ok(store.enqueue(orphan, json::object()));
  const auto mark = last_seq();
  ok(store.failed(orphan, Error::network("x")));
  EXPECT_EQ(last_seq(), mark);
  EXPECT_EQ(queued("o3").error, "offline");

  // All or nothing.
  const std::string before = dump();
  // The log entry comes after the operation's error and the row's item have been written, so its
  // failure has to undo both.
  fail_inserts("changes", "NEW.id='n1'");
  ASSERT_FALSE(store.failed(op, Error::io(5)).has_value());
  EXPECT_EQ(dump(), before);
}

// ---- the finish held to its first, plain form ----

template <class T>
T must(Result<T> r) {
  // Throws because the helpers that use it return values, and the fatal assertions of gtest work
  // only in functions returning void. An exception also ends the test with the message.
  if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Finishing written as it first was, a statement for every step whether or not it can find
// anything: the rows it leaves are the ones the store's finish must leave.
Result<void> plain_finish(Store& s, const Operation& op, const std::optional<Node>& node) {
  // Opens no transaction. The callers wrap their calls in one, so a batch is compared as a single
  // commit.
  auto& c = s.conn;
  // Comes first, so that the look-ups of pending operations further down do not find the one being
  // finished and rebase it or take it for a later change.
  NORETH_TRY(c.execute("UPDATE operations SET pending=0,error=NULL WHERE op_id=?1", op.op_id));
  if (!node) {
    NORETH_TRY(c.execute("UPDATE nodes SET dirty=0,visible=0 WHERE id=?1", op.node_id));
    return c.execute("INSERT INTO changes(id) VALUES (?1)", op.node_id);
  }
  const std::string& from = op.node_id;
  const std::string& to = node->id;
  // An operation with an origin takes the new base version but keeps its base revision.
  auto moved_onto = [&](Operation& q) {
    q.base_version = node->version;
    if (!q.origin) q.base_revision_id = node->head_revision_id;
  };
  // The temporary id is logged before anything about the committed node. The order counts, because
  // the change log is compared row by row with its sequence numbers.
  if (from != to && from.starts_with("local:")) {
    NORETH_TRY(c.execute("INSERT OR REPLACE INTO aliases VALUES (?1,?2)", from, to));
    NORETH_TRY(c.execute("UPDATE nodes SET visible=0,dirty=0 WHERE id=?1", from));
    NORETH_TRY(c.execute("INSERT INTO changes(id) VALUES (?1)", from));
  } else if (from != to) {
    if (auto old_row = NORETH_TRY(s.record(from))) {
      // Cleared before the remote node is put back, so the row is no longer treated as locally
      // changed when its item is made again.
      NORETH_TRY(c.execute("UPDATE nodes SET dirty=0 WHERE id=?1", from));
      NORETH_TRY(s.put_remote(old_row->remote));
    }
  }
  if (from != to) {
    // An operation may name the old id as its node, as its parent, or both, so the two are checked
    // apart. Only one whose own node moved is rebased: a child's base has nothing to do with the
    // folder's version.
    for (Operation q : NORETH_TRY(s.pending_referencing(from))) {
      if (q.node_id == from) {
        q.node_id = q.item.id = to;
        moved_onto(q);
      }
      if (q.item.parent == from) q.item.parent = to;
      NORETH_TRY(s.save_operation(q));
    }
    // Has to run before the update below, after which no row has the old parent and the select
    // would find nothing to log.
    NORETH_TRY(c.execute("INSERT INTO changes(id) SELECT id FROM nodes WHERE parent=?1", from));
    NORETH_TRY(c.execute(
        "UPDATE nodes SET parent=?2,item=json_set(item,'$.parent',?2) WHERE parent=?1", from, to));
    // When the new id is already pinned the row is left as it is, and the pin stays under the old
    // id.
    NORETH_TRY(c.execute("UPDATE OR IGNORE pins SET id=?2 WHERE id=?1", from, to));
  }
  // Also finds the operations just moved from the old id, which get the same version and revision
  // once more.
  auto later = NORETH_TRY(s.pending_for_node(to));
  for (Operation& q : later) {
    moved_onto(q);
    NORETH_TRY(s.save_operation(q));
  }
  // With later changes queued the flag stays, since the row still shows something that has not
  // been committed.
  if (later.empty()) NORETH_TRY(c.execute("UPDATE nodes SET dirty=0 WHERE id=?1", to));
  auto stored = NORETH_TRY(s.record(to));
  // A strictly newer stored node is put again in place of the answer. With equal versions the
  // answer is stored.
  NORETH_TRY(s.put_remote(stored && stored->remote.version > node->version ? stored->remote : *node));
  if (!later.empty()) {
    // The last one in the list counts as the newest, and its item is what the row shows. A delete
    // in that place hides the row.
    Item item = later.back().item;
    item.id = to;
    NORETH_TRY(s.set_item(item, true, later.back().action != "delete"));
  }
  // Written last here but first in the store's finish. The end state is the same, since nothing in
  // between reads the result.
  return c.execute("UPDATE operations SET result=?2 WHERE op_id=?1", op.op_id,
                   Item::from(*node).to_text());
}

// Every row of the tables a finish writes, in row order, with the tables' counters.
std::string rows_of(Store& s) {
  std::string out;
  // SQLite keeps the AUTOINCREMENT counters in sqlite_sequence. Comparing them also catches a
  // finish that used up other sequence numbers while leaving the same rows.
  for (const char* table : {"nodes", "changes", "operations", "pins", "aliases", "sqlite_sequence"}) {
    out += std::string("## ") + table + "\n";
    out += testing::rows_text(s, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
  }
  return out;
}

// Journals into any store, as FinishTest's helpers do.
Operation create_in(Store& s, const std::string& op_id, const std::string& parent,
                    const std::string& kind = "file") {
  const std::string id = "local:" + op_id;
  Operation op = make_op(op_id, id, "create", parent, kind);
  must(s.put_remote(make_node(id, parent == "root" ? std::nullopt : std::optional(parent), kind)));
  must(s.set_item(op.item, true, true));
  must(s.enqueue(op, json::parse(op.item.to_text())));
  return op;
}
// Unlike journal_modify it also takes an id without a row, for which the item comes from the
// operation made. A delete journaled this way hides the row at once.
Operation change_in(Store& s, const std::string& op_id, const std::string& id,
                    const std::string& action, std::optional<std::string> origin = std::nullopt) {
  auto row = must(s.record(id));
  Item item = row ? row->item : make_op(op_id, id, action).item;
  // The names pile up and so show which changes were applied: a row named "x" becomes "u1-x" after
  // u1 and "u2-u1-x" after u2.
  item.name = op_id + "-" + item.name;
  Operation op = make_op(op_id, id, action, item.parent, item.kind);
  op.item = item;
  op.origin = std::move(origin);
  op.base_revision_id = "stale";
  must(s.set_item(item, true, action != "delete"));
  must(s.enqueue(op, json::parse(item.to_text())));
  return op;
}

// The revision follows from the version, 3 giving "rev-3". A case that needs a new version with an
// unchanged revision has to call make_node itself.
Node versioned(std::string id, std::optional<std::string> parent, std::uint64_t version,
               const std::string& kind = "file") {
  return make_node(std::move(id), std::move(parent), kind, version,
                   "rev-" + std::to_string(version));
}

// The setup is a function rather than a ready list, because it runs again for each store that a
// test compares.
struct FinishCase {
  const char* name;
  // Journals the case into a store; the operations to finish, in order, with their nodes.
  std::function<std::vector<Finished>(Store&)> setup;
};

// Chosen by the paths through the finish: what refers to the old id, whether the stored row is
// newer, whether an alias stands in the way, and what in a batch forces the held-back rows to be
// written early.
const FinishCase kFinishCases[] = {
    {"new file below the root",
     [](Store& s) {
       return std::vector<Finished>{{create_in(s, "c1", "root"), versioned("S1", std::nullopt, 1)}};
     }},
    {"new files in a known folder, one batch",
     [](Store& s) {
       must(s.put_remote(make_folder("F")));
       std::vector<Finished> out;
       for (int i = 1; i <= 5; ++i) {
         const std::string n = std::to_string(i);
         // The aliases and hidden rows of all five wait until the end of the batch, yet the change
         // log must come out in the order of finishing one after the other.
         out.emplace_back(create_in(s, "c" + n, "F"), versioned("S" + n, "F", 1));
       }
       return out;
     }},
    {"new folder with a child row, queued changes of it and below it, pinned",
     [](Store& s) {
       const Operation folder = create_in(s, "c1", "root", "folder");
       create_in(s, "c2", "local:c1");
       change_in(s, "m1", "local:c1", "modify");
       // The origin makes the two queued changes end differently: m1 takes revision rev-3, while
       // m2 stays at "stale" and moves only its version.
       change_in(s, "m2", "local:c1", "modify", "folder-7");
       must(s.pin("local:c1", true));
       return std::vector<Finished>{{folder, versioned("S1", std::nullopt, 3, "folder")}};
     }},
    {"a folder and the file inside it in one batch",
     [](Store& s) {
       const Operation folder = create_in(s, "c1", "root", "folder");
       const Operation file = create_in(s, "c2", "local:c1");
       // The copy of the file's operation still has "local:c1" as its parent, although finishing
       // the folder re-points the queued row to S1. The finish uses just the operation's id and
       // node id from the copy.
       return std::vector<Finished>{{folder, versioned("S1", std::nullopt, 1, "folder")},
                                    {file, versioned("S2", "S1", 1)}};
     }},
    {"temporary id already aliased, its server row known",
     [](Store& s) {
       const Operation op = create_in(s, "c1", "root");
       must(s.put_remote(versioned("S1", std::nullopt, 1)));
       // The temporary id already leads to S0, so the new alias has to replace a row instead of
       // adding one.
       must(s.conn.execute("INSERT INTO aliases VALUES ('local:c1','S0')"));
       return std::vector<Finished>{{op, versioned("S1", std::nullopt, 2)}};
     }},
    {"server id with queued changes of its own",
     [](Store& s) {
       const Operation op = create_in(s, "c1", "root");
       must(s.put_remote(versioned("S1", std::nullopt, 1)));
       // This operation was queued under S1 from the start. Nothing refers to the temporary id, so
       // it is found only because the look-up of references also asks about the new id.
       change_in(s, "m1", "S1", "modify");
       return std::vector<Finished>{{op, versioned("S1", std::nullopt, 2)}};
     }},
    {"server id standing for another row",
     [](Store& s) {
       const Operation op = create_in(s, "c1", "root");
       must(s.put_remote(versioned("X", std::nullopt, 4)));
       // S1 leads to X, so the row read for the answer is not its own and the finish takes the
       // branch for aliased ids. X holds version 4 against the answer's 2, so X's own node is put
       // again.
       must(s.conn.execute("INSERT INTO aliases VALUES ('S1','X')"));
       return std::vector<Finished>{{op, versioned("S1", std::nullopt, 2)}};
     }},
    {"modify, the last change",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       return std::vector<Finished>{{change_in(s, "u1", "N", "modify"), versioned("N", std::nullopt, 2)}};
     }},
    {"modify with later changes and a delete queued",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       const Operation first = change_in(s, "u1", "N", "modify");
       change_in(s, "u2", "N", "modify", "folder-7");
       // The delete is last in the queue, so the row ends up dirty and hidden although the
       // finished change was a plain modify.
       change_in(s, "d1", "N", "delete");
       return std::vector<Finished>{{first, versioned("N", std::nullopt, 2)}};
     }},
    {"rename of a file kept locally, its content unchanged",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       Item local = must(s.record("N"))->item;
       // Gives the row a state that does not come from the remote node, to compare what becomes of
       // it.
       local.state = "local";
       must(s.set_item(local, false, true));
       const Operation rename = change_in(s, "r1", "N", "modify");
       // The version goes from 1 to 2 while the revision stays rev-1, so the stored node and the
       // answer share their revision.
       return std::vector<Finished>{{rename, make_node("N", std::nullopt, "file", 2, "rev-1")}};
     }},
    {"modify answered by a newer stored version",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 5)));
       return std::vector<Finished>{{change_in(s, "u1", "N", "modify"), versioned("N", std::nullopt, 4)}};
     }},
    {"modify with a later change queued, answered by a newer stored version",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 5)));
       const Operation first = change_in(s, "u1", "N", "modify");
       change_in(s, "u2", "N", "modify");
       // Stored version 5 is put again in place of the answer's 4, and the item of the pending u2
       // is then laid over it.
       return std::vector<Finished>{{first, versioned("N", std::nullopt, 4)}};
     }},
    {"new file whose server row is known with a newer version",
     [](Store& s) {
       const Operation op = create_in(s, "c1", "root");
       must(s.put_remote(versioned("S1", std::nullopt, 3)));
       // Combines the alias of a temporary id with a stored row that wins, 3 against 2.
       return std::vector<Finished>{{op, versioned("S1", std::nullopt, 2)}};
     }},
    {"modify answered by a trashed node",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       Node trashed = versioned("N", std::nullopt, 2);
       // A trashed answer hides the subtree, so the finish does not count as plain and writes any
       // held-back rows first.
       trashed.trashed_at = "2026-01-02T03:04:05Z";
       return std::vector<Finished>{{change_in(s, "u1", "N", "modify"), trashed}};
     }},
    {"modify answered by a shortcut",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       // The answer also changes the kind, from the stored "file" to "shortcut".
       return std::vector<Finished>{
           {change_in(s, "u1", "N", "modify"), versioned("N", std::nullopt, 2, "shortcut")}};
     }},
    {"rename answered with another node, with children and queued changes",
     [](Store& s) {
       must(s.put_remote(versioned("old", std::nullopt, 1, "folder")));
       must(s.put_remote(versioned("kid", "old", 1)));
       const Operation op = change_in(s, "u1", "old", "modify");
       change_in(s, "u2", "old", "modify");
       change_in(s, "k1", "kid", "modify");
       must(s.pin("old", true));
       // The old id is no temporary one, so its row is restored from its remote node without an
       // alias, while the child, u2, k1's parent and the pin still move to "new". The parent F2
       // has no row.
       return std::vector<Finished>{{op, versioned("new", "F2", 1, "folder")}};
     }},
    {"move into a new folder finished in the same batch",
     [](Store& s) {
       const Operation folder = create_in(s, "c1", "root", "folder");
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       Operation move = change_in(s, "mv", "N", "modify");
       // The change was journaled with the old parent, so the queued copy is edited and saved
       // again. Finishing the folder must turn this parent into S1 before the move itself is
       // finished.
       move.item.parent = "local:c1";
       move.parent_changed = true;
       must(s.save_operation(move));
       return std::vector<Finished>{{folder, versioned("S1", std::nullopt, 1, "folder")},
                                    {move, versioned("N", "S1", 2)}};
     }},
    {"new files, then a new folder with a child row, one batch",
     [](Store& s) {
       std::vector<Finished> out;
       for (int i = 1; i <= 3; ++i) {
         const std::string n = std::to_string(i);
         out.emplace_back(create_in(s, "c" + n, "root"), versioned("S" + n, std::nullopt, 1));
       }
       const Operation folder = create_in(s, "d", "root", "folder");
       // The child row makes finishing the folder log a change with a direct insert. The log
       // entries of the three files before it are still held back and have to be written first to
       // keep their order; the file after it is held back again.
       create_in(s, "k", "local:d");
       out.emplace_back(folder, versioned("SD", std::nullopt, 1, "folder"));
       out.emplace_back(create_in(s, "c4", "root"), versioned("S4", std::nullopt, 1));
       return out;
     }},
    {"more new files than a statement of many rows takes, one batch",
     [](Store& s) {
       must(s.put_remote(make_folder("F")));
       std::vector<Finished> out;
       for (int i = 1; i <= 45; ++i) {
         const std::string n = std::to_string(i);
         // Of the 45 files the 23 odd ones go into F and the 22 even ones get the word "root" as
         // their node's parent, here spelled out instead of left empty.
         out.emplace_back(create_in(s, "c" + n, i % 2 ? "F" : "root"),
                          versioned("S" + n, i % 2 ? "F" : "root", 1));
       }
       return out;
     }},
    {"new files, then their folder answered by a trashed node, one batch",
     [](Store& s) {
       must(s.put_remote(make_folder("F")));
       std::vector<Finished> out;
       for (int i = 1; i <= 3; ++i) {
         const std::string n = std::to_string(i);
         out.emplace_back(create_in(s, "c" + n, "F"), versioned("S" + n, "F", 1));
       }
       Node trashed = versioned("F", std::nullopt, 2, "folder");
       trashed.trashed_at = "2026-01-02T03:04:05Z";
       // The trashed folder hides its subtree, which includes S1 to S3 from the same batch. Their
       // held-back rows are therefore written before the folder is finished.
       out.emplace_back(change_in(s, "u1", "F", "modify"), trashed);
       out.emplace_back(create_in(s, "c4", "root"), versioned("S4", std::nullopt, 1));
       return out;
     }},
    {"a new file in a folder, then one answered by the folder's newer trashed row, one batch",
     [](Store& s) {
       Node trashed = versioned("F", std::nullopt, 5, "folder");
       trashed.trashed_at = "2026-01-02T03:04:05Z";
       must(s.put_remote(make_folder("F")));
       const Operation file = create_in(s, "c1", "F");
       // Writes the trashed node straight into the column, because put_remote would hide the
       // subtree right away. The second answer, version 4 and not trashed, looks plain; only the
       // stored version 5 turns out to be trashed, so the held-back rows have to be written at
       // that later point.
       must(s.conn.execute("UPDATE nodes SET remote=?1 WHERE id='F'", trashed.to_text()));
       return std::vector<Finished>{
           {file, versioned("S1", "F", 1)},
           {create_in(s, "c2", "root"), versioned("F", std::nullopt, 4, "folder")}};
     }},
    {"a new file and its queued change, one batch",
     [](Store& s) {
       const Operation create = create_in(s, "c1", "root");
       const Operation change = change_in(s, "m1", "local:c1", "modify");
       return std::vector<Finished>{{create, versioned("S1", std::nullopt, 1)},
                                    {change, versioned("S1", std::nullopt, 2)},
                                    {create_in(s, "c2", "root"), versioned("S2", std::nullopt, 1)}};
     }},
    {"a new file answered with the temporary id of one finished before it",
     [](Store& s) {
       const Operation first = create_in(s, "c1", "root");
       const Operation second = create_in(s, "c2", "root");
       return std::vector<Finished>{{first, versioned("S1", std::nullopt, 1)},
                                    {second, versioned("local:c1", std::nullopt, 2)},
                                    {create_in(s, "c3", "root"), versioned("S3", std::nullopt, 1)}};
     }},
    {"a delete between new files, one batch",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       const Operation del = change_in(s, "d1", "N", "delete");
       // The braced list is evaluated from left to right, so c1 is journaled before c2 on any
       // store. The delete in the middle writes its own log entry directly, which requires the
       // entries of c1 to be written before it.
       return std::vector<Finished>{{create_in(s, "c1", "root"), versioned("S1", std::nullopt, 1)},
                                    {del, std::nullopt},
                                    {create_in(s, "c2", "root"), versioned("S2", std::nullopt, 1)}};
     }},
    {"delete",
     [](Store& s) {
       must(s.put_remote(versioned("N", std::nullopt, 1)));
       return std::vector<Finished>{{change_in(s, "d1", "N", "delete"), std::nullopt}};
     }},
};

class FinishRowsTest : public StoreTest, public ::testing::WithParamInterface<FinishCase> {};

// Compares four ways of finishing with the plain steps: one batch, one transaction per operation,
// parts of a shared transaction, and a batch with the texts made beforehand.
TEST_P(FinishRowsTest, LeavesTheRowsOfThePlainSteps) {
  Store plain = ok(Store::open(dir.path() / "plain.db", "acct", "space"));
  const auto ours = GetParam().setup(store);
  const auto reference = GetParam().setup(plain);
  // Guards the comparison itself: if a setup gave different rows on two stores, a difference after
  // finishing would say nothing about the finish.
  ASSERT_EQ(rows_of(store), rows_of(plain)) << "the two stores differ before finishing";

  ok(store.finish_many(ours));
  {
    auto tx = ok(plain.conn.begin());
    for (const auto& [op, node] : reference) ok(plain_finish(plain, op, node));
    ok(tx.commit());
  }
  EXPECT_EQ(rows_of(store), rows_of(plain));
  EXPECT_EQ(ok(store.pending_meta()), ok(plain.pending_meta()));

  // One at a time, too.
  Store single = ok(Store::open(dir.path() / "single.db", "acct", "space"));
  // Outside a batch nothing is held back, so this form writes each alias, hidden row and log entry
  // at once and must still give the same sequence numbers.
  for (const auto& [op, node] : GetParam().setup(single)) ok(single.finish(op, node));
  EXPECT_EQ(rows_of(single), rows_of(plain));

  // And as a part of a transaction shared with other writers' parts, each finishing one.
  Store shared = ok(Store::open(dir.path() / "shared.db", "acct", "space"));
  std::vector<Store::Part> parts;
  for (const auto& one : GetParam().setup(shared)) {
    // Holds its own copy of the finish. Each part is a batch of one, so its held-back rows are
    // written before the next part runs.
    parts.push_back([one](Store& s) { return s.finish_many_in({one}); });
  }
  for (const auto& outcome : shared.together(parts)) ok(outcome);
  EXPECT_EQ(rows_of(shared), rows_of(plain));
  EXPECT_EQ(ok(shared.pending_meta()), ok(plain.pending_meta()));

  // And with the nodes' texts made beforehand.
  Store made = ok(Store::open(dir.path() / "made.db", "acct", "space"));
  const auto list = GetParam().setup(made);
  std::vector<Store::NodeTexts> texts;
  for (const auto& [op, node] : list)
    texts.push_back(node ? Store::NodeTexts::of(*node) : Store::NodeTexts{});
  {
    auto tx = ok(made.conn.begin());
    // Without positions the operations are found by their op_id. The texts describe the answers,
    // so they are not used for a row whose newer stored node is put again.
    ok(made.finish_many_in(list, {}, texts));
    ok(tx.commit());
  }
  EXPECT_EQ(rows_of(made), rows_of(plain));
  EXPECT_EQ(ok(made.pending_meta()), ok(plain.pending_meta()));
}

// The position of an operation's row, none (0) when it has no row.
std::int64_t seq_of(Store& s, const std::string& op_id) {
  auto st = must(s.conn.prepare("SELECT seq FROM operations WHERE op_id=?1"));
  must(st.bind(1, op_id));
  // 0 is also the value at which the finish skips the update by position and goes by op_id
  // straight away.
  return must(st.step()) ? must(st.int64(0)) : 0;
}

// Finishes that name their rows' positions leave the rows of finishes by op_id, whatever the
// positions hold: the right rows, another operation's row, no row, or none given.
TEST_P(FinishRowsTest, FinishesByPositionLeaveTheRowsOfFinishesByOpId) {
  // The update by position also requires the op_id to match. When it changes no row, the finish
  // repeats it by op_id, so a wrong position may cost a statement but must not change the outcome.
  Store plain = ok(Store::open(dir.path() / "plain.db", "acct", "space"));
  {
    const auto reference = GetParam().setup(plain);
    auto tx = ok(plain.conn.begin());
    for (const auto& [op, node] : reference) ok(plain_finish(plain, op, node));
    ok(tx.commit());
  }
  // The positions come from a function because they can be read only after the case has been
  // journaled into the store.
  struct Form {
    const char* name;
    std::function<std::vector<std::int64_t>(Store&, const std::vector<Finished>&)> seqs;
  };
  const Form forms[] = {
      {"as read",
       [](Store& s, const std::vector<Finished>& list) {
         std::vector<std::int64_t> out;
         for (const auto& [op, node] : list) out.push_back(seq_of(s, op.op_id));
         return out;
       }},
      {"each the next one's, the last the first's",
       [](Store& s, const std::vector<Finished>& list) {
         std::vector<std::int64_t> out;
         // With three finishes the first gets the second's position, the second the third's and
         // the third the first's. With a single one this is its own position again.
         for (std::size_t i = 0; i < list.size(); ++i)
           out.push_back(seq_of(s, list[(i + 1) % list.size()].first.op_id));
         return out;
       }},
      {"of the first row that is not theirs",
       [](Store& s, const std::vector<Finished>& list) {
         std::vector<std::int64_t> out;
         for (const auto& [op, node] : list) {
           const std::int64_t own = seq_of(s, op.op_id);
           // Gives 2 to the operation in row 1 and 1 to any other, so never its own. In a case
           // with one operation, row 2 does not exist.
           out.push_back(own == 1 ? 2 : 1);
         }
         return out;
       }},
      {"of no row",
       [](Store&, const std::vector<Finished>& list) {
         // Far beyond the few dozen rows that the largest case makes.
         return std::vector<std::int64_t>(list.size(), 1'000'000);
       }},
      {"fewer than the finishes",
       [](Store& s, const std::vector<Finished>& list) {
         // Finishes past the end of the list are given position 0.
         return std::vector<std::int64_t>{seq_of(s, list.front().first.op_id)};
       }},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Each form gets a database of its own, form-1.db to form-5.db, so it starts from a freshly
    // journaled case.
    Store ours = ok(Store::open(dir.path() / ("form-" + std::to_string(++n) + ".db"), "acct",
                                "space"));
    const auto list = GetParam().setup(ours);
    const auto seqs = form.seqs(ours, list);
    // finish_many_in neither opens nor commits a transaction; that is left to its caller.
    auto tx = ok(ours.conn.begin());
    ok(ours.finish_many_in(list, seqs));
    ok(tx.commit());
    EXPECT_EQ(rows_of(ours), rows_of(plain));
    EXPECT_EQ(ok(ours.pending_meta()), ok(plain.pending_meta()));
  }
}

// A test name from a case's name.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // Test names in gtest may hold letters, digits and underscores: "modify, the last change"
  // becomes "modify__the_last_change". Two cases that differ in punctuation alone would get the
  // same name, which gtest refuses.
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Four writers' finishes (two new files each) in one shared transaction, some failing, against
// each writer's finish_many in a transaction of its own.
struct TogetherCase {
  const char* name;
  std::vector<int> aborted;      // parts whose second file's statement fails
  std::vector<int> rolled_back;  // parts whose first file's statement ends the whole transaction
};

// In the case that ends the transaction twice, parts 0 and 3 roll everything back and part 1 fails
// by itself. Part 2 is the one that succeeds, and its rows must outlast the rollback that part 3
// causes after it.
const TogetherCase kTogetherCases[] = {
    {"every part succeeds", {}, {}},
    {"a part in the middle fails after statements of its own", {1}, {}},
    {"the first and the last part fail", {0, 3}, {}},
    {"every part fails", {0, 1, 2, 3}, {}},
    {"a failure ends the transaction after parts that succeeded", {}, {2}},
    {"the whole transaction ends twice, once among other failures", {1}, {0, 3}},
    {"the first part fails after statements of its own", {0}, {}},
    {"the first part ends the transaction", {}, {0}},
    {"the first parts fail one after the other", {0, 1, 2}, {}},
};

class TogetherTest : public StoreTest, public ::testing::WithParamInterface<TogetherCase> {
 protected:
  static std::vector<std::vector<Finished>> journal(Store& s) {
    std::vector<std::vector<Finished>> out(4);
    for (int part = 0; part < 4; ++part) {
      for (const char* file : {"a", "b"}) {
        const std::string id = "c" + std::to_string(part) + file;
        // Part 0 creates "local:c0a" and "local:c0b", finished as "Sc0a" and "Sc0b". The part
        // number in the id lets a trigger pick out single parts.
        out[part].emplace_back(create_in(s, id, "root"), versioned("S" + id, std::nullopt, 1));
      }
    }
    return out;
  }
  // The injected failures: on the alias a finished new file writes.
  static void inject(Store& s, const TogetherCase& c) {
    auto trigger = [&](const std::vector<int>& parts, const char* file, const char* raise) {
      if (parts.empty()) return;
      std::string ids;
      for (int part : parts) {
        // Parts 0 and 3 with file "b" give the list 'local:c0b','local:c3b'.
        ids += std::string(ids.empty() ? "" : ",") + "'local:c" + std::to_string(part) + file + "'";
      }
      // A temporary trigger belongs to this connection and is not stored in the main database, so
      // the tables compared later do not contain it.
      must(s.conn.exec(std::string("CREATE TEMP TRIGGER fail_") + file +
                       " BEFORE INSERT ON main.aliases WHEN NEW.local IN (" + ids +
                       ") BEGIN SELECT RAISE(" + raise + ",'injected failure'); END"));
    };
    // ABORT undoes the failing statement but leaves the transaction open. The alias of file "a"
    // and the updates of both operations are already written by then, so the part's own work has
    // to be undone separately.
    trigger(c.aborted, "b", "ABORT");
    // ROLLBACK ends the transaction itself, taking with it the rows of parts that had already
    // succeeded.
    trigger(c.rolled_back, "a", "ROLLBACK");
  }
};

TEST_P(TogetherTest, EachPartEndsAsItsOwnTransactionWould) {
  const TogetherCase& c = GetParam();
  Store plain = ok(Store::open(dir.path() / "plain.db", "acct", "space"));
  const auto ours = journal(store);
  const auto reference = journal(plain);
  inject(store, c);
  inject(plain, c);
  // Read before the parts run, so that the reading at the end has to account for whatever they did
  // to the queue.
  const QueueCursor cursor = ok(store.pending_changes(QueueCursor{})).cursor;

  std::vector<Store::Part> parts;
  for (const auto& finished : ours) {
    parts.push_back([finished](Store& s) { return s.finish_many_in(finished); });
  }
  const auto outcomes = store.together(parts);
  ASSERT_EQ(outcomes.size(), 4u);
  for (int part = 0; part < 4; ++part) {
    // The reference runs the parts one by one, each in its own transaction, so a failure there
    // cannot touch the others.
    const Result<void> alone = plain.finish_many(reference[part]);
    EXPECT_EQ(outcomes[part].has_value(), alone.has_value()) << part;
    if (!alone) {
      ASSERT_FALSE(outcomes[part].has_value()) << part;
      EXPECT_EQ(outcomes[part].error(), alone.error()) << part;
    }
    // No case lists a part in both vectors, so the sum is 0 or 1 and converts to whether the part
    // fails.
    const bool fails = std::ranges::count(c.aborted, part) + std::ranges::count(c.rolled_back, part);
    EXPECT_EQ(alone.has_value(), !fails) << part;
  }
  EXPECT_EQ(rows_of(store), rows_of(plain));
  EXPECT_EQ(ok(store.pending_meta()), ok(plain.pending_meta()));
  // No transaction is left open, and a reader of the queue's changes sees the store as it is.
  EXPECT_TRUE(sqlite3_get_autocommit(store.conn.handle()));
  const QueueChanges changes = ok(store.pending_changes(cursor));
  // After a failure the reader must be told to start over. Without one the test accepts either
  // answer.
  if (!c.aborted.empty() || !c.rolled_back.empty()) {
    EXPECT_TRUE(changes.reload);
  }
  std::vector<std::string> pending;
  for (const auto& meta : ok(store.pending_meta())) pending.push_back(meta.op_id);
  // On a reload the changes have to list the whole pending queue in its order, because the reader
  // drops what it had.
  if (changes.reload) {
    std::vector<std::string> read;
    for (const auto& meta : changes.changed) read.push_back(meta.op_id);
    EXPECT_EQ(read, pending);
  }
}

// The second part fails without having written anything, so there is nothing to roll back and no
// reason to repeat the first, whose rows must be committed.
TEST_F(StoreTest, TogetherRunsNoPartTwiceWhenAPartFailsBeforeAnyStatement) {
  int runs = 0;
  const Operation op = create_in(store, "c1", "root");
  std::vector<Store::Part> parts = {
      [&](Store& s) {
        ++runs;
        return s.finish_many_in({{op, versioned("S1", std::nullopt, 1)}});
      },
      [](Store&) -> Result<void> { return fail(Error::invalid("Part")); },
  };
  const auto outcomes = store.together(parts);
  ok(outcomes[0]);
  EXPECT_EQ(outcomes[1].error(), Error::invalid("Part"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ok(store.resolve("local:c1")), "S1");
  EXPECT_TRUE(store.together({}).empty());
}

// The first part of a transaction runs without a savepoint of its own: when it fails after
// writing rows, the rollback that undoes them must not undo or repeat any other part.
TEST_F(StoreTest, TogetherRunsEachPartOnceWhenTheFirstFailsAfterWriting) {
  std::vector<Operation> ops;
  for (const char* id : {"c1", "c2", "c3"}) ops.push_back(create_in(store, id, "root"));
  const QueueCursor cursor = ok(store.pending_changes(QueueCursor{})).cursor;
  std::vector<int> runs(3, 0);
  std::vector<Store::Part> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back([&, i](Store& s) -> Result<void> {
      ++runs[i];
      const Node node = versioned("S" + std::to_string(i + 1), std::nullopt, 1);
      NORETH_TRY(s.finish_many_in({{ops[i], node}}));
      // The error is returned by the part after its statements succeeded, so SQLite itself reports
      // no failure and together has to undo the rows on the strength of the result alone.
      if (i == 0) return fail(Error::invalid("Part"));
      return {};
    });
  }
  const auto outcomes = store.together(parts);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].error(), Error::invalid("Part"));
  ok(outcomes[1]);
  ok(outcomes[2]);
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1}));
  // The failed part's rows are as before it ran; the others' are committed.
  EXPECT_EQ(ok(store.resolve("local:c1")), "local:c1");
  EXPECT_EQ(ok(store.resolve("local:c2")), "S2");
  EXPECT_EQ(ok(store.resolve("local:c3")), "S3");
  std::vector<std::string> pending;
  for (const auto& meta : ok(store.pending_meta())) pending.push_back(meta.op_id);
  EXPECT_EQ(pending, std::vector<std::string>{ops[0].op_id});
  EXPECT_TRUE(sqlite3_get_autocommit(store.conn.handle()));
  // A reader of the queue's changes starts over: it may have read the rows rolled back.
  EXPECT_TRUE(ok(store.pending_changes(cursor)).reload);
}

INSTANTIATE_TEST_SUITE_P(Cases, TogetherTest, ::testing::ValuesIn(kTogetherCases),
                         case_name<TogetherCase>);

// Both parameterised tests of the fixture run with the whole table, so a case added there is
// checked in all the forms of finishing.
INSTANTIATE_TEST_SUITE_P(Cases, FinishRowsTest, ::testing::ValuesIn(kFinishCases),
                         case_name<FinishCase>);

}  // namespace
}  // namespace noreth
