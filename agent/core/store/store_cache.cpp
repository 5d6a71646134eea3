// Pins and the index of the content cache.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/core/store/store.hpp"
#include "agent/core/store/store_rows.hpp"

namespace noreth {
namespace {

// Whether the path names a regular file, symbolic links followed.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a cached file; one that is already gone is fine.
Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return fail(Error::io(errno));
}

}  // namespace

Result<void> Store::pin(std::string_view id, bool pin) {
  // Stored under the id the item has now, so a pin given by a temporary id that has since been
  // replaced lands on the server's row.
  const Item item = NORETH_TRY(this->item(id));
  auto tx = NORETH_TRY(conn.begin());
  if (pin) {
    NORETH_TRY(conn.execute("INSERT OR IGNORE INTO pins VALUES (?1)", item.id));
  } else {
    NORETH_TRY(conn.execute("DELETE FROM pins WHERE id=?1", item.id));
  }
  for (const std::string& sub : NORETH_TRY(subtree(item.id))) NORETH_TRY(changed(sub));
  return tx.commit();
}

Result<std::vector<std::string>> Store::pin_ids() {
  auto st = NORETH_TRY(conn.prepare("SELECT id FROM pins ORDER BY id"));
  return rows::texts(st);
}

Result<std::vector<std::string>> Store::pinned_files() {
  auto st = NORETH_TRY(conn.cached(
      "WITH RECURSIVE sub(id) AS (SELECT id FROM pins UNION SELECT n.id FROM nodes n JOIN sub ON "
      "n.parent=sub.id) SELECT id FROM nodes WHERE visible=1 AND id IN (SELECT id FROM sub) AND "
      "json_extract(item,'$.kind')='file' ORDER BY id"));
  return rows::texts(st);
}

Result<void> Store::cache_insert(std::string_view key, std::string_view node_id,
                                 std::string_view revision, const std::filesystem::path& path,
                                 std::uint64_t size) {
  // The path is stored as its exact bytes, so lookups and removals name the very same file
  // even when it is not valid UTF-8.
  return conn.execute("INSERT OR REPLACE INTO cache VALUES (?1,?2,?3,?4,?5,?6,0)", key, node_id,
                      revision, path.native(), size, now_ms());
}

Result<std::optional<std::filesystem::path>> Store::cache_path(std::string_view node_id,
                                                               std::string_view revision) {
  std::string key, path;
  {
    auto st =
        NORETH_TRY(conn.prepare("SELECT key,path FROM cache WHERE node_id=?1 AND revision=?2"));
    NORETH_TRY(st.bind_all(node_id, revision));
    if (!NORETH_TRY(st.step())) return std::optional<std::filesystem::path>();
    key = NORETH_TRY(st.text(0));
    path = NORETH_TRY(st.text(1));
  }
  NORETH_TRY(conn.execute("UPDATE cache SET used=?2 WHERE key=?1", key, now_ms()));
  if (regular_file(path)) return std::optional<std::filesystem::path>(std::move(path));
  NORETH_TRY(conn.execute("DELETE FROM cache WHERE key=?1", key));
  return std::optional<std::filesystem::path>();
}

Result<std::uint64_t> Store::cache_bytes() {
  auto st = NORETH_TRY(conn.prepare("SELECT COALESCE(SUM(size),0) FROM cache"));
  NORETH_TRY(st.step());
  return static_cast<std::uint64_t>(NORETH_TRY(st.int64(0)));
}

namespace {

struct CacheRow {
  std::string key;
  std::string node_id;
  std::string path;
  std::uint64_t size = 0;
  bool dirty = false;
  std::string revision;
  bool visible = false;
};

// Columns key, node_id, path, size, dirty of a cache row, from column 0.
Result<CacheRow> cache_row(const sqlite::Statement& st) {
  CacheRow r;
  r.key = NORETH_TRY(st.text(0));
  r.node_id = NORETH_TRY(st.text(1));
  r.path = NORETH_TRY(st.text(2));
  r.size = static_cast<std::uint64_t>(NORETH_TRY(st.int64(3)));
  r.dirty = NORETH_TRY(st.boolean(4));
  return r;
}

// Removes a cached file and its index row.
Result<void> drop_cached(sqlite::Connection& conn, const CacheRow& row) {
  NORETH_TRY(remove_file(row.path));
  return conn.execute("DELETE FROM cache WHERE key=?1", row.key);
}

}  // namespace

