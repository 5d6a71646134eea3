/*
 * Runs the folder store against an engine opened on a temporary directory, and checks both what
 * the calls return and what the database holds afterwards. The usual test builds a record with
 * new_record, saves it, and reads it back through the store's functions or with plain SQL. The
 * fixture can also plant rows directly in a table, and can reopen the engine on the same directory
 * to stand for a restart. Where it matters which statements ran or what a failed commit leaves
 * behind, StatementLog and a SQLite commit hook act on the engine's own connection.
 */
#include "agent/core/folders/folder_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using testing::make_folder;
using testing::TempDir;

// The statements run on the engine's connection that touch the baseline, as run.
class StatementLog {
 public:
  // SQLite keeps one trace callback per connection and holds `this` as its context. The log must
  // therefore stay at its address and be destroyed before the connection closes, and a second log
  // on the same connection would replace this one.
  explicit StatementLog(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::hook, this);
  }
  // An empty mask with no callback ends the tracing; otherwise the next statement would write into
  // a destroyed log.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Selects by substring, so upserts, deletes and reads of the table all count, in the order they
  // ran.
  std::vector<std::string> baseline() const {
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (s.find("folder_baseline") != std::string::npos) out.push_back(s);
    }
    return out;
  }
  const std::vector<std::string>& all() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  // The expanded text has the bound values filled in, so two runs can be compared down to their
  // data. SQLite allocates that text, hence sqlite3_free; when it returns null (out of memory, or
  // text over the length limit) the statement is left out of the log.
  static int hook(unsigned, void* self, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) {
      static_cast<StatementLog*>(self)->lines_.emplace_back(sql);
      sqlite3_free(sql);
    }
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> lines_;
};

Node stored_node(std::string id) {
  Node n = testing::make_node(std::move(id), "N");
  n.head_revision_id = "r1";
  return n;
}

// Size, time, identity and digest are the same in every entry, so two entries made here with the
// same id differ only in their path. That is how the tests turn an entry into a changed one.
Agreed stored_agreed(std::string id, std::string path) {
  return Agreed{stored_node(std::move(id)),
                LocalEntry{.path = std::move(path),
                           .kind = "file",
                           .size = 10,
                           .modified_ns = 5,
                           .identity = "Inode { device_id: 1, inode_number: 2 }"},
                std::string(64, 'b')};
}

// The id also gives the path and the label: "f1" is mirrored at "/home/u/f1". It has to be
// assigned first, because the later lines read it back from the record.
FolderRecord new_record(std::string id, std::string drive_node = "N") {
  FolderRecord r;
  r.folder.id = std::move(id);
  r.folder.space = "space";
  r.folder.kind = "synced";
  r.folder.path = "/home/u/" + r.folder.id;
  r.folder.drive_node = std::move(drive_node);
  r.folder.label = r.folder.id;
  r.folder.state = "idle";
  r.root_identity = "Inode { device_id: 1, inode_number: 1 }";
  return r;
}

// The order of the members matters: `engine` is opened from `dir`, so `dir` must be built first,
// and it is destroyed only after the engine.
struct FolderStoreTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Engine> engine = open();

  // Throws instead of asserting, because it runs in a member initializer and returns a value,
  // where a gtest ASSERT cannot be used.
  std::shared_ptr<Engine> open(std::string space = "space") {
    EngineConfig config(dir.path(), "acct", std::move(space));
    auto e = folders::open_engine(std::move(config), nullptr);
    if (!e) throw std::runtime_error("open: " + e.error().display());
    return std::move(*e);
  }
  // Writes past save_folder, so a test can plant payloads that do not read. The table name is
  // joined into the text because SQLite binds values only, not identifiers; `c` decides between a
  // row of two and one of three columns. A failed ASSERT here ends this helper, not the test that
  // called it.
  void put_row(const std::string& table, const std::string& a, const std::string& b,
               std::optional<std::string> c = std::nullopt) {
    auto store = engine->db();
    auto done = c ? store->conn.execute("INSERT OR REPLACE INTO " + table + " VALUES (?1,?2,?3)",
                                        a, b, *c)
                  : store->conn.execute("INSERT OR REPLACE INTO " + table + " VALUES (?1,?2)", a, b);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // Returns the first column of each row as text. A statement that fails to prepare or step makes
  // value() throw, which fails the test rather than giving a short list.
  std::vector<std::string> column(const std::string& sql) {
    auto store = engine->db();
    auto st = store->conn.prepare(sql).value();
    std::vector<std::string> out;
    while (st.step().value()) out.push_back(st.text(0).value());
    return out;
  }
};

