#include "agent/core/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/store/store_test_support.hpp"

namespace noreth::sqlite {
namespace {

using noreth::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    auto c = Connection::open(dir.path() / "t.db", OpenOptions{});
    EXPECT_TRUE(c.has_value());
    conn.emplace(std::move(*c));
    EXPECT_TRUE(conn->exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)").has_value());
  }
  std::int64_t rows() {
    auto st = *conn->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(*st.step());
    return *st.int64(0);
  }

  TempDir dir;
  std::optional<Connection> conn;
};

TEST_F(SqliteTest, CacheKeepsSixteenAndDropsLeastRecentlyUsed) {
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn->cached(sql(i)).has_value());
  EXPECT_EQ(conn->cache_size(), 16u);
  // Using statement 0 again makes statement 1 the least recently used one.
  {
    auto st = conn->cached(sql(0));
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(conn->cache_holds(sql(0)));  // out of the cache while in use
  }
  ASSERT_TRUE(conn->cached(sql(16)).has_value());
  EXPECT_EQ(conn->cache_size(), 16u);
  EXPECT_TRUE(conn->cache_holds(sql(0)));
  EXPECT_FALSE(conn->cache_holds(sql(1)));
  EXPECT_TRUE(conn->cache_holds(sql(2)));
  EXPECT_TRUE(conn->cache_holds(sql(16)));
  // Fresh statements never enter the cache.
  ASSERT_TRUE(conn->prepare("SELECT 99").has_value());
  EXPECT_FALSE(conn->cache_holds("SELECT 99"));
}

TEST_F(SqliteTest, SameCachedTextTwiceAtOnceAndBindingsCleared) {
  auto a = *conn->cached("SELECT ?1");
  auto b = *conn->cached("SELECT ?1");  // the first is in use: a second preparation
  ASSERT_TRUE(a.bind(1, "x").has_value());
  ASSERT_TRUE(b.bind(1, std::int64_t{7}).has_value());
  ASSERT_TRUE(*a.step());
  ASSERT_TRUE(*b.step());
  EXPECT_EQ(*a.text(0), "x");
  EXPECT_EQ(*b.int64(0), 7);
  { auto drop = std::move(a); }
  { auto drop = std::move(b); }
  EXPECT_EQ(conn->cache_size(), 1u);
  auto again = *conn->cached("SELECT ?1");
  ASSERT_TRUE(*again.step());
  EXPECT_TRUE(again.is_null(0));  // handed back reset, with its bindings cleared
}

// Texts that end with the call that binds them: execute and execute_cached bind them in place
// and run before they end; a statement bound by hand copies them, since it steps later. Each way,
// the stored bytes are the ones given, also when the same cached statement serves another text
// afterwards (the sanitizer build catches a read of an ended text).
TEST_F(SqliteTest, TextsThatEndWithTheCallAreStoredWhole) {
  const auto text = [](char c, std::size_t n) { return std::string(n, c); };
  struct Way {
    const char* name;
    std::function<Result<void>(const std::string& k, const std::string& v)> insert;
  };
  const std::vector<Way> ways = {
      {"execute", [&](const std::string& k, const std::string& v) {
         return conn->execute("INSERT INTO t VALUES (?1,?2)", std::string(k), std::string(v));
       }},
      {"execute_cached", [&](const std::string& k, const std::string& v) {
         return conn->execute_cached("INSERT INTO t VALUES (?1,?2)", std::string(k),
                                     std::string(v));
       }},
      {"bound by hand", [&](const std::string& k, const std::string& v) -> Result<void> {
         auto st = NORETH_TRY(conn->cached("INSERT INTO t VALUES (?1,?2)"));
         NORETH_TRY(st.bind(1, std::string(k)));
         NORETH_TRY(st.bind(2, std::string(v)));
         return st.run();
       }},
  };
  std::map<std::string, std::string> expected;
  for (const Way& way : ways) {
    for (std::size_t n : {5000, 3, 70}) {
      const std::string k = std::string(way.name) + std::to_string(n);
      const std::string v = text(static_cast<char>('a' + n % 26), n);
      ASSERT_TRUE(way.insert(k, v).has_value()) << way.name;
      expected[k] = v;
    }
  }
  std::map<std::string, std::string> stored;
  auto st = *conn->prepare("SELECT k,v FROM t");
  while (*st.step()) stored[*st.text(0)] = *st.text(1);
  EXPECT_EQ(stored, expected);
}

