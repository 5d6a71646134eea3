// The content cache: hydration of single files and of every pinned file, the budget, purging.
#include "agent/core/engine/engine.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;

// Returns the path together with the held write lock, so the file stays in place until the caller
// lets the result go; until then the caller must not wait for that lock itself. The hydration lock
// is taken first and kept to the end, so a second request for the same revision waits and then
// finds the cached copy instead of downloading it again.
asio::awaitable<Result<Engine::Hydrated>> Engine::hydrate(std::string id) {
  auto hydrating = hydrate_lock.lock();
  auto one_at_a_time = co_await std::move(hydrating);
  auto locking = write_lock.lock();
  auto write = co_await std::move(locking);

  Node node;
  {
    auto store = db();
    const Item item = NORETH_CO_TRY(store->item(id));
    if (item.kind != "file") co_return fail(Error::invalid("Cannot fetch folder"));
    auto record = NORETH_CO_TRY(store->record(id));
    if (!record) co_return fail(Error::invalid("Missing node"));
    // A pending local change is newer than any revision of the service.
    if (auto spool = NORETH_CO_TRY(store->local_spool(item.id)))
      co_return Hydrated{fs::path(*spool), std::move(write)};
    node = std::move(record->remote);
  }
  if (!node.head_revision_id) co_return fail(Error::invalid("Missing revision"));
  const std::string revision = *node.head_revision_id;
  if (auto cached = NORETH_CO_TRY(db()->cache_path(node.id, revision)))
    co_return Hydrated{std::move(*cached), std::move(write)};
  write.unlock();  // the download runs without the write lock

  const std::string key = files::key({node.id, revision});
  const fs::path target = cache_dir() / key;
  // In the same directory as the target, so that the rename stays within one file system and a
  // half-written download never appears under the final name.
  const fs::path temp = cache_dir() / ("." + random_uuid() + ".part");
  files::RemoveOnExit temp_guard(temp);
  const std::string meter_key = "open:" + key;
  auto expect = [this, &meter_key, &node](const ContentLink& link) {
    meter_->expect(meter_key, Place::drive(), Dir::Down, link.size, node.name);
  };
  Tap tap = Meter::tap(meter_, Dir::Down, Place::drive(), {meter_key});
  auto fetching = fetch_content(node, std::nullopt, temp, tap, expect);
  Result<ContentLink> link = co_await std::move(fetching);
  meter_->done(meter_key);
  if (!link) co_return fail(std::move(link).error());

  auto relocking = write_lock.lock();
  write = co_await std::move(relocking);
  // The item may have gone while the write lock was free; the hydration then fails before anything
  // is moved into place.
  if (auto still = db()->item(id); !still) co_return fail(std::move(still).error());
  auto move_in = [temp, target](std::stop_token) -> Result<void> {
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return fail(Error::io(ec.value()));
    return files::sync_parent(target);
  };
  auto moving = async::BlockingPool::shared().run(std::move(move_in));
  if (Result<void> moved = co_await std::move(moving); !moved)
    co_return fail(std::move(moved).error());
  {
    auto store = db();
    NORETH_CO_TRY(store->cache_insert(key, node.id, revision, target, link->size));
    // Only a clean row still at the downloaded revision shows the file as local.
    auto record = NORETH_CO_TRY(store->record(id));
    // If revision A was downloaded while the row moved on to B, the file is still recorded in the
    // cache under A, but the row keeps its state.
    if (record && !record->dirty && record->remote.head_revision_id == revision) {
      Item item = std::move(record->item);
      item.state = "local";
      NORETH_CO_TRY(store->set_item(item, false, record->visible));
    }
  }
  co_return Hydrated{target, std::move(write)};
}

// Stops at the first failure: files fetched before it stay cached, later ones are not tried and
// the eviction is not reached. The eviction comes after the loop because each hydration takes the
// write lock itself.
asio::awaitable<Result<void>> Engine::hydrate_pins() {
  const std::vector<std::string> ids = NORETH_CO_TRY(db()->pinned_files());
  for (const std::string& id : ids) {
    auto hydrating = hydrate(id);
    // The path and the write lock are let go at once.
    if (Result<Hydrated> done = co_await std::move(hydrating); !done)
      co_return fail(std::move(done).error());
  }
  auto locking = write_lock.lock();
  auto write = co_await std::move(locking);
  NORETH_CO_TRY(db()->evict(budget(), false));
  co_return emit();
}

// The new budget is stored before the wait for the write lock, so it already applies while another
// holder finishes its work.
asio::awaitable<Result<void>> Engine::set_cache_budget(std::uint64_t bytes) {
  set_budget(bytes);
  auto locking = write_lock.lock();
  auto write = co_await std::move(locking);
  NORETH_CO_TRY(db()->evict(bytes, false));
  co_return emit();
}

// Waits for the write lock, so no file handed out by hydrate() is removed while its caller still
// holds the result.
asio::awaitable<Result<void>> Engine::purge_clean_cache() {
  auto locking = write_lock.lock();
  auto write = co_await std::move(locking);
  NORETH_CO_TRY(db()->purge_clean());
  co_return emit();
}

// Takes no write lock, so it does not wait for a running hydration; a download still in progress
// is not counted through cache_insert yet.
Result<std::uint64_t> Engine::cache_bytes() {
  return query_db()->cache_bytes();
}

}  // namespace noreth
