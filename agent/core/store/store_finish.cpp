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

// A finished temporary id's alias to its committed id, and its row hidden.
Result<void> alias(sqlite::Connection& conn, std::string_view old_id, std::string_view new_id) {
  return conn.execute_cached("INSERT OR REPLACE INTO aliases VALUES (?1,?2)", old_id, new_id);
}

Result<void> hide_row(sqlite::Connection& conn, std::string_view old_id) {
  return conn.execute_cached("UPDATE nodes SET visible=0,dirty=0 WHERE id=?1", old_id);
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

Store::NodeTexts Store::NodeTexts::of(const Node& node) {
  return {node.to_text(), Item::from(node).to_text()};
}

Result<void> Store::finish_many_in(const std::vector<Finished>& finished,
                                   std::span<const std::int64_t> seqs,
                                   std::span<const NodeTexts> texts) {
  // Rows that nothing reads back before the end are written together there. The change log's
  // rows go in statements of many rows (each statement that inserts into it also rewrites the
  // table's counter); the aliases and the hidden temporary rows go one row a statement, which
  // costs about half of what a statement of many rows does per row (that one first collects its
  // rows, then visits them again in key order).
  HeldRows held;
  held.changes.reserve(2 * finished.size());
  held.aliases.reserve(finished.size());
  held.hidden.reserve(finished.size());
  struct Hold {
    Store& store;
    ~Hold() { store.held_ = nullptr; }
  } hold{*this};
  held_ = &held;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    const auto& [op, node] = finished[i];
    NORETH_TRY(finish_in(op, node, i < seqs.size() ? seqs[i] : 0,
                         node && i < texts.size() ? &texts[i] : nullptr));
  }
  return write_held();
}

Result<void> Store::write_held() {
  if (!held_) return {};
  HeldRows& held = *held_;
  held_ = nullptr;
  for (const auto& [old_id, new_id] : held.aliases) NORETH_TRY(alias(conn, old_id, new_id));
  for (const auto& old_id : held.hidden) NORETH_TRY(hide_row(conn, old_id));
  if (!held.changes.empty()) {
    NORETH_TRY(sqlite::insert_rows(conn, "INSERT INTO changes(id) VALUES ", "(?)",
                                   held.changes.size(),
                                   [&](sqlite::RowBinder& st, int first, std::size_t i) {
                                     return st.bind(first, held.changes[i]);
                                   }));
  }
  held.changes.clear();
  held.aliases.clear();
  held.hidden.clear();
  held_ = &held;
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

Result<void> Store::finish_in(const Operation& op, const std::optional<Node>& node,
                              std::int64_t seq, const NodeTexts* texts) {
  const std::string& old_id = op.node_id;
  // A finish that may read the rows of temporary ids (the committed node has one, or is
  // trashed and hides its subtree) finds those held back written first.
  const bool plain = node && !is_temporary(node->id) && !node->trashed_at;
  if (!plain) NORETH_TRY(write_held());
  if (!node) {
    NORETH_TRY(conn.execute_cached("UPDATE operations SET pending=0,error=NULL WHERE op_id=?1",
                                   op.op_id));
    NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0,visible=0 WHERE id=?1", old_id));
    return changed(old_id);
  }
  // The row is finished, and its result written, first: the look-ups of pending operations
  // below pass it by.
  // Reached by its position when known (see save_operation_text), by op_id otherwise.
  std::string result_made;
  const std::string& result = texts ? texts->item : (result_made = Item::from(*node).to_text());
  bool ended = false;
  if (seq != 0) {
    NORETH_TRY(conn.execute_cached(
        "UPDATE operations SET pending=0,error=NULL,result=?2 WHERE seq=?3 AND op_id=?1",
        op.op_id, result, seq));
    ended = conn.changes() != 0;
  }
  if (!ended) {
    NORETH_TRY(conn.execute_cached(
        "UPDATE operations SET pending=0,error=NULL,result=?2 WHERE op_id=?1", op.op_id, result));
  }
  const std::string& new_id = node->id;
  // Whether operations of the committed node may be queued; when not, they are not looked up.
  bool queued_for_new = true;
  // The committed node's row, when already read as it stands for the writes below.
  std::optional<RemoteRow> fresh;

  if (old_id != new_id) {
    if (is_temporary(old_id)) {
      if (held_ && plain) {
        held_->aliases.emplace_back(old_id, new_id);
        held_->hidden.push_back(old_id);
      } else {
        NORETH_TRY(alias(conn, old_id, new_id));
        NORETH_TRY(hide_row(conn, old_id));
      }
      NORETH_TRY(changed(old_id));
    } else if (auto rec = NORETH_TRY(record(old_id))) {
      // The service answered with another node than the one the operation named: the old row
      // shows its own remote node again.
      NORETH_TRY(conn.execute_cached("UPDATE nodes SET dirty=0 WHERE id=?1", old_id));
      NORETH_TRY(put_remote(rec->remote));
    }

    // Whether anything refers to the old id, asked first: mostly nothing does (a new file has
    // no children, no queued change below it and no pin), and the statements that move what
    // does cost more than the question. Asked with it: whether the new id has queued changes,
    // and the new id's row, which stands as read when nothing is to move.
    References refs;
    RemoteRow with_refs = NORETH_TRY(remote_row(new_id, old_id, refs));
    if (!refs.any()) fresh = std::move(with_refs);
    const bool children = refs.children;
    const bool queued_refs = refs.queued;
    const bool pinned = refs.pinned;
    // The queued changes of the old id move onto the new one below.
    queued_for_new = queued_refs || refs.queued_for_id;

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
      NORETH_TRY(write_held());  // the children's changes come after those logged so far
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
  RemoteRow read = fresh ? std::move(*fresh) : NORETH_TRY(remote_row(new_id));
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
    // The stored node may be trashed and hide its subtree: the rows held back are written
    // before it is read.
    if (stored_newer) NORETH_TRY(write_held());
    // Without reading the row again when it is the one just read.
    NORETH_TRY(
        put_remote(put, false, put.id == new_id ? &read : nullptr, stored_newer ? nullptr : texts));
  } else {
    NORETH_TRY(write_held());  // the rows read through the alias are read as written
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
