#pragma once
// A fair mutual-exclusion lock for coroutines, held across `co_await`s (unlike a plain mutex).
//
// `lock` answers a guard that releases the lock when it is destroyed. Waiters get the lock in the
// order they asked for it: a release hands it straight to the oldest waiter. A waiter that is
// cancelled, or whose coroutine is destroyed, leaves the queue; if the lock had already been
// handed to it, it passes the lock on. A coroutine that is destroyed while holding a guard
// releases the lock with the guard.
//
// Thread safety: every member may be called from any thread. The mutex must outlive its guards
// and waiters.
#include <cstddef>
#include <deque>
#include <mutex>

#include <asio/awaitable.hpp>

namespace noreth::async {

namespace detail {
class MutexTicket;
}

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Releases the lock early.
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& m) : mutex_(&m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock.
  asio::awaitable<Guard> lock();
  bool locked() const;
  std::size_t waiting() const;  // number of queued waiters

 private:
  friend class detail::MutexTicket;
  void release();
  void release_locked();  // hands the lock to the oldest waiter or frees it; mutex_ held

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::MutexTicket*> queue_;
};

}  // namespace noreth::async
