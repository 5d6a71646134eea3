#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::make_folder;
using testing::make_node;
using testing::make_op;
using testing::StoreTest;

class FinishTest : public StoreTest {
 protected:
  // Journals a local create the way the item interface does: node row, dirty item, operation.
  Operation journal_create(const std::string& op_id, const std::string& parent,
                           const std::string& kind = "file") {
    const std::string id = "local:" + op_id;
    Operation op = make_op(op_id, id, "create", parent, kind);
    Node node = make_node(id, parent == "root" ? std::nullopt : std::optional(parent), kind);
    ok(store.put_remote(node));
    ok(store.set_item(op.item, true, true));
    ok(store.enqueue(op, json::parse(op.item.to_text())));
    return op;
  }
  Operation journal_modify(const std::string& op_id, const std::string& id, const std::string& name,
                           std::optional<std::string> origin = std::nullopt) {
    Item item = rec(id).item;
    item.name = name;
    Operation op = make_op(op_id, id, "modify", item.parent, item.kind);
    op.item = item;
    op.origin = std::move(origin);
    op.base_revision_id = "stale";
    ok(store.set_item(item, true, true));
    ok(store.enqueue(op, json::parse(item.to_text())));
    return op;
  }
  QueuedOperation queued(const std::string& op_id) { return *ok(store.operation(op_id)); }
};

TEST_F(FinishTest, LocalCreateMovesEverythingToServerId) {
  const Operation create = journal_create("c1", "root", "folder");
  const std::string L = "local:c1";
  const Operation child = journal_create("c2", L);
  const Operation rename = journal_modify("m1", L, "renamed");
  const Operation tagged = journal_modify("m2", L, "renamed2", "folder-7");
  ok(store.pin(L, true));
  const auto mark = last_seq();

  Node server = make_folder("S1");
  server.version = 3;
  server.head_revision_id = "rev-3";
  ok(store.finish(create, server));

  EXPECT_EQ(ok(store.resolve(L)), "S1");
  {
    auto st = ok(store.conn.prepare("SELECT dirty,visible FROM nodes WHERE id=?1"));
    ok(st.bind(1, L));
    ASSERT_TRUE(ok(st.step()));
    EXPECT_FALSE(ok(st.boolean(0)));
    EXPECT_FALSE(ok(st.boolean(1)));
  }
  const auto logged = change_ids(mark);
  EXPECT_EQ(logged.front(), L);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "local:c2"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "S1"), logged.end());

  // The child now hangs below the server id, in its column and in its item.
  const Record c = rec("local:c2");
  EXPECT_EQ(c.item.parent, "S1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE id='local:c2' AND parent='S1'"), 1);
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
  EXPECT_EQ(ok(store.pending_referencing(L)).size(), 0u);

  // The finished create leaves the queue with the committed item as its result.
  const QueuedOperation done = queued("c1");
  EXPECT_FALSE(done.pending);
  EXPECT_EQ(ok(store.operation_result("c1")), json::parse(Item::from(server).to_text()));

  // The server row shows the newest queued change, dirty.
  const Record s = rec("S1");
  EXPECT_EQ(s.remote, server);
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.item.id, "S1");
  EXPECT_EQ(s.item.name, "renamed2");
  // The temporary id still reaches the item.
  EXPECT_EQ(ok(store.item(L)).id, "S1");
  EXPECT_TRUE(ok(store.item("local:c2")).pinned);
  // And is reported as deleted in the change feed.
  const LocalChanges feed = ok(store.changes(store.generation() + ":" + std::to_string(mark)));
  EXPECT_NE(std::find(feed.deleted.begin(), feed.deleted.end(), L), feed.deleted.end());
}

TEST_F(FinishTest, PinOnTemporaryIdStaysWhenServerIdAlreadyPinned) {
  const Operation create = journal_create("c1", "root", "folder");
  ok(store.put_remote(make_folder("S1")));
  ok(store.pin("S1", true));
  ok(store.pin("local:c1", true));
  ok(store.finish(create, make_folder("S1")));
  EXPECT_EQ(ok(store.pin_ids()), (std::vector<std::string>{"S1", "local:c1"}));
}

TEST_F(FinishTest, PinThroughAliasedTemporaryIdLandsOnServerRow) {
  const Operation create = journal_create("c1", "root", "folder");
  ok(store.finish(create, make_folder("S1")));
  ok(store.pin("local:c1", true));
  EXPECT_EQ(ok(store.pin_ids()), std::vector<std::string>{"S1"});
  EXPECT_TRUE(ok(store.item("S1")).pinned);
  ok(store.pin("local:c1", false));
  EXPECT_TRUE(ok(store.pin_ids()).empty());
}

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
  EXPECT_EQ(ok(store.operation_result("d1")), json::object());
  EXPECT_FALSE(queued("d1").pending);
}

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
  EXPECT_EQ(queued("u2").operation.base_version, 2u);
  EXPECT_EQ(queued("u2").operation.base_revision_id, "r2");

  // With a later delete queued the row is hidden.
  Operation del = make_op("d1", "n1", "delete");
  del.item = r.item;
  ok(store.enqueue(del, json::object()));
  Node second = committed;
  second.version = 3;
  second.name = "second";
  ok(store.finish(later, second));
  r = rec("n1");
  EXPECT_TRUE(r.dirty);
  EXPECT_FALSE(r.visible);

  // The last one finished: clean.
  ok(store.finish(del, std::nullopt));
  EXPECT_FALSE(rec("n1").dirty);
}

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
  fail_updates("nodes", "NEW.parent='S1' AND OLD.parent='local:c1'");  // moving the children
  auto r = store.finish(create, make_folder("S1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(queued("c1").pending);
}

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

  sql("DROP TRIGGER temp.fail_aliases_1");
  ok(store.finish_many(batch));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(queued("c" + std::to_string(i)).pending) << i;
    EXPECT_EQ(ok(store.resolve("local:c" + std::to_string(i))), "S" + std::to_string(i));
  }
  ok(store.finish_many({}));
}

TEST_F(FinishTest, FailedRecordsClientCode) {
  ok(store.put_remote(make_node("n1", std::nullopt)));
  ok(store.put_remote(make_node("h", std::nullopt)));
  ok(store.hide_subtree("h"));
  const Operation op = journal_modify("o1", "n1", "x");
  struct Case {
    Error error;
    const char* code;
  };
  for (const Case& c :
       {Case{Error::network("reset"), "offline"}, Case{Error::api("not_found", 404), "not_found"},
        Case{Error::database(5, "busy"), "local_state"}, Case{Error::json("bad"), "local_state"},
        Case{Error::io(13), "io"}, Case{Error::invalid("x"), "invalid"},
        Case{Error::verification("x"), "verification_failed"}}) {
    ok(store.failed(op, c.error));
    const QueuedOperation q = queued("o1");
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

  Operation orphan = make_op("o3", "no-row", "create");
  ok(store.enqueue(orphan, json::object()));
  const auto mark = last_seq();
  ok(store.failed(orphan, Error::network("x")));
  EXPECT_EQ(last_seq(), mark);
  EXPECT_EQ(queued("o3").error, "offline");

  // All or nothing.
  const std::string before = dump();
  fail_inserts("changes", "NEW.id='n1'");
  ASSERT_FALSE(store.failed(op, Error::io(5)).has_value());
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace noreth
