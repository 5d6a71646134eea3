// Nodes, aliases and the change log.
#include <sqlite3.h>

#include <unordered_set>

#include "agent/core/records/json_value.hpp"
#include "agent/core/store/row_runs.hpp"
#include "agent/core/store/store.hpp"
#include "agent/core/store/store_rows.hpp"

namespace noreth {

Result<void> Store::put_remote(const Node& node, bool any_version) {
  return put_remote(node, any_version, nullptr);
}

Result<void> Store::put_remote(const Node& node, bool any_version, const RemoteRow* read,
                               const NodeTexts* texts) {
  if (node.kind == "shortcut") return {};
  std::optional<RemoteRow> fresh;
  if (!read) read = &fresh.emplace(NORETH_TRY(remote_row(node.id)));
  if (node.trashed_at) {
    NORETH_TRY(keep_trash_under_deletion(node, *read, texts));
    return hide_gone(node.id);
  }
  if (read->stored && read->stored->version > node.version && !any_version) return {};
  return put_remote_on(node, *read, texts);
}

namespace {

// The columns of a remote row (see remote_row) of the id ?1, and where they are read from.
constexpr std::string_view kRemoteRowColumns =
    "SELECT n.id,n.remote,n.item,n.dirty,n.visible,n.parent,n.rowid,"
    "EXISTS(SELECT 1 FROM operations WHERE node_id=?1 AND pending=1 AND "
    "json_extract(payload,'$.action')='delete'),r.id";
constexpr std::string_view kRemoteRowFrom =
    " FROM (SELECT COALESCE((SELECT remote FROM aliases WHERE local=?1),?1) AS id) r "
    "LEFT JOIN nodes n ON n.id=r.id";  // as resolve()

}  // namespace

Result<Store::RemoteRow> Store::remote_row(std::string_view id) {
  // The stored texts are compared with the new ones instead of being read back into records
  // (both are written by to_text, so equal records have equal texts). The same statement
  // answers whether a pending delete of the node hides it.
  static const std::string text = std::string(kRemoteRowColumns) + std::string(kRemoteRowFrom);
  auto st = NORETH_TRY(conn.cached(text));
  NORETH_TRY(st.bind(1, id));
  if (!NORETH_TRY(st.step())) return fail(Error::database(SQLITE_ERROR, "No row"));
  return read_remote_row(st);
}

Result<Store::RemoteRow> Store::remote_row(std::string_view id, std::string_view refs_of,
                                           References& refs) {
  static const std::string text =
      std::string(kRemoteRowColumns) +
      ",EXISTS(SELECT 1 FROM nodes WHERE parent=?2),"
      "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND node_id=?2) OR "
      "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND "
      "json_extract(payload,'$.item.parent')=?2),"
      "EXISTS(SELECT 1 FROM pins WHERE id=?2),"
      "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND node_id=?1)" +
      std::string(kRemoteRowFrom);
  auto st = NORETH_TRY(conn.cached(text));
  NORETH_TRY(st.bind(1, id));
  NORETH_TRY(st.bind(2, refs_of));
  if (!NORETH_TRY(st.step())) return fail(Error::database(SQLITE_ERROR, "No row"));
  refs.children = NORETH_TRY(st.boolean(9));
  refs.queued = NORETH_TRY(st.boolean(10));
  refs.pinned = NORETH_TRY(st.boolean(11));
  refs.queued_for_id = NORETH_TRY(st.boolean(12));
  return read_remote_row(st);
}

Result<Store::RemoteRow> Store::read_remote_row(const sqlite::Statement& st) {
  RemoteRow out;
  out.pending_delete = NORETH_TRY(st.boolean(7));
  out.resolved = NORETH_TRY(st.text(8));
  if (!st.is_null(0)) {
    auto& stored = out.stored.emplace();
    stored.remote = NORETH_TRY(st.text(1));
    // A version that is not written as a plain whole number is read the long way.
    const auto plain = jsonio::member_unsigned(stored.remote, "version");
    stored.version = plain ? *plain : NORETH_TRY(Node::from_text(stored.remote)).version;
    stored.id = NORETH_TRY(st.text(0));
    stored.item = NORETH_TRY(st.text(2));
    stored.dirty = NORETH_TRY(st.boolean(3));
    stored.visible = NORETH_TRY(st.boolean(4));
    stored.parent = NORETH_TRY(st.text(5));
    stored.rowid = NORETH_TRY(st.int64(6));
  }
  return out;
}

Result<void> Store::keep_trash_under_deletion(const Node& node, const RemoteRow& read,
                                              const NodeTexts* texts) {
  if (!read.pending_delete || !read.stored || read.stored->version > node.version) return {};
  std::string made;
  const std::string& remote_text = texts ? texts->remote : (made = node.to_text());
  NORETH_TRY(conn.execute_cached("UPDATE nodes SET remote=?3 WHERE rowid=?1 AND id=?2",
                                 read.stored->rowid, read.stored->id, remote_text));
  return changed(node.id);
}

Result<void> Store::put_remote_on(const Node& node, const RemoteRow& read, const NodeTexts* texts) {
  const auto& stored = read.stored;
  // Only a dirty row's item is read in full, and a clean one's only when its text holds the
  // string "local" (as a "local" state is written), so a plain search settles the common case
  // without parsing.
  Item item = Item::from(node);
  bool item_of_node = true;  // `item` is Item::from(node) as it is
  bool dirty = false;
  if (stored) {
    dirty = stored->dirty;
    if (stored->dirty) {
      item = NORETH_TRY(Item::from_text(stored->item));
      item_of_node = false;
    } else if (stored->item.find(R"("local")") != std::string::npos &&
               NORETH_TRY(Item::from_text(stored->item)).state == "local" &&
               NORETH_TRY(Node::from_text(stored->remote)).head_revision_id ==
                   node.head_revision_id) {
      item.state = "local";
      item_of_node = false;
    }
  }
  std::string remote_made, item_made;
  const std::string& remote_text = texts ? texts->remote : (remote_made = node.to_text());
  const std::string& item_text = texts && item_of_node ? texts->item : (item_made = item.to_text());
  if (stored && stored->visible && stored->remote == remote_text && stored->item == item_text)
    return {};

  const bool visible = !read.pending_delete;
  bool written = false;
  if (stored && stored->id == node.id && stored->visible == visible) {
    // The row stays as visible as it is (and, mostly, where it is): its indexes need no update.
    // It is found again by the row number just read; the id check keeps a row that another
    // connection replaced meanwhile from being mistaken for it.
    if (stored->parent == item.parent) {
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET remote=?3,item=?4 WHERE rowid=?1 AND id=?2",
                                     stored->rowid, node.id, remote_text, item_text));
    } else {
      NORETH_TRY(conn.execute_cached(
          "UPDATE nodes SET remote=?3,item=?4,parent=?5 WHERE rowid=?1 AND id=?2", stored->rowid,
          node.id, remote_text, item_text, item.parent));
    }
    written = conn.changes() == 1;
  }
  if (!written) {
    NORETH_TRY(conn.execute_cached(
        "INSERT INTO nodes(id,parent,remote,item,dirty,visible) VALUES (?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(id) DO UPDATE SET parent=excluded.parent,remote=excluded.remote,"
        "item=excluded.item,visible=excluded.visible",
        node.id, item.parent, remote_text, item_text, dirty, visible));
  }
  return changed(node.id);
}

