#include "agent/core/store/sqlite.hpp"

#include <sqlite3.h>

#include <list>

namespace noreth::sqlite {

namespace detail {

struct CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt;
};

struct ConnState {
  sqlite3* db = nullptr;
  std::size_t capacity = 16;
  std::list<CacheEntry> cache;  // most recently used first

  ~ConnState() {
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    cache.clear();
    // close_v2 defers the close while a fresh statement is still alive somewhere.
    if (db) sqlite3_close_v2(db);
  }

  Error error(int rc) const {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error::database(rc, msg ? msg : "SQLite failure");
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    for (const auto& e : cache) {
      if (e.sql == sql) {  // prepared again while this one was out: keep one copy
        sqlite3_finalize(stmt);
        return;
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
    : conn_(std::move(conn)), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    cached_ = other.cached_;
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
    conn_->give_back(std::move(cache_key_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  conn_.reset();
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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
}

Result<void> Transaction::commit() {
  if (!open_) return fail(Error::database(SQLITE_MISUSE, "Transaction is not open"));
  int rc = sqlite3_exec(conn_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = conn_->error(rc);
    rollback();
    return fail(std::move(e));
  }
  open_ = false;
  return {};
}

// ---- Connection ---------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_READWRITE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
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
  if (rc != SQLITE_OK) return fail(state_->error(rc));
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
  NORETH_TRY(exec("BEGIN DEFERRED"));
  return Transaction(state_);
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

}  // namespace noreth::sqlite
