#pragma once
// A fair counting semaphore for coroutines: at most N holders at once, held across `co_await`s.
//
// `acquire` answers a permit that is given back when it is destroyed. Waiters get permits in
// the order they asked for them: a returned permit goes straight to the oldest waiter. A waiter
// that is cancelled, or whose coroutine is destroyed, leaves the queue; if a permit had already
// been handed to it, it passes the permit on. A coroutine destroyed while holding a permit gives
// it back with the permit object.
//
// Thread safety: every member may be called from any thread. The semaphore must outlive its
// permits and waiters.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace noreth::async {

namespace detail {
class PermitTicket;
}

class AsyncSemaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

    // Gives the permit back early.
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore& s) : owner_(&s) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit.
  asio::awaitable<Permit> acquire();
  // A permit if one is free and nobody waits for one; none otherwise. Never waits.
  std::optional<Permit> try_acquire();
  std::size_t available() const;  // permits nobody holds
  std::size_t waiting() const;    // number of queued waiters

 private:
  friend class detail::PermitTicket;
  void give_back();
  void give_back_locked();  // hands the permit to the oldest waiter or frees it; mutex_ held

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<detail::PermitTicket*> queue_;
};

}  // namespace noreth::async
