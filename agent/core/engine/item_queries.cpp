// The read side of the item interface and the pin switch: each call is one short store call; the
// reads take the committed state beside the store's writers (Engine::query_db).
#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"

namespace noreth {

namespace engine {

// An origin ending in several slashes loses them all. The root gives the bare origin, and any kind
// other than "folder" takes the "/file/" path.
std::string web_address(std::string_view origin, const Item& item) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string address(origin);
  if (item.id == "root") return address;
  address += item.kind == "folder" ? "/folder/" : "/file/";
  address += segment(item.id);
  return address;
}

}  // namespace engine

Result<Item> Engine::item(std::string_view id) {
  return query_db()->provider_item(id);
}

Result<std::vector<std::optional<Item>>> Engine::items(const std::vector<std::string>& ids) {
  return query_db()->items(ids);
}

Result<ListPage> Engine::list(std::string_view parent, std::optional<std::string_view> page) {
  const auto start = std::chrono::steady_clock::now();
  Result<ListPage> listed = query_db()->list(parent, page);
  timed("sqlite.list", start);
  return listed;
}

Result<LocalChanges> Engine::changes(std::string_view anchor) {
  return query_db()->changes(anchor);
}

Result<std::string> Engine::web_url(std::string_view id) {
  // A failed look-up returns its error here, before any address is built.
  const Item found = NORETH_TRY(item(id));
  return engine::web_address(config_.service_origin, found);
}

// The pin is stored before anything is told of it, so a store failure returns without emit or
// wake. If emit fails, the pin stays stored and wake is skipped.
Result<void> Engine::pin(std::string_view id, bool pinned) {
  NORETH_TRY(db()->pin(id, pinned));
  NORETH_TRY(emit());
  wake();
  return {};
}

Result<std::vector<Item>> Engine::pins() {
  // One store handle serves both the list of ids and the look-up of each item.
  auto store = query_db();
  std::vector<Item> out;
  for (const std::string& id : NORETH_TRY(store->pin_ids())) {
    Result<Item> pinned = store->item(id);
    // A pinned id whose item is not found is left out; any other error fails the whole call.
    if (!pinned && pinned.error().is_api("not_found")) continue;
    out.push_back(NORETH_TRY(std::move(pinned)));
  }
  return out;
}

}  // namespace noreth