TEST_F(SqliteTest, TransactionRollsBackWhenDroppedAndCommitsOnCommit) {
  {
    auto tx = conn->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", "a", 1).has_value());
  }
  EXPECT_EQ(rows(), 0);
  {
    auto tx = *conn->begin();
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", "a", 1).has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  EXPECT_EQ(rows(), 1);
  // A transaction inside a transaction is refused rather than silently merged.
  auto tx = *conn->begin();
  auto nested = conn->begin();
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), Error::Kind::Database);
}

TEST_F(SqliteTest, FailedCommitRollsBack) {
  ASSERT_TRUE(conn->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                         "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                         "PRAGMA foreign_keys=ON")
                  .has_value());
  auto tx = *conn->begin();
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('a',1)").has_value());
  ASSERT_TRUE(conn->execute("INSERT INTO c VALUES (5)").has_value());  // checked at commit
  auto r = tx.commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(rows(), 0);
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(conn->begin().has_value());
}

TEST_F(SqliteTest, ColumnsAreTypedAndTextBytesExact) {
  const std::string bytes("a\xff\xfe\0b", 5);
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1,?2)", bytes, std::optional<std::string>())
                  .has_value());
  auto st = *conn->prepare("SELECT k,v,length(CAST(k AS BLOB)),1.5 FROM t WHERE k=?1");
  ASSERT_TRUE(st.bind(1, bytes).has_value());
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(*st.text(0), bytes);
  EXPECT_EQ(*st.text_view(0), bytes);
  EXPECT_EQ(*st.optional_text(1), std::nullopt);
  EXPECT_EQ(*st.int64(2), 5);
  EXPECT_FALSE(st.text(1).has_value());   // NULL is not text
  EXPECT_FALSE(st.text_view(1).has_value());
  EXPECT_FALSE(st.int64(0).has_value());  // text is not an integer
  EXPECT_FALSE(st.int64(3).has_value());  // nor is a real
  EXPECT_EQ(st.boolean(3).error().kind(), Error::Kind::Database);
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodeAndMessage) {
  auto bad = conn->prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Database);
  EXPECT_EQ(bad.error().client_code(), "local_state");
  EXPECT_NE(bad.error().display().find("syntax error"), std::string::npos);

  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('a',1)").has_value());
  auto dup = conn->execute("INSERT INTO t VALUES ('a',2)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().number() & 0xff, 19);  // SQLITE_CONSTRAINT

  auto missing = Connection::open(dir.path() / "no" / "such" / "dir.db", OpenOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Database);
}

// ---- checkpoints off the writer's path ----------------------------------------------------

// A VFS over the default one whose database files (not logs) can fail or hold their writes:
// the only writes to a database file in WAL mode are a checkpoint's.
class FaultVfs {
 public:
  static constexpr const char* kName = "noreth-test-faults";

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      real_ = sqlite3_vfs_find(nullptr);
      vfs_ = *real_;
      vfs_.zName = kName;
      vfs_.pNext = nullptr;
      vfs_.xOpen = &open;
      sqlite3_vfs_register(&vfs_, 0);
    });
  }

  static inline std::atomic<bool> fail_writes{false};

  // While held, a write waits; `wait_until_blocked` returns once one does.
  static void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    blocked_ = false;
  }
  static void wait_until_blocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [] { return blocked_; });
  }
  static void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    const int rc = real_->xOpen(real_, name, file, flags, out);
    if (rc == SQLITE_OK && file->pMethods && (flags & SQLITE_OPEN_MAIN_DB)) {
      // The file stays the default VFS's own; only its write goes through here.
      static std::once_flag once;
      std::call_once(once, [&] {
        methods_ = *file->pMethods;
        real_write_ = file->pMethods->xWrite;
        methods_.xWrite = &write;
      });
      file->pMethods = &methods_;
    }
    return rc;
  }

  static int write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
    {
      std::unique_lock lock(mutex_);
      if (held_) {
        blocked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return !held_; });
      }
    }
    if (fail_writes) return SQLITE_IOERR_WRITE;
    return real_write_(file, data, n, offset);
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline sqlite3_io_methods methods_{};
  static inline int (*real_write_)(sqlite3_file*, const void*, int, sqlite3_int64) = nullptr;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool held_ = false;
  static inline bool blocked_ = false;
};