Result<void> Store::set_item(const Item& item, bool dirty, bool visible) {
  NORETH_TRY(
      conn.execute_cached("UPDATE nodes SET parent=?2,item=?3,dirty=?4,visible=?5 WHERE id=?1",
                          item.id, item.parent, item.to_text(), dirty, visible));
  return changed(item.id);
}

Result<bool> Store::put_new(const Node& node, const Item& item) {
  return put_new(node.id, item.parent, node.to_text(), item.to_text());
}

Result<bool> Store::put_new(std::string_view id, std::string_view parent,
                            std::string_view remote_text, std::string_view item_text) {
  {
    auto alias = NORETH_TRY(conn.cached("SELECT 1 FROM aliases WHERE local=?1"));
    NORETH_TRY(alias.bind(1, id));
    if (NORETH_TRY(alias.step())) return false;
  }
  // One row of values, not a SELECT: an insert of one row needs no statement journal.
  NORETH_TRY(conn.execute_cached(
      "INSERT INTO nodes(id,parent,remote,item,dirty,visible) VALUES (?1,?2,?3,?4,1,1) "
      "ON CONFLICT(id) DO NOTHING",
      id, parent, remote_text, item_text));
  if (conn.changes() != 1) return false;
  // One change for the row's arrival and one for its item, as the two steps log.
  NORETH_TRY(changed(id));
  NORETH_TRY(changed(id));
  return true;
}

