#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::make_node;
using testing::make_op;
using testing::StoreTest;

class QueueTest : public StoreTest {
 protected:
  void raw_op(const std::string& op_id, const std::string& payload) {
    auto st = ok(store.conn.prepare(
        "INSERT INTO operations(op_id,node_id,payload,result) VALUES (?1,'n',?2,'{}')"));
    ok(st.bind_all(op_id, payload));
    ok(st.run());
  }
};

TEST_F(QueueTest, EnqueueReadAndDuplicate) {
  Operation op = make_op("o1", "n1", "create");
  op.spool = "/spool/a";
  ok(store.enqueue(op, json{{"id", "n1"}}));
  Operation second = make_op("o1", "n2", "delete");
  auto dup = store.enqueue(second, json::object());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), Error::Kind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);

  const auto q = ok(store.operation("o1"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->operation, op);
  EXPECT_TRUE(q->pending);
  EXPECT_EQ(q->error, std::nullopt);
  EXPECT_EQ(ok(store.operation_result("o1")), json({{"id", "n1"}}));
  EXPECT_EQ(ok(store.operation("nope")), std::nullopt);
  EXPECT_EQ(ok(store.operation_result("nope")), std::nullopt);

  // Finished operations are still found, with their flag.
  sql("UPDATE operations SET pending=0");
  EXPECT_FALSE(ok(store.operation("o1"))->pending);
  EXPECT_TRUE(ok(store.pending_meta()).empty());

  // A result that cannot be written as JSON is refused before anything is written.
  auto bad = store.enqueue(make_op("o2", "n2", "create"), json("\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
}

// An item given as the result is stored as the very text its JSON value is written as, odd
// texts included; one that is not valid UTF-8 is refused the same way, with nothing written.
TEST_F(QueueTest, AnItemResultIsStoredAsTheTextOfItsValue) {
  const auto item = [](std::string name) {
    Item it;
    it.id = "local:" + name;
    it.parent = "root";
    it.name = std::move(name);
    it.kind = "file";
    it.size = 4096;
    it.version = 1;
    it.content_version = 1;
    it.modified = it.created = "2024-05-01T10:00:00.123Z";
    it.state = "uploading";
    return it;
  };
  struct Case {
    const char* name;
    Item item;
  };
  std::vector<Case> cases = {
      {"plain", item("report.pdf")},
      {"quotes and backslashes", item(R"(a "quoted" \ back\slash\)")},
      {"control characters", item("tab\there\nnl\r\b\f\x01\x1f\x7f end")},
      {"a zero byte", item(std::string("nul\0inside", 10))},
      {"non-ASCII", item("résumé 日本語 \xF0\x9F\x93\x84")},
      {"a long name", item(std::string(1000, 'x') + "\"" + std::string(500, 'y'))},
      {"an empty name", item("")},
  };
  {
    Item it = item("error \"shown\"");
    it.error = "access_lost_local_copy_retained \n\"x\"";
    it.state = "error";
    it.pinned = true;
    it.can_write = false;
    it.size = it.version = it.content_version = UINT64_MAX;
    cases.push_back({"every member set", it});
  }
  {
    Item it = item("empty texts");
    it.id = it.parent = it.kind = it.modified = it.created = it.state = "";
    it.error = "";
    cases.push_back({"empty texts everywhere", it});
  }
  const auto row = [&](const std::string& op_id) {
    auto st = ok(store.conn.prepare(
        "SELECT result FROM operations WHERE op_id=?1"));
    ok(st.bind(1, op_id));
    EXPECT_TRUE(ok(st.step()));
    return ok(st.text(0));
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string direct = "d" + std::to_string(++k), value = "v" + std::to_string(k);
    Operation op = make_op(direct, c.item.id, "create");
    op.item = c.item;
    ok(store.enqueue_item(op, c.item));
    op.op_id = value;
    ok(store.enqueue(op, c.item.to_value()));
    EXPECT_EQ(row(direct), row(value));
    EXPECT_EQ(ok(store.operation_result(direct)), c.item.to_value());
  }

  const auto before = count("SELECT COUNT(*) FROM operations");
  for (const std::string& bad : {std::string("\xff"), std::string("caf\xc3"), std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(bad);
    Operation op = make_op("bad", "local:bad", "create");
    auto direct = store.enqueue_item(op, item(bad));
    auto value = store.enqueue(op, item(bad).to_value());
    ASSERT_FALSE(direct.has_value());
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(direct.error(), value.error());
    EXPECT_EQ(direct.error().kind(), Error::Kind::Json);
    Item in_error = item("fine");
    in_error.error = bad;
    EXPECT_EQ(store.enqueue_item(op, in_error).error().kind(), Error::Kind::Json);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), before);
}

// Rows inserted into the queue by any statement on the connection reach a reader without a
// reload, rolled-back ones as gone.
TEST_F(QueueTest, InsertsOfEveryFormAreSeen) {
  const std::string payload = make_op("x", "n", "create").to_text().value();
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"one row", "INSERT INTO operations(op_id,node_id,payload,result) VALUES ('a','n',?1,'{}')"},
      {"several rows",
       "INSERT INTO operations(op_id,node_id,payload,result) VALUES ('b','n',?1,'{}'),"
       "('c','n',?1,'{}')"},
      {"from a select",
       "INSERT INTO operations(op_id,node_id,payload,result) SELECT 'd'||seq,'n',?1,'{}' "
       "FROM operations WHERE op_id IN ('a','b')"},
      {"replacing one", "INSERT OR REPLACE INTO operations(op_id,node_id,payload,result) "
                        "VALUES ('a','m',?1,'{}')"},
      {"an upsert", "INSERT INTO operations(op_id,node_id,payload,result) VALUES ('e','n',?1,'{}') "
                    "ON CONFLICT(op_id) DO NOTHING"},
  };
  QueueCursor cursor = ok(store.pending_changes({})).cursor;
  std::set<std::int64_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok(store.conn.execute(c.sql, payload));
    const QueueChanges changes = ok(store.pending_changes(cursor));
    cursor = changes.cursor;
    EXPECT_FALSE(changes.reload);
    for (const OpMeta& m : changes.changed) seen.insert(m.seq);
  }
  std::set<std::int64_t> pending;
  for (const OpMeta& m : ok(store.pending_meta())) pending.insert(m.seq);
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), pending.begin(), pending.end()));

  // Inserted and rolled back to a savepoint: the position is gone again.
  sql("SAVEPOINT s");
  ok(store.conn.execute(
      "INSERT INTO operations(op_id,node_id,payload,result) VALUES ('z','n',?1,'{}')", payload));
  const std::int64_t seq = count("SELECT max(seq) FROM operations");
  sql("ROLLBACK TO s");
  sql("RELEASE s");
  const QueueChanges undone = ok(store.pending_changes(cursor));
  EXPECT_FALSE(undone.reload);
  EXPECT_TRUE(undone.changed.empty());
  EXPECT_EQ(undone.gone, std::vector<std::int64_t>{seq});
}