// Waits for observable state; fails the test instead of hanging when it never comes.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() {
    FaultVfs::install();
    FaultVfs::fail_writes = false;
  }

  // A writer in WAL mode with its checkpoints in the background. It commits without a sync
  // of its own to keep the test quick; the checkpoints sync as always.
  Connection open_writer(CheckpointOptions options) {
    auto c = Connection::open(path, OpenOptions{});
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB)")
                    .has_value());
    options.report = [this](std::string_view line) {
      std::lock_guard lock(reports_mutex);
      reports.emplace_back(line);
    };
    EXPECT_TRUE(c->checkpoint_in_background(std::move(options)).has_value());
    return std::move(*c);
  }

  // One transaction adding a row that fills most of a page: two or three pages in the log.
  static void commit_row(Connection& c) {
    ASSERT_TRUE(c.exec("INSERT INTO t(v) VALUES (randomblob(3000))").has_value());
  }

  static std::int64_t rows(Connection& c) {
    auto st = *c.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(*st.step());
    return *st.int64(0);
  }

  // The size of the log file, 0 when there is none.
  std::uintmax_t log_bytes() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path.string() + "-wal", ec);
    return ec ? 0 : n;
  }
  // The size of a log file that holds this many frames.
  static std::uintmax_t frames_bytes(int frames) { return 32 + frames * (4096 + 24); }

  std::vector<std::string> reported() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  // The file read afresh is whole and holds every committed row.
  void expect_sound(std::int64_t expected_rows) {
    auto c = Connection::open(path, OpenOptions{});
    ASSERT_TRUE(c.has_value());
    auto st = *c->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(*st.text(0), "ok");
    EXPECT_EQ(rows(*c), expected_rows);
  }

  TempDir dir;
  const std::filesystem::path path = dir.path() / "wal.db";
  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

TEST_F(CheckpointTest, CommitsLeaveTheCheckpointsToTheBackgroundAndTheLogStaysSmall) {
  auto writer = open_writer({.background_frames = 40, .inline_frames = 1'000'000});
  constexpr int kRounds = 30;
  for (int round = 1; round <= kRounds; ++round) {
    // Commits until one wakes the background checkpoint, then lets it finish: the next commit
    // starts the log over.
    do {
      commit_row(writer);
    } while (writer.checkpoint_stats().last_frames < 40);
    ASSERT_TRUE(eventually(
        [&] { return writer.checkpoint_stats().background == static_cast<std::uint64_t>(round); }));
  }
  commit_row(writer);
  const auto stats = writer.checkpoint_stats();
  EXPECT_LT(stats.last_frames, 10);  // started over
  EXPECT_EQ(stats.inline_runs, 0u);
  EXPECT_EQ(stats.background_failed, 0u);
  // Some 30 × 40 frames went through the log; it never held more than one round's.
  EXPECT_LE(log_bytes(), frames_bytes(40 + 10));
  EXPECT_TRUE(reported().empty());
  const auto total = rows(writer);
  EXPECT_GT(total, 300);
  { auto closed = std::move(writer); }
  expect_sound(total);
}

