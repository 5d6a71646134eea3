#pragma once
// Shared write transactions: writers that would each run a transaction of their own, one after
// the other behind the store's lock, are served by one. A writer queues its part; when no
// transaction of the group is under way it starts one, which takes up every part queued by the
// time it holds the store, its own among them; otherwise it waits for the transaction that takes
// its part up. Each part keeps the outcome a transaction of its own would have had
// (Store::together), while the store's lock, and the flush of the commit, are taken once for all.
//
// Thread safety: every member may be called from any thread. The group must outlive the runs
// it serves (the transaction runs on the blocking pool).
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/core/store/store.hpp"
#include "base/async/async_mutex.hpp"
#include "base/async/notify.hpp"

namespace noreth::engine {

class StoreGroup {
 public:
  // Runs a function on the store under the store's lock, held only while it runs.
  using Access = std::function<void(const std::function<void(Store&)>&)>;

  StoreGroup() = default;
  StoreGroup(const StoreGroup&) = delete;
  StoreGroup& operator=(const StoreGroup&) = delete;

  // Runs `part` in a transaction shared with the parts queued meanwhile, on the blocking pool,
  // and answers its outcome (an exception the part threw is thrown here). With `order`, the
  // transaction runs under that lock, taken once for the group. A run cancelled before its part
  // is taken up leaves the queue; once taken up, the part runs to its end and the run answers
  // its outcome, cancelled or not.
  asio::awaitable<Result<void>> run(Access access, Store::Part part,
                                    async::AsyncMutex* order = nullptr);

  // Parts queued and not taken up by a transaction yet, for tests and diagnostics.
  std::size_t waiting() const;
  // Transactions run so far, for tests and diagnostics.
  std::size_t transactions() const;

 private:
  struct Entry {
    Store::Part part;
    bool taken = false;
    bool done = false;
    std::optional<Result<void>> result;
    std::exception_ptr thrown;
  };

  // Runs one transaction over the queue (the caller leads: `running_` is set for it).
  asio::awaitable<void> lead(Access access, async::AsyncMutex* order);
  // Ends leading without a transaction and lets a waiting writer lead.
  void stand_down();

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> queue_;
  bool running_ = false;
  std::size_t transactions_ = 0;
  async::Notify done_;
};

}  // namespace noreth::engine
