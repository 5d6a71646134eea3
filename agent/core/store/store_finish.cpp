// Finishing and failing queued operations.
#include <sqlite3.h>

#include "agent/core/store/row_runs.hpp"
#include "agent/core/store/store.hpp"

namespace noreth {
namespace {

bool is_temporary(std::string_view id) {
  return id.starts_with("local:");
}

// Moves a queued operation onto the committed version (and, for operations of the item
// interface, the committed revision).
void rebase(Operation& op, const Node& node) {
  op.base_version = node.version;
  if (!op.origin) op.base_revision_id = node.head_revision_id;
}

}  // namespace

Result<void> Store::finish(const Operation& op, const std::optional<Node>& node) {
  auto tx = NORETH_TRY(conn.begin());
  NORETH_TRY(finish_in(op, node));
  return tx.commit();
}

Result<void> Store::finish_many(const std::vector<Finished>& finished) {
  auto tx = NORETH_TRY(conn.begin());
  NORETH_TRY(finish_many_in(finished));
  return tx.commit();
}

Result<void> Store::finish_many_in(const std::vector<Finished>& finished) {
  // The changes the finishes log are written together at the end: a statement of one row costs
  // about what one of many rows does (each also rewrites the table's counter).
  std::vector<std::string> held;
  held.reserve(2 * finished.size());
  struct Hold {
    Store& store;
    ~Hold() { store.held_changes_ = nullptr; }
  } hold{*this};
  held_changes_ = &held;
  for (const auto& [op, node] : finished) NORETH_TRY(finish_in(op, node));
  return write_held_changes();
}

Result<void> Store::write_held_changes() {
  if (!held_changes_) return {};
  std::vector<std::string>& ids = *held_changes_;
  held_changes_ = nullptr;
  if (!ids.empty()) {
    NORETH_TRY(sqlite::insert_rows(conn, "INSERT INTO changes(id) VALUES ", "(?)", ids.size(),
                                   [&](sqlite::Statement& st, int first, std::size_t i) {
                                     return st.bind(first, ids[i]);
                                   }));
  }
  ids.clear();
  held_changes_ = &ids;
  return {};
}

Result<void> Store::failed(const Operation& op, const Error& error) {
  auto tx = NORETH_TRY(conn.begin());
  const std::string code = error.client_code();
  NORETH_TRY(conn.execute_cached("UPDATE operations SET error=?2 WHERE op_id=?1", op.op_id, code));
  if (auto rec = NORETH_TRY(record(op.node_id))) {
    Item item = std::move(rec->item);
    item.state = "error";
    item.error = code;
    NORETH_TRY(set_item(item, true, rec->visible));
  }
  return tx.commit();
}

Result<void> Store::finish_in(const Operation& op, const std::optional<Node>& node) {
  const std::string& old_id = op.node_id;
  if (!node) {
    NORETH_TRY(conn.execute_cached("UPDATE operations SET pending=0,error=NULL WHERE op_id=?1",
                                   op.op_id));
    NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0,visible=0 WHERE id=?1", old_id));
    return changed(old_id);
  }
  // The row is finished, and its result written, first: the look-ups of pending operations
  // below pass it by.
  NORETH_TRY(conn.execute_cached(
      "UPDATE operations SET pending=0,error=NULL,result=?2 WHERE op_id=?1", op.op_id,
      Item::from(*node).to_text()));
  const std::string& new_id = node->id;
  // Whether operations of the committed node may be queued; when not, they are not looked up.
  bool queued_for_new = true;

  if (old_id != new_id) {
    if (is_temporary(old_id)) {
      NORETH_TRY(conn.execute_cached("INSERT OR REPLACE INTO aliases VALUES (?1,?2)", old_id, new_id));
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET visible=0,dirty=0 WHERE id=?1", old_id));
      NORETH_TRY(changed(old_id));
    } else if (auto rec = NORETH_TRY(record(old_id))) {
      // The service answered with another node than the one the operation named: the old row
      // shows its own remote node again.
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0 WHERE id=?1", old_id));
      NORETH_TRY(put_remote(rec->remote));
    }

    // Whether anything refers to the old id, asked first: mostly nothing does (a new file has
    // no children, no queued change below it and no pin), and the statements that move what
    // does cost more than the question. Asked with it: whether the new id has queued changes.
    auto refs = NORETH_TRY(conn.cached(
        "SELECT EXISTS(SELECT 1 FROM nodes WHERE parent=?1),"
        "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND node_id=?1) OR "
        "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND "
        "json_extract(payload,'$.item.parent')=?1),"
        "EXISTS(SELECT 1 FROM pins WHERE id=?1),"
        "EXISTS(SELECT 1 FROM operations WHERE pending=1 AND node_id=?2)"));
    NORETH_TRY(refs.bind(1, old_id));
    NORETH_TRY(refs.bind(2, new_id));
    if (!NORETH_TRY(refs.step())) return fail(Error::database(SQLITE_ERROR, "No row"));
    const bool children = NORETH_TRY(refs.boolean(0));
    const bool queued_refs = NORETH_TRY(refs.boolean(1));
    const bool pinned = NORETH_TRY(refs.boolean(2));
    // The queued changes of the old id move onto the new one below.
    queued_for_new = queued_refs || NORETH_TRY(refs.boolean(3));
    refs.reset();

    if (queued_refs) {
      for (Operation queued : NORETH_TRY(pending_referencing(old_id))) {
        if (queued.node_id == old_id) {
          queued.node_id = new_id;
          queued.item.id = new_id;
          rebase(queued, *node);
        }
        if (queued.item.parent == old_id) queued.item.parent = new_id;
        NORETH_TRY(save_operation(queued));
      }
    }
    if (children) {
      NORETH_TRY(write_held_changes());  // the children's changes come after those logged so far
      NORETH_TRY(conn.execute_cached("INSERT INTO changes(id) SELECT id FROM nodes WHERE parent=?1",
                                     old_id));
      NORETH_TRY(conn.execute_cached(
          "UPDATE nodes SET parent=?2,item=json_set(item,'$.parent',?2) WHERE parent=?1", old_id,
          new_id));
    }
    if (pinned) {
      NORETH_TRY(
          conn.execute_cached("UPDATE OR IGNORE pins SET id=?2 WHERE id=?1", old_id, new_id));
    }
  }

  std::vector<Operation> queue;
  if (queued_for_new) queue = NORETH_TRY(pending_for_node(new_id));
  for (Operation& queued : queue) {
    rebase(queued, *node);
    NORETH_TRY(save_operation(queued));
  }
  // The stored row (through an alias) is read before its flag is cleared, which it does not
  // show: the clearing is skipped when no row has the id. The committed node is stored unless
  // the row holds a newer version, which is then stored again over the row as it is.
  RemoteRow read = NORETH_TRY(remote_row(new_id));
  if (read.resolved == new_id) {
    // Mostly no alias names the id elsewhere: the one read serves put_remote too.
    if (queue.empty() && read.stored) {
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0 WHERE id=?1", new_id));
      read.stored->dirty = false;
    }
    const bool stored_newer = read.stored && read.stored->version > node->version;
    const Node stored_node =
        stored_newer ? NORETH_TRY(Node::from_text(read.stored->remote)) : Node{};
    const Node& put = stored_newer ? stored_node : *node;
    // Without reading the row again when it is the one just read.
    NORETH_TRY(put_remote(put, false, put.id == new_id ? &read : nullptr));
  } else {
    const std::string& resolved = read.resolved;
    auto stored = NORETH_TRY(row(resolved));
    if (queue.empty() && (stored || resolved != new_id))
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0 WHERE id=?1", new_id));
    const bool stored_newer = stored && stored->remote.version > node->version;
    NORETH_TRY(put_remote(stored_newer ? stored->remote : *node));
  }

  if (!queue.empty()) {
    const Operation& newest = queue.back();
    Item item = newest.item;
    item.id = new_id;
    NORETH_TRY(set_item(item, true, newest.action != "delete"));
  }
  return {};
}

}  // namespace noreth
