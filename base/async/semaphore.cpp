#include "base/async/semaphore.hpp"

#include <algorithm>

#include "base/async/wait.hpp"

namespace noreth::async {

namespace detail {

// One coroutine's place in the queue, living in its `acquire` frame.
class PermitTicket final : public Source {
 public:
  explicit PermitTicket(AsyncSemaphore& s) : s_(s) {}
  PermitTicket(const PermitTicket&) = delete;
  PermitTicket& operator=(const PermitTicket&) = delete;

  ~PermitTicket() {
    std::lock_guard lock(s_.mutex_);
    if (queued_) {
      std::erase(s_.queue_, this);
      // Free permits wait for the queue's front to poll: make sure the new front looks.
      wake_front_locked();
    }
    if (granted_) s_.give_back_locked();  // handed over, but nobody took it: pass it on
  }

  // Joins the queue at the first attach, so the place is kept across spurious wake-ups.
  void attach(Waiter& waiter) override {
    std::lock_guard lock(s_.mutex_);
    waiter_ = &waiter;
    if (!queued_ && !granted_) {
      s_.queue_.push_back(this);
      queued_ = true;
    }
  }
  void detach(Waiter&) override {
    std::lock_guard lock(s_.mutex_);
    waiter_ = nullptr;
  }
  bool poll() override {
    std::lock_guard lock(s_.mutex_);
    if (!granted_ && s_.free_ > 0 && !s_.queue_.empty() && s_.queue_.front() == this) {
      s_.queue_.pop_front();
      queued_ = false;
      --s_.free_;
      granted_ = true;
      wake_front_locked();  // a permit may be left for the next in line
    }
    return granted_;
  }

  // Called by the semaphore when it hands a permit over; the semaphore's lock is held.
  void grant() {
    queued_ = false;
    granted_ = true;
    wake();
  }

  void wake() {
    if (waiter_) fire(*waiter_);
  }

  // The caller now owns the permit.
  void take() {
    std::lock_guard lock(s_.mutex_);
    granted_ = false;
  }

 private:
  void wake_front_locked() {
    if (s_.free_ > 0 && !s_.queue_.empty()) s_.queue_.front()->wake();
  }

  AsyncSemaphore& s_;
  Waiter* waiter_ = nullptr;
  bool queued_ = false;
  bool granted_ = false;
};

}  // namespace detail

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  detail::PermitTicket ticket(*this);
  co_await detail::first_of(ticket);
  ticket.take();
  co_return Permit(*this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !queue_.empty()) return std::nullopt;
  --free_;
  return Permit(*this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void AsyncSemaphore::give_back() {
  std::lock_guard lock(mutex_);
  give_back_locked();
}

void AsyncSemaphore::give_back_locked() {
  if (queue_.empty()) {
    ++free_;
    return;
  }
  detail::PermitTicket* next = queue_.front();
  queue_.pop_front();
  next->grant();
}

}  // namespace noreth::async
