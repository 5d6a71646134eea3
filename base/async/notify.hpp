#pragma once
// A notifier that wakes every task waiting on it at once and stores nothing: a task sees a
// notification only when it was already listening when the notification was made.
//
//   auto listener = notify.listen();         // from now on
//   co_await async::wait_first(listener, deadline);
//
// Unlike `Wake` (one stored permit, one waiter), a notification made while nobody listens is
// lost, and one notification ends the waits of every listener.
//
// Thread safety: every member may be called from any thread; a listener belongs to one task.
#include <variant>

#include <asio/awaitable.hpp>

#include "base/async/watch.hpp"

namespace noreth::async {

class Notify {
 public:
  // A source for `wait_first`: ready once a notification made after `listen` has arrived.
  using Listener = WatchReceiver<std::monostate>;

  Notify() : sender_(std::monostate{}) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every current listener.
  void notify_all() { sender_.send(std::monostate{}); }
  // A listener that sees the notifications made from now on.
  Listener listen() const { return sender_.subscribe(); }
  // Waits for the next notification made after the wait began.
  asio::awaitable<void> wait() const {
    Listener listener = listen();
    co_await listener.changed();
  }

 private:
  WatchSender<std::monostate> sender_;
};

}  // namespace noreth::async