// A batch's operations: the pending ones in the order asked, ids resolved through aliases,
// the same inside the caller's transaction; a failed read leaves the queue's readers where
// they were.
TEST_F(QueueTest, PendingOperationsOfABatch) {
  ok(store.enqueue(make_op("mk", "local:mk", "create", "root", "folder"), json::object()));
  ok(store.enqueue(make_op("child", "local:child", "create", "local:mk"), json::object()));
  ok(store.enqueue(make_op("other", "local:mk", "modify"), json::object()));
  ok(store.finish(make_op("mk", "local:mk", "create", "root", "folder"),
                  make_node("S-mk", std::nullopt, "folder")));
  sql("INSERT INTO aliases VALUES ('local:child','S-child')");
  const std::vector<std::string> ids{"other", "mk", "child", "missing"};
  auto check = [&](const std::vector<Operation>& ops) {
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].op_id, "other");
    EXPECT_EQ(ops[0].node_id, "S-mk");
    EXPECT_EQ(ops[1].op_id, "child");
    EXPECT_EQ(ops[1].node_id, "S-child");
    EXPECT_EQ(ops[1].item.parent, "S-mk");
  };
  const QueueCursor cursor = ok(store.pending_changes({})).cursor;
  check(ok(store.pending_operations(ids)));
  {
    auto tx = ok(store.conn.begin());
    check(ok(store.pending_operations(ids)));
    ok(tx.commit());
  }
  sql(R"(UPDATE operations SET payload='{"op_id":5}' WHERE op_id='child')");
  const QueueCursor written = ok(store.pending_changes(cursor)).cursor;
  auto bad = store.pending_operations(ids);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  EXPECT_TRUE(sqlite3_get_autocommit(store.conn.handle()));  // no transaction left open
  const QueueChanges after = ok(store.pending_changes(written));
  EXPECT_FALSE(after.reload);
  EXPECT_TRUE(after.changed.empty() && after.gone.empty());
}

// The store's reader of the committed state answers a batch's reads as the store answers them
// once the writes are committed: what a transaction still open on the store wrote is not seen
// (nor waited for), a rolled back one never is, aliases are followed. It writes nothing.
TEST_F(QueueTest, CommittedReadsSeeTheLastCommittedState) {
  CommittedReads* reads = store.committed_reads();
  ASSERT_NE(reads, nullptr);
  ok(store.enqueue(make_op("mk", "local:mk", "create", "root", "folder"), json::object()));
  ok(store.enqueue(make_op("child", "local:child", "create", "local:mk"), json::object()));
  ok(store.finish(make_op("mk", "local:mk", "create", "root", "folder"),
                  make_node("S-mk", std::nullopt, "folder")));
  const std::vector<std::string> ids{"child", "late", "mk"};
  // Each pending operation as "op id, node id, parent".
  const auto seen = [&](Store& s) {
    std::vector<std::string> out;
    for (const Operation& op : ok(s.pending_operations(ids)))
      out.push_back(op.op_id + "," + op.node_id + "," + op.item.parent);
    return out;
  };
  const auto committed = [&] {
    std::lock_guard lock(reads->mu);
    return seen(reads->store);
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    bool commit;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a queued operation rolled back",
       [&] { ok(store.enqueue(make_op("late", "local:late", "create"), json::object())); }, false,
       {"child,local:child,S-mk"}},
      {"a queued operation committed",
       [&] { ok(store.enqueue(make_op("late", "local:late", "create"), json::object())); }, true,
       {"child,local:child,S-mk", "late,local:late,root"}},
      {"a row no longer pending, rolled back",
       [&] { sql("UPDATE operations SET pending=0 WHERE op_id='child'"); }, false,
       {"child,local:child,S-mk", "late,local:late,root"}},
      {"a row no longer pending, committed",
       [&] { sql("UPDATE operations SET pending=0 WHERE op_id='child'"); }, true,
       {"late,local:late,root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = committed();
    EXPECT_EQ(before, seen(store));
    {
      auto tx = ok(store.conn.begin());
      c.write();
      EXPECT_EQ(committed(), before);
      if (c.commit) ok(tx.commit());
    }
    EXPECT_EQ(committed(), c.after);
    EXPECT_EQ(seen(store), c.after);
  }
  std::lock_guard lock(reads->mu);
  auto refused = reads->store.set_meta("k", "v");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Database);
  EXPECT_EQ(ok(store.meta("k")), std::nullopt);
}

// Rows of the queue updated by any statement on the connection reach a reader without a
// reload: their new summaries, and a renumbered row's old position as gone.
TEST_F(QueueTest, UpdatesOfEveryFormAreSeen) {
  for (const char* id : {"a", "b", "c", "d"}) ok(store.enqueue(make_op(id, "n", "create"), json::object()));
  const std::int64_t first = count("SELECT min(seq) FROM operations");
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::int64_t> changed;  // offsets from the first position
    std::vector<std::int64_t> gone;
  };
  const Case cases[] = {
      {"payload only", R"(UPDATE operations SET payload=json_set(payload,'$.priority',3) WHERE op_id='a')",
       {0}, {}},
      {"node id", "UPDATE operations SET node_id='m' WHERE op_id='b'", {1}, {}},
      {"error", "UPDATE operations SET error='io' WHERE op_id='c'", {2}, {}},
      {"several rows", "UPDATE operations SET error=NULL WHERE op_id IN ('a','c')", {0, 2}, {}},
      {"finished", "UPDATE operations SET pending=0 WHERE op_id='d'", {}, {3}},
      {"renumbered", "UPDATE operations SET seq=seq+100 WHERE op_id='c'", {102}, {2}},
  };
  QueueCursor cursor = ok(store.pending_changes({})).cursor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok(store.conn.exec(c.sql));
    const QueueChanges changes = ok(store.pending_changes(cursor));
    cursor = changes.cursor;
    EXPECT_FALSE(changes.reload);
    std::vector<std::int64_t> changed, gone;
    for (const OpMeta& m : changes.changed) changed.push_back(m.seq - first);
    for (const std::int64_t seq : changes.gone) gone.push_back(seq - first);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(gone, c.gone);
    for (const OpMeta& m : changes.changed) {
      const auto all = ok(store.pending_meta());
      EXPECT_NE(std::find(all.begin(), all.end(), m), all.end()) << m.op_id;
    }
  }
}

