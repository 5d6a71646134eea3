// The pre-check of a client's modify: it reads the database and changes nothing.
#include <algorithm>

#include "agent/core/engine/engine.hpp"
#include "agent/core/records/requests.hpp"

namespace noreth {

// Returns the item and its record when the modify may go ahead. The checks run in a fixed order
// and the first failure is returned, so a stale base version is reported before a missing write
// role.
Result<std::pair<Item, Record>> Engine::check_modify(Store& store, const Modify& request) {
  std::string id = NORETH_TRY(store.resolve(request.id));
  Item item = NORETH_TRY(store.item(id));
  if (item.version != request.base_version) return fail(Error::api("version_conflict", 409));
  auto record = NORETH_TRY(store.record(id));
  if (!record) return fail(Error::invalid("Missing item"));
  if (!role_can_write(record->remote.role)) return fail(Error::api("role", 403));
  if (request.parent) {
    // Resolved like the item's own id, so that the search below compares resolved ids.
    std::string parent = NORETH_TRY(store.resolve(*request.parent));
    Item parent_item = NORETH_TRY(store.item(parent));
    if (parent_item.kind != "folder") return fail(Error::invalid("Invalid destination"));
    // Moving a folder beneath one of its own descendants would form a cycle, detached from the
    // rest of the tree.
    auto below = NORETH_TRY(store.subtree(id));
    if (std::find(below.begin(), below.end(), parent) != below.end()) {
      return fail(Error::invalid("Invalid destination"));
    }
  }
  if (request.source_path && item.kind != "file") return fail(Error::invalid("Folder content"));
  return std::pair{std::move(item), std::move(*record)};
}

}  // namespace noreth
