#pragma once
// A small RAII layer over the SQLite C API: a connection with a cache of prepared statements,
// statements with typed binding and column reading, and a deferred-transaction guard.
// Every failure is a Database error carrying SQLite's result code and message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/core/records/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace noreth::sqlite {

namespace detail {
struct ConnState;
}

class RowBinder;

// One prepared statement. A fresh statement is finalised when dropped; one taken from the
// connection's cache is reset, cleared and handed back to the cache.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Texts are bound byte for byte (no UTF-8 check or repair);
  // unsigned numbers are stored as their signed 64-bit pattern; an empty optional binds NULL.
  template <class T>
  Result<void> bind(int index, const T& value);
  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // Runs one step: true when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows (or ignores them) to its end.
  Result<void> run();
  // Resets the statement so it can run again; bindings are kept.
  void reset();

  // Columns of the current row count from 0. A column of another storage type than the one
  // asked for is a Database error, so a bad row fails instead of being misread.
  Result<std::string> text(int col) const;
  // The same text in place, without a copy: valid until the next step, reset or release.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<bool> boolean(int col) const;  // an integer; non-zero is true
  bool is_null(int col) const;
  bool is_integer(int col) const;  // an INTEGER value (not NULL, real, text or blob)

 private:
  friend class Connection;
  friend class RowBinder;
  Statement(std::shared_ptr<detail::ConnState> conn, sqlite3_stmt* stmt, std::string cache_key,
            bool cached);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int64(int index, std::int64_t n);
  Result<void> bind_null(int index);
  Error column_error(int col, const char* wanted) const;
  void release();

  std::shared_ptr<detail::ConnState> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
  // Texts are bound without a copy: set only where every bound text outlives the statement's
  // run (Connection::execute*, RowBinder); the bindings are cleared before the statement is
  // used again.
  bool texts_in_place_ = false;
  std::uint64_t taken_ = 0;  // see ConnState::take
};

// A deferred transaction ("BEGIN DEFERRED"). `commit` runs "COMMIT"; a failed commit, and a
// guard dropped without a commit, roll the transaction back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  friend class Connection;
  explicit Transaction(std::shared_ptr<detail::ConnState> conn) : conn_(std::move(conn)) {}
  void rollback();

  std::shared_ptr<detail::ConnState> conn_;
  bool open_ = true;
};

struct OpenOptions {
  bool create = true;               // create the file when it is missing
  bool uri = true;                  // accept "file:" URIs as file names
  bool no_mutex = true;             // the connection is used by one thread at a time
  std::size_t cache_capacity = 16;  // prepared statements kept, least recently used dropped
  bool read_only = false;           // opened for reading only (`create` is then ignored)
};

// When the write-ahead log of a connection in WAL mode is copied back into the database file.
// A commit that leaves `background_frames` or more frames in the log wakes a checkpoint on a
// thread and connection of its own, which copies committed pages without taking the writer's
// lock or blocking writers; one at a time. A commit that leaves `inline_frames` or more (the
// log could not be reset: a reader kept an old snapshot, or the background checkpoints fail or
// lag) checkpoints on the writer's path, so the log cannot grow without bound.
//
// A small file's log is kept about the file's size: a commit that leaves more frames than the
// database file holds pages, and at least `file_sized_frames`, wakes the background checkpoint
// too. A log copied back in full starts over at the next write and reuses its room, where one
// left to reach `background_frames` only ever grows (megabytes for a file of a few pages, room
// a nearly full disk may not have). A write refused for lack of room copies the log back as
// soon as no transaction is left open, so that the next write starts it over.
struct CheckpointOptions {
  int background_frames = 1000;
  int inline_frames = 16'000;
  int file_sized_frames = 64;
  // After a failed background checkpoint, the next one waits at least this long.
  std::chrono::milliseconds retry_after{1000};
  // The VFS of the checkpoint's connection (tests wrap the default to inject faults); empty:
  // the default one.
  std::string vfs;
  // Told of a failed background checkpoint (the first of a run of failures) and of the next
  // success, in a line without the file's name; the process's sink (set_report) when empty.
  std::function<void(std::string_view)> report;

  // The frame counts above are of pages of 4 KiB: these options with each count scaled to the
  // same log size in bytes for pages of `page_size` (at least one frame); as they are when the
  // size is unknown (0 or less).
  CheckpointOptions scaled_to(std::int64_t page_size) const;
};

// What the checkpoints of a connection did so far (for tests and diagnostics).
struct CheckpointStats {
  std::uint64_t background = 0;         // background checkpoints that succeeded
  std::uint64_t background_failed = 0;  // and those that failed
  std::uint64_t inline_runs = 0;        // checkpoints on the writer's path
  int inline_min_frames = 0;            // the fewest frames the log held at one of those
  int last_frames = 0;                  // frames in the log after the last commit
};

// Where the background checkpoints report their failures when the options name nobody: the
// program's log, installed once at start-up. Nothing is reported before.
void set_report(std::function<void(std::string_view)> report);

// One connection to a database file, read-write unless opened read-only. Dropping it closes the
// connection.
class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  Result<void> busy_timeout(int milliseconds);

  // Runs one or more statements without parameters, in order; rows are ignored.
  Result<void> exec(std::string_view sql);
  // A statement prepared afresh, finalised when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on a miss. While a statement is in use it is out of
  // the cache, so the same text asked for again meanwhile gets a fresh preparation.
  Result<Statement> cached(std::string_view sql);
  // Begins a deferred transaction.
  Result<Transaction> begin();

  // Takes the checkpoints of the write-ahead log off the commits (see CheckpointOptions).
  // Closing the connection waits for a running checkpoint. Once per connection.
  Result<void> checkpoint_in_background(CheckpointOptions options);
  CheckpointStats checkpoint_stats() const;
  // Calls `f` on the committing thread after each commit that wrote pages to the write-ahead
  // log, once other connections can read what it wrote (never in another journal mode); a
  // statement that commits on its own does so when it is stepped to its end. One function per
  // connection; a later call replaces it.
  void after_commits(std::function<void()> f);
  // The size of the file's pages (the one a file without pages yet is to get).
  Result<std::int64_t> page_size();

  // prepare/cached, bind the arguments and run to the end. The arguments outlive the run, so
  // their texts are bound where they are, without a copy.
  template <class... Args>
  Result<void> execute(std::string_view sql, const Args&... args) {
    auto st = NORETH_TRY(prepare(sql));
    st.texts_in_place_ = true;
    NORETH_TRY(st.bind_all(args...));
    return st.run();
  }
  template <class... Args>
  Result<void> execute_cached(std::string_view sql, const Args&... args) {
    auto st = NORETH_TRY(cached(sql));
    st.texts_in_place_ = true;
    NORETH_TRY(st.bind_all(args...));
    return st.run();
  }

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a statement of this text is waiting in the cache (for tests and diagnostics).
  bool cache_holds(std::string_view sql) const;
  std::size_t cache_size() const;

  // Frees the memory of the connection's page cache that no statement uses (pages are read
  // from the file again when needed). Not while another thread uses the connection.
  void release_memory();

  sqlite3* handle() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}
  Result<Statement> prepare_raw(std::string_view sql, std::string key, bool cached);

  std::shared_ptr<detail::ConnState> state_;
};

template <class T>
Result<void> Statement::bind(int index, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else {
    return bind_text(index, std::string_view(value));
  }
}

}  // namespace noreth::sqlite