TEST_F(QueueTest, SaveRewritesPayloadAndNodeOnly) {
  ok(store.enqueue(make_op("o1", "local:1", "create"), json{{"r", 1}}));
  sql("UPDATE operations SET error='io'");
  Operation op = make_op("o1", "S", "create");
  op.upload_id = "u1";
  ok(store.save_operation(op));
  ok(store.save_operation(make_op("unknown", "x", "create")));  // no row: no change, no error
  const auto q = ok(store.operation("o1"));
  EXPECT_EQ(q->operation, op);
  EXPECT_EQ(q->error, "io");
  EXPECT_TRUE(q->pending);
  EXPECT_EQ(ok(store.operation_result("o1")), json({{"r", 1}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE node_id='S'"), 1);
}

// A save that names its row's position writes what a save by op_id alone writes, whatever the
// position holds, and the queue's readers see it as that one; a batch reads the positions with
// its operations.
TEST_F(QueueTest, ASaveByPositionWritesWhatASaveByOpIdWrites) {
  // Three operations: two pending, one finished.
  auto journal = [](Store& s) {
    ok(s.enqueue(make_op("o1", "local:1", "create"), json{{"r", 1}}));
    ok(s.enqueue(make_op("o2", "local:2", "create"), json{{"r", 2}}));
    ok(s.enqueue(make_op("o3", "N3", "modify"), json{{"r", 3}}));
    ok(s.finish(make_op("o3", "N3", "modify"), make_node("N3", std::nullopt)));
    std::vector<std::int64_t> seqs;
    auto ops = s.pending_operations({"o2", "o3", "missing", "o1"}, &seqs);
    if (!ops || ops->size() != 2 || seqs != std::vector<std::int64_t>{2, 1})
      throw std::runtime_error("the batch's positions are not its rows'");
  };
  struct Case {
    const char* name;
    const char* op_id;
    const char* node_id;
    std::int64_t seq;
  };
  const Case cases[] = {
      {"its own position", "o1", "local:1", 1},
      {"its own position, another node", "o1", "S1", 1},
      {"another pending operation's position", "o1", "local:1", 2},
      {"another pending operation's position, another node", "o1", "local:2", 2},
      {"a finished operation's own position", "o3", "N3", 3},
      {"no row's position", "o2", "local:2", 99},
      {"none", "o2", "S2", 0},
      {"an unknown operation at a known position", "unknown", "local:1", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Store ours = ok(Store::open(dir.path() / ("ours-" + std::to_string(n) + ".db"), "a", "s"));
    Store plain = ok(Store::open(dir.path() / ("plain-" + std::to_string(n) + ".db"), "a", "s"));
    journal(ours);
    journal(plain);
    const QueueCursor ours_mark = ok(ours.pending_changes({})).cursor;
    const QueueCursor plain_mark = ok(plain.pending_changes({})).cursor;
    Operation op = make_op(c.op_id, c.node_id, "create");
    op.upload_id = "u-" + std::to_string(n);
    const std::string payload = ok(op.to_text());
    ok(ours.save_operation_text(op.op_id, op.node_id, payload, c.seq));
    ok(plain.save_operation_text(op.op_id, op.node_id, payload));
    const std::string rows = "SELECT * FROM operations ORDER BY seq";
    EXPECT_EQ(testing::rows_text(ours, rows), testing::rows_text(plain, rows));
    const QueueChanges ours_changes = ok(ours.pending_changes(ours_mark));
    const QueueChanges plain_changes = ok(plain.pending_changes(plain_mark));
    EXPECT_EQ(ours_changes.reload, plain_changes.reload);
    EXPECT_EQ(ours_changes.changed, plain_changes.changed);
    EXPECT_EQ(ours_changes.gone, plain_changes.gone);
  }
}

TEST_F(QueueTest, OpMetaFromPayload) {
  Operation full = make_op("full", "n1", "create", "p1");
  full.item.size = 42;
  full.origin = "folder-1";
  full.priority = 7;
  full.spool = "/s";
  ok(store.enqueue(full, json::object()));
  raw_op("bare", R"({"op_id":"bare"})");
  raw_op("hi", R"({"priority":300,"item":{"size":-1}})");
  raw_op("lo", R"({"priority":-4,"item":{"size":5}})");
  raw_op("fresh", R"({"upload_id":null,"join_started":false})");
  raw_op("tried", R"({"upload_id":null,"join_started":false,"attempt":1})");
  raw_op("joined", R"({"join_started":true})");
  raw_op("receipt", R"({"receipt":"r"})");
  raw_op("copy", R"({"conflict_copy":true})");

  const auto metas = ok(store.pending_meta());
  ASSERT_EQ(metas.size(), 9u);
  for (std::size_t i = 1; i < metas.size(); ++i) EXPECT_LT(metas[i - 1].seq, metas[i].seq);

  const OpMeta& f = metas[0];
  EXPECT_EQ(f.op_id, "full");
  EXPECT_EQ(f.node_id, "n1");
  EXPECT_EQ(f.parent, "p1");
  EXPECT_EQ(f.action, "create");
  EXPECT_EQ(f.kind, "file");
  EXPECT_EQ(f.name, "n1.txt");
  EXPECT_EQ(f.size, 42u);
  EXPECT_EQ(f.origin, "folder-1");
  EXPECT_EQ(f.priority, 7);
  EXPECT_TRUE(f.fresh);
  EXPECT_TRUE(f.spooled);
  EXPECT_FALSE(f.committed);

  const OpMeta& b = metas[1];
  EXPECT_EQ(b.parent, "");
  EXPECT_EQ(b.action, "");
  EXPECT_EQ(b.kind, "");
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.origin, std::nullopt);
  EXPECT_EQ(b.priority, 0);
  EXPECT_FALSE(b.spooled);

  EXPECT_EQ(metas[2].priority, 255);
  EXPECT_EQ(metas[2].size, 0u);
  EXPECT_EQ(metas[3].priority, 0);
  EXPECT_EQ(metas[3].size, 5u);

  struct Flags {
    const char* id;
    bool fresh, committed;
  };
  for (const Flags& c :
       {Flags{"fresh", true, false}, Flags{"tried", false, false}, Flags{"joined", false, true},
        Flags{"receipt", false, true}, Flags{"copy", false, false}}) {
    auto it =
        std::find_if(metas.begin(), metas.end(), [&](const OpMeta& m) { return m.op_id == c.id; });
    ASSERT_NE(it, metas.end());
    EXPECT_EQ(it->fresh, c.fresh) << c.id;
    EXPECT_EQ(it->committed, c.committed) << c.id;
  }

  raw_op("bad", R"({"item":{"name":5}})");
  auto bad = store.pending_meta();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Database);
}

// Summaries of payloads written in unusual ways: escapes, repeated members, values of other
// kinds and spacing read the same as the plain compact text would, whether read whole or as
// changes.
TEST_F(QueueTest, OpMetaOfUnusualPayloads) {
  struct Case {
    const char* payload;
    std::string parent, name;
    std::uint64_t size;
    std::optional<std::string> origin;
    int priority;
    bool fresh, spooled, committed;
  };
  const std::vector<Case> cases{
      {R"({"item":{"parent":"p","name":"a.txt","size":3},"origin":"f","priority":2,"spool":"/s"})",
       "p", "a.txt", 3, "f", 2, true, true, false},
      {R"( { "item" : { "name" : "sp ace" } , "spool" : null } )", "", "sp ace", 0, std::nullopt,
       0, true, false, false},
      {R"({"item":{"name":"a\"b\\c\u00e9"}})", "", "a\"b\\c\xc3\xa9", 0, std::nullopt, 0, true,
       false, false},
      {R"({"item":{"name":"first","name":"second"},"origin":"x","origin":"y"})", "", "first", 0,
       "x", 0, true, false, false},
      {R"({"item":{"size":12.7},"priority":"3"})", "", "", 12, std::nullopt, 3, true, false,
       false},
      {R"({"item":{"size":true},"attempt":"0"})", "", "", 1, std::nullopt, 0, false, false, false},
      {R"({"committed_node":{"id":"S"},"join_started":0})", "", "", 0, std::nullopt, 0, false,
       false, true},
      {R"({"receipt":null,"upload_id":null,"conflict_copy":false,"attempt":0,"spool":"x"})", "",
       "", 0, std::nullopt, 0, true, true, false},
      {R"({"item":null,"origin":null,"priority":null})", "", "", 0, std::nullopt, 0, true, false,
       false},
      {R"({"item":{"parent":"p","size":-7},"priority":1e2,"join_started":1})", "p", "", 0,
       std::nullopt, 100, false, false, true},
  };
  QueueCursor cursor = ok(store.pending_changes({})).cursor;
  for (std::size_t i = 0; i < cases.size(); ++i) raw_op("o" + std::to_string(i), cases[i].payload);
  const auto whole = ok(store.pending_meta());
  const auto changes = ok(store.pending_changes(cursor));
  ASSERT_EQ(whole.size(), cases.size());
  EXPECT_EQ(changes.changed, whole);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const OpMeta& m = whole[i];
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(m.op_id, "o" + std::to_string(i));
    EXPECT_EQ(m.parent, c.parent);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.origin, c.origin);
    EXPECT_EQ(m.priority, c.priority);
    EXPECT_EQ(m.fresh, c.fresh);
    EXPECT_EQ(m.spooled, c.spooled);
    EXPECT_EQ(m.committed, c.committed);
  }
}