Result<std::uint64_t> Store::evict(std::uint64_t budget, bool prune) {
  std::uint64_t total = NORETH_TRY(cache_bytes());
  if (!prune && total <= budget) return total;

  std::vector<CacheRow> rows;
  {
    auto st = NORETH_TRY(
        conn.cached("SELECT c.key,c.node_id,c.path,c.size,c.dirty,c.revision,COALESCE(n.visible,0),"
                    "COALESCE(n.dirty,0) FROM cache c LEFT JOIN nodes n ON n.id=c.node_id "
                    "ORDER BY c.used,c.key"));
    while (NORETH_TRY(st.step())) {
      CacheRow r = NORETH_TRY(cache_row(st));
      r.dirty = r.dirty || NORETH_TRY(st.boolean(7));
      r.revision = NORETH_TRY(st.text(5));
      r.visible = NORETH_TRY(st.boolean(6));
      rows.push_back(std::move(r));
    }
  }

  // Removes the row's file and row; with a node record, a "local" item whose head revision
  // was this content goes back to "cloud".
  auto evict_row = [&](const CacheRow& row, const std::optional<Record>& rec) -> Result<void> {
    NORETH_TRY(drop_cached(conn, row));
    total = row.size > total ? 0 : total - row.size;
    if (rec && rec->item.state == "local" && rec->remote.head_revision_id == row.revision) {
      Item item = rec->item;
      item.state = "cloud";
      NORETH_TRY(set_item(item, false, rec->visible));
    }
    return {};
  };

  for (const CacheRow& row : rows) {
    if (row.dirty) continue;
    if (total <= budget && (row.visible || !prune)) continue;
    const auto rec = NORETH_TRY(record(row.node_id));
    if (!rec) {
      if (prune) {
        NORETH_TRY(evict_row(row, rec));
        continue;
      }
    } else {
      if (rec->dirty) continue;
      if (prune && !rec->visible) {
        NORETH_TRY(evict_row(row, rec));
        continue;
      }
    }
    const bool is_pinned = NORETH_TRY(pinned(row.node_id));
    if (rec && is_pinned) {
      // Only an older revision of a pinned file goes, and only once its head revision is
      // cached: the head revision itself always stays.
      const auto& head = rec->remote.head_revision_id;
      if (!head || *head == row.revision || total <= budget) continue;
      auto st = NORETH_TRY(conn.prepare("SELECT path FROM cache WHERE node_id=?1 AND revision=?2"));
      NORETH_TRY(st.bind_all(row.node_id, *head));
      if (!NORETH_TRY(st.step())) continue;
      if (!regular_file(NORETH_TRY(st.text(0)))) continue;
      NORETH_TRY(evict_row(row, rec));
    } else if (total > budget && !is_pinned) {
      NORETH_TRY(evict_row(row, rec));
    }
  }
  return total;
}

Result<std::uint64_t> Store::purge_clean() {
  std::vector<CacheRow> rows;
  {
    auto st = NORETH_TRY(conn.prepare("SELECT key,node_id,path,size,dirty FROM cache"));
    while (NORETH_TRY(st.step())) rows.push_back(NORETH_TRY(cache_row(st)));
  }
  std::uint64_t removed = 0;
  for (const CacheRow& row : rows) {
    const auto rec = NORETH_TRY(record(row.node_id));
    if (row.dirty || (rec && rec->dirty)) continue;
    NORETH_TRY(drop_cached(conn, row));
    removed += row.size;
    if (rec && rec->item.state == "local") {
      Item item = rec->item;
      item.state = "cloud";
      NORETH_TRY(set_item(item, false, rec->visible));
    }
  }
  return removed;
}

}  // namespace noreth
