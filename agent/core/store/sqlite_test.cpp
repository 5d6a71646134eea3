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

TEST_F(SqliteTest, ReleasedMemoryLeavesTheDataWhole) {
  // Rows enough to fill a few hundred pages of the connection's cache.
  {
    auto tx = conn->begin().value();
    auto st = *conn->prepare("INSERT INTO t VALUES (?1, ?2)");
    for (int i = 0; i < 2000; ++i) {
      st.reset();
      ASSERT_TRUE(st.bind(1, "key-" + std::to_string(i)));
      ASSERT_TRUE(st.bind(2, std::string(500, 'x')));
      ASSERT_TRUE(st.step());
    }
    ASSERT_TRUE(tx.commit());
  }
  ASSERT_EQ(rows(), 2000);
  const auto cache_used = [&] {
    int used = 0, highest = 0;
    ::sqlite3_db_status(conn->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  const int before = cache_used();
  conn->release_memory();
  EXPECT_LT(cache_used(), before / 2);
  // The pages are read from the file again.
  EXPECT_EQ(rows(), 2000);
  auto st = *conn->prepare("SELECT length(v) FROM t WHERE k='key-1999'");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(*st.int64(0), 500);
}

TEST_F(SqliteTest, SameCachedTextTwiceAtOnceAndBindingsCleared) {
  // Whichever is handed back first, and with another statement taken and handed back between
  // them or not, the cache keeps one copy of the text.
  for (const bool first_back_first : {true, false}) {
    for (const bool other_between : {false, true}) {
      const std::string case_name =
          std::to_string(first_back_first) + std::to_string(other_between);
      SCOPED_TRACE(case_name);
      const std::string text = "SELECT ?1 AS c" + case_name;
      const std::size_t before = conn->cache_size();
      auto a = *conn->cached(text);
      if (other_between) {
        ASSERT_TRUE(conn->cached("SELECT 2 AS c" + case_name).has_value());
      }
      auto b = *conn->cached(text);  // the first is in use: a second preparation
      ASSERT_TRUE(a.bind(1, "x").has_value());
      ASSERT_TRUE(b.bind(1, std::int64_t{7}).has_value());
      ASSERT_TRUE(*a.step());
      ASSERT_TRUE(*b.step());
      EXPECT_EQ(*a.text(0), "x");
      EXPECT_EQ(*b.int64(0), 7);
      if (first_back_first) {
        { auto drop = std::move(a); }
        { auto drop = std::move(b); }
      } else {
        { auto drop = std::move(b); }
        { auto drop = std::move(a); }
      }
      EXPECT_EQ(conn->cache_size(), before + (other_between ? 2u : 1u));
      for (int use = 0; use < 2; ++use) {
        auto again = *conn->cached(text);
        ASSERT_TRUE(*again.step());
        EXPECT_TRUE(again.is_null(0));  // handed back reset, with its bindings cleared
      }
      EXPECT_EQ(conn->cache_size(), before + (other_between ? 2u : 1u));
    }
  }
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

  // An empty view without a buffer is the empty text, not NULL.
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('e',?1)", std::string_view()).has_value());
  auto empty = *conn->prepare("SELECT v FROM t WHERE k='e'");
  ASSERT_TRUE(*empty.step());
  EXPECT_EQ(*empty.optional_text(0), std::optional<std::string>(""));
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

// A small file's log is copied back once it outgrows the file (and a floor), whatever the
// background threshold: each time the log starts over, so it never holds much more than the
// file itself.
TEST_F(CheckpointTest, ASmallFilesLogIsCopiedBackAtAboutTheFilesSize) {
  const struct {
    const char* name;
    int rows_before;  // rows of about a page each in the file before the writer opens it
    int background_frames;
    int file_sized_frames;
  } cases[] = {
      {"a new file", 0, 100'000, 16},
      {"a file of some 150 pages", 150, 100'000, 16},
      {"the background's threshold below the file's size", 150, 60, 16},
      {"a floor above the file's size", 20, 100'000, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    if (c.rows_before > 0) {
      auto made = open_writer({});
      for (int i = 0; i < c.rows_before; ++i) commit_row(made);
    }  // closing copies everything into the file
    ASSERT_EQ(log_bytes(), 0u);
    auto writer = open_writer({.background_frames = c.background_frames,
                               .inline_frames = 1'000'000,
                               .file_sized_frames = c.file_sized_frames});
    int most = 0;  // the most frames a round may leave in the log
    for (std::uint64_t round = 1; round <= 6; ++round) {
      // The frames that wake the background now: the file's pages grow with each copy back.
      const auto pages = static_cast<int>(std::filesystem::file_size(path) / 4096);
      const int wake = std::min(c.background_frames, std::max(c.file_sized_frames, pages + 1));
      most = std::max(most, wake + 10);
      do {
        ASSERT_EQ(writer.checkpoint_stats().background, round - 1) << "woken before " << wake;
        commit_row(writer);
      } while (writer.checkpoint_stats().last_frames < wake);
      ASSERT_TRUE(eventually([&] { return writer.checkpoint_stats().background == round; }));
    }
    commit_row(writer);
    const auto stats = writer.checkpoint_stats();
    EXPECT_LT(stats.last_frames, 10);  // started over
    EXPECT_EQ(stats.inline_runs, 0u);
    EXPECT_EQ(stats.background_failed, 0u);
    EXPECT_LE(log_bytes(), frames_bytes(most));
    const auto total = rows(writer);
    { auto closed = std::move(writer); }
    expect_sound(total);
  }
}

// A disk of a set room, shared by the database files and their logs that the default VFS
// opens while it is installed: a write that would grow a file past the room is refused as a
// full disk would, and a truncation gives the room back.
class RoomVfs {
 public:
  explicit RoomVfs(std::int64_t room) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "noreth-test-room";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open;
    room_ = room;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~RoomVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  RoomVfs(const RoomVfs&) = delete;
  RoomVfs& operator=(const RoomVfs&) = delete;

  static void add(std::int64_t bytes) { room_ += bytes; }

 private:
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    const int rc = real_->xOpen(real_, name, file, flags, out);
    if (rc == SQLITE_OK && file->pMethods && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
      // A database file and a log have methods of their own.
      const int kind = (flags & SQLITE_OPEN_WAL) ? 1 : 0;
      if (!real_methods_[kind]) {
        real_methods_[kind] = file->pMethods;
        methods_[kind] = *file->pMethods;
        methods_[kind].xWrite = &write;
        methods_[kind].xTruncate = &truncate;
      }
      file->pMethods = &methods_[kind];
    }
    return rc;
  }

  static const sqlite3_io_methods* real(sqlite3_file* file) {
    return real_methods_[file->pMethods == &methods_[1] ? 1 : 0];
  }

  static int write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
    sqlite3_int64 size = 0;
    if (const int rc = real(file)->xFileSize(file, &size); rc != SQLITE_OK) return rc;
    const std::int64_t growth = std::max<std::int64_t>(0, offset + n - size);
    if (growth > room_) return SQLITE_FULL;
    room_ -= growth;
    return real(file)->xWrite(file, data, n, offset);
  }

  static int truncate(sqlite3_file* file, sqlite3_int64 to) {
    sqlite3_int64 size = 0;
    if (const int rc = real(file)->xFileSize(file, &size); rc != SQLITE_OK) return rc;
    const int rc = real(file)->xTruncate(file, to);
    if (rc == SQLITE_OK && to < size) room_ += size - to;
    return rc;
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline sqlite3_io_methods methods_[2]{};
  static inline const sqlite3_io_methods* real_methods_[2]{};
  static inline std::atomic<std::int64_t> room_{0};
};

// A write refused for lack of room copies the log back into the file, so the next write starts
// the log over in the room it holds: a change that fits goes through on a full disk. One that
// needs pages the file lacks waits for room, and nothing committed is lost meanwhile.
TEST_F(CheckpointTest, AWriteRefusedForRoomLetsTheNextStartTheLogOver) {
  const struct {
    const char* name;
    bool new_rows;        // each change adds a row (new pages), else rewrites one the file has
    bool in_transaction;  // the change commits a transaction, else runs on its own
    bool next_fits;       // the change after the refused one goes through before any room comes
  } cases[] = {
      {"rewrites, on their own", false, false, true},
      {"rewrites, in transactions", false, true, true},
      {"new rows, on their own", true, false, false},
      {"new rows, in transactions", true, true, false},
  };
  constexpr int kRows = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    {
      auto made = open_writer({});
      for (int i = 0; i < kRows; ++i) commit_row(made);
    }  // closing copies everything into the file
    RoomVfs disk(200 * 1024);
    // Nothing but the refused write copies the log back.
    auto writer = open_writer({.background_frames = 1'000'000,
                               .inline_frames = 1'000'000,
                               .file_sized_frames = 1'000'000});
    int changed = 0;
    auto change = [&]() -> Result<void> {
      const std::string sql = c.new_rows ? std::string("INSERT INTO t(v) VALUES (randomblob(3000))")
                                         : "UPDATE t SET v=randomblob(3000) WHERE k=" +
                                               std::to_string(1 + changed % kRows);
      if (!c.in_transaction) return writer.exec(sql);
      auto tx = NORETH_TRY(writer.begin());
      NORETH_TRY(writer.exec(sql));
      return tx.commit();
    };
    Result<void> refused = {};
    while (refused) {
      refused = change();
      if (refused) ++changed;
      ASSERT_LT(changed, 1000);
    }
    EXPECT_EQ(refused.error().number() & 0xff, SQLITE_FULL) << refused.error().display();
    EXPECT_GT(writer.checkpoint_stats().last_frames, 20);  // the log grew into the room
    auto next = change();
    EXPECT_EQ(next.has_value(), c.next_fits);
    if (next) {
      ++changed;
      EXPECT_LT(writer.checkpoint_stats().last_frames, 10);  // started over
    } else {
      RoomVfs::add(1024 * 1024);
      ASSERT_TRUE(change().has_value());
      ++changed;
    }
    EXPECT_EQ(rows(writer), c.new_rows ? kRows + changed : kRows);
    EXPECT_EQ(writer.checkpoint_stats().inline_runs, 0u);
    { auto closed = std::move(writer); }
    expect_sound(c.new_rows ? kRows + changed : kRows);
  }
}

// The thresholds count pages of 4 KiB; a file of other pages keeps the same log sizes in bytes.
TEST(CheckpointOptionsTest, ScaledToAPageSizeKeepTheLogSizesInBytes) {
  const struct {
    std::int64_t page_size;
    int background, inline_frames, file_sized;
  } cases[] = {
      {4096, 1000, 16'000, 64}, {16384, 250, 4000, 16}, {65536, 62, 1000, 4},
      {512, 8000, 128'000, 512}, {0, 1000, 16'000, 64}, {-1, 1000, 16'000, 64},
  };
  CheckpointOptions base;
  base.retry_after = std::chrono::milliseconds(7);
  base.vfs = "below";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_size);
    const CheckpointOptions scaled = base.scaled_to(c.page_size);
    EXPECT_EQ(scaled.background_frames, c.background);
    EXPECT_EQ(scaled.inline_frames, c.inline_frames);
    EXPECT_EQ(scaled.file_sized_frames, c.file_sized);
    EXPECT_EQ(scaled.retry_after, base.retry_after);
    EXPECT_EQ(scaled.vfs, base.vfs);
  }
  // At least one frame, however large the pages.
  CheckpointOptions tiny;
  tiny.file_sized_frames = 1;
  EXPECT_EQ(tiny.scaled_to(65536).file_sized_frames, 1);
}

}  // namespace
}  // namespace noreth::sqlite
