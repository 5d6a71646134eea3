#pragma once
// What the engine asks of the mirrored folders. The folders sit above the engine (they read and
// write through it), so the engine reaches them only through this seam, which the folders layer
// provides and whoever opens the engine installs in its configuration. An engine opened without
// one has no mirrored folders: nothing to migrate, no drive folder hidden for them, nothing
// agreed to forget, and a folder loop that only keeps its rhythm.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/core/records/error.hpp"
#include "base/async/watch.hpp"

namespace noreth {

class Engine;
class Store;

namespace engine {

// What the folders keep in memory of one folder between its passes (its watcher's notes, what
// its last pass left known), held by the engine for them.
class FolderMemo {
 public:
  virtual ~FolderMemo() = default;
  // The service went back to an earlier state: what the folder knew of the drive is void.
  virtual void forget() = 0;
};

class FolderSeam {
 public:
  virtual ~FolderSeam() = default;
  // Runs once while the engine opens, after the state database is open; a failure fails the
  // opening.
  virtual Result<void> migrate(Engine& engine) const = 0;
  // The drive folders the space's mirrored folders are bound to. The caller holds the store
  // lock and hands its store.
  virtual Result<std::vector<std::string>> drive_nodes(Store& store) const = 0;
  // The service went back to an earlier state: forgets what the folders agreed on with its
  // later drive (every baseline entry, and the journaled effects of operations that have
  // ended) in the caller's transaction, so that each folder's next pass merges both sides as
  // a first pass does. The caller holds the folders lock and the store lock and hands its
  // store. The number of folders; the default has none.
  virtual Result<std::size_t> forget_agreements(Store& store) const {
    (void)store;
    return 0;
  }
  // The folder loop of a running engine: the folders' passes at every tick of a timer of
  // `period` and at every folder wake-up, until the stop flag is set (or its sender is gone).
  // The default runs no pass and only waits for its rounds.
  virtual asio::awaitable<void> sync_folders(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                             std::chrono::steady_clock::duration period) const;
};

}  // namespace engine
}  // namespace noreth
