#pragma once
// The one waiting mechanism of the async kit.
//
// Every primitive of the kit (stop flag, wake-up, interval timer, mutex, broadcast, task set,
// blocking pool) is a `detail::Source`: something that is either ready or not, and that tells the
// waiters attached to it when it may have become ready. A coroutine waits on one or several sources
// with `wait_first`, which polls them in argument order, so when several are ready the earliest
// argument wins and only that one is consumed.
//
//   switch (co_await async::wait_first(stop, timer, wake)) {
//     case 0: ...  // the stop flag changed (checked first)
//     case 1: ...  // the timer ticked
//     case 2: ...  // the wake-up fired
//   }
//
// Cancellation: every wait of the kit honours asio's per-operation cancellation (terminal type,
// the default of `asio::awaitable`), including cancellation that was requested before the wait
// began. A cancelled wait throws `asio::system_error` with `asio::error::operation_aborted` and
// consumes nothing. A coroutine frame that is destroyed while waiting (its io_context shut down)
// detaches from its sources cleanly.
//
// Thread safety: sources may be made ready from any thread; the waiting coroutine may run on any
// thread of a multi-threaded io_context. The objects passed to `wait_first` must outlive the wait.
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace noreth::async {

using Clock = std::chrono::steady_clock;

namespace detail {

// One waiting coroutine. `fire` may be called from any thread, any number of times.
class Waiter;
void fire(Waiter& waiter);

// The waiters attached to one source, with the mutex that guards both them and the state they wait
// for. The owner changes its state with `mutex` held and then calls `fire_all`, still holding it.
class Signal {
 public:
  mutable std::mutex mutex;

  void attach(Waiter& waiter);  // locks `mutex`
  void detach(Waiter& waiter);  // locks `mutex`
  void fire_all();              // tells every attached waiter to look again; `mutex` held

 private:
  std::vector<Waiter*> waiters_;
};

// Something a coroutine can wait for.
class Source {
 public:
  // Answers whether the source is ready and, when it is, consumes that readiness (takes the
  // permit, marks the change seen, takes the tick...). Called from the waiting coroutine only.
  virtual bool poll() = 0;
  // Attaches / detaches a waiter that must be fired whenever the source may have become ready.
  virtual void attach(Waiter&) {}
  virtual void detach(Waiter&) {}
  // The instant at which the source becomes ready by itself, if any (timers).
  virtual std::optional<Clock::time_point> due() const { return std::nullopt; }

 protected:
  ~Source() = default;
};

// A source whose readiness is guarded by its own signal.
class SignalSource : public Source {
 public:
  void attach(Waiter& waiter) override { signal_.attach(waiter); }
  void detach(Waiter& waiter) override { signal_.detach(waiter); }

 protected:
  ~SignalSource() = default;
  Signal signal_;
};

// A fixed list of sources, copied by value into the waiting coroutine.
struct SourceList {
  static constexpr std::size_t max = 4;
  std::array<Source*, max> items{};
  std::size_t size = 0;
};

// Waits until one source of the list is ready (polling them in list order) and answers its index.
asio::awaitable<std::size_t> first_of(SourceList sources);

// Waits until the one source is ready.
inline asio::awaitable<std::size_t> first_of(Source& source) {
  SourceList list;
  list.items[0] = &source;
  list.size = 1;
  return first_of(list);
}

}  // namespace detail

// Waits until one of `sources` is ready, consumes that one and answers its position in the
// argument list (0 for the first). When several are ready, the earliest argument wins; the others
// are left untouched. Accepts up to four sources.
template <class... S>
asio::awaitable<std::size_t> wait_first(S&... sources) {
  static_assert(sizeof...(S) >= 1 && sizeof...(S) <= detail::SourceList::max);
  detail::SourceList list{{static_cast<detail::Source*>(&sources)...}, sizeof...(S)};
  return detail::first_of(list);
}

}  // namespace noreth::async
