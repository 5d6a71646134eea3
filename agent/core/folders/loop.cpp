#include "agent/core/folders/loop.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/incremental.hpp"
#include "agent/core/folders/pass.hpp"
#include "agent/core/folders/registration.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/timers.hpp"
#include "base/memory.hpp"

namespace noreth::folders {

namespace {

bool shows(const Folder& folder, std::string_view code) {
  return std::any_of(folder.problems.begin(), folder.problems.end(),
                     [&](const FolderProblem& p) { return p.code == code; });
}

// Starts the folder's watch (watch_folder). A watch started before the first pass of a folder
// in this run also removes, as it lists the tree, the temporary copies of downloads that an
// earlier run left when it ended midway (downloads run only inside a pass, so none of this
// run's is under way). A failure is only logged. Whether no watch ran before.
bool watch_removing_stale_temps(const std::shared_ptr<Engine>& engine, const std::string& id,
                                const NativeTree& tree) {
  Result<std::size_t> removed = 0;
  const bool started = watch_folder(engine, id, tree, [&](WatchCallback callback) {
    return tree.watch_removing_stale_temps(std::move(callback), std::chrono::system_clock::now(),
                                           removed);
  });
  if (!started) return false;
  const auto& log = engine->config().log;
  if (!log || (removed && *removed == 0)) return true;
  log("folder " + id + ": " +
      (removed ? "removed " + std::to_string(*removed) + " unfinished downloads of an earlier run"
               : "unfinished downloads of an earlier run not removed: " +
                     removed.error().display()));
  return true;
}

// Logs why a folder's pass failed or its root did not open (the request and the underlying
// error), unless that same line was the folder's last; `failure` none: the pass succeeded, and
// the next failure is logged again.
void log_failure(Engine& engine, const std::string& id, const std::optional<std::string>& failure) {
  const auto& log = engine.config().log;
  std::optional<std::string> line;
  {
    std::lock_guard lock(engine.folder_failures.mu);
    auto& logged = engine.folder_failures.logged;
    auto it = logged.find(id);
    if (!failure) {
      if (it != logged.end()) logged.erase(it);
      return;
    }
    if (it != logged.end() && it->second == *failure) return;
    logged.insert_or_assign(id, *failure);
    line = "folder " + id + ": " + *failure;
  }
  if (log) log(*line);
}

// Ends every watch of the engine when the loop ends, however it ends, so that no watcher thread
// outlives the loop that its notifications are for.
struct WatchesEnd {
  std::shared_ptr<Engine> engine;
  ~WatchesEnd() {
    std::map<std::string, TreeWatch, std::less<>> ending;
    {
      std::lock_guard lock(engine->folder_watchers.mu);
      ending.swap(engine->folder_watchers.watches);
    }
  }
};

}  // namespace

bool watch_folder(const std::shared_ptr<Engine>& engine, const std::string& id,
                  const LocalTree& tree,
                  const std::function<Result<TreeWatch>(WatchCallback)>& start) {
  const std::shared_ptr<Memo> memo = memo_of(*engine, id);
  std::shared_ptr<Tracked> tracked;
  {
    std::lock_guard lock(engine->folder_memos.mu);
    tracked = memo->tracked;
  }
  bool lost = false;
  if (tracked) {
    std::lock_guard lock(tracked->mu);
    lost = tracked->lost;
  }
  {
    std::lock_guard lock(engine->folder_watchers.mu);
    const bool running = engine->folder_watchers.watches.contains(id);
    if (running && !lost) return false;
  }
  // The watch lists the whole tree as it starts: no lock is held meanwhile, so that the folder
  // list and the removal of another folder do not wait for it.
  tracked = std::make_shared<Tracked>();
  auto callback = tracking_callback(engine, tracked, tree.root());
  std::optional<TreeWatch> started;
  if (auto watch = start ? start(std::move(callback)) : tree.watch(std::move(callback))) {
    started = std::move(*watch);
  } else {
    tracked.reset();
  }
  std::optional<TreeWatch> ending;  // the lost watch, ended outside the map's lock
  bool first = false;
  {
    std::lock_guard lock(engine->folder_watchers.mu);
    auto& watches = engine->folder_watchers.watches;
    auto it = watches.find(id);
    first = it == watches.end();
    if (!first) {
      ending = std::move(it->second);
      watches.erase(it);
    }
    if (started) watches.emplace(id, std::move(*started));
  }
  std::lock_guard lock(engine->folder_memos.mu);
  memo->tracked = std::move(tracked);
  return first;
}

bool settling(std::uint64_t count, std::uint64_t last_seen,
              std::chrono::steady_clock::duration since_wake) {
  return count != last_seen && since_wake < kSettleLimit;
}

WatchCallback watcher_callback(std::weak_ptr<Engine> engine) {
  std::shared_ptr<Engine::WatchRelay> relay;
  if (const auto alive = engine.lock()) relay = alive->watch_relay;
  return [relay = std::move(relay)](const WatchReport&) {
    if (!relay) return;
    std::lock_guard lock(relay->mu);
    if (Engine* alive = relay->engine) {
      alive->local_change_count.fetch_add(1);
      alive->folder_wake.notify();
    }
  };
}

asio::awaitable<Result<void>> folder_cycle(std::shared_ptr<Engine> engine) {
  if (engine->paused()) co_return Result<void>{};
  auto asking = engine->api()->signed_in();
  if (!co_await std::move(asking)) co_return Result<void>{};

  if (NORETH_CO_TRY(device_removed(*engine))) {
    const std::vector<FolderRecord> records = NORETH_CO_TRY(folder_records(*engine));
    for (const FolderRecord& record : records) {
      if (shows(record.folder, "device_removed")) continue;
      auto marking = folder_unavailable(*engine, record.folder.id, "device_removed");
      auto marked = co_await std::move(marking);
      NORETH_CO_TRY(std::move(marked));
    }
    co_return Result<void>{};
  }

  // The passes compare the folders with the drive as last pulled: the first ones of a run wait
  // for the changes made at the service while the agent was stopped. The sync records its own
  // failure; the passes then run without carrying deletions up (see Engine::pull_owed).
  if (engine->pull_owed.load()) {
    auto syncing = engine->sync_once();
    (void)co_await std::move(syncing);
  }

  const std::vector<FolderRecord> records = NORETH_CO_TRY(folder_records(*engine));
  for (const FolderRecord& record : records) {
    if (engine->paused()) break;
    const std::string& id = record.folder.id;
    auto opened = NativeTree::open(record.folder.path);
    if (!opened) {
      log_failure(*engine, id, "unavailable (disk_not_connected): " + opened.error().log_text());
      auto marking = folder_unavailable(*engine, id, "disk_not_connected",
                                        mirrored::failure_message(opened.error()));
      auto marked = co_await std::move(marking);
      NORETH_CO_TRY(std::move(marked));
      continue;
    }
    auto tree = std::make_shared<const NativeTree>(std::move(*opened));
    // Starting a watch lists the whole tree: on the blocking pool, off the runtime's threads.
    auto start_watch = [&](std::stop_token) {
      return watch_removing_stale_temps(engine, id, *tree);
    };
    auto watching = async::BlockingPool::shared().run(std::move(start_watch));
    (void)co_await std::move(watching);

    auto passing = folder_pass(*engine, id, tree);
    auto passed = co_await std::move(passing);
    if (passed) {
      log_failure(*engine, id, std::nullopt);
      continue;
    }
    const Error& failed = passed.error().error;
    if (passed.error().kind == Pass::Kind::Reported) {
      log_failure(*engine, id, "pass failed: " + failed.log_text());
      continue;
    }
    log_failure(*engine, id, "unavailable (" + failed.client_code() + "): " + failed.log_text());
    auto marking = folder_unavailable(*engine, id, failed.client_code(),
                                      mirrored::failure_message(failed));
    auto marked = co_await std::move(marking);
    NORETH_CO_TRY(std::move(marked));
  }
  co_return Result<void>{};
}

asio::awaitable<void> sync_folders(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                   std::chrono::steady_clock::duration period) {
  const WatchesEnd watches_end{engine};
  const auto now = [&] { return engine->config().steady_clock(); };
  async::IntervalTimer timer(period);
  std::uint64_t last_seen = engine->local_change_count.load();
  std::optional<async::Deadline> rest;  // after a cycle, until the rest step or the next cycle
  for (;;) {
    if (async::stop_requested(stop)) break;
    std::size_t woken = 0;
    if (rest) {
      auto waiting = async::wait_first(stop, timer, engine->folder_wake, *rest);
      woken = co_await std::move(waiting);
    } else {
      auto waiting = async::wait_first(stop, timer, engine->folder_wake);
      woken = co_await std::move(waiting);
    }
    if (woken == 0 && async::stop_requested(stop)) break;
    if (woken == 3) {
      rest.reset();
      engine->release_memory();
      memory::give_back_at_rest();
      continue;
    }

    const auto woke = now();
    while (settling(engine->local_change_count.load(), last_seen, now() - woke)) {
      last_seen = engine->local_change_count.load();
      async::Deadline step(kSettleStep);
      auto pausing = async::wait_first(stop, step);
      if (co_await std::move(pausing) == 0 && async::stop_requested(stop)) break;
    }
    last_seen = engine->local_change_count.load();

    // A failed cycle is dropped; the next tick or wake-up starts another.
    auto cycling = folder_cycle(engine);
    (void)co_await std::move(cycling);
    // The passes are done until the next tick or wake-up: what they freed goes back.
    memory::give_back();
    rest.emplace(kRestAfter);
  }
}

}  // namespace noreth::folders