// The quick scan of a payload reads what the summary columns read: each payload is stored
// once as it is and once with a key written with an escape added (which the scan leaves to the
// columns), and both rows must read the same.
TEST_F(QueueTest, OpMetaScanAgreesWithTheColumns) {
  const std::vector<std::string> payloads{
      // Members in any order, around members of no interest.
      R"({"priority":4,"spool":"/s","zeta":[1,{"a":"}"}],"origin":"f","action":"modify",)"
      R"("item":{"size":70,"x":{"parent":"no"},"kind":"file","name":"n","parent":"p"}})",
      // Keys that share a first character or a prefix with the members read.
      R"({"actions":"x","act":"y","attempts":3,"committed":1,"conflict":1,"items":{},)"
      R"("i":1,"join":1,"origins":"o","orig":"o","prio":9,"receipts":"r","spools":"s",)"
      R"("upload":"u","uploads_id":"u","":5,"item":{"kinds":"k","names":"n","parents":"p",)"
      R"("sizes":8,"s":1,"":2}})",
      // The item's members at the top, and the top's members in the item: not read there.
      R"({"parent":"p","kind":"folder","name":"n","size":5,)"
      R"("item":{"action":"create","origin":"o","priority":3,"spool":"s","receipt":"r"}})",
      // Each flag set alone, and missing members.
      R"({"upload_id":"u"})",
      R"({"receipt":"r"})",
      R"({"committed_node":{"id":"S"}})",
      R"({"join_started":true})",
      R"({"join_started":1})",
      R"({"conflict_copy":true})",
      R"({"attempt":2})",
      R"({"spool":null})",
      R"({})",
      R"({"item":{}})",
      // Values with escapes and values of other kinds.
      R"({"action":"cre\u0061te","item":{"name":"a\\b","parent":"\"q\""}})",
      R"({"priority":"7","item":{"size":"12","kind":null}})",
      R"({"priority":true,"item":{"size":false}})",
      R"({"priority":-3,"item":{"size":-5}})",
      R"({"priority":1000,"item":{"size":9007199254740993}})",
      R"({"origin":"caf\u00e9","item":{"name":"\u00e9t\u00e9"}})",
      // Spacing everywhere.
      " {\n\t\"item\" : { \"name\" : \"x\" , \"size\" : 3 } ,\r\"origin\" : \"f\" } ",
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string& payload = payloads[i];
    const std::size_t close = payload.rfind('}');
    const bool empty = payload.find_first_not_of(" \n\t\r{}") == std::string::npos;
    std::string columns = payload;
    columns.insert(close, std::string(empty ? "" : ",") + R"("\u007a":0)");
    raw_op("s" + std::to_string(i), payload);
    raw_op("c" + std::to_string(i), columns);
  }
  const auto metas = ok(store.pending_meta());
  ASSERT_EQ(metas.size(), 2 * payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(payloads[i]);
    OpMeta scanned = metas[2 * i], read = metas[2 * i + 1];
    ASSERT_EQ(scanned.op_id, "s" + std::to_string(i));
    read.seq = scanned.seq;
    read.op_id = scanned.op_id;
    EXPECT_EQ(scanned, read);
  }
  // The same rows read as changes.
  const auto changes = ok(store.pending_changes({}));
  EXPECT_EQ(changes.changed, metas);
}

