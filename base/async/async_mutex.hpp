#pragma once
// A fair mutual-exclusion lock for coroutines, held across `co_await`s (unlike a plain mutex):
// a semaphore of one permit.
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
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/semaphore.hpp"

namespace noreth::async {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;

    // Releases the lock early.
    void unlock() { permit_.release(); }
    bool owns_lock() const { return permit_.held(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock.
  asio::awaitable<Guard> lock();
  bool locked() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }  // number of queued waiters

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace noreth::async
