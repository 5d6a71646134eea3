#pragma once
// The folder loop of an engine: when the mirrored folders are synced (a timer, wake-ups from the
// folder watchers, folder requests and remote changes, after a burst of local changes settled),
// and one watcher per folder whose notifications count local changes and wake the loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/core/engine/engine.hpp"
#include "base/async/watch.hpp"

namespace noreth::folders {

// After a wake-up the loop waits in steps of this while local changes keep arriving...
inline constexpr std::chrono::milliseconds kSettleStep{120};
// ...but never past the end of the first whole second after the wake-up.
inline constexpr std::chrono::seconds kSettleLimit{1};

// A loop that has had no wake-up or tick for this long after its last cycle is at rest: the
// engine's database connections drop their unused page caches and the allocator returns the
// memory it keeps free once it is more than a little (memory::give_back_at_rest; after a cycle,
// memory::give_back returns it only after a large burst, since the next cycle would use it
// again).
inline constexpr std::chrono::seconds kRestAfter{10};

// Whether the loop waits one more settle step: the change count moved since it was last seen,
// and less than a whole second passed since the wake-up.
bool settling(std::uint64_t count, std::uint64_t last_seen,
              std::chrono::steady_clock::duration since_wake);

// The callback of a folder's watcher: every notification (change or watcher error) adds one to
// the engine's local change count and wakes the folder loop. It reaches the engine through its
// watch relay, never holding the engine, and does nothing once the engine is gone.
WatchCallback watcher_callback(std::weak_ptr<Engine> engine);

// Starts the folder's watch unless it runs already (one that lost the folder's root starts
// anew), with the notes of its changes kept for the folder's passes (the folder's memo); a watch
// that cannot start is tried again at the next cycle (the timer still syncs the folder
// meanwhile). Whether no watch ran before. `start`, when given, starts it instead of
// tree.watch.
bool watch_folder(const std::shared_ptr<Engine>& engine, const std::string& id,
                  const LocalTree& tree,
                  const std::function<Result<TreeWatch>(WatchCallback)>& start = {});

// One cycle of the loop after its wake-up settled: nothing while the engine is paused or signed
// out; while the service says the device was removed, every folder not yet showing it gets the
// "device_removed" problem and no pass runs; otherwise, after a sync while the engine's run owes
// one (Engine::pull_owed), each folder in id order gets its watcher
// (created once; a failed watch is tried again next cycle) and its pass. A root that does not
// open makes the folder unavailable ("disk_not_connected"); a pass that failed without
// recording it makes the folder unavailable with the error's code. The first failure to list
// or mark folders ends the cycle (returned, for tests; the loop drops it).
asio::awaitable<Result<void>> folder_cycle(std::shared_ptr<Engine> engine);

// The loop: a cycle at once, then at each tick of a timer of `period` (missed ticks skipped) and
// at each folder wake-up, after the settle rule, with the rest step kRestAfter after a cycle
// that nothing followed; until the stop flag is set or its sender is gone. When it ends, by stop
// or cancellation, it ends every folder watch of the engine.
asio::awaitable<void> sync_folders(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                   std::chrono::steady_clock::duration period);

}  // namespace noreth::folders