// A long queue is read whole with its payloads scanned on several threads: it must read as the
// same rows read one by one as changes, in queue order, payloads the scan leaves to the columns
// included wherever they fall, and a payload the columns refuse fails the read as it does for a
// short queue.
TEST_F(QueueTest, LongQueueReadsAsItsRowsOneByOne) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t unusual_every;  // 0: none
    bool bad_last = false;
  };
  const Case cases[] = {
      {"short of a read on threads", 4095, 0},
      {"unusual payloads across chunks, the last chunk partial", 4096 + 300, 97},
      {"unusual payloads in a row", 4100, 1},
      {"a refused payload last", 4097, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM operations");
    const QueueCursor cursor = ok(store.pending_changes({})).cursor;
    {
      auto tx = ok(store.conn.begin());
      for (std::size_t i = 0; i < c.rows; ++i) {
        const std::string id = "o" + std::to_string(i);
        if (c.bad_last && i + 1 == c.rows) {
          raw_op(id, R"({"item":{"name":5}})");
        } else if (c.unusual_every != 0 && i % c.unusual_every == 0) {
          raw_op(id, R"({"item":{"name":"a\"b","size":)" + std::to_string(i) +
                         R"(},"\u006frigin":"f","priority":)" + std::to_string(i % 5) + "}");
        } else {
          Operation op = make_op(id, "n" + std::to_string(i), i % 3 == 0 ? "modify" : "create");
          op.item.size = i;
          op.priority = static_cast<std::uint8_t>(i % 4);
          if (i % 2 == 0) op.origin = "folder-" + std::to_string(i % 7);
          ok(store.enqueue(op, json::object()));
        }
      }
      ok(tx.commit());
    }
    auto whole = store.pending_meta();
    if (c.bad_last) {
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().kind(), Error::Kind::Database);
      continue;
    }
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) ASSERT_EQ((*whole)[i].op_id, "o" + std::to_string(i));
    const QueueChanges changes = ok(store.pending_changes(cursor));
    EXPECT_FALSE(changes.reload);
    EXPECT_EQ(changes.changed, *whole);
  }
}

// Long reads share the helper threads of the process: reads of two stores at the same time,
// each read again, every one as its rows read one by one, in queue order.
TEST_F(QueueTest, LongReadsAtOnceShareTheHelpersAndReadAsTheirRows) {
  struct Queue {
    Store* store;
    std::size_t rows;
    std::size_t unusual_every;
  };
  Store other = ok(Store::open(dir.path() / "other.db", "acct", "other"));
  const Queue queues[] = {{&store, 4096 * 2 + 17, 0}, {&other, 4096 + 1, 131}};
  std::vector<std::vector<OpMeta>> expected;
  for (const Queue& q : queues) {
    const QueueCursor cursor = ok(q.store->pending_changes({})).cursor;
    auto tx = ok(q.store->conn.begin());
    for (std::size_t i = 0; i < q.rows; ++i) {
      const std::string id = "q" + std::to_string(i);
      if (q.unusual_every != 0 && i % q.unusual_every == 0) {
        auto st = ok(q.store->conn.prepare(
            "INSERT INTO operations(op_id,node_id,payload,result) VALUES (?1,'n',?2,'{}')"));
        ok(st.bind_all(id, R"({"item":{"name":"x\ty","size":)" + std::to_string(i) +
                               R"(},"priority":3,"priority":4})"));
        ok(st.run());
      } else {
        Operation op = make_op(id, "n" + std::to_string(i), "create");
        op.item.size = i * 3;
        op.priority = static_cast<std::uint8_t>(i % 3);
        if (i % 5 != 0) op.origin = "folder-" + std::to_string(i % 4);
        ok(q.store->enqueue(op, json::object()));
      }
    }
    ok(tx.commit());
    const QueueChanges changes = ok(q.store->pending_changes(cursor));
    ASSERT_FALSE(changes.reload);
    ASSERT_EQ(changes.changed.size(), q.rows);
    expected.push_back(changes.changed);
  }
  std::vector<std::vector<std::vector<OpMeta>>> read(std::size(queues));
  {
    std::vector<std::jthread> readers;
    for (std::size_t q = 0; q < std::size(queues); ++q) {
      readers.emplace_back([&, q] {
        for (int round = 0; round < 3; ++round) {
          auto whole = queues[q].store->pending_meta();
          read[q].push_back(whole ? std::move(*whole) : std::vector<OpMeta>{});
        }
      });
    }
  }
  for (std::size_t q = 0; q < std::size(queues); ++q) {
    SCOPED_TRACE("queue " + std::to_string(q));
    ASSERT_EQ(read[q].size(), 3u);
    for (const auto& whole : read[q]) EXPECT_EQ(whole, expected[q]);
  }
}