// Whatever keeps the background from starting the log over, the writer checkpoints itself
// once the log reaches the hard limit, and not before.
TEST_F(CheckpointTest, TheWriterCheckpointsItselfOnlyPastTheHardLimit) {
  enum class Obstacle { OldReader, UnopenableConnection, FailingWrites };
  constexpr int kLimit = 150;
  for (Obstacle obstacle :
       {Obstacle::OldReader, Obstacle::UnopenableConnection, Obstacle::FailingWrites}) {
    SCOPED_TRACE(static_cast<int>(obstacle));
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    CheckpointOptions options{.background_frames = 20, .inline_frames = kLimit};
    options.retry_after = std::chrono::hours(1);  // one failed try at most
    if (obstacle == Obstacle::UnopenableConnection) options.vfs = "no-such-vfs";
    if (obstacle == Obstacle::FailingWrites) options.vfs = FaultVfs::kName;
    FaultVfs::fail_writes = obstacle == Obstacle::FailingWrites;
    auto writer = open_writer(options);
    std::int64_t commits = 0;
    auto commit = [&] {
      commit_row(writer);
      ++commits;
    };
    commit();

    std::optional<Connection> reader;
    std::optional<Statement> snapshot;
    if (obstacle == Obstacle::OldReader) {
      reader.emplace(*Connection::open(path, OpenOptions{}));
      snapshot.emplace(*reader->prepare("SELECT k FROM t"));
      ASSERT_TRUE(*snapshot->step());  // a read transaction open on the log as it is now
    }
    // The first background checkpoint is woken and ends (without starting the log over).
    while (writer.checkpoint_stats().last_frames < 20) commit();
    ASSERT_TRUE(eventually([&] {
      const auto stats = writer.checkpoint_stats();
      return stats.background + stats.background_failed == 1;
    }));
    while (writer.checkpoint_stats().inline_runs < 5) {
      commit();
      ASSERT_LT(commits, 10 * kLimit);
    }
    EXPECT_GE(writer.checkpoint_stats().inline_min_frames, kLimit);
    if (obstacle == Obstacle::OldReader) {
      // Nothing could start the log over while the reader was there; once it is gone, a
      // checkpoint copies everything and the next commit starts the log anew.
      snapshot.reset();
      reader.reset();
      ASSERT_TRUE(eventually([&] {
        commit();
        return writer.checkpoint_stats().last_frames < 10;
      }));
    } else {
      // The log was started over at the hard limit; the failed tries are reported once.
      EXPECT_LE(log_bytes(), frames_bytes(kLimit + 10));
      EXPECT_EQ(writer.checkpoint_stats().background, 0u);
      ASSERT_TRUE(eventually([&] { return !reported().empty(); }));
      EXPECT_EQ(writer.checkpoint_stats().background_failed, 1u);
      const auto lines = reported();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("store: background checkpoint failed (")) << lines[0];
      EXPECT_EQ(lines[0].find(path.filename().string()), std::string::npos) << lines[0];
      std::lock_guard lock(reports_mutex);
      reports.clear();
    }
    EXPECT_EQ(rows(writer), commits);
    { auto closed = std::move(writer); }
    FaultVfs::fail_writes = false;
    expect_sound(commits);
  }
}

TEST_F(CheckpointTest, AFailedCheckpointFailsNoCommitAndIsTriedAgain) {
  CheckpointOptions options{.background_frames = 20, .inline_frames = 1'000'000};
  options.retry_after = std::chrono::milliseconds(0);
  options.vfs = FaultVfs::kName;
  FaultVfs::fail_writes = true;
  auto writer = open_writer(options);
  std::int64_t commits = 0;
  while (writer.checkpoint_stats().background_failed < 3) {
    commit_row(writer);
    ++commits;
  }
  EXPECT_EQ(reported().size(), 1u);  // one line for the whole run of failures
  FaultVfs::fail_writes = false;
  while (writer.checkpoint_stats().background == 0) {
    commit_row(writer);
    ++commits;
  }
  ASSERT_TRUE(eventually([&] { return reported().size() == 2; }));
  EXPECT_EQ(reported()[1], "store: background checkpoint works again");
  EXPECT_EQ(writer.checkpoint_stats().inline_runs, 0u);
  EXPECT_EQ(rows(writer), commits);
  { auto closed = std::move(writer); }
  expect_sound(commits);
}

TEST_F(CheckpointTest, ClosingWaitsForARunningCheckpoint) {
  auto writer = std::make_unique<Connection>(
      open_writer({.background_frames = 20, .inline_frames = 1'000'000, .vfs = FaultVfs::kName}));
  FaultVfs::hold();
  while (writer->checkpoint_stats().last_frames < 20) commit_row(*writer);
  FaultVfs::wait_until_blocked();  // the checkpoint is copying pages now
  const auto total = rows(*writer);

  std::atomic<bool> closed = false;
  std::thread closing([&] {
    writer.reset();
    closed = true;
  });
  // The close cannot end before the checkpoint does.
  EXPECT_FALSE(closed);
  FaultVfs::release();
  closing.join();
  EXPECT_TRUE(closed);
  // The last connection's close checkpointed the rest and removed the log, as it always did.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  expect_sound(total);
}

}  // namespace
}  // namespace noreth::sqlite
