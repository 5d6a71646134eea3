// The engine's store access, events, status, failure recording, pausing and hidden ids.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"

namespace noreth {

Engine::StoreGuard Engine::db() {
  return StoreGuard(std::unique_lock(store_mu_), store_);
}

// Reads through the separate query connection when there is one, so a query need not wait for a
// holder of store_mu_. That store gets a copy of the last committed hidden list on each call,
// under hidden_mu_, which is taken after the reader's own lock.
Engine::StoreGuard Engine::query_db() {
  if (!query_reads_) return db();
  StoreGuard reads(std::unique_lock(query_reads_->mu), query_reads_->store);
  std::lock_guard hidden(hidden_mu_);
  reads->provider_hidden = hidden_committed_;
  return reads;
}

// Does not wait: nullopt means the lock was not taken, and the caller needs another way to its
// answer, as status() has. A thread that already holds the store must not call it, since trying a
// std::mutex one owns is undefined.
std::optional<Engine::StoreGuard> Engine::try_db() {
  std::unique_lock lock(store_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return StoreGuard(std::move(lock), store_);
}

// Each connection is tried in turn and skipped if its lock is taken, so freeing memory waits for
// nobody. One lock is let go before the next is tried, so no lock order arises here.
void Engine::release_memory() {
  const auto release = [](std::mutex& mu, Store& store) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (lock.owns_lock()) store.conn.release_memory();
  };
  release(store_mu_, store_);
  if (CommittedReads* reads = store_.committed_reads()) release(reads->mu, reads->store);
  if (status_reads_) release(status_mu_, *status_reads_);
  if (planning_reads_) release(planning_reads_->mu, planning_reads_->store);
  if (query_reads_) release(query_reads_->mu, query_reads_->store);
}

void Engine::send(Event event) {
  events_.send(std::move(event));
}

async::BroadcastReceiver<Event> Engine::subscribe() {
  return events_.subscribe();
}

Result<void> Engine::emit() {
  // One read of the store gives both the anchor and the status.
  SpaceStatus st = NORETH_TRY(status());
  {
    // Comparing, storing and sending happen under one lock, so two callers that read the same new
    // anchor send Changed once between them.
    std::lock_guard lock(event_mu_);
    if (st.anchor != last_anchor_) {
      last_anchor_ = st.anchor;
      send(Event{Event::Changed{config_.space, st.anchor}});
    }
  }
  send(Event{Event::Status{config_.space, std::move(st)}});
  return {};
}

// Takes status_mu_ first and then the store lock, so a caller must have dropped its own store
// guard. set_error() and refresh_provider_hidden() therefore have to end their guard's block
// before calling emit().
Result<SpaceStatus> Engine::status() {
  SpaceStatus st;
  {
    std::lock_guard one(status_mu_);
    // The store lock is held while the status takes the queue positions written and begins
    // its read of the committed state, and let go before the rows are read. While a writer
    // holds it, the status is read from the committed state alone, without waiting for the
    // writer's transaction (whose rows the next status reads).
    std::optional<StoreGuard> store = status_reads_ ? try_db() : std::optional<StoreGuard>(db());
    if (store) {
      Store& held = **store;
      st = NORETH_TRY(held.status(config_.space, config_.space_name, status_summary_,
                                  status_reads_ ? &*status_reads_ : nullptr,
                                  [&] { store.reset(); }));
    } else {
      st = NORETH_TRY(store_.queue_feed().committed_status(*status_reads_, config_.space,
                                                           config_.space_name, status_summary_));
    }
  }
  // Pausing covers the stored state in the answer without overwriting it, so after resuming the
  // stored one, such as idle, shows again.
  if (paused()) st.state = "paused";
  MeterReport report = meter_->report();
  st.transfer = report.total.to_value();
  st.drive_transfer = report.drive.to_value();
  Moving moving = meter_->moving(8, 5);
  for (auto& file : moving.files) file.space = config_.space;
  st.moving = moving.to_value();
  return st;
}

Result<void> Engine::set_error(const Error& error) {
  std::string state = "error";
  // Later lines win: a network error gives offline, an API error with the code space_access_lost
  // gives revoked, and the rest, a 401 included, stay at error.
  if (error.is(Error::Kind::Network)) state = "offline";
  if (error.is_api("space_access_lost")) state = "revoked";
  if (config_.log) {
    std::string line = "space " + config_.space + ": " + state + ": " + error.log_text();
    std::unique_lock lock(error_log_mu_);
    if (line != error_logged_) {
      error_logged_ = line;
      // The lock goes before the callback runs, so a slow log does not hold up other threads that
      // record or clear an error.
      lock.unlock();
      config_.log(line);
    }
  }
  {
    auto store = db();
    NORETH_TRY(store->set_meta("last_error", error.client_code()));
    NORETH_TRY(store->set_meta("state", state));
  }
  if (error.is(Error::Kind::Api) && error.status() == 401) send(Event{Event::AuthNeeded{}});
  return emit();
}

void Engine::clear_logged_error() {
  std::lock_guard lock(error_log_mu_);
  error_logged_.clear();
}

Result<void> Engine::set_paused(bool flag) {
  if (paused_.exchange(flag) == flag) return {};
  pause_switches_.fetch_add(1);
  // Waking comes before the status read, so the loops resume even if that read fails.
  if (!flag) wake();
  auto st = NORETH_TRY(status());
  send(Event{Event::Status{config_.space, std::move(st)}});
  return {};
}

void Engine::wake() {
  main_wake.notify();
  executor_wake.notify();
  hydration_wake.notify();
  folder_wake.notify();
}

void Engine::timed(std::string_view label, std::chrono::steady_clock::time_point start) const {
  if (config_.timing) config_.timing(label, std::chrono::steady_clock::now() - start);
}

DeviceKind Engine::device_kind() const {
  std::shared_lock lock(device_kind_mu_);
  return device_kind_;
}

void Engine::set_device_kind(const DeviceKind& kind) {
  {
    std::unique_lock lock(device_kind_mu_);
    if (device_kind_ == kind) return;
    device_kind_ = kind;
  }
  main_wake.notify();
}

Result<void> Engine::ensure_space_access() {
  return space_access(*db());
}

Result<void> Engine::space_access(Store& store) {
  auto state = NORETH_TRY(store.meta("state"));
  if (state == "revoked") return fail(Error::api("space_access_lost", 403));
  return {};
}

namespace {

// The stored hidden list; a missing or unreadable value counts as empty.
std::vector<std::string> decode_hidden(const std::optional<std::string>& text) {
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!j.is_array()) return {};
  for (const auto& e : j) {
    // One entry that is not a string discards the whole list, not just that entry.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<void> Engine::refresh_provider_hidden() {
  {
    auto store = db();
    std::set<std::string> hidden;
    auto device = NORETH_TRY(store->meta("device_id"));
    if (device && !device->empty()) {
      for (auto& id : NORETH_TRY(store->device_roots(*device))) hidden.insert(std::move(id));
    }
    if (config_.folders) {
      for (auto& node : NORETH_TRY(config_.folders->drive_nodes(*store))) {
        hidden.insert(std::move(node));
      }
    }
    hidden.erase("");
    // The set gives sorted, distinct ids, and the stored text is written from such a list, so a
    // plain vector comparison tells whether membership changed.
    std::vector<std::string> now(hidden.begin(), hidden.end());
    std::vector<std::string> before = decode_hidden(NORETH_TRY(store->meta("provider_hidden")));
    store->provider_hidden = now;
    if (before == now) {
      std::lock_guard lock(hidden_mu_);
      hidden_committed_ = std::move(now);
      return {};
    }

    auto tx = NORETH_TRY(store->conn.begin());
    // Only ids that left or joined are touched: with F and dev-root before and dev-root now, F's
    // subtree is touched and dev-root's is not.
    for (const auto& id : before) {
      if (!hidden.contains(id)) NORETH_TRY(store->touch_subtree(id));
    }
    std::set<std::string> old(before.begin(), before.end());
    for (const auto& id : now) {
      if (!old.contains(id)) NORETH_TRY(store->touch_subtree(id));
    }
    NORETH_TRY(store->set_meta("provider_hidden", nlohmann::json(now).dump()));
    NORETH_TRY(tx.commit());
    // Published after the commit, so query_db() does not pick up a list whose transaction failed.
    std::lock_guard lock(hidden_mu_);
    hidden_committed_ = std::move(now);
  }
  return emit();
}

}  // namespace noreth
