// Remote sync of a space: the change feed and the snapshot.
#include <charconv>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The member `key` of an object; none for a missing key or a value that is no object.
const json* field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` whenever the object has that key, else the member `fallback`. Changes name
// their node "node_id" or "nodeId" and their kind "kind" or "op".
const json* keyed(const json& object, const char* key, const char* fallback) {
  const json* v = field(object, key);
  return v ? v : field(object, fallback);
}

std::optional<std::string> text_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_true(const json& object, const char* key) {
  const json* v = field(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t parse_count(const std::optional<std::string>& text) {
  std::uint64_t v = 0;
  if (!text) return 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return 0;
  return v;
}

bool is_access(const json& change) {
  return text_of(keyed(change, "kind", "op")) == "access";
}

// One access change of a single node: its subtree as the service shows it now, or none when
// the access is gone.
struct AccessEntry {
  std::string node_id;
  std::optional<std::vector<Node>> nodes;
};

// Applies one change page and stores its cursor, all in one transaction.
Result<void> apply_page(Store& store, const json& changes, const std::vector<AccessEntry>& access,
                        const std::string& cursor) {
  auto tx = NORETH_TRY(store.conn.begin());
  for (const json& change : changes) {
    auto id = text_of(keyed(change, "node_id", "nodeId"));
    if (!id) return fail(Error::invalid("Change node"));
    if (is_access(change)) continue;
    const json* node = field(change, "node");
    if (!node || node->is_null() || is_true(change, "hidden")) {
      NORETH_TRY(store.hide_gone(*id));
    } else {
      NORETH_TRY(store.put_remote(NORETH_TRY(api::from_answer(Node::from_value(*node)))));
    }
  }
  for (const AccessEntry& entry : access) {
    if (!entry.nodes) {
      NORETH_TRY(store.hide_subtree(entry.node_id));
      continue;
    }
    std::set<std::string> listed;
    for (const Node& n : *entry.nodes) listed.insert(n.id);
    for (const std::string& id : NORETH_TRY(store.subtree(entry.node_id))) {
      if (!listed.contains(id)) NORETH_TRY(store.hide_subtree(id));
    }
    for (const Node& n : *entry.nodes) NORETH_TRY(store.put_remote(n));
  }
  NORETH_TRY(store.set_meta("cursor", cursor));
  return tx.commit();
}

// Steps of a sync between marking it "syncing" and recording how it ended.
asio::awaitable<Result<void>> sync_steps(Engine& engine) {
  std::optional<std::string> cursor;
  {
    auto store = engine.db();
    NORETH_CO_TRY(store->set_meta("state", "syncing"));
    cursor = NORETH_CO_TRY(store->meta("cursor"));
  }
  if (!cursor) {
    auto first = engine.snapshot();
    Result<void> first_done = co_await std::move(first);
    if (!first_done) co_return fail(std::move(first_done).error());
  }
  auto feed = engine.pull();
  co_return co_await std::move(feed);
}

// What the engine keeps of a space it can no longer read: every node is hidden, cached
// content is evicted and content links are forgotten.
asio::awaitable<Result<void>> forget_space(Engine& engine) {
  auto locking = engine.write_lock.lock();
  auto write = co_await std::move(locking);
  {
    auto store = engine.db();
    auto tx = NORETH_CO_TRY(store->conn.begin());
    for (const Record& r : NORETH_CO_TRY(store->all())) {
      NORETH_CO_TRY(store->hide_subtree(r.item.id));
    }
    NORETH_CO_TRY(tx.commit());
    NORETH_CO_TRY(store->evict(engine.budget(), true));
  }
  std::lock_guard links(engine.link_cache.mu);
  engine.link_cache.links.clear();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> Engine::sync_once() {
  auto locking = sync_lock.lock();
  auto held = co_await std::move(locking);

  auto steps = sync_steps(*this);
  Result<void> done = co_await std::move(steps);
  if (done) {
    // Folder passes that held deletions back while the run owed this sync may carry them now.
    if (pull_owed.exchange(false)) folder_wake.notify();
    clear_logged_error();
    {
      auto store = db();
      NORETH_CO_TRY(store->set_meta("state", "idle"));
      NORETH_CO_TRY(store->set_meta("last_error", ""));
    }
    co_return emit();
  }

  Error error = std::move(done).error();
  if (error.is_api("space_access_lost")) {
    auto forgetting = forget_space(*this);
    Result<void> forgetting_done = co_await std::move(forgetting);
    if (!forgetting_done) co_return fail(std::move(forgetting_done).error());
  }
  NORETH_CO_TRY(set_error(error));
  NORETH_CO_TRY(emit());
  co_return fail(std::move(error));
}

asio::awaitable<Result<void>> Engine::pull() {
  // At most one snapshot per pull for an expired cursor, and at most one for a change of the
  // account's own access to the space: a service whose new listing does not get past the
  // change would otherwise keep the sync going round for ever.
  bool expiry_snapshot = false;
  bool access_snapshot = false;
  for (;;) {
    std::string sent;
    std::optional<std::string> device;
    {
      auto store = db();
      auto cursor = NORETH_CO_TRY(store->meta("cursor"));
      if (!cursor) co_return fail(Error::invalid("Missing cursor"));
      sent = std::move(*cursor);
      device = NORETH_CO_TRY(store->meta("device_id"));
      if (device && device->empty()) device.reset();
    }
    std::string path = engine::query(
        "/drive/changes", {{"cursor", sent}, {"limit", std::string("500")}, {"device", device}});
    const auto start = SteadyClock::now();
    auto request = api_->json(Method::Get, std::move(path), std::nullopt);
    Result<json> answer = co_await std::move(request);
    timed("changes.http_page", start);
    if (!answer) {
      // A cursor the service does not know at all (rather than one it let expire) is one of a
      // later history than the service now has: it went back to an earlier state.
      const bool rewound = answer.error().is_api("invalid_cursor");
      if ((rewound || answer.error().is_api("cursor_expired")) && !expiry_snapshot) {
        expiry_snapshot = true;
        auto fresh = rewound ? rewind() : snapshot();
        Result<void> fresh_done = co_await std::move(fresh);
        if (!fresh_done) co_return fail(std::move(fresh_done).error());
        continue;
      }
      co_return fail(std::move(answer).error());
    }

    const json* changes = field(*answer, "changes");
    if (!changes || !changes->is_array()) co_return fail(Error::invalid("Changes page"));
    if (!changes->empty()) remote_changed.store(true);

    // Access changes. Their node and kind are read by the same key rules as every change.
    bool own_access = false;
    std::vector<AccessEntry> access;
    for (const json& change : *changes) {
      if (!is_access(change)) continue;
      static const json kNone;
      const json* details = field(change, "access");
      const json& about = details ? *details : kNone;
      if (text_of(field(about, "scope")) == "space") {
        if (text_of(field(about, "userId")) == config_.account) own_access = true;
        continue;
      }
      auto node_id = text_of(keyed(change, "node_id", "nodeId"));
      if (!node_id) co_return fail(Error::invalid("Access node"));
      const auto gen = count_of(field(about, "gen"));
      if (gen && *gen >= 1) {
        std::uint64_t seen = 0;
        {
          auto store = db();
          seen = parse_count(NORETH_CO_TRY(store->meta("snapshot_access_gen")));
        }
        if (*gen <= seen) continue;  // the last snapshot already shows it
      }
      const json* node = field(change, "node");
      if (!node || node->is_null()) {
        access.push_back(AccessEntry{*node_id, std::nullopt});
        continue;
      }
      auto fetch = snapshot_pages(*node_id);
      Result<Listing> subtree = co_await std::move(fetch);
      if (subtree) {
        access.push_back(AccessEntry{*node_id, std::move(subtree->nodes)});
      } else if (subtree.error().is(Error::Kind::Api) &&
                 (subtree.error().status() == 403 || subtree.error().status() == 404)) {
        access.push_back(AccessEntry{*node_id, std::nullopt});
      } else {
        co_return fail(std::move(subtree).error());
      }
    }
    if (own_access) {
      if (access_snapshot)
        co_return fail(Error::invalid("Space access changed again after its snapshot"));
      access_snapshot = true;
      auto fresh = snapshot();
      Result<void> fresh_done = co_await std::move(fresh);
      if (!fresh_done) co_return fail(std::move(fresh_done).error());
      continue;
    }

    auto cursor = text_of(field(*answer, "cursor"));
    if (!cursor) co_return fail(Error::invalid("Change cursor"));
    {
      auto locking = write_lock.lock();
      auto write = co_await std::move(locking);
      auto store = db();
      NORETH_CO_TRY(apply_page(*store, *changes, access, *cursor));
      NORETH_CO_TRY(store->evict(budget(), true));
    }
    if (is_true(*answer, "more")) {
      if (*cursor == sent) co_return fail(Error::invalid("Change cursor did not advance"));
      continue;
    }
    co_return refresh_provider_hidden();
  }
}

asio::awaitable<Result<Engine::Listing>> Engine::snapshot_pages(std::optional<std::string> root) {
  // A space that was never synced shows its listing page by page while it arrives.
  bool store_pages = false;
  if (!root) {
    auto store = db();
    store_pages = !NORETH_CO_TRY(store->meta("cursor")).has_value();
  }
  Listing listing;
  std::optional<std::string> after;
  std::set<std::string> sent;
  std::optional<std::string> cursor;
  for (;;) {
    std::string path = engine::query(
        "/drive/sync/snapshot", {{"after", after}, {"limit", std::string("1000")}, {"root", root}});
    const auto start = SteadyClock::now();
    auto request = api_->json(Method::Get, std::move(path), std::nullopt);
    Result<json> answer = co_await std::move(request);
    if (!answer) co_return fail(std::move(answer).error());
    timed("snapshot.http_page", start);

    if (!cursor) {
      cursor = text_of(field(*answer, "cursor"));
      listing.access_gen = count_of(field(*answer, "accessGen")).value_or(0);
    }
    const json* values = field(*answer, "nodes");
    if (!values || !values->is_array()) co_return fail(Error::invalid("Snapshot nodes"));
    std::vector<Node> nodes;
    nodes.reserve(values->size());
    for (const json& v : *values) {
      nodes.push_back(NORETH_CO_TRY(api::from_answer(Node::from_value(v))));
    }

    if (store_pages) {
      const auto written = SteadyClock::now();
      {
        auto locking = write_lock.lock();
        auto write = co_await std::move(locking);
        auto store = db();
        auto tx = NORETH_CO_TRY(store->conn.begin());
        for (const Node& n : nodes) NORETH_CO_TRY(store->put_remote(n));
        NORETH_CO_TRY(tx.commit());
      }
      timed("snapshot.sqlite_page", written);
      NORETH_CO_TRY(emit());
    }
    listing.nodes.insert(listing.nodes.end(), std::make_move_iterator(nodes.begin()),
                         std::make_move_iterator(nodes.end()));

    if (is_true(*answer, "more")) {
      auto next = text_of(field(*answer, "next"));
      if (!next) co_return fail(Error::invalid("Snapshot next cursor"));
      if (!sent.insert(*next).second)
        co_return fail(Error::invalid("Snapshot pagination repeated"));
      after = std::move(next);
      continue;
    }
    if (!cursor) co_return fail(Error::invalid("Snapshot cursor"));
    listing.cursor = std::move(*cursor);
    co_return listing;
  }
}

asio::awaitable<Result<void>> Engine::snapshot() {
  auto listing = relist(false);
  co_return co_await std::move(listing);
}

asio::awaitable<Result<void>> Engine::rewind() {
  auto listing = relist(true);
  co_return co_await std::move(listing);
}

asio::awaitable<Result<void>> Engine::relist(bool rewound) {
  remote_changed.store(true);
  auto fetch = snapshot_pages(std::nullopt);
  Result<Listing> listing = co_await std::move(fetch);
  if (!listing) co_return fail(std::move(listing).error());

  // After a rewind no folder pass may compare the older drive with agreements made with the
  // later one: none runs until both are replaced. The folders lock comes before the write lock,
  // as in a pass.
  async::AsyncMutex::Guard folders_held;
  if (rewound) {
    auto folders_locking = folders_lock.lock();
    folders_held = co_await std::move(folders_locking);
  }
  auto locking = write_lock.lock();
  auto write = co_await std::move(locking);
  const auto start = SteadyClock::now();
  std::size_t folders = 0;
  {
    auto store = db();
    auto tx = NORETH_CO_TRY(store->conn.begin());
    NORETH_CO_TRY(store->reconcile_in(listing->nodes, std::nullopt, listing->cursor, rewound));
    NORETH_CO_TRY(store->set_meta("snapshot_access_gen", std::to_string(listing->access_gen)));
    if (rewound && config_.folders) {
      folders = NORETH_CO_TRY(config_.folders->forget_agreements(*store));
    }
    NORETH_CO_TRY(tx.commit());
  }
  if (rewound) {
    // The baselines are gone: what the folders knew of the drive is void.
    std::lock_guard lock(folder_memos.mu);
    for (auto& [id, memo] : folder_memos.by_folder) memo->forget();
  }
  timed("snapshot.sqlite_reconcile", start);
  if (rewound && config_.log) {
    config_.log("space " + config_.space +
                ": the service no longer knows the change cursor it handed out, so its drive "
                "went back to an earlier state; the space was listed afresh and its " +
                std::to_string(folders) +
                " mirrored folders compare both sides anew (nothing is deleted on either side; "
                "files that differ are kept as conflict copies)");
  }
  co_return Result<void>{};
}

}  // namespace noreth
