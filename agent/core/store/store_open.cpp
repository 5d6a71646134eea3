// Opening the state database: the soundness check, the schema, the binding to one account and
// space, the generation id, and the meta table.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "agent/core/store/store.hpp"
#include "agent/core/store/store_rows.hpp"
#include "base/hash.hpp"
#include "base/uuid.hpp"

namespace noreth {
namespace {

// Run as one batch at every open. Tables and indexes are only ever added, never altered.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS folder_baseline("
    "folder_id TEXT NOT NULL REFERENCES folder_roots(id) ON DELETE CASCADE,"
    "node_id TEXT NOT NULL,"
    "payload TEXT NOT NULL,"
    "PRIMARY KEY(folder_id,node_id));"
    "CREATE TABLE IF NOT EXISTS folder_roots("
    "id TEXT PRIMARY KEY,"
    "payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta("
    "key TEXT PRIMARY KEY,"
    "value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nodes("
    "id TEXT PRIMARY KEY,"
    "parent TEXT NOT NULL,"
    "remote TEXT NOT NULL,"
    "item TEXT NOT NULL,"
    "dirty INTEGER NOT NULL DEFAULT 0,"
    "visible INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent);"
    "CREATE INDEX IF NOT EXISTS nodes_visible_parent_id ON nodes(parent,id) WHERE visible=1;"
    "CREATE INDEX IF NOT EXISTS nodes_visible_id ON nodes(id) WHERE visible=1;"
    "CREATE TABLE IF NOT EXISTS changes("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operations("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "op_id TEXT UNIQUE NOT NULL,"
    "node_id TEXT NOT NULL,"
    "payload TEXT NOT NULL,"
    "result TEXT NOT NULL,"
    "pending INTEGER NOT NULL DEFAULT 1,"
    "error TEXT);"
    "CREATE TABLE IF NOT EXISTS pins("
    "id TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS cache("
    "key TEXT PRIMARY KEY,"
    "node_id TEXT NOT NULL,"
    "revision TEXT NOT NULL,"
    "path TEXT NOT NULL,"
    "size INTEGER NOT NULL,"
    "used INTEGER NOT NULL,"
    "dirty INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS aliases("
    "local TEXT PRIMARY KEY,"
    "remote TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder_effects("
    "folder_id TEXT NOT NULL REFERENCES folder_roots(id) ON DELETE CASCADE,"
    "op_id TEXT NOT NULL,"
    "payload TEXT NOT NULL,"
    "PRIMARY KEY(folder_id,op_id));"
    // A payload that is not JSON is indexed under no path or identity (rather than refused), so
    // such a row still fails the load of its baseline, as before.
    "CREATE INDEX IF NOT EXISTS folder_baseline_path ON folder_baseline(folder_id,"
    "CASE WHEN json_valid(payload) THEN json_extract(payload,'$.local.path') END);"
    "CREATE INDEX IF NOT EXISTS folder_baseline_identity ON folder_baseline(folder_id,"
    "CASE WHEN json_valid(payload) THEN json_extract(payload,'$.local.identity') END);"
    "CREATE TABLE IF NOT EXISTS folder_models("
    "folder_id TEXT PRIMARY KEY REFERENCES folder_roots(id) ON DELETE CASCADE,"
    "payload TEXT NOT NULL);"
    // Files a download put in place whose agreement the folder has not saved yet: each written
    // before the rename, dropped with the save that agrees on it.
    "CREATE TABLE IF NOT EXISTS folder_placed("
    "folder_id TEXT NOT NULL REFERENCES folder_roots(id) ON DELETE CASCADE,"
    "node_id TEXT NOT NULL,"
    "payload TEXT NOT NULL,"
    "PRIMARY KEY(folder_id,node_id));"
    // The queue's pending rows in queue order: without it the read of the pending list (each
    // run of the executor, once a minute at rest) walks every operation ever done, payloads
    // and all, reading the whole table through a page cache just dropped at rest.
    "CREATE INDEX IF NOT EXISTS operations_pending_seq ON operations(seq) WHERE pending=1;"
    "CREATE INDEX IF NOT EXISTS operations_pending_node ON operations(node_id) WHERE pending=1;"
    "CREATE INDEX IF NOT EXISTS operations_pending_parent ON "
    "operations(json_extract(payload,'$.item.parent')) WHERE pending=1;";

constexpr int kBusyTimeoutMs = 5000;

// The page size of a new file. A commit writes every page it changed, whole, to the log; the
// tables and indexes are keyed by random ids, so a commit changes pages all over them, and
// larger pages carry those bytes in fewer frames (fewer writes, a smaller log index, fewer
// pages to walk and to copy back). Takes effect only while the file has no page yet: a file
// made before keeps its own.
constexpr int kNewPageSize = 16 * 1024;

Result<std::optional<std::string>> read_meta(sqlite::Connection& conn, std::string_view key) {
  auto st = NORETH_TRY(conn.prepare("SELECT value FROM meta WHERE key=?1"));
  NORETH_TRY(st.bind(1, key));
  if (!NORETH_TRY(st.step())) return std::optional<std::string>();
  return NORETH_TRY(st.text(0));
}

bool damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The size and BLAKE3 digest of a file's bytes.
struct FileDigest {
  std::uint64_t size = 0;
  hash::Digest digest{};
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Reads the whole file once, in order, hashing it: the digest tells whether the file is as its
// last clean close left it, and the read leaves its pages in the system's cache for the
// structure check, which visits every page in tree order (from a cold cache many times slower
// than one sequential read). None when it cannot be read: the open and the check meet that.
std::optional<FileDigest> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::byte> buffer(1 << 20);
  hash::Blake3 hasher;
  FileDigest out;
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    out.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  out.digest = hasher.finish();
  return out;
}

// The seal beside a database file: "1 <size> <digest hex> <checked ms>".
std::filesystem::path seal_path(const std::filesystem::path& db) {
  return db.string() + "-seal";
}

struct SealText {
  FileDigest file;
  std::int64_t checked_ms = 0;
};

std::string seal_text(const SealText& s) {
  return "1 " + std::to_string(s.file.size) + " " + hash::hex(s.file.digest) + " " +
         std::to_string(s.checked_ms) + "\n";
}

std::optional<SealText> read_seal(const std::filesystem::path& db) {
  std::ifstream in(seal_path(db));
  std::string version, digest;
  SealText s;
  if (!(in >> version >> s.file.size >> digest >> s.checked_ms) || version != "1") {
    return std::nullopt;
  }
  if (digest.size() != 2 * s.file.digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.file.digest.size(); ++i) {
    unsigned byte = 0;
    if (std::sscanf(digest.c_str() + 2 * i, "%2x", &byte) != 1) return std::nullopt;
    s.file.digest[i] = static_cast<std::uint8_t>(byte);
  }
  if (hash::hex(s.file.digest) != digest) return std::nullopt;  // only lowercase hex digits
  return s;
}

// Whether a write-ahead log with frames lies beside the file: its pages are newer than the
// file's, and the seal says nothing of them.
bool has_log(const std::filesystem::path& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db.string() + "-wal", ec);
  return !ec && size > 0;
}

// Checks the structure of the whole file (pages, records, free list) before anything is
// written to it, so a damaged file fails here instead of at some later read.
Result<void> check_sound(sqlite::Connection& conn) {
  auto st = NORETH_TRY(conn.prepare("PRAGMA quick_check(1)"));
  if (!NORETH_TRY(st.step())) return fail(Error::database(SQLITE_CORRUPT, "no verdict"));
  std::string verdict = NORETH_TRY(st.text(0));
  if (verdict == "ok") return {};
  // "*** in database main ***\nPage 7: ..." reads better on one line, without the banner.
  constexpr std::string_view kBanner = "*** in database main ***\n";
  if (verdict.starts_with(kBanner)) verdict.erase(0, kBanner.size());
  std::ranges::replace(verdict, '\n', ' ');
  return fail(Error::database(SQLITE_CORRUPT, std::move(verdict)));
}

// A database failure of the opening, with the file named. A damaged file is never replaced or
// made anew here: the user (or support) decides what becomes of it.
Error name_file(Error e, const std::filesystem::path& path) {
  if (!e.is(Error::Kind::Database)) return e;
  std::string text = "State database " + path.string();
  text += damage_code(e.number()) ? " is damaged: " : ": ";
  text += e.detail();
  return Error::database(e.number(), std::move(text));
}

}  // namespace

detail::Seal::~Seal() {
  if (db_.empty() || has_log(db_)) return;
  std::error_code ec;
  if (!std::filesystem::exists(db_, ec)) return;
  const std::optional<FileDigest> file = read_whole(db_);
  if (!file) return;
  // Written aside, then renamed over: a seal is whole or missing. It is not flushed: a seal
  // lost or cut short only makes the next open check the file whole.
  const std::filesystem::path target = seal_path(db_);
  const std::filesystem::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << seal_text({.file = *file, .checked_ms = checked_ms_});
    if (!out.flush()) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

Result<Store> Store::open(const std::filesystem::path& path, std::string_view account,
                          std::string_view space, Clock clock) {
  auto opened = open_file(path, account, space, std::move(clock));
  if (!opened) return fail(name_file(std::move(opened).error(), path));
  return opened;
}

Result<Store> Store::open_file(const std::filesystem::path& path, std::string_view account,
                               std::string_view space, Clock clock) {
  // The connection is closed by its destructor on every early return below.
  // Room for every statement the store runs again and again (the default keeps 16).
  // A seal is taken once: whatever this run leaves, its own close seals it again.
  const std::optional<SealText> seal = read_seal(path);
  if (seal) {
    std::error_code ignored;
    std::filesystem::remove(seal_path(path), ignored);
  }
  const bool logged = has_log(path);
  auto conn = NORETH_TRY(sqlite::Connection::open(path, sqlite::OpenOptions{.cache_capacity = 64}));
  NORETH_TRY(conn.busy_timeout(kBusyTimeoutMs));
  const std::optional<FileDigest> read = read_whole(path);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
  const bool as_sealed =
      seal && !logged && read && *read == seal->file &&
      now_ms - seal->checked_ms <
          std::chrono::duration_cast<std::chrono::milliseconds>(kWholeCheckEvery).count() &&
      seal->checked_ms <= now_ms;
  if (!as_sealed) NORETH_TRY(check_sound(conn));
  NORETH_TRY(conn.exec("PRAGMA page_size=" + std::to_string(kNewPageSize)));
  NORETH_TRY(conn.exec(kSchema));
  // Savepoints and statements keep the pages they would restore in memory: a pass journals
  // each change under a savepoint, whose copies would otherwise spill to a temporary file,
  // two writes per page.
  NORETH_TRY(conn.exec("PRAGMA temp_store=MEMORY"));
  // Commits never copy the log back into the file themselves, under the store's lock: a thread
  // of the connection does, off the writers' path.
  NORETH_TRY(conn.checkpoint_in_background(
      sqlite::CheckpointOptions{}.scaled_to(NORETH_TRY(conn.page_size()))));

  std::string identity;
  identity.append(account).push_back('\n');
  identity.append(space);
  auto stored = NORETH_TRY(read_meta(conn, "identity"));
  if (stored && *stored != identity) {
    return fail(Error::invalid("Database belongs to another account/space"));
  }
  // No identity yet: the file was missing, empty, or left by a first open that stopped early.
  const bool created = !stored;
  NORETH_TRY(conn.execute("INSERT OR IGNORE INTO meta VALUES ('identity',?1)", identity));
  NORETH_TRY(conn.execute("INSERT OR IGNORE INTO meta VALUES ('generation',?1)", random_uuid()));
  auto generation = NORETH_TRY(read_meta(conn, "generation"));
  if (!generation) return fail(Error::database(SQLITE_ERROR, "Missing generation"));
  auto queue_log = NORETH_TRY(detail::watch_queue(conn));
  auto node_writes = NORETH_TRY(detail::watch_nodes(conn, queue_log));
  auto reader = NORETH_TRY(open_reader(conn, *generation, clock));
  Store store(std::move(conn), std::move(*generation), created, std::move(clock),
              std::move(queue_log), std::move(node_writes));
  store.checked_whole_ = !as_sealed;
  store.seal_ = detail::Seal(path, as_sealed ? seal->checked_ms : now_ms);
  if (reader) {
    store.committed_reads_ =
        std::shared_ptr<CommittedReads>(new CommittedReads{{}, std::move(*reader)});
  }
  return store;
}

Result<std::optional<Store>> Store::open_reader(sqlite::Connection& conn,
                                                const std::string& generation, const Clock& clock) {
  {
    auto mode = NORETH_TRY(conn.prepare("PRAGMA journal_mode"));
    if (!NORETH_TRY(mode.step()) || NORETH_TRY(mode.text_view(0)) != "wal") return std::nullopt;
  }
  // The file the connection has open, by its name, whatever URI opened it.
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (!file || *file == '\0') return std::nullopt;
  auto reader = NORETH_TRY(sqlite::Connection::open(
      file, sqlite::OpenOptions{.create = false, .uri = false, .read_only = true}));
  // A reader waits only while the log is being reset or recovered.
  NORETH_TRY(reader.busy_timeout(kBusyTimeoutMs));
  // Watched as the store's own connection is, so every method finds what it expects; a
  // read-only connection writes nothing they would log.
  auto queue_log = NORETH_TRY(detail::watch_queue(reader));
  auto node_writes = NORETH_TRY(detail::watch_nodes(reader, queue_log));
  return std::optional<Store>(Store(std::move(reader), generation, false, clock,
                                    std::move(queue_log), std::move(node_writes)));
}

Result<std::optional<Store>> Store::open_reader() {
  return open_reader(conn, generation_, clock_);
}

Result<std::optional<std::string>> Store::meta(std::string_view key) {
  return read_meta(conn, key);
}

Result<void> Store::set_meta(std::string_view key, std::string_view value) {
  return conn.execute(
      "INSERT INTO meta VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
}

std::int64_t Store::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

}  // namespace noreth
