/*
 * Works out when periodic ticks fall and lets a coroutine wait for a tick or a deadline; both
 * waits go through first_of, whose successful poll of an interval timer also takes the tick.
 */
#include "base/async/timers.hpp"

#include <cassert>

namespace noreth::async {

Clock::time_point next_tick(Clock::time_point start, Clock::duration period, Clock::time_point due,
                            Clock::time_point now, MissedTicks missed) {
  if (missed == MissedTicks::burst) return due + period;
  // The division drops the part period: for 60s periods and now 200s after start, 200 / 60 + 1 =
  // 4, giving 240s.
  return start + period * ((now - start) / period + 1);
}

IntervalTimer::IntervalTimer(Clock::duration period, Clock::time_point start, MissedTicks missed)
    : start_(start), period_(period), missed_(missed), next_(start) {
  assert(period > Clock::duration::zero());
}

asio::awaitable<void> IntervalTimer::tick() {
  co_await detail::first_of(*this);
}

bool IntervalTimer::take(Clock::time_point now) {
  if (now < next_) return false;
  next_ = next_tick(start_, period_, next_, now, missed_);
  return true;
}

asio::awaitable<void> Deadline::wait() {
  co_await detail::first_of(*this);
}

}  // namespace noreth::async
