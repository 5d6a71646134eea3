#include "agent/core/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace noreth::sqlite {

namespace {

std::mutex report_mutex;
std::function<void(std::string_view)>& process_report() {
  static std::function<void(std::string_view)> report;
  return report;
}

}  // namespace

void set_report(std::function<void(std::string_view)> report) {
  std::lock_guard lock(report_mutex);
  process_report() = std::move(report);
}

namespace detail {

// The checkpoints of one connection's write-ahead log (see CheckpointOptions). The writer's
// connection calls `committed` after every commit; the background checkpoint runs on a thread
// started at the first need, on a connection of its own opened there (and opened again after
// a failure), so an idle connection costs neither.
class Checkpointer {
 public:
  Checkpointer(std::string path, CheckpointOptions options, std::int64_t page_size)
      : path_(std::move(path)), options_(std::move(options)), page_size_(page_size) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Waits for a running checkpoint and starts no other.
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_) sqlite3_close_v2(db_);
  }

  // The WAL hook of the writer's connection: runs on the writer's thread, after its commit.
  static int committed(void* self, sqlite3* db, const char* name, int frames) {
    static_cast<Checkpointer*>(self)->after_commit(db, name, frames);
    return SQLITE_OK;  // a commit stays a success whatever its checkpoint does
  }

  CheckpointStats stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }

 private:
  void after_commit(sqlite3* db, const char* name, int frames) {
    if (frames >= options_.inline_frames) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::lock_guard lock(mutex_);
      stats_.last_frames = frames;
      if (stats_.inline_runs == 0 || frames < stats_.inline_min_frames) {
        stats_.inline_min_frames = frames;
      }
      ++stats_.inline_runs;
      return;
    }
    const bool wake = frames >= options_.background_frames ||
                      (frames >= options_.file_sized_frames && frames > file_pages(db, name));
    std::lock_guard lock(mutex_);
    stats_.last_frames = frames;
    if (!wake || wanted_ || stopping_) return;
    wanted_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread now: the next commit tries again, and the log is bounded meanwhile by
        // the checkpoints on the writer's path.
        wanted_ = false;
      }
      return;
    }
    wake_.notify_one();
  }

  // The pages the database file holds (without the log's); the most there is when unknown.
  std::int64_t file_pages(sqlite3* db, const char* name) const {
    sqlite3_file* file = nullptr;
    sqlite3_int64 bytes = 0;
    if (sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->xFileSize(file, &bytes) != SQLITE_OK ||
        page_size_ <= 0) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return bytes / page_size_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || wanted_; });
      if (!stopping_ && std::chrono::steady_clock::now() < retry_at_) {
        wake_.wait_until(lock, retry_at_, [&] { return stopping_; });
      }
      if (stopping_) return;
      wanted_ = false;
      lock.unlock();
      const int rc = checkpoint();
      std::string line;
      lock.lock();
      if (rc == SQLITE_OK) {
        ++stats_.background;
        if (failing_) line = "store: background checkpoint works again";
        failing_ = false;
      } else if ((rc & 0xff) != SQLITE_BUSY) {  // busy: another checkpoint is doing the work
        ++stats_.background_failed;
        retry_at_ = std::chrono::steady_clock::now() + options_.retry_after;
        if (!failing_) {
          line =
              std::string("store: background checkpoint failed (") + failure_ + "), retrying later";
        }
        failing_ = true;
      }
      if (!line.empty()) {
        lock.unlock();
        report(line);
        lock.lock();
      }
    }
  }

  // One passive checkpoint on the thread's connection; SQLite's result code.
  int checkpoint() {
    int rc = SQLITE_OK;
    if (!db_) rc = open();
    if (rc == SQLITE_OK) {
      rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
      const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      failure_ = message ? message : "SQLite failure";
      // Opened again for the next try: the failure may have come with the connection.
      if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
    }
    return rc;
  }

  // Opens the thread's connection: a small page cache (a checkpoint copies pages from the log
  // to the file without it), the writer's durability, and a first read that attaches it to
  // the log.
  int open() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path_.c_str(), &db_, flags,
                             options_.vfs.empty() ? nullptr : options_.vfs.c_str());
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db_, 1);
      // Nothing runs here but the checkpoint: no memory set aside for statements.
      sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
      rc = sqlite3_exec(db_, "PRAGMA cache_size=8; PRAGMA synchronous=FULL; PRAGMA schema_version",
                        nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK && sqlite3_db_readonly(db_, "main") == 1) rc = SQLITE_READONLY;
    return rc;
  }

  void report(const std::string& line) const {
    if (options_.report) {
      options_.report(line);
      return;
    }
    std::lock_guard lock(report_mutex);
    if (process_report()) process_report()(line);
  }

  const std::string path_;
  const CheckpointOptions options_;
  const std::int64_t page_size_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;    // a commit asked for a checkpoint that has not started yet
  bool stopping_ = false;  // the connection is closing
  bool failing_ = false;   // the last background checkpoint failed
  std::chrono::steady_clock::time_point retry_at_{};
  CheckpointStats stats_;
  std::thread thread_;
  // Used by the thread alone.
  sqlite3* db_ = nullptr;
  std::string failure_;
};

