#include "agent/core/engine/store_group.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "base/async/blocking_pool.hpp"

namespace noreth::engine {

namespace {

// Takes a run's part out of the queue when the run ends before its part was taken up (the
// awaiting coroutine cancelled or destroyed).
template <class Group, class EntryPtr>
struct Leave {
  std::mutex& mu;
  Group& queue;
  EntryPtr entry;
  ~Leave() {
    std::lock_guard lock(mu);
    if (entry->taken) return;
    queue.erase(std::remove(queue.begin(), queue.end(), entry), queue.end());
  }
};

}  // namespace

asio::awaitable<Result<void>> StoreGroup::run(Access access, Store::Part part,
                                              async::AsyncMutex* order) {
  auto entry = std::make_shared<Entry>();
  entry->part = std::move(part);
  // Listening before the part is queued, so that no transaction's end goes unseen.
  auto listener = done_.listen();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(entry);
  }
  Leave<decltype(queue_), std::shared_ptr<Entry>> leave{mu_, queue_, entry};
  for (;;) {
    bool leads = false;
    {
      std::lock_guard lock(mu_);
      if (entry->done) break;
      if (!running_) running_ = leads = true;
    }
    if (leads) {
      auto leading = lead(access, order);
      co_await std::move(leading);
      continue;
    }
    // A run cancelled while it waits leaves with its part, unless that is taken up already:
    // then it waits on for the outcome, as it would for store work of its own.
    bool stays = false;
    try {
      auto waiting = listener.changed();
      co_await std::move(waiting);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!entry->taken) throw;
      stays = true;
    }
    if (stays) co_await asio::this_coro::reset_cancellation_state();
  }
  if (entry->thrown) std::rethrow_exception(entry->thrown);
  co_return std::move(*entry->result);
}

void StoreGroup::stand_down() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  done_.notify_all();
}

asio::awaitable<void> StoreGroup::lead(Access access, async::AsyncMutex* order) {
  // Should the wait for the order lock be dropped, another writer leads instead.
  struct StandDown {
    StoreGroup* group;
    ~StandDown() {
      if (group) group->stand_down();
    }
  } stand_down{this};
  async::AsyncMutex::Guard held;
  if (order) {
    auto locking = order->lock();
    held = co_await std::move(locking);
  }
  stand_down.group = nullptr;
  auto work = [this, access = std::move(access),
               held = std::move(held)](std::stop_token) mutable {
    std::vector<std::shared_ptr<Entry>> taken;
    std::vector<Result<void>> outcomes;
    std::exception_ptr thrown;
    try {
      access([&](Store& store) {
        // The parts queued while this waited for the store join it.
        {
          std::lock_guard lock(mu_);
          taken.swap(queue_);
          for (auto& entry : taken) entry->taken = true;
          ++transactions_;
        }
        // A part that throws fails alone: its statements are rolled back and its run throws.
        std::vector<Store::Part> parts;
        parts.reserve(taken.size());
        for (auto& entry : taken) {
          parts.push_back([entry = entry.get()](Store& s) -> Result<void> {
            try {
              return entry->part(s);
            } catch (...) {
              entry->thrown = std::current_exception();
              return fail(Error::invalid("Store work"));
            }
          });
        }
        if (!parts.empty()) outcomes = store.together(parts);
      });
    } catch (...) {
      thrown = std::current_exception();
    }
    if (held.owns_lock()) held.unlock();
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (thrown) {
          taken[i]->thrown = thrown;
        } else if (!taken[i]->thrown) {
          taken[i]->result = std::move(outcomes[i]);
        }
        taken[i]->done = true;
      }
      running_ = false;
    }
    done_.notify_all();
    return true;
  };
  auto running = async::BlockingPool::shared().run(std::move(work));
  co_await std::move(running);
}

std::size_t StoreGroup::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t StoreGroup::transactions() const {
  std::lock_guard lock(mu_);
  return transactions_;
}

}  // namespace noreth::engine