// A reader that knows what it wrote itself: the feed tells without the store whether anything
// else was written, and the store leaves the known positions out and reads the asked ones.
TEST_F(QueueTest, KnownPositionsAreLeftOutAndAskedOnesRead) {
  ok(store.enqueue(make_op("a", "na", "modify"), json::object()));
  ok(store.enqueue(make_op("b", "nb", "modify"), json::object()));
  QueueChanges first = ok(store.pending_changes({}));
  ASSERT_EQ(first.changed.size(), 2u);
  const std::int64_t a = first.changed[0].seq, b = first.changed[1].seq;
  QueueCursor cursor = first.cursor;
  const QueueFeed feed = store.queue_feed();
  auto only = [](std::set<std::int64_t> seqs) {
    return [seqs](std::int64_t seq) { return seqs.contains(seq); };
  };
  EXPECT_EQ(feed.past_known(cursor, only({})), cursor);  // nothing written since

  Operation up = make_op("a", "na", "modify");
  up.upload_id = "u";
  ok(store.save_operation(up));
  const auto past = feed.past_known(cursor, only({a}));
  ASSERT_TRUE(past);
  EXPECT_NE(*past, cursor);
  ok(store.enqueue(make_op("c", "nc", "modify"), json::object()));
  EXPECT_EQ(feed.past_known(cursor, only({a})), std::nullopt);  // c is news

  QueueChanges next = ok(store.pending_changes(cursor, only({a}), std::vector<std::int64_t>{b}));
  EXPECT_FALSE(next.reload);
  ASSERT_EQ(next.changed.size(), 2u);
  EXPECT_EQ(next.changed[0].op_id, "b");  // asked for, though not written
  EXPECT_EQ(next.changed[1].op_id, "c");
  EXPECT_TRUE(next.gone.empty());
  EXPECT_EQ(feed.past_known(next.cursor, only({})), next.cursor);

  // After a rollback every reader starts over: the feed sends it to the store.
  fail_inserts("changes", "NEW.id='nb'");
  const std::vector<Finished> finishing{{make_op("b", "nb", "modify"), make_node("nb", std::nullopt)}};
  EXPECT_FALSE(store.finish_many(finishing).has_value());
  EXPECT_EQ(feed.past_known(next.cursor, only({a, b})), std::nullopt);
  EXPECT_TRUE(ok(store.pending_changes(next.cursor)).reload);
}

// A reader that only looks through the feed learns of another connection's writes by a look
// at the store that reads no queue: the feed then sends it to the store, which reads all.
TEST_F(QueueTest, ALookForOtherWritersSendsTheFeedsReadersToTheStore) {
  ok(store.enqueue(make_op("a", "na", "modify"), json::object()));
  const QueueCursor cursor = ok(store.pending_changes({})).cursor;
  const QueueFeed feed = store.queue_feed();
  const QueueKnown none = [](std::int64_t) { return false; };
  struct Case {
    const char* what;
    const char* other_writes;  // SQL of another connection before the look; none: no write
    bool reload;
  };
  const Case cases[] = {
      {"nothing written", nullptr, false},
      {"a queued row written", "UPDATE operations SET pending=0 WHERE op_id='a'", true},
      {"another table written", "INSERT INTO meta(key,value) VALUES ('x','y')", true},
      {"nothing written after the last look", nullptr, false},
  };
  QueueCursor at = cursor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_writes) {
      auto other = ok(sqlite::Connection::open(db_path, sqlite::OpenOptions{}));
      ok(other.busy_timeout(5000));
      ok(other.exec(c.other_writes));
    }
    ASSERT_EQ(feed.past_known(at, none), at);  // the feed alone sees nothing
    ok(store.notice_other_writers());
    EXPECT_EQ(feed.past_known(at, none).has_value(), !c.reload);
    const QueueChanges changes = ok(store.pending_changes(at));
    EXPECT_EQ(changes.reload, c.reload);
    if (c.reload) {
      EXPECT_EQ(changes.changed, ok(store.pending_meta()));
    }
    at = changes.cursor;
  }
}

TEST_F(QueueTest, PendingForNodeReferencingAndSpool) {
  Operation a = make_op("a", "L", "create", "root", "folder");
  Operation b = make_op("b", "L", "modify", "L");  // both acts on L and sits in L
  b.spool = "/spool/b";
  Operation c = make_op("c", "child", "create", "L");
  Operation d = make_op("d", "L", "modify");
  Operation e = make_op("e", "other", "create");
  for (const Operation& op : {a, b, c, d, e}) ok(store.enqueue(op, json::object()));

  auto ids = [](const std::vector<Operation>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.op_id);
    return out;
  };
  EXPECT_EQ(ids(ok(store.pending_for_node("L"))), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ids(ok(store.pending_referencing("L"))),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // The newest operation with a spool wins; d has none, so b's.
  EXPECT_EQ(ok(store.local_spool("L")), "/spool/b");
  EXPECT_EQ(ok(store.local_spool("other")), std::nullopt);
  sql("UPDATE operations SET pending=0 WHERE op_id='b'");
  EXPECT_EQ(ok(store.local_spool("L")), std::nullopt);

  sql(R"(UPDATE operations SET payload='{"op_id":5}' WHERE op_id='d')");
  auto bad = store.pending_for_node("L");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
}

// A reader that applies every answer of pending_changes to its own list holds what
// pending_meta reads, whatever wrote the queue: enqueues, saves, finishes that re-point other
// operations, failures, cancellations by plain SQL, a rolled-back transaction and another
// connection.
TEST_F(QueueTest, ChangesKeepAReaderInStepWithTheQueue) {
  std::map<std::int64_t, OpMeta> seen;
  QueueCursor cursor;
  int reloads = 0;
  auto read = [&] {
    QueueChanges c = ok(store.pending_changes(cursor));
    if (c.reload) {
      ++reloads;
      seen.clear();
    }
    for (std::int64_t seq : c.gone) seen.erase(seq);
    for (OpMeta& m : c.changed) seen.insert_or_assign(m.seq, std::move(m));
    cursor = c.cursor;
    std::vector<OpMeta> mine;
    for (auto& [seq, m] : seen) mine.push_back(m);
    return mine == ok(store.pending_meta());
  };
  EXPECT_TRUE(read());
  EXPECT_EQ(reloads, 1);  // a new reader reads everything

  ok(store.enqueue(make_op("mk", "local:d", "create", "root", "folder"), json::object()));
  ok(store.enqueue(make_op("child", "local:c", "create", "local:d"), json::object()));
  ok(store.enqueue(make_op("edit", "n1", "modify"), json::object()));
  ok(store.enqueue(make_op("other", "n2", "modify"), json::object()));
  EXPECT_TRUE(read());
  const QueueChanges none = ok(store.pending_changes(cursor));
  EXPECT_FALSE(none.reload);
  EXPECT_TRUE(none.changed.empty() && none.gone.empty());

  Operation edit = make_op("edit", "n1", "modify");
  edit.upload_id = "u1";
  ok(store.save_operation(edit));
  ok(store.failed(edit, Error::network("down")));
  EXPECT_TRUE(read());

  // Finishing the folder's create re-points its child to the server id.
  ok(store.finish(make_op("mk", "local:d", "create", "root", "folder"),
                  make_node("S-d", std::nullopt, "folder")));
  const auto after_finish = ok(store.pending_changes(cursor));
  EXPECT_FALSE(after_finish.reload);
  EXPECT_EQ(after_finish.gone.size(), 1u);
  EXPECT_TRUE(read());
  EXPECT_EQ(seen.begin()->second.parent, "S-d");

  sql("UPDATE operations SET pending=0,error='cancelled' WHERE op_id='other'");
  EXPECT_TRUE(read());

  // A transaction that fails half-way and rolls back: the reader starts over.
  fail_inserts("changes", "NEW.id='n1'");
  Operation done = make_op("edit", "n1", "modify");
  const std::vector<Finished> finishing{{done, make_node("n1", std::nullopt)}};
  EXPECT_FALSE(store.finish_many(finishing).has_value());
  const int before = reloads;
  EXPECT_TRUE(read());
  EXPECT_EQ(reloads, before + 1);

  // Another connection's write is seen as well.
  {
    auto other = ok(sqlite::Connection::open(db_path, sqlite::OpenOptions{}));
    ok(other.busy_timeout(5000));
    ok(other.exec("UPDATE operations SET pending=0 WHERE op_id='edit'"));
  }
  EXPECT_TRUE(read());
  EXPECT_EQ(reloads, before + 2);
  EXPECT_EQ(seen.size(), 1u);
}