Result<bool> Store::put_new_many(std::span<const NewRow> rows) {
  std::unordered_set<std::string_view> ids;
  for (const NewRow& r : rows) {
    if (!ids.insert(r.id).second) return false;
    auto known = NORETH_TRY(
        conn.cached("SELECT 1 FROM aliases WHERE local=?1 UNION ALL SELECT 1 FROM nodes WHERE id=?1"));
    NORETH_TRY(known.bind(1, r.id));
    if (NORETH_TRY(known.step())) return false;
  }
  // OR FAIL: see the declaration.
  const auto inserted = NORETH_TRY(sqlite::insert_rows(
      conn, "INSERT OR FAIL INTO nodes(id,parent,remote,item,dirty,visible) VALUES ",
      "(?,?,?,?,1,1)", rows.size(),
      [&](sqlite::RowBinder& st, int first, std::size_t i) -> Result<void> {
        const NewRow& r = rows[i];
        NORETH_TRY(st.bind(first, r.id));
        NORETH_TRY(st.bind(first + 1, r.parent));
        NORETH_TRY(st.bind(first + 2, r.remote_text));
        return st.bind(first + 3, r.item_text);
      }));
  if (inserted != static_cast<std::int64_t>(rows.size()))
    return fail(Error::database(SQLITE_INTERNAL, "New rows were not all written"));
  // Two changes per row, as put_new logs them.
  NORETH_TRY(
      sqlite::insert_rows(conn, "INSERT OR FAIL INTO changes(id) VALUES ", "(?),(?)", rows.size(),
                          [&](sqlite::RowBinder& st, int first, std::size_t i) -> Result<void> {
                            NORETH_TRY(st.bind(first, rows[i].id));
                            return st.bind(first + 1, rows[i].id);
                          }));
  return true;
}

Result<void> Store::hide_subtree(std::string_view id) {
  return hide_rows(NORETH_TRY(subtree(id)));
}

Result<void> Store::hide_gone(std::string_view id) {
  return hide_rows(NORETH_TRY(subtree_at_service(id)));
}

Result<void> Store::hide_rows(const std::vector<std::string>& ids) {
  for (const std::string& sub : ids) {
    // The row itself, not its alias: a finished create's temporary row stays below its old
    // parent and must not reach the server row, which may live elsewhere by now.
    auto rec = NORETH_TRY(row(sub));
    if (!rec || !rec->visible) continue;
    Item item = std::move(rec->item);
    if (rec->dirty) {
      item.state = "error";
      item.error = "access_lost_local_copy_retained";
    }
    NORETH_TRY(set_item(item, rec->dirty, false));
  }
  return {};
}

Result<void> Store::touch_subtree(std::string_view id) {
  return conn.execute(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT n.id FROM nodes n JOIN sub ON "
      "n.parent=sub.id) INSERT INTO changes(id) SELECT id FROM sub",
      id);
}

Result<void> Store::changed(std::string_view id) {
  if (held_) {
    held_->changes.emplace_back(id);
    return {};
  }
  return conn.execute_cached("INSERT INTO changes(id) VALUES (?1)", id);
}

Result<void> Store::reconcile(const std::vector<Node>& nodes, std::optional<std::string_view> scope,
                              std::optional<std::string_view> cursor) {
  auto tx = NORETH_TRY(conn.begin());
  NORETH_TRY(reconcile_in(nodes, scope, cursor, false));
  return tx.commit();
}