// Asking for one missing folder is an error, while listing when there are none succeeds with an
// empty list.
TEST_F(FolderStoreTest, LoadingAnUnknownFolderFails) {
  auto r = folders::folder_record(*engine, "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::api("folder_not_found", 409));
  EXPECT_TRUE(folders::folder_records(*engine).value().empty());
  EXPECT_TRUE(folders::folder_views(*engine).value().empty());
}

TEST_F(FolderStoreTest, SavesAndLoadsWithTheBaselineUnmarked) {
  FolderRecord r = new_record("f1");
  r.baseline.insert("n1", stored_agreed("n1", "a.txt"));
  r.baseline.insert("n2", stored_agreed("n2", "b.txt"));
  ASSERT_TRUE(folders::save_folder(*engine, r).has_value());
  // save_folder takes the record by const reference and still clears its touched keys after the
  // commit, so the caller's own object shows it.
  EXPECT_TRUE(r.baseline.touched().empty());

  FolderRecord back = folders::folder_record(*engine, "f1").value();
  EXPECT_EQ(back.to_text().value(), r.to_text().value());
  EXPECT_EQ(back.baseline.entries(), r.baseline.entries());
  EXPECT_TRUE(back.baseline.touched().empty());

  // A loaded record saved unchanged writes its row and no baseline row.
  StatementLog log(engine->db()->conn.handle());
  ASSERT_TRUE(folders::save_folder(*engine, back).has_value());
  EXPECT_TRUE(log.baseline().empty());
  // Shows that the trace was live, without which the empty baseline list above would prove
  // nothing.
  EXPECT_FALSE(log.all().empty());

  // Listing leaves baselines empty.
  auto listed = folders::folder_records(*engine).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].baseline.entries().empty());
}

