#pragma once
// Readers of result rows shared by the store's source files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/store/sqlite.hpp"
#include "agent/core/store/store.hpp"

namespace noreth {
namespace detail {

// Watches the connection's deletes of `operations` rows and the old positions of renumbered
// ones (temporary triggers call back into it) for Store::pending_changes; watch_nodes adds
// the inserts and updates.
Result<std::shared_ptr<QueueLog>> watch_queue(sqlite::Connection& conn);
// Logs one written queue position.
void queue_touched(QueueLog& log, std::int64_t seq);
// Counts the connection's writes of `nodes` rows (the connection's update hook and a temporary
// trigger on deletes raise the counter) for Store::node_generation, and logs the rows inserted
// or updated in `operations` in `queue` (watch_queue's triggers log the others). The update hook
// is taken: a second one on the connection would replace it.
Result<std::shared_ptr<std::atomic<std::uint64_t>>> watch_nodes(sqlite::Connection& conn,
                                                                 std::shared_ptr<QueueLog> queue);

}  // namespace detail
}  // namespace noreth

namespace noreth::rows {

// A Record from the columns remote, item, dirty, visible (in that order, from column 0).
inline Result<Record> record(const sqlite::Statement& st) {
  Record r;
  r.remote = NORETH_TRY(Node::from_text(NORETH_TRY(st.text(0))));
  r.item = NORETH_TRY(Item::from_text(NORETH_TRY(st.text(1))));
  r.dirty = NORETH_TRY(st.boolean(2));
  r.visible = NORETH_TRY(st.boolean(3));
  return r;
}

// Column 0 of every remaining row, as text.
inline Result<std::vector<std::string>> texts(sqlite::Statement& st) {
  std::vector<std::string> out;
  while (NORETH_TRY(st.step())) out.push_back(NORETH_TRY(st.text(0)));
  return out;
}

}  // namespace noreth::rows