struct CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt;
};

struct ConnState {
  sqlite3* db = nullptr;
  std::size_t capacity = 16;
  std::list<CacheEntry> cache;  // most recently used first
  std::unique_ptr<Checkpointer> checkpointer;
  std::function<void()> after_commit;  // see Connection::after_commits

  // The WAL hook of a connection that has a checkpointer or an after_commit function.
  static int committed(void* self, sqlite3* db, const char* name, int frames) {
    auto* state = static_cast<ConnState*>(self);
    if (state->after_commit) state->after_commit();
    if (state->checkpointer) {
      return Checkpointer::committed(state->checkpointer.get(), db, name, frames);
    }
    return SQLITE_OK;
  }
  void watch_commits() { sqlite3_wal_hook(db, &ConnState::committed, this); }

  // BEGIN DEFERRED and COMMIT, each prepared once (on first use) rather than parsed anew for
  // every transaction.
  sqlite3_stmt* begin_stmt = nullptr;
  sqlite3_stmt* commit_stmt = nullptr;

  // Runs `sql`, kept prepared in `stmt`, to its end: SQLITE_OK, or the failure's code with the
  // failure in `failure`.
  int run_kept(sqlite3_stmt*& stmt, const char* sql, std::optional<Error>& failure) {
    int rc = stmt ? SQLITE_OK
                  : sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) failure = error(rc);
    if (stmt) sqlite3_reset(stmt);
    return rc;
  }

  ~ConnState() {
    // A running checkpoint ends first; the writer's connection is then the last one open and
    // closes as it always did.
    if (checkpointer || after_commit) sqlite3_wal_hook(db, nullptr, nullptr);
    checkpointer.reset();
    sqlite3_finalize(begin_stmt);
    sqlite3_finalize(commit_stmt);
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    cache.clear();
    // close_v2 defers the close while a fresh statement is still alive somewhere.
    if (db) sqlite3_close_v2(db);
  }

  Error error(int rc) const {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error::database(rc, msg ? msg : "SQLite failure");
  }

  // After a failed write: one refused for lack of room has the log copied back into the file
  // as soon as no transaction is left open (at once, or when the caller's rollback ends the
  // transaction), so the next write transaction starts the log over and writes into the room
  // the log already holds instead of growing it. A checkpoint that finds no room either leaves
  // the log as it was.
  void after_failure(int rc) {
    if ((rc & 0xff) == SQLITE_FULL && checkpointer) room_refused = true;
    copy_back_if_refused();
  }
  void copy_back_if_refused() {
    if (!room_refused || !sqlite3_get_autocommit(db)) return;
    room_refused = false;
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  bool room_refused = false;  // a write was refused for lack of room; the log not copied back yet

  // Cached statements out of the cache, and a count raised by each taken while others are out.
  // A statement taken when none was out, and handed back before any other was taken, cannot
  // meet a copy of its text in the cache: a copy can only be handed back by a statement that
  // was out at the same time.
  std::size_t out = 0;
  std::uint64_t overlaps = 1;

  // A cached statement leaves the cache: the `overlaps` it was taken at when no other was out,
  // 0 when others were.
  std::uint64_t take() {
    if (out++ == 0) return overlaps;
    ++overlaps;
    return 0;
  }

  // A cached statement comes back, `taken` as take() answered for it.
  void give_back(std::string sql, sqlite3_stmt* stmt, std::uint64_t taken) {
    --out;
    if (taken != overlaps) {
      for (const auto& e : cache) {
        if (e.sql == sql) {  // prepared again while this one was out: keep one copy
          sqlite3_finalize(stmt);
          return;
        }
      }
    }
    cache.push_front(CacheEntry{std::move(sql), stmt});
    while (cache.size() > capacity) {
      sqlite3_finalize(cache.back().stmt);
      cache.pop_back();
    }
  }
};

}  // namespace detail

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(std::shared_ptr<detail::ConnState> conn, sqlite3_stmt* stmt,
                     std::string cache_key, bool cached)
    : conn_(std::move(conn)), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {
  if (cached_ && conn_->capacity > 0) taken_ = conn_->take();
}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      cached_(other.cached_),
      texts_in_place_(other.texts_in_place_),
      taken_(other.taken_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    cached_ = other.cached_;
    texts_in_place_ = other.texts_in_place_;
    taken_ = other.taken_;
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cached_ && conn_->capacity > 0) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    conn_->give_back(std::move(cache_key_), stmt, taken_);
  } else {
    sqlite3_finalize(stmt);
  }
  conn_.reset();
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer: an empty view without a buffer binds the empty text.
  int rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                               texts_in_place_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(conn_->error(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t n) {
  int rc = sqlite3_bind_int64(stmt_, index, n);
  if (rc != SQLITE_OK) return fail(conn_->error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(conn_->error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = conn_->error(rc);
  sqlite3_reset(stmt_);
  conn_->after_failure(rc);
  return fail(std::move(e));
}

Result<void> Statement::run() {
  while (NORETH_TRY(step())) {
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

Error Statement::column_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::database(SQLITE_MISMATCH,
                         std::string("Column ") + (name ? name : "?") + " is not " + wanted);
}

Result<std::string> Statement::text(int col) const {
  return std::string(NORETH_TRY(text_view(col)));
}

Result<std::string_view> Statement::text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(column_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string_view(p, n) : std::string_view();
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  return text(col);
}

Result<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return fail(column_error(col, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<bool> Statement::boolean(int col) const {
  return NORETH_TRY(int64(col)) != 0;
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

bool Statement::is_integer(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}

// ---- Transaction --------------------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::rollback() {
  open_ = false;
  // Fails harmlessly when SQLite already ended the transaction on its own.
  sqlite3_exec(conn_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  conn_->copy_back_if_refused();
}

Result<void> Transaction::commit() {
  if (!open_) return fail(Error::database(SQLITE_MISUSE, "Transaction is not open"));
  std::optional<Error> failure;
  int rc = conn_->run_kept(conn_->commit_stmt, "COMMIT", failure);
  if (rc != SQLITE_OK) {
    rollback();
    conn_->after_failure(rc);
    return fail(std::move(*failure));
  }
  open_ = false;
  return {};
}

// ---- Connection ---------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  // SQLite counts its memory in use under one process-wide lock at every allocation and release;
  // nothing here reads the count. Settable only before the library's first use.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  auto state = std::make_shared<detail::ConnState>();
  state->capacity = options.cache_capacity;
  int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) return fail(state->error(rc));  // the state closes the handle
  sqlite3_extended_result_codes(state->db, 1);
  return Connection(std::move(state));
}

Connection::~Connection() = default;

sqlite3* Connection::handle() const {
  return state_->db;
}

Result<void> Connection::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return fail(state_->error(rc));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = state_->error(rc);
    state_->after_failure(rc);
    return fail(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare_raw(std::string_view sql, std::string key, bool cached) {
  sqlite3_stmt* stmt = nullptr;
  int flags = cached ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(state_->error(rc));
  }
  if (!stmt) return fail(Error::database(SQLITE_MISUSE, "Empty statement"));
  return Statement(state_, stmt, std::move(key), cached);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  return prepare_raw(sql, {}, false);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto& cache = state_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      std::string key = std::move(it->sql);
      sqlite3_stmt* stmt = it->stmt;
      cache.erase(it);
      return Statement(state_, stmt, std::move(key), true);
    }
  }
  return prepare_raw(sql, std::string(sql), true);
}

Result<Transaction> Connection::begin() {
  std::optional<Error> failure;
  int rc = state_->run_kept(state_->begin_stmt, "BEGIN DEFERRED", failure);
  if (rc != SQLITE_OK) {
    state_->after_failure(rc);
    return fail(std::move(*failure));
  }
  return Transaction(state_);
}

Result<void> Connection::checkpoint_in_background(CheckpointOptions options) {
  if (state_->checkpointer) {
    return fail(Error::database(SQLITE_MISUSE, "Checkpoints already run in the background"));
  }
  const char* file = sqlite3_db_filename(state_->db, "main");
  if (!file || !*file) return fail(Error::database(SQLITE_MISUSE, "No database file"));
  state_->checkpointer =
      std::make_unique<detail::Checkpointer>(file, std::move(options), NORETH_TRY(page_size()));
  state_->watch_commits();
  return {};
}

void Connection::after_commits(std::function<void()> f) {
  state_->after_commit = std::move(f);
  state_->watch_commits();
}

CheckpointOptions CheckpointOptions::scaled_to(std::int64_t page_size) const {
  constexpr std::int64_t kCountedPage = 4096;
  CheckpointOptions options = *this;
  auto scaled = [&](int frames) {
    return static_cast<int>(std::max<std::int64_t>(1, frames * kCountedPage / page_size));
  };
  if (page_size <= 0) return options;
  options.background_frames = scaled(background_frames);
  options.inline_frames = scaled(inline_frames);
  options.file_sized_frames = scaled(file_sized_frames);
  return options;
}

Result<std::int64_t> Connection::page_size() {
  auto st = NORETH_TRY(prepare("PRAGMA page_size"));
  if (!NORETH_TRY(st.step())) return fail(Error::database(SQLITE_ERROR, "No page size"));
  return st.int64(0);
}

CheckpointStats Connection::checkpoint_stats() const {
  return state_->checkpointer ? state_->checkpointer->stats() : CheckpointStats{};
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(state_->db);
}

bool Connection::cache_holds(std::string_view sql) const {
  for (const auto& e : state_->cache) {
    if (e.sql == sql) return true;
  }
  return false;
}

std::size_t Connection::cache_size() const {
  return state_->cache.size();
}

void Connection::release_memory() {
  if (state_ && state_->db) ::sqlite3_db_release_memory(state_->db);
}

}  // namespace noreth::sqlite
