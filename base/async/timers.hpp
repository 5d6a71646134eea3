#pragma once
// Time sources for `wait_first`: a periodic timer and a one-off deadline. Both read the steady
// clock that asio's timers use; neither holds an executor, the waiting coroutine's is used.
//
// Thread safety: each object is meant to be owned by one task; it is not safe to use one object
// from two threads at once.
#include "base/async/wait.hpp"

namespace noreth::async {

// What a periodic timer does with ticks that fell due while nobody waited.
enum class MissedTicks {
  skip,   // deliver one late tick, then continue at the next whole period counted from the start
  burst,  // deliver every late tick, one per wait, without waiting
};

// The instant of the tick after one taken at `now` (`now` at or after the tick that was due).
Clock::time_point next_tick(Clock::time_point start, Clock::duration period, Clock::time_point due,
                            Clock::time_point now, MissedTicks missed);

// A periodic timer whose first tick is due at `start` (by default at once). With
// `MissedTicks::skip`, after a pass that overran several periods the next wait gives one tick at
// once and the following one falls on the next multiple of the period counted from `start`.
class IntervalTimer final : public detail::Source {
 public:
  // `period` must be positive.
  explicit IntervalTimer(Clock::duration period, Clock::time_point start = Clock::now(),
                         MissedTicks missed = MissedTicks::skip);

  // Waits for the next tick.
  asio::awaitable<void> tick();
  // Takes the tick due at `now`, if one is due.
  bool take(Clock::time_point now);
  Clock::time_point next_due() const { return next_; }

  bool poll() override { return take(Clock::now()); }
  std::optional<Clock::time_point> due() const override { return next_; }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

// A one-off instant: ready from `at` on, and it stays ready (taking it consumes nothing).
class Deadline final : public detail::Source {
 public:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  explicit Deadline(Clock::duration after) : at_(Clock::now() + after) {}

  // Sleeps until the deadline.
  asio::awaitable<void> wait();

  bool poll() override { return Clock::now() >= at_; }
  std::optional<Clock::time_point> due() const override { return at_; }

 private:
  Clock::time_point at_;
};

}  // namespace noreth::async
