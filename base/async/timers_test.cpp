#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/testing.hpp"
#include "base/async/timers.hpp"

namespace noreth::async {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;

const Clock::time_point t0 = Clock::time_point() + 1000s;

TEST(NextTick, SkipsMissedTicksAndBurstDeliversThem) {
  struct Case {
    Clock::duration due, now;  // offsets from the start
    MissedTicks missed;
    Clock::duration next;
  };
  for (Case c : {
           Case{0s, 0s, MissedTicks::skip, 60s},       // first tick taken on time
           Case{0s, 59s, MissedTicks::skip, 60s},      // taken late within the period
           Case{60s, 60s, MissedTicks::skip, 120s},    // on time
           Case{60s, 200s, MissedTicks::skip, 240s},   // overran: next whole multiple of the period
           Case{60s, 240s, MissedTicks::skip, 300s},   // exactly on a multiple: the next one
           Case{60s, 200s, MissedTicks::burst, 120s},  // burst: every late tick is delivered
       }) {
    SCOPED_TRACE(::testing::Message() << c.due.count() << " " << c.now.count());
    EXPECT_EQ(next_tick(t0, 60s, t0 + c.due, t0 + c.now, c.missed), t0 + c.next);
  }
}

TEST(IntervalTimer, FirstTickAtOnceThenOnePerPeriodWithMissedTicksSkipped) {
  IntervalTimer timer(60s, t0);
  EXPECT_TRUE(timer.take(t0));
  EXPECT_FALSE(timer.take(t0));
  EXPECT_FALSE(timer.take(t0 + 59s));
  EXPECT_TRUE(timer.take(t0 + 60s));
  // A pass that overran three periods: one late tick, no burst.
  EXPECT_TRUE(timer.take(t0 + 250s));
  EXPECT_FALSE(timer.take(t0 + 250s));
  EXPECT_EQ(timer.next_due(), t0 + 300s);
}

TEST(IntervalTimer, BurstDeliversEveryLateTick) {
  IntervalTimer timer(60s, t0, MissedTicks::burst);
  int ticks = 0;
  while (timer.take(t0 + 250s)) ++ticks;
  EXPECT_EQ(ticks, 5);  // 0, 60, 120, 180, 240
}

TEST(IntervalTimer, TickWaitsForThePeriod) {
  asio::io_context ctx;
  Clock::time_point begin = Clock::now();
  IntervalTimer timer(5ms, begin);
  auto first = start(ctx, timer.tick());
  settle(ctx);
  EXPECT_TRUE(first->value);  // at once, without waiting
  auto second = start(ctx, timer.tick());
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(second->value);
  EXPECT_GE(Clock::now(), begin + 5ms);
}

TEST(Deadline, WaitEndsAtTheInstantAndStaysReady) {
  asio::io_context ctx;
  Deadline d(2ms);
  auto w = start(ctx, d.wait());
  ctx.run();
  EXPECT_TRUE(w->value);
  EXPECT_TRUE(d.poll());
  EXPECT_TRUE(d.poll());
  EXPECT_FALSE(Deadline(1h).poll());
}

}  // namespace
}  // namespace noreth::async
