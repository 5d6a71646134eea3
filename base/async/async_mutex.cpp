#include "base/async/async_mutex.hpp"

#include <algorithm>

#include "base/async/wait.hpp"

namespace noreth::async {

namespace detail {

// One coroutine's place in the queue, living in its `lock` frame.
class MutexTicket final : public Source {
 public:
  explicit MutexTicket(AsyncMutex& m) : m_(m) {}
  MutexTicket(const MutexTicket&) = delete;
  MutexTicket& operator=(const MutexTicket&) = delete;

  ~MutexTicket() {
    std::lock_guard lock(m_.mutex_);
    if (queued_) {
      std::erase(m_.queue_, this);
      // A free lock waits for the queue's front to poll: make sure the new front looks.
      if (!m_.locked_ && !m_.queue_.empty()) m_.queue_.front()->wake();
    }
    if (granted_) m_.release_locked();  // handed over, but nobody took it: pass it on
  }

  // Joins the queue at the first attach, so the place is kept across spurious wake-ups.
  void attach(Waiter& waiter) override {
    std::lock_guard lock(m_.mutex_);
    waiter_ = &waiter;
    if (!queued_ && !granted_) {
      m_.queue_.push_back(this);
      queued_ = true;
    }
  }
  void detach(Waiter&) override {
    std::lock_guard lock(m_.mutex_);
    waiter_ = nullptr;
  }
  bool poll() override {
    std::lock_guard lock(m_.mutex_);
    if (!granted_ && !m_.locked_ && !m_.queue_.empty() && m_.queue_.front() == this) {
      m_.queue_.pop_front();
      queued_ = false;
      m_.locked_ = true;
      granted_ = true;
    }
    return granted_;
  }

  // Called by the mutex when it hands the lock over; the mutex's lock is held.
  void grant() {
    queued_ = false;
    granted_ = true;
    wake();
  }

  void wake() {
    if (waiter_) fire(*waiter_);
  }

  // The caller now owns the lock through a guard.
  void take() {
    std::lock_guard lock(m_.mutex_);
    granted_ = false;
  }

 private:
  AsyncMutex& m_;
  Waiter* waiter_ = nullptr;
  bool queued_ = false;
  bool granted_ = false;
};

}  // namespace detail

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  detail::MutexTicket ticket(*this);
  co_await detail::first_of(ticket);
  ticket.take();
  co_return Guard(*this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void AsyncMutex::release() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void AsyncMutex::release_locked() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  detail::MutexTicket* next = queue_.front();
  queue_.pop_front();
  next->grant();
}

}  // namespace noreth::async
