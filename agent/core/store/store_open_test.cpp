#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using testing::StoreTest;

class OpenTest : public StoreTest {
 protected:
  std::vector<std::pair<std::string, std::string>> meta_rows() {
    auto st = ok(store.conn.prepare("SELECT key,value FROM meta ORDER BY key"));
    std::vector<std::pair<std::string, std::string>> out;
    while (ok(st.step())) out.emplace_back(ok(st.text(0)), ok(st.text(1)));
    return out;
  }
};

TEST_F(OpenTest, NewFileHasIdentityAndGeneration) {
  EXPECT_TRUE(std::filesystem::exists(db_path));
  const auto rows = meta_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("generation"), store.generation()));
  EXPECT_EQ(rows[1], std::make_pair(std::string("identity"), std::string("acct\nspace")));
  EXPECT_TRUE(std::regex_match(
      store.generation(),
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // WAL journal, foreign keys on.
  auto st = ok(store.conn.prepare("PRAGMA journal_mode"));
  ASSERT_TRUE(ok(st.step()));
  EXPECT_EQ(ok(st.text(0)), "wal");
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count("PRAGMA synchronous"), 2);  // FULL
  // Savepoints keep the pages they would restore in memory, not in temporary files.
  EXPECT_EQ(count("PRAGMA temp_store"), 2);  // MEMORY
}

TEST_F(OpenTest, SchemaHasExactTablesAndIndexes) {
  auto st = ok(store.conn.prepare(
      "SELECT type,name,COALESCE(sql,'') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY type,name"));
  std::vector<std::string> got;
  while (ok(st.step())) got.push_back(ok(st.text(0)) + " " + ok(st.text(1)));
  const std::vector<std::string> want = {"index folder_baseline_identity",
                                         "index folder_baseline_path",
                                         "index nodes_parent",
                                         "index nodes_visible_id",
                                         "index nodes_visible_parent_id",
                                         "index operations_pending_node",
                                         "index operations_pending_parent",
                                         "index operations_pending_seq",
                                         "table aliases",
                                         "table cache",
                                         "table changes",
                                         "table folder_baseline",
                                         "table folder_effects",
                                         "table folder_models",
                                         "table folder_placed",
                                         "table folder_roots",
                                         "table meta",
                                         "table nodes",
                                         "table operations",
                                         "table pins"};
  EXPECT_EQ(got, want);
  auto idx = ok(
      store.conn.prepare("SELECT sql FROM sqlite_master WHERE name='operations_pending_parent'"));
  ASSERT_TRUE(ok(idx.step()));
  EXPECT_EQ(ok(idx.text(0)),
            "CREATE INDEX operations_pending_parent ON "
            "operations(json_extract(payload,'$.item.parent')) WHERE pending=1");
}

// The pending list and its count are read from the pending rows alone, the list in queue order
// without a sort, however many operations are done: a plan that scans the table reads every
// done operation's payload.
TEST_F(OpenTest, PendingOperationsAreReadWithoutTheDoneOnes) {
  const struct {
    const char* sql;
    const char* plan;  // the plan's only step, up to the index's name
  } cases[] = {
      {"SELECT seq,op_id,node_id,payload FROM operations WHERE pending=1 ORDER BY seq",
       "SCAN operations USING INDEX operations_pending_seq"},
      {"SELECT count(*) FROM operations WHERE pending=1",
       "SCAN operations USING INDEX operations_pending_"},
  };
  for (const auto& c : cases) {
    auto plan = ok(store.conn.prepare(std::string("EXPLAIN QUERY PLAN ") + c.sql));
    std::vector<std::string> steps;
    while (ok(plan.step())) steps.push_back(ok(plan.text(3)));
    ASSERT_EQ(steps.size(), 1u) << c.sql;
    EXPECT_TRUE(steps[0].starts_with(c.plan)) << c.sql << ": " << steps[0];
  }
}