// A reader of the committed state that applies every answer of the feed's committed_changes
// holds the pending queue as committed: the writes of a transaction still open are left out
// until it commits, those of one rolled back never appear, and a commit that lands while the
// reader reads is read by its next call. The reader's cursor also carries on from one the
// store gave under its lock, and the writes of another connection are read once noticed.
TEST_F(QueueTest, CommittedChangesFollowTheQueueAsCommitted) {
  std::optional<Store> reads = ok(store.open_reader());
  ASSERT_TRUE(reads);
  std::optional<Store> check = ok(store.open_reader());  // the committed state, read whole
  ASSERT_TRUE(check);
  const QueueFeed feed = store.queue_feed();
  std::map<std::int64_t, OpMeta> seen;
  QueueCursor cursor;
  std::function<void()> while_reading;  // run once, inside the next read
  const QueueKnown known = [&](std::int64_t) {
    if (auto f = std::exchange(while_reading, nullptr)) f();
    return false;
  };
  auto apply = [&](QueueChanges c) {
    if (c.reload) seen.clear();
    for (std::int64_t seq : c.gone) seen.erase(seq);
    for (OpMeta& m : c.changed) seen.insert_or_assign(m.seq, std::move(m));
    cursor = c.cursor;
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [seq, m] : seen) out.push_back(m.op_id + (m.committed ? "+" : ""));
    return out;
  };
  // Reads what changed and answers whether the reader holds the committed queue.
  auto read = [&] {
    apply(ok(feed.committed_changes(*reads, cursor, known)));
    std::vector<OpMeta> mine;
    for (const auto& [seq, m] : seen) mine.push_back(m);
    return mine == ok(check->pending_meta());
  };
  ok(store.enqueue(make_op("a", "na", "modify"), json::object()));
  ok(store.enqueue(make_op("b", "nb", "modify"), json::object()));
  ASSERT_TRUE(read());
  ASSERT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  Operation saved = make_op("b", "nb", "modify");
  saved.receipt = "r-b";
  struct Case {
    const char* name;
    std::function<void()> write;  // on the writer, inside a transaction
    enum { Commit, RollBack, CommitWhileReading } end;
    std::vector<std::string> open;   // what the reader holds while the transaction is open
    std::vector<std::string> after;  // once it ended
  };
  const Case cases[] = {
      {"an enqueue and a save committed",
       [&] {
         ok(store.enqueue(make_op("c", "nc", "modify"), json::object()));
         ok(store.save_operation(saved));
       },
       Case::Commit,
       {"a", "b"},
       {"a", "b+", "c"}},
      {"a finish and an enqueue rolled back",
       [&] {
         ok(store.enqueue(make_op("d", "nd", "modify"), json::object()));
         sql("UPDATE operations SET pending=0 WHERE op_id='a'");
       },
       Case::RollBack,
       {"a", "b+", "c"},
       {"a", "b+", "c"}},
      {"a commit that lands while the reader reads",
       [&] {
         ok(store.enqueue(make_op("e", "ne", "modify"), json::object()));
         sql("UPDATE operations SET pending=0 WHERE op_id='c'");
       },
       Case::CommitWhileReading,
       {"a", "b+", "c", "x"},
       {"a", "b+", "x", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a commit inside the read: an enqueue committed before gives the read a position to
    // read, and the transaction commits there, after the published point was taken.
    const bool inside = c.end == Case::CommitWhileReading;
    if (inside) ok(store.enqueue(make_op("x", "nx", "modify"), json::object()));
    std::optional<sqlite::Transaction> tx(ok(store.conn.begin()));
    c.write();
    if (inside) {
      while_reading = [&] {
        ok(tx->commit());
        tx.reset();
      };
    }
    const bool in_step = read();
    EXPECT_TRUE(inside || in_step);
    EXPECT_FALSE(tx && inside);
    EXPECT_EQ(ids(), c.open);
    if (tx && c.end == Case::Commit) ok(tx->commit());
    tx.reset();  // rolls back what it did not commit
    EXPECT_TRUE(read());
    EXPECT_EQ(ids(), c.after);
  }

  // A cursor of the store's own answer under its lock, then another connection's write: the
  // reader reads everything again once a look at the store noticed it.
  apply(ok(store.pending_changes(cursor)));
  EXPECT_TRUE(read());
  {
    auto other = ok(sqlite::Connection::open(db_path, sqlite::OpenOptions{}));
    ok(other.busy_timeout(5000));
    ok(other.exec("UPDATE operations SET pending=0 WHERE op_id='x'"));
  }
  ok(store.notice_other_writers());
  const QueueChanges again = ok(feed.committed_changes(*reads, cursor));
  EXPECT_TRUE(again.reload);
  apply(again);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b+", "e"}));
}

// The status counts kept from the rows written since the last status equal a count over the
// whole queue, whatever changed in between (saves, failures, finishes, plain SQL, a rollback).
TEST_F(QueueTest, StatusCountsFollowEveryWrite) {
  auto counted = [&] {
    const SpaceStatus s = ok(store.status("space", "Space"));
    EXPECT_EQ(s.pending_ops, static_cast<std::uint64_t>(
                                 count("SELECT COUNT(*) FROM operations WHERE pending=1")));
    EXPECT_EQ(s.uploading,
              static_cast<std::uint64_t>(count(
                  "SELECT COUNT(*) FROM operations WHERE pending=1 AND "
                  "json_extract(payload,'$.upload_id') IS NOT NULL")));
    return s;
  };
  counted();
  for (int i = 0; i < 5; ++i)
    ok(store.enqueue(make_op("o" + std::to_string(i), "n" + std::to_string(i), "modify"),
                     json::object()));
  counted();
  Operation up = make_op("o1", "n1", "modify");
  up.upload_id = "u1";
  ok(store.save_operation(up));
  ok(store.failed(make_op("o2", "n2", "modify"), Error::network("down")));
  auto s = counted();
  EXPECT_EQ(s.uploading, 1u);
  EXPECT_EQ(s.error_details, (std::vector<std::string>{"offline"}));
  ok(store.finish(up, make_node("n1", std::nullopt, "file", 2)));
  sql("UPDATE operations SET pending=0,error='cancelled' WHERE op_id='o2'");
  s = counted();
  EXPECT_EQ(s.uploading, 0u);
  EXPECT_TRUE(s.error_details.empty());
  fail_inserts("changes", "NEW.id='n3'");
  EXPECT_FALSE(store.finish(make_op("o3", "n3", "modify"), make_node("n3", std::nullopt)));
  EXPECT_EQ(counted().pending_ops, 3u);
}

// A status read on a reader beside the writer reads what a status read whole under the store
// lock reads when the lock is let go, and the next one every write made after: writes that
// commit once the lock is let go, and the writes of a transaction open during the status
// (read on the writer then, as they are not committed), whether it commits or rolls back.
TEST_F(QueueTest, StatusOnAReaderReadsAsUnderTheLock) {
  struct Case {
    const char* name;
    bool in_transaction;
    bool writes_after;  // once the lock is let go
    bool rolls_back;
  };
  const Case cases[] = {
      {"writes committed once the lock is let go", false, true, false},
      {"a transaction open during the status that commits", true, false, false},
      {"a transaction open during the status that rolls back", true, false, true},
  };
  std::optional<Store> reader = ok(store.open_reader());
  ASSERT_TRUE(reader);
  QueueSummary summary;
  auto under_lock = [&] { return ok(store.status("sp", "n")); };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string p = "c" + std::to_string(i) + "-";
    auto op = [&](int k) {
      return make_op(p + std::to_string(k), p + "n" + std::to_string(k), "modify");
    };
    for (int k = 0; k < 3; ++k) ok(store.enqueue(op(k), json::object()));
    EXPECT_EQ(ok(store.status("sp", "n", summary, &*reader, [] {})), under_lock());

    std::optional<sqlite::Transaction> tx;
    if (c.in_transaction) tx.emplace(ok(store.conn.begin()));
    Operation up = op(0);
    up.upload_id = "u-" + p;
    ok(store.save_operation(up));
    sql("UPDATE operations SET error='io' WHERE op_id='" + p + "1'");

    std::optional<SpaceStatus> at_let_go;
    const SpaceStatus got = ok(store.status("sp", "n", summary, &*reader, [&] {
      at_let_go = under_lock();
      if (!c.writes_after) return;
      ok(store.finish(op(2), make_node(p + "n2", std::nullopt)));
      ok(store.failed(op(1), Error::network("down")));
      ok(store.set_meta("last_error", "offline"));
      ok(store.enqueue(op(3), json::object()));
    }));
    // Beside an open transaction the status is read on the writer, the lock held throughout.
    EXPECT_EQ(at_let_go.has_value(), !c.in_transaction);
    EXPECT_EQ(got, at_let_go ? *at_let_go : under_lock());
    EXPECT_EQ(got.uploading, i + 1);  // each case's upload id is read, committed or not
    if (tx && !c.rolls_back) ok(tx->commit());
    tx.reset();
    EXPECT_EQ(ok(store.status("sp", "n", summary, &*reader, [] {})), under_lock());
    ok(store.set_meta("last_error", ""));
  }
}

