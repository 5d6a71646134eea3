#include "base/async/wait.hpp"

#include <algorithm>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace noreth::async::detail {

// A waiting coroutine sleeps on a private timer. Firing it cancels the timer (which completes the
// wait at once through the io_context's queue); a due source sets the timer's expiry. The timer is
// only touched under `mutex_`, so firing from other threads is safe.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : timer_(executor) {}

  void fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (waiting_) timer_.cancel();
  }

  // Forgets earlier firings; called before the sources are polled again.
  void rearm() {
    std::lock_guard lock(mutex_);
    fired_ = false;
  }

  // Sleeps until fired (also when fired since the last `rearm`), until `due`, or until cancelled.
  asio::awaitable<void> sleep(std::optional<Clock::time_point> due) {
    auto initiate = [this, due](auto handler) {
      std::lock_guard lock(mutex_);
      timer_.expires_at(due.value_or(Clock::time_point::max()));
      timer_.async_wait(std::move(handler));
      waiting_ = true;
      if (fired_) timer_.cancel();
    };
    std::error_code ignored;  // why the timer ended does not matter: the sources are polled again
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
    std::lock_guard lock(mutex_);
    waiting_ = false;
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  bool waiting_ = false;
  asio::steady_timer timer_;
};

void fire(Waiter& waiter) {
  waiter.fire();
}

void Signal::attach(Waiter& waiter) {
  std::lock_guard lock(mutex);
  waiters_.push_back(&waiter);
}

void Signal::detach(Waiter& waiter) {
  std::lock_guard lock(mutex);
  std::erase(waiters_, &waiter);
}

void Signal::fire_all() {
  for (Waiter* w : waiters_) w->fire();
}

namespace {

// Keeps a waiter attached to every source of a list for as long as it lives.
class Attachment {
 public:
  Attachment(const SourceList& sources, Waiter& waiter) : sources_(sources), waiter_(waiter) {
    for (std::size_t i = 0; i < sources_.size; ++i) sources_.items[i]->attach(waiter_);
  }
  ~Attachment() {
    for (std::size_t i = 0; i < sources_.size; ++i) sources_.items[i]->detach(waiter_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  const SourceList& sources_;
  Waiter& waiter_;
};

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

asio::awaitable<std::size_t> first_of(SourceList sources) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter waiter(executor);
  // Attach before polling: a source that becomes ready after its poll fires the waiter, so no
  // readiness is missed between the poll and the sleep.
  Attachment attachment(sources, waiter);
  for (;;) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    waiter.rearm();
    std::optional<Clock::time_point> due;
    for (std::size_t i = 0; i < sources.size; ++i) {
      if (sources.items[i]->poll()) co_return i;
      if (auto d = sources.items[i]->due()) due = due ? std::min(*due, *d) : *d;
    }
    co_await waiter.sleep(due);
  }
}

}  // namespace noreth::async::detail