// A file made before a table was added gets it at its next opening, its rows kept.
TEST_F(OpenTest, ATableAddedSinceAFileWasMadeIsMadeAtItsOpening) {
  sql("INSERT INTO folder_roots VALUES ('f1','{}'); DROP TABLE folder_placed");
  store = open_ok();
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_roots"), 1);
  sql("INSERT INTO folder_placed VALUES ('f1','n1','{}')");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_placed"), 1);
}

TEST_F(OpenTest, ReopenKeepsGenerationAndMeta) {
  const std::string generation = store.generation();
  const auto before = meta_rows();
  store = open_ok();
  EXPECT_EQ(store.generation(), generation);
  EXPECT_EQ(meta_rows(), before);
}

// A new file gets pages of 16 KiB, a file made before keeps its own, and whatever the page size
// the background checkpoint of a file this small is woken by the time the log holds 256 KB (64
// pages of 4 KiB), far below the 4 MB of a large file's.
TEST(StoreCheckpointTest, CommitsLeaveCheckpointsToTheBackgroundAndCloseEndsTheLog) {
  const struct {
    const char* name;
    int made_with;  // the page size of a file made before the store opens it; 0: no file, -1:
                    // an empty one
    std::int64_t page_size;
    int wake_frames;
  } cases[] = {
      {"a missing file", 0, 16384, 16},
      {"an empty file", -1, 16384, 16},
      {"a file of 4 KiB pages", 4096, 4096, 64},
      {"a file of 64 KiB pages", 65536, 65536, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "space.db";
    if (c.made_with > 0) {
      auto made = sqlite::Connection::open(path, {});
      ASSERT_TRUE(made.has_value());
      ASSERT_TRUE(made->exec("PRAGMA page_size=" + std::to_string(c.made_with) +
                             "; CREATE TABLE earlier(v)")
                      .has_value());
    } else if (c.made_with < 0) {
      testing::write_file(path, "");
    }
    auto page_size = [](Store& store) { return store.conn.page_size().value_or(0); };
    const std::string value(40'000, 'v');
    int written = 0;
    {
      auto store = Store::open(path, "acct", "space");
      ASSERT_TRUE(store.has_value()) << store.error().display();
      EXPECT_EQ(page_size(*store), c.page_size);
      // Commits of some 40 KB each until one leaves the frames that wake the background (the
      // open's own commits may already have).
      do {
        ASSERT_TRUE(store->set_meta("k" + std::to_string(written++), value).has_value());
      } while (store->conn.checkpoint_stats().last_frames < c.wake_frames &&
               store->conn.checkpoint_stats().background == 0);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (store->conn.checkpoint_stats().background == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::yield();
      }
      EXPECT_EQ(store->conn.checkpoint_stats().inline_runs, 0u);
      EXPECT_EQ(store->conn.checkpoint_stats().background_failed, 0u);
    }
    // The store's close still copies the log into the file and removes it.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    auto store = Store::open(path, "acct", "space");
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(page_size(*store), c.page_size);
    EXPECT_EQ(store->meta("k" + std::to_string(written - 1)).value_or(std::nullopt), value);
  }
}

// The store keeps a second, read-only connection to its file for the reads of its committed
// state, and closes it first: the store's own close still ends the log.
TEST_F(OpenTest, CommittedReadsReadTheFileAndCloseWithTheStore) {
  ASSERT_NE(store.committed_reads(), nullptr);
  ok(store.set_meta("k", "v"));
  {
    std::lock_guard lock(store.committed_reads()->mu);
    EXPECT_EQ(ok(store.committed_reads()->store.meta("generation")), store.generation());
    EXPECT_EQ(ok(store.committed_reads()->store.meta("k")), "v");
  }
  { auto closed = std::move(store); }
  EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-shm"));
  store = open_ok();
  EXPECT_EQ(ok(store.meta("k")), "v");
}

TEST_F(OpenTest, AnotherAccountOrSpaceIsRefused) {
  const std::string generation = store.generation();
  const auto before = meta_rows();
  for (auto [account, space] : {std::pair{"other", "space"}, std::pair{"acct", "other"},
                                std::pair{"acct\nspace", ""}, std::pair{"acct", "space "}}) {
    auto r = Store::open(db_path, account, space);
    ASSERT_FALSE(r.has_value()) << account << "/" << space;
    EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(r.error().display(), "Database belongs to another account/space");
    EXPECT_EQ(r.error().client_code(), "invalid");
  }
  EXPECT_EQ(meta_rows(), before);
  EXPECT_EQ(open_ok().generation(), generation);
}

TEST_F(OpenTest, MissingGenerationIsMadeOnceThenKept) {
  sql("DELETE FROM meta WHERE key='generation'");
  const std::string old = store.generation();
  store = open_ok();
  EXPECT_NE(store.generation(), old);
  EXPECT_EQ(store.generation().size(), 36u);
  const std::string made = store.generation();
  store = open_ok();
  EXPECT_EQ(store.generation(), made);
}

TEST_F(OpenTest, CreatedOnlyWhenTheFileKnewNoIdentity) {
  EXPECT_TRUE(store.created());  // a missing file
  EXPECT_FALSE(open_ok().created());
  sql("DELETE FROM meta WHERE key='generation'");
  EXPECT_FALSE(open_ok().created());

  // An empty file cannot be told from one whose first open stopped at once: it is new.
  const auto empty = dir.path() / "empty.db";
  testing::write_file(empty, "");
  auto r = Store::open(empty, "acct", "space");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->created());
  EXPECT_EQ(ok(r->meta("identity")), "acct\nspace");
}

// A store file holding `rows` filler rows, closed.
void make_closed(const std::filesystem::path& path, int rows) {
  auto made = Store::open(path, "acct", "space");
  ASSERT_TRUE(made.has_value());
  testing::fill_nodes(made->conn, rows);
}

TEST(StoreDamageTest, ADamagedFileFailsToOpenWithItsNameAndStaysAsItIs) {
  const struct {
    const char* name;
    testing::Damage damage;
  } cases[] = {
      {"truncated", testing::Damage::Truncated},
      {"noisy pages", testing::Damage::NoisyPages},
      {"no header", testing::Damage::NoHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "space.db";
    // Some 700 pages of 16 KiB; closing folds the write-ahead log into the file.
    ASSERT_NO_FATAL_FAILURE(make_closed(path, 12000));
    ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    // The clean close sealed the file: the damage is found all the same.
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-seal"));
    testing::damage(path, c.damage);
    const std::string damaged = testing::read_file(path);

    auto r = Store::open(path, "acct", "space");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Database);
    EXPECT_EQ(r.error().client_code(), "local_state");
    EXPECT_TRUE(
        r.error().display().starts_with("State database " + path.string() + " is damaged: "))
        << r.error().display();
    // Neither repaired nor replaced: the file is as the damage left it.
    EXPECT_EQ(testing::read_file(path), damaged);
  }
}

// A file closed cleanly opens without the whole structure check, as long as it is byte for byte
// as the close left it and its last whole check is recent; the time of that check is carried
// from seal to seal.
TEST_F(OpenTest, ACleanlyClosedFileSkipsTheWholeCheckUntilOneIsDue) {
  EXPECT_TRUE(store.checked_whole());  // a new file
  ok(store.set_meta("k", "v"));
  { auto closed = std::move(store); }
  ASSERT_TRUE(std::filesystem::exists(db_path.string() + "-seal"));
  const auto start = now;
  using std::chrono::hours;
  const struct {
    const char* name;
    std::chrono::system_clock::duration at;  // since the first open
    bool checked;
  } cases[] = {
      {"an hour later", hours(1), false},
      {"six days later", hours(24 * 6), false},
      {"a week after the last whole check", Store::kWholeCheckEvery + hours(1), true},
      {"a day after that check", Store::kWholeCheckEvery + hours(24), false},
      {"the clock set back before it", -hours(24), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = start + c.at;
    store = open_ok();
    EXPECT_EQ(store.checked_whole(), c.checked);
    EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-seal"));  // taken by the open
    EXPECT_EQ(ok(store.meta("k")), "v");
    { auto closed = std::move(store); }
    EXPECT_TRUE(std::filesystem::exists(db_path.string() + "-seal"));
  }
}

// A seal stands only for the bytes it names, with no log beside them: a file changed by another
// program, a log left beside it, a garbled seal and the seal of the file before its last session
// each bring the whole check back.
TEST(StoreSealTest, AFileNotAsItsSealNamesItIsCheckedWhole) {
  const auto seal_of = [](const std::filesystem::path& db) { return db.string() + "-seal"; };
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& db)> harm;
  } cases[] = {
      {"written by another program",
       [](const std::filesystem::path& db) {
         sqlite3* c = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(c, "INSERT INTO pins VALUES ('other')", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(c);
       }},
      {"a log beside it",
       [](const std::filesystem::path& db) {
         testing::write_file(db.string() + "-wal", std::string(4096, 'x'));
       }},
      {"a garbled seal",
       [&](const std::filesystem::path& db) {
         std::string text = testing::read_file(seal_of(db));
         text[text.find(' ') + 1] = 'x';
         testing::write_file(seal_of(db), text);
       }},
      {"the seal of an earlier close",
       [&](const std::filesystem::path& db) {
         const std::string earlier = testing::read_file(seal_of(db));
         {
           auto again = Store::open(db, "acct", "space");
           ASSERT_TRUE(again.has_value());
           ASSERT_FALSE(again->checked_whole());
           ASSERT_TRUE(again->set_meta("later", "1").has_value());
         }
         ASSERT_NE(testing::read_file(seal_of(db)), earlier);
         testing::write_file(seal_of(db), earlier);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "space.db";
    ASSERT_NO_FATAL_FAILURE(make_closed(path, 500));
    ASSERT_TRUE(std::filesystem::exists(seal_of(path)));
    c.harm(path);
    auto r = Store::open(path, "acct", "space");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->checked_whole());
  }
}

TEST_F(OpenTest, UnopenablePathIsDatabaseError) {
  const auto path = dir.path() / "missing-dir" / "x.db";
  auto r = Store::open(path, "a", "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(r.error().client_code(), "local_state");
  EXPECT_TRUE(r.error().display().starts_with("State database " + path.string() + ": "))
      << r.error().display();
}

TEST_F(OpenTest, MetaGetAndSet) {
  EXPECT_EQ(ok(store.meta("cursor")), std::nullopt);
  ok(store.set_meta("cursor", "c1"));
  ok(store.set_meta("cursor", "c2"));
  EXPECT_EQ(ok(store.meta("cursor")), "c2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key='cursor'"), 1);
  // Inside an open transaction the write is part of it.
  {
    auto tx = ok(store.conn.begin());
    ok(store.set_meta("cursor", "c3"));
  }
  EXPECT_EQ(ok(store.meta("cursor")), "c2");
}

TEST_F(OpenTest, DeletingFolderRootCascades) {
  sql("INSERT INTO folder_roots VALUES ('f1','{}'),('f2','{}');"
      "INSERT INTO folder_baseline VALUES ('f1','n1','{}'),('f1','n2','{}'),('f2','n1','{}');"
      "INSERT INTO folder_effects VALUES ('f1','o1','{}'),('f2','o2','{}');"
      "INSERT INTO folder_placed VALUES ('f1','n1','{}'),('f2','n3','{}');"
      "DELETE FROM folder_roots WHERE id='f1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_baseline"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_effects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_baseline WHERE folder_id='f1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_placed"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_placed WHERE folder_id='f1'"), 0);
}

}  // namespace
}  // namespace noreth