// Breaks the commit of a save with three changed keys, then repeats the save with the commit
// working again. The record must keep its touched keys through the failure, or the second save
// would silently skip those rows.
TEST_F(FolderStoreTest, SaveWritesTouchedRowsOnlyAndKeepsThemWhenTheCommitFails) {
  FolderRecord r = new_record("f1");
  for (const char* id : {"n1", "n2", "n3", "n4"}) r.baseline.insert(id, stored_agreed(id, id));
  ASSERT_TRUE(folders::save_folder(*engine, r).has_value());
  // Loading again gives a record with nothing touched, so only the edits below can cause baseline
  // statements.
  r = folders::folder_record(*engine, "f1").value();

  // One entry replaced, one added and one removed, with n2 and n4 left alone: that makes two
  // upserts and one delete, the three statements expected below.
  r.baseline.insert("n1", stored_agreed("n1", "renamed"));
  r.baseline.insert("n5", stored_agreed("n5", "new"));
  r.baseline.remove("n3");
  r.folder.state = "syncing";

  sqlite3* db = engine->db()->conn.handle();
  sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr);  // turns every commit into a rollback
  StatementLog log(db);
  auto failed = folders::save_folder(*engine, r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(Error::Kind::Database));
  // Copied before the checks below, whose own reads of folder_baseline run on the traced
  // connection too and would be logged.
  const auto first = log.baseline();
  EXPECT_EQ(first.size(), 3u);
  // n3 has no entry any more but stays in the touched set; a touched key without an entry is what
  // tells the save to delete its row.
  EXPECT_EQ(r.baseline.touched(), (std::set<std::string>{"n1", "n3", "n5"}));
  // Nothing of the failed save is in the database.
  EXPECT_EQ(column("SELECT node_id FROM folder_baseline ORDER BY node_id"),
            (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
  // The folder's own row is rolled back along with the baseline rows, so the stored state is still
  // the one from the first save.
  EXPECT_EQ(folders::folder_record(*engine, "f1").value().folder.state, "idle");

  // The hook stays on the connection until it is cleared, and would go on failing every later
  // write.
  sqlite3_commit_hook(db, nullptr, nullptr);
  // Drops the failed save's statements and the reads made since, so that the next comparison sees
  // the second save alone.
  log.clear();
  ASSERT_TRUE(folders::save_folder(*engine, r).has_value());
  EXPECT_EQ(log.baseline(), first);  // the same three statements again
  EXPECT_TRUE(r.baseline.touched().empty());
  int upserts = 0, deletes = 0;
  for (const auto& s : first) {
    upserts += s.starts_with("INSERT INTO folder_baseline");
    deletes += s.starts_with("DELETE FROM folder_baseline");
  }
  EXPECT_EQ(upserts, 2);
  EXPECT_EQ(deletes, 1);

  FolderRecord back = folders::folder_record(*engine, "f1").value();
  EXPECT_EQ(back.baseline.entries(), r.baseline.entries());
  EXPECT_EQ(back.folder.state, "syncing");
  // Marked keys without an entry delete rows that may not exist, harmlessly.
  back.baseline.remove("never-there");
  EXPECT_FALSE(back.baseline.update("also-not", [](Agreed&) {}));
  ASSERT_TRUE(folders::save_folder(*engine, back).has_value());
}

// A save of more entries than a statement's rows writes each of them, new or changed, and
// drops the removed ones: the record reads back as saved.
TEST_F(FolderStoreTest, ASaveOfManyEntriesReadsBackAsSaved) {
  FolderRecord r = new_record("f1");
  const auto id = [](int n) { return "n" + std::to_string(n); };
  for (int n = 0; n < 300; ++n) r.baseline.insert(id(n), stored_agreed(id(n), id(n)));
  ASSERT_TRUE(folders::save_folder(*engine, r).has_value());
  EXPECT_EQ(folders::folder_record(*engine, "f1").value().baseline.entries(), r.baseline.entries());

  // Of the first 300 entries, 290 are renamed, 5 removed and 5 (n295 to n299) left untouched; 260
  // new ones follow. The result is 290 + 5 + 260 = 555 entries.
  for (int n = 0; n < 290; ++n) r.baseline.insert(id(n), stored_agreed(id(n), "renamed-" + id(n)));
  for (int n = 290; n < 295; ++n) r.baseline.remove(id(n));
  for (int n = 300; n < 560; ++n) r.baseline.insert(id(n), stored_agreed(id(n), id(n)));
  ASSERT_TRUE(folders::save_folder(*engine, r).has_value());
  const FolderRecord back = folders::folder_record(*engine, "f1").value();
  EXPECT_EQ(back.baseline.entries().size(), 555u);
  EXPECT_EQ(back.baseline.entries(), r.baseline.entries());
}

TEST_F(FolderStoreTest, UnreadablePayloadsFailTheLoad) {
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f1")).has_value());
  // The folder loads before the rows are planted, so the failure below comes from them.
  ASSERT_TRUE(folders::folder_record(*engine, "f1").value().baseline.entries().empty());
  // This row reads well, and n2 does not: one bad row fails the whole load instead of giving a
  // partial baseline.
  put_row("folder_baseline", "f1", "n1", stored_agreed("n1", "a").to_text());
  put_row("folder_baseline", "f1", "n2", "{not json");
  auto load = folders::folder_record(*engine, "f1");
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().is(Error::Kind::Json));

  // Valid JSON that lacks a required field. As "f0" sorts before "f1", it is the first record the
  // listing meets.
  put_row("folder_roots", "f0", R"({"folder":{"id":"f0"},"root_identity":"i"})");
  auto listing = folders::folder_records(*engine);
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().detail().starts_with("missing field `space`"));
  // The views are read from the records as the engine keeps them in memory: read in again, as an
  // opening does, the unreadable one fails them too.
  ASSERT_TRUE(folders::show_records(*engine).has_value());
  // show_records has just succeeded on the same text: it takes the payloads in without reading
  // them, and the failure appears only when a view is made.
  EXPECT_FALSE(folders::folder_views(*engine).has_value());
}