Result<void> Store::reconcile_in(const std::vector<Node>& nodes,
                                 std::optional<std::string_view> scope,
                                 std::optional<std::string_view> cursor, bool any_version) {
  std::vector<std::string> existing;
  if (scope) {
    existing = NORETH_TRY(subtree(*scope));
  } else {
    for (Record& r : NORETH_TRY(all())) existing.push_back(std::move(r.item.id));
  }
  std::unordered_set<std::string_view> incoming;
  incoming.reserve(nodes.size());
  for (const Node& n : nodes) incoming.insert(n.id);

  for (const std::string& id : existing) {
    if (incoming.contains(id)) continue;
    if (id.starts_with("local:")) {
      auto rec = NORETH_TRY(row(id));
      if (rec && rec->dirty) continue;
    }
    NORETH_TRY(hide_subtree(id));
    // A service gone back in time hands out the ids of its later history again: what it
    // creates under such an id must not be ignored as older than the node we knew.
    if (any_version) {
      NORETH_TRY(conn.execute_cached(
          "UPDATE nodes SET remote=json_set(remote,'$.version',0) WHERE id=?1", id));
    }
  }
  for (const Node& n : nodes) NORETH_TRY(put_remote(n, any_version));
  if (cursor) {
    NORETH_TRY(conn.execute(
        "INSERT INTO meta VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        "cursor", *cursor));
  }
  return {};
}

Result<std::optional<Record>> Store::record(std::string_view id) {
  return row(NORETH_TRY(resolve(id)));
}

Result<std::optional<Record>> Store::row(std::string_view id) {
  auto st = NORETH_TRY(conn.cached("SELECT remote,item,dirty,visible FROM nodes WHERE id=?1"));
  NORETH_TRY(st.bind(1, id));
  if (!NORETH_TRY(st.step())) return std::optional<Record>();
  return NORETH_TRY(rows::record(st));
}

Result<std::vector<Record>> Store::all() {
  auto st = NORETH_TRY(conn.prepare("SELECT remote,item,dirty,visible FROM nodes ORDER BY id"));
  std::vector<Record> out;
  while (NORETH_TRY(st.step())) out.push_back(NORETH_TRY(rows::record(st)));
  return out;
}

Result<std::vector<std::string>> Store::subtree(std::string_view id) {
  auto st = NORETH_TRY(
      conn.cached("WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT n.id FROM nodes n JOIN sub "
                  "ON n.parent=sub.id) SELECT id FROM sub"));
  NORETH_TRY(st.bind(1, id));
  return rows::texts(st);
}

Result<std::vector<std::string>> Store::subtree_at_service(std::string_view id) {
  // A clean row and a "local:" row stand where their node is (a "local:" node is nowhere else
  // at the service); a dirty one whose remote parent is another was placed by a queued move.
  auto st = NORETH_TRY(conn.cached(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT n.id FROM nodes n JOIN sub "
      "ON n.parent=sub.id WHERE n.dirty=0 OR substr(n.id,1,6)='local:' OR "
      "n.parent=coalesce(json_extract(n.remote,'$.parentId'),'root')) SELECT id FROM sub"));
  NORETH_TRY(st.bind(1, id));
  return rows::texts(st);
}

Result<std::map<std::string, Node>> Store::visible_subtree(std::string_view id) {
  std::map<std::string, Node> out;
  NORETH_TRY(visible_subtree_each(id, [&](const Node& n) { out.insert_or_assign(n.id, n); }));
  return out;
}

Result<void> Store::visible_subtree_each(std::string_view id,
                                         const std::function<void(const Node&)>& take) {
  // The walk carries each visible row's rowid (the top one's only when it is visible), read from
  // the index it walks by, so that each row is then read by its rowid rather than looked up by
  // its id again; the rowid first makes the walk's check for rows met twice compare integers.
  auto st = NORETH_TRY(conn.cached(
      "WITH RECURSIVE sub(rid,id) AS (SELECT (SELECT rowid FROM nodes WHERE id=?1 AND visible=1),"
      "?1 UNION SELECT n.rowid,n.id FROM nodes n JOIN sub ON n.parent=sub.id WHERE n.visible=1) "
      "SELECT n.remote FROM sub JOIN nodes n ON n.rowid=sub.rid"));
  NORETH_TRY(st.bind(1, id));
  while (NORETH_TRY(st.step())) take(NORETH_TRY(Node::from_text(NORETH_TRY(st.text_view(0)))));
  return {};
}

Result<std::vector<std::string>> Store::visible_below_hidden(std::string_view id) {
  auto st = NORETH_TRY(
      conn.cached("WITH RECURSIVE sub(id) AS (SELECT id FROM nodes WHERE id=?1 AND visible=0 "
                  "UNION SELECT n.id FROM nodes n JOIN sub ON n.parent=sub.id) "
                  "SELECT id FROM nodes WHERE visible=1 AND id IN (SELECT id FROM sub)"));
  NORETH_TRY(st.bind(1, id));
  return rows::texts(st);
}

Result<std::string> Store::resolve(std::string_view id) {
  auto st = NORETH_TRY(conn.cached("SELECT remote FROM aliases WHERE local=?1"));
  NORETH_TRY(st.bind(1, id));
  if (!NORETH_TRY(st.step())) return std::string(id);
  return st.text(0);
}

Result<std::vector<std::string>> Store::device_roots(std::string_view device) {
  auto st =
      NORETH_TRY(conn.cached("SELECT id FROM nodes WHERE visible=1 AND parent='root' AND "
                             "json_extract(remote,'$.deviceId')=?1"));
  NORETH_TRY(st.bind(1, device));
  return rows::texts(st);
}

Result<std::vector<Node>> Store::some_files(std::int64_t limit) {
  auto st = NORETH_TRY(conn.cached(
      "SELECT remote FROM nodes WHERE visible=1 AND json_extract(remote,'$.kind')='file' "
      "AND json_extract(remote,'$.headRevisionId') IS NOT NULL LIMIT ?1"));
  NORETH_TRY(st.bind(1, limit));
  std::vector<Node> out;
  while (NORETH_TRY(st.step())) out.push_back(NORETH_TRY(Node::from_text(NORETH_TRY(st.text(0)))));
  return out;
}

Result<std::uint64_t> Store::node_generation() {
  auto st = NORETH_TRY(conn.cached("PRAGMA data_version"));
  NORETH_TRY(st.step());
  const std::int64_t version = NORETH_TRY(st.int64(0));
  if (data_version_ && *data_version_ != version) node_writes_->fetch_add(1);
  data_version_ = version;
  return node_writes_->load();
}

namespace detail {

namespace {

// What the update hook feeds: the nodes counter and the queue's log.
struct Watched {
  std::shared_ptr<std::atomic<std::uint64_t>> nodes;
  std::shared_ptr<QueueLog> queue;
};

void node_written(sqlite3_context* ctx, int, sqlite3_value**) {
  static_cast<Watched*>(sqlite3_user_data(ctx))->nodes->fetch_add(1);
  sqlite3_result_null(ctx);
}

void forget_watched(void* p) {
  delete static_cast<Watched*>(p);
}

// Called for every row a statement of the connection inserts, updates or deletes in a rowid
// table, triggers and rolled-back statements included.
void row_written(void* p, int op, const char* db, const char* table, sqlite3_int64 rowid) {
  if (sqlite3_stricmp(db, "main") != 0) return;
  auto* watched = static_cast<Watched*>(p);
  if (sqlite3_stricmp(table, "nodes") == 0) {
    watched->nodes->fetch_add(1);
  } else if (op != SQLITE_DELETE && sqlite3_stricmp(table, "operations") == 0) {
    queue_touched(*watched->queue, rowid);  // the rowid is the queue position
  }
}

}  // namespace

Result<std::shared_ptr<std::atomic<std::uint64_t>>> watch_nodes(sqlite::Connection& conn,
                                                                 std::shared_ptr<QueueLog> queue) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto* watched = new Watched{counter, std::move(queue)};
  // The function owns what the hook feeds until the connection closes (on failure SQLite calls
  // `forget_watched` itself), so the hook below never outlives it.
  const int rc = sqlite3_create_function_v2(conn.handle(), "noreth_node_written", 0, SQLITE_UTF8,
                                            watched, node_written, nullptr, nullptr,
                                            forget_watched);
  if (rc != SQLITE_OK) return fail(Error::database(rc, sqlite3_errmsg(conn.handle())));
  // Inserts and updates are counted by the update hook, which costs a call per row where a
  // trigger costs a program run. `nodes` has rowids, so the hook sees every row of it, except
  // when a DELETE without WHERE empties the table wholesale: a trigger on deletes keeps SQLite
  // from doing that (each removed row is then seen by the hook and the trigger both).
  NORETH_TRY(
      conn.exec("CREATE TEMP TRIGGER IF NOT EXISTS noreth_node_delete AFTER DELETE ON main.nodes "
                "BEGIN SELECT noreth_node_written(); END;"));
  sqlite3_update_hook(conn.handle(), row_written, watched);
  return counter;
}

}  // namespace detail

}  // namespace noreth
