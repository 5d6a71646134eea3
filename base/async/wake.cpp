#include "base/async/wake.hpp"

#include <utility>

namespace noreth::async {

void Wake::notify() {
  std::lock_guard lock(signal_.mutex);
  permit_ = true;
  // Every waiter looks; the first to poll takes the permit, the others wait again. A waiter that
  // is cancelled meanwhile takes nothing, so the permit is never lost.
  signal_.fire_all();
}

asio::awaitable<void> Wake::wait() {
  co_await detail::first_of(*this);
}

bool Wake::pending() const {
  std::lock_guard lock(signal_.mutex);
  return permit_;
}

bool Wake::poll() {
  std::lock_guard lock(signal_.mutex);
  return std::exchange(permit_, false);
}

}  // namespace noreth::async