// Three cases: f1 has an effect and no journal row, f2 has an effect whose operation already has a
// row, and f3 has none. The effect of f1 must move, the row of f2 must stay as planted, and no
// record may keep its effect.
TEST_F(FolderStoreTest, OpeningMigratesEffectsOfTheOlderLayout) {
  FolderRecord old = new_record("f1");
  old.pending = PendingEffect{.op_id = "op7", .id = "n1", .path = "a.txt"};
  FolderRecord kept = new_record("f2");
  kept.pending = PendingEffect{.op_id = "op8", .id = "n2", .path = "b.txt"};
  ASSERT_TRUE(folders::save_folder(*engine, old).has_value());
  ASSERT_TRUE(folders::save_folder(*engine, kept).has_value());
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f3")).has_value());
  put_row("folder_effects", "f2", "op8", R"({"already":"here"})");

  // The old engine is released first; assigning alone would open the second one while the first
  // still holds the database.
  engine.reset();
  engine = open();
  EXPECT_EQ(column("SELECT folder_id||' '||op_id||' '||payload FROM folder_effects ORDER BY 1"),
            (std::vector<std::string>{
                "f1 op7 " + PendingEffect{.op_id = "op7", .id = "n1", .path = "a.txt"}.to_text(),
                R"(f2 op8 {"already":"here"})"}));
  const auto records = folders::folder_records(*engine).value();
  for (const auto& r : records) {
    EXPECT_FALSE(r.pending.has_value()) << r.folder.id;
    // The emptied field is still written, as null, rather than left out of the text.
    EXPECT_NE(r.to_text().value().find(R"("pending":null)"), std::string::npos);
  }
}

// The drive went back to an earlier state: every folder forgets its baseline and the effects of
// operations that have ended (done, failed or gone); an effect still waiting for its operation
// stays, and so do the records.
TEST_F(FolderStoreTest, ForgettingAgreementsKeepsOnlyTheRecordsAndWaitingEffects) {
  FolderRecord one = new_record("f1");
  one.baseline.insert("n1", stored_agreed("n1", "a.txt"));
  FolderRecord two = new_record("f2");
  two.baseline.insert("n2", stored_agreed("n2", "b.txt"));
  ASSERT_TRUE(folders::save_folder(*engine, one).has_value());
  ASSERT_TRUE(folders::save_folder(*engine, two).has_value());
  const std::vector<std::pair<std::string, std::optional<int>>> ops = {
      {"done", 0}, {"failed", 0}, {"waiting", 1}, {"gone", std::nullopt}};
  for (const auto& [op, pending] : ops) {
    put_row("folder_effects", op == "waiting" ? "f2" : "f1", op, "{}");
    // "gone" gets an effect but no row in operations, which stands for an operation that no longer
    // exists.
    if (!pending) continue;
    auto store = engine->db();
    ASSERT_TRUE(store->conn
                    .execute("INSERT INTO operations(op_id,node_id,payload,result,pending,error) "
                             "VALUES (?1,'n','{}','null',?2,?3)",
                             op, *pending,
                             op == "failed" ? std::optional<std::string>("gone_for_good")
                                            : std::nullopt)
                    .has_value());
  }
  ASSERT_TRUE(folders::mark_placed(*engine, "f1", "n3", stored_agreed("n3", "c.txt")));
  // Index 0 is f1, whose payload is compared as exact text after the call.
  const std::string records = column("SELECT payload FROM folder_roots ORDER BY id")[0];

  // The lambda limits how long the store handle is held: it is released before the column calls
  // below ask for the store again.
  auto forgotten = [&] {
    auto store = engine->db();
    return folders::seam()->forget_agreements(*store);
  }();
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().display();
  EXPECT_EQ(*forgotten, 2u);
  EXPECT_TRUE(column("SELECT node_id FROM folder_baseline").empty());
  EXPECT_TRUE(column("SELECT node_id FROM folder_placed").empty());
  EXPECT_EQ(column("SELECT folder_id||' '||op_id FROM folder_effects"),
            (std::vector<std::string>{"f2 waiting"}));
  EXPECT_EQ(column("SELECT payload FROM folder_roots ORDER BY id")[0], records);
  EXPECT_TRUE(folders::folder_record(*engine, "f1").value().baseline.entries().empty());
}