TEST_F(QueueTest, StatusOfNewDatabase) {
  const SpaceStatus s = ok(store.status("sp", "My space"));
  EXPECT_EQ(s.id, "sp");
  EXPECT_EQ(s.name, "My space");
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.pending_ops, 0u);
  EXPECT_EQ(s.uploading, 0u);
  EXPECT_TRUE(s.error_details.empty());
  EXPECT_EQ(s.cursor, std::nullopt);
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_EQ(s.anchor, ok(store.anchor()));
  EXPECT_EQ(s.transfer, json::object());
}

TEST_F(QueueTest, StatusCountsAndErrors) {
  Operation up = make_op("o1", "n1", "create");
  up.upload_id = "u";
  ok(store.enqueue(up, json::object()));
  ok(store.enqueue(make_op("o2", "n2", "create"), json::object()));
  ok(store.enqueue(make_op("o3", "n3", "create"), json::object()));
  ok(store.enqueue(make_op("o4", "n4", "create"), json::object()));
  sql("UPDATE operations SET error='offline' WHERE op_id IN ('o1','o2');"
      "UPDATE operations SET error='zzz',pending=0 WHERE op_id='o4'");
  ok(store.set_meta("last_error", "offline"));
  ok(store.set_meta("state", "idle"));
  ok(store.set_meta("cursor", "c9"));
  ok(store.set_meta("device_id", ""));

  SpaceStatus s = ok(store.status("sp", "n"));
  EXPECT_EQ(s.pending_ops, 3u);
  EXPECT_EQ(s.uploading, 1u);
  EXPECT_EQ(s.error_details, std::vector<std::string>{"offline"});
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.cursor, "c9");
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_EQ(s.to_value()["errors"], 1);

  sql("UPDATE operations SET error='io' WHERE op_id='o2'; UPDATE operations SET error='invalid' "
      "WHERE op_id='o3'");
  ok(store.set_meta("last_error", ""));
  ok(store.set_meta("device_id", "dev"));
  s = ok(store.status("sp", "n"));
  EXPECT_EQ(s.error_details, (std::vector<std::string>{"invalid", "io", "offline"}));
  EXPECT_EQ(s.device_id, "dev");
}

}  // namespace
}  // namespace noreth