// The mark of a placed file outlives the agent (stopped after the rename), a later one of the
// same node replaces it, and it lasts until a save that drops it commits (only the folder's
// own go) or the folder goes.
TEST_F(FolderStoreTest, PlacedMarksLastUntilASaveDropsThem) {
  using Marks = std::vector<std::pair<std::string, Agreed>>;
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f1")));
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f2")));
  // n2 is marked before n1 so that the key order of placed_marks shows, and n1 is marked twice so
  // that "a2.txt" must replace "a.txt".
  ASSERT_TRUE(folders::mark_placed(*engine, "f1", "n2", stored_agreed("n2", "b.txt")));
  ASSERT_TRUE(folders::mark_placed(*engine, "f1", "n1", stored_agreed("n1", "a.txt")));
  ASSERT_TRUE(folders::mark_placed(*engine, "f1", "n1", stored_agreed("n1", "a2.txt")));
  ASSERT_TRUE(folders::mark_placed(*engine, "f2", "n1", stored_agreed("n1", "c.txt")));
  // There is no folder "none", and a mark cannot be kept without its folder's record.
  EXPECT_FALSE(folders::mark_placed(*engine, "none", "n1", stored_agreed("n1", "d.txt")));

  engine.reset();
  engine = open();
  const Marks f1 = {{"n1", stored_agreed("n1", "a2.txt")}, {"n2", stored_agreed("n2", "b.txt")}};
  EXPECT_EQ(folders::placed_marks(*engine, "f1"), Result<Marks>(f1));

  FolderRecord r = folders::folder_record(*engine, "f1").value();
  r.baseline.insert("n1", f1[0].second);
  const auto drop = [](Store& store) { return folders::drop_placed(store, "f1"); };
  // The delete really runs before the error is returned, so the marks can only survive if the
  // whole transaction is undone, the new baseline row included.
  const auto drop_then_fail = [&](Store& store) -> Result<void> {
    NORETH_TRY(drop(store));
    return fail(Error::invalid("injected"));
  };
  EXPECT_FALSE(folders::save_folder(*engine, r, drop_then_fail));
  EXPECT_EQ(folders::placed_marks(*engine, "f1"), Result<Marks>(f1));
  EXPECT_TRUE(column("SELECT node_id FROM folder_baseline").empty());

  // The same record is saved again: n1 is still touched after the failure, so its row is written
  // now, in the transaction that drops the marks.
  ASSERT_TRUE(folders::save_folder(*engine, r, drop));
  EXPECT_EQ(folders::placed_marks(*engine, "f1"), Result<Marks>(Marks{}));
  EXPECT_EQ(column("SELECT node_id FROM folder_baseline"), (std::vector<std::string>{"n1"}));
  // f2 holds a mark under the same key n1, which shows that the drop goes by folder and not by
  // node alone.
  EXPECT_EQ(folders::placed_marks(*engine, "f2"),
            Result<Marks>(Marks{{"n1", stored_agreed("n1", "c.txt")}}));
  ASSERT_TRUE(folders::delete_folder_record(*engine, "f2"));
  EXPECT_TRUE(column("SELECT node_id FROM folder_placed").empty());
}

TEST_F(FolderStoreTest, MirroredFoldersHideTheirDriveFolders) {
  ASSERT_TRUE(engine->db()->put_remote(make_folder("N")).has_value());
  ASSERT_TRUE(engine->db()->put_remote(testing::make_node("child", "N")).has_value());
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f1", "N")).has_value());
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_EQ(engine->db()->provider_hidden, (std::vector<std::string>{"N"}));
  // The child is not itself in the hidden list; it cannot be found because the folder above it is.
  EXPECT_EQ(engine->db()->provider_item("child").error(), Error::api("not_found", 404));

  // An engine opened on the same space without the folders does not know them.
  engine.reset();
  EngineConfig bare(dir.path(), "acct", "space");
  auto plain = Engine::open(std::move(bare), nullptr).value();
  // The record of f1 is still in this database, so the empty list shows that the hiding comes from
  // the seam open_engine adds and not from the stored rows.
  ASSERT_TRUE(plain->refresh_provider_hidden().has_value());
  EXPECT_TRUE(plain->db()->provider_hidden.empty());
}

TEST_F(FolderStoreTest, ViewsCarryTransferFigures) {
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f1")).has_value());
  ASSERT_TRUE(folders::save_folder(*engine, new_record("f2")).has_value());
  // Only f2 has work announced, one file of 500 bytes, so f1 must show all zeros and a null time
  // left.
  engine->meter().expect("up:f2:x", Place::of("f2"), Dir::Up, 500, "x");

  auto views = folders::folder_views(*engine).value();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, "f1");
  ASSERT_TRUE(views[0].transfer.has_value());
  EXPECT_EQ(*views[0].transfer, Transfer{});
  EXPECT_TRUE(folders::to_value(views[0]).value()["transfer"]["etaSeconds"].is_null());
  ASSERT_TRUE(views[1].transfer.has_value());
  EXPECT_EQ(views[1].transfer->up_bytes_left, 500u);
  EXPECT_EQ(views[1].transfer->up_files_left, 1u);

  // The stored folder keeps no figures.
  EXPECT_FALSE(folders::folder_record(*engine, "f2").value().folder.transfer.has_value());
  // The folder passed in was built afresh and has no figures, so the equal result comes from the
  // meter, found by the folder's id.
  EXPECT_EQ(folders::with_transfer(*engine, new_record("f2").folder).transfer, views[1].transfer);
}

TEST_F(FolderStoreTest, EmitSendsTheViewAndEveryShownProblemEachTime) {
  Folder f = new_record("f1").folder;
  // The filter looks for the prefix "skipped_": "skipped_size" gets no event of its own, while
  // plain "skipped" does. Each round thus sends one view and three problems, four events, and the
  // view still lists all four problems.
  f.problems = {FolderProblem::make("", "mass_delete"), FolderProblem::make("big.iso", "skipped_size"),
                FolderProblem::make("a", "name_conflict", "rename"),
                FolderProblem::make("b", "skipped")};
  auto rx = engine->subscribe();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    folders::emit_folder(*engine, f);
    std::vector<nlohmann::json> sent;
    // Drains what this round sent, so the next round counts only its own events.
    while (auto e = rx.try_recv()) {
      if (!*e) break;
      sent.push_back((*e)->to_value());
    }
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["event"], "folder");
    EXPECT_EQ(sent[0]["folder"]["id"], "f1");
    EXPECT_EQ(sent[0]["folder"]["problems"].size(), 4u);
    EXPECT_TRUE(sent[0]["folder"].contains("transfer"));
    std::vector<std::string> codes;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["event"], "folder_problem");
      EXPECT_EQ(sent[i]["folder"], "f1");
      EXPECT_EQ(sent[i]["space"], "space");
      codes.push_back(sent[i]["problem"]["code"]);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"mass_delete", "name_conflict", "skipped"}));
  }
}

}  // namespace
}  // namespace noreth
