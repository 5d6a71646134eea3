/*
 * Checks how coroutine waits on a stored notification, a watched stop flag and timers come to an
 * end, singly and combined through wait_first. Nearly the whole set follows one pattern: start a
 * wait on an io_context, settle it so that the coroutine parks or finishes, change a source,
 * settle again and look at the handle. What the wait consumed is then read back from the sources
 * themselves, so both the outcome and its side effects are pinned. The last test gives up this
 * stepping and runs two coroutines on four threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/testing.hpp"
#include "base/async/timers.hpp"
#include "base/async/wake.hpp"
#include "base/async/watch.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

TEST(Wake, StoredNotificationEndsTheNextWaitAtOnce) {
  asio::io_context ctx;
  Wake wake;
  EXPECT_FALSE(wake.pending());
  wake.notify();
  wake.notify();  // permits do not add up
  EXPECT_TRUE(wake.pending());
  EXPECT_TRUE(wake.pending());  // looking takes nothing
  auto first = start(ctx, wake.wait());
  settle(ctx);
  EXPECT_TRUE(first->value);
  EXPECT_FALSE(wake.pending());
  // The first wait spent the single permit left by two notifications, so this one has to park
  // until the next notify.
  auto second = start(ctx, wake.wait());
  settle(ctx);
  EXPECT_FALSE(second->done);
  wake.notify();
  settle(ctx);
  EXPECT_TRUE(second->value);
  EXPECT_FALSE(wake.try_take());
}

TEST(Wake, OneNotificationEndsOneOfTwoWaits) {
  asio::io_context ctx;
  Wake wake;
  auto a = start(ctx, wake.wait());
  auto b = start(ctx, wake.wait());
  settle(ctx);
  wake.notify();
  settle(ctx);
  // Both waiters look after the notify, but only the first poll finds the permit. The sum leaves
  // open which of the two that is.
  EXPECT_EQ(int(a->done) + int(b->done), 1);
  wake.notify();
  settle(ctx);
  EXPECT_TRUE(a->done && b->done);
}

TEST(Wake, CancelledWaitLosesNoNotification) {
  asio::io_context ctx;
  Wake wake;
  asio::cancellation_signal cancel;
  auto w = start(ctx, wake.wait(), &cancel);
  // Parks the waiter first; otherwise the cancellation would hit a wait that has not begun, which
  // is a different case.
  settle(ctx);
  // Notified and cancelled before the waiter runs again: it ends cancelled, the permit stays.
  wake.notify();
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(wake.try_take());
}

TEST(Wake, WaiterDestroyedWithItsContextDetaches) {
  // The wake outlives the context, so a waiter still attached after the block would be reached by
  // the notify below.
  Wake wake;
  {
    asio::io_context ctx;
    auto w = start(ctx, wake.wait());
    settle(ctx);
  }
  wake.notify();  // no waiter left behind: the permit is stored
  EXPECT_TRUE(wake.try_take());
}

// When several sources are ready, the earliest argument wins and the others stay ready.
TEST(WaitFirst, PrefersStopThenTimerThenWake) {
  // `winner` is the index in argument order: stop 0, timer 1, wake 2. The last two rows each leave
  // out one loser, so the leftover checks also see a source that was never ready.
  struct Case {
    bool stop, tick, wake;
    std::size_t winner;
  };
  for (Case c : {Case{true, true, true, 0}, Case{false, true, true, 1}, Case{false, false, true, 2},
                 Case{true, false, true, 0}, Case{true, true, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.stop << c.tick << c.wake);
    asio::io_context ctx;
    StopSender sender(false);
    StopFlag stop = sender.subscribe();
    Wake wake;
    // A tick is due now, or only in an hour.
    IntervalTimer timer(std::chrono::hours(1),
                        c.tick ? Clock::now() : Clock::now() + std::chrono::hours(1));
    if (c.stop) sender.send(true);
    if (c.wake) wake.notify();
    auto w = start(ctx, wait_first(stop, timer, wake));
    settle(ctx);
    ASSERT_TRUE(w->value);
    EXPECT_EQ(*w->value, c.winner);
    // Only the winner was consumed.
    EXPECT_EQ(stop.has_changed(), c.stop && c.winner != 0);
    // The period is an hour, so a tick consumed by the wait cannot fall due again during the test:
    // the second row expects false here.
    EXPECT_EQ(timer.take(Clock::now()), c.tick && c.winner != 1);
    EXPECT_EQ(wake.try_take(), c.wake && c.winner != 2);
  }
}

TEST(WaitFirst, SleepsUntilASourceBecomesReady) {
  asio::io_context ctx;
  StopSender sender(false);
  StopFlag stop = sender.subscribe();
  Wake wake;
  IntervalTimer timer(std::chrono::hours(1), Clock::now() + std::chrono::hours(1));
  auto w = start(ctx, wait_first(stop, timer, wake));
  settle(ctx);
  EXPECT_FALSE(w->done);
  wake.notify();
  settle(ctx);
  ASSERT_TRUE(w->value);
  EXPECT_EQ(*w->value, 2u);

  // The first wait took the permit and the timer is an hour away, so this call parks too.
  auto s = start(ctx, wait_first(stop, timer, wake));
  settle(ctx);
  sender.send(false);  // a change that leaves the flag false still ends the wait
  settle(ctx);
  ASSERT_TRUE(s->value);
  EXPECT_EQ(*s->value, 0u);
  EXPECT_FALSE(stop_requested(stop));
}

TEST(WaitFirst, WakesWhenATimerFallsDue) {
  asio::io_context ctx;
  Wake wake;
  Deadline soon(std::chrono::milliseconds(5));
  auto w = start(ctx, wait_first(wake, soon));
  // Runs the context until its work ends, which gives the 5 ms deadline time to pass.
  ctx.run();
  ASSERT_TRUE(w->value);
  EXPECT_EQ(*w->value, 1u);
  // A deadline is not used up by the wait it ended: it still polls as due.
  EXPECT_TRUE(soon.poll());
}

TEST(WaitFirst, CancelledWaitThrowsAndConsumesNothing) {
  asio::io_context ctx;
  Wake wake;
  StopSender sender(false);
  StopFlag stop = sender.subscribe();
  asio::cancellation_signal cancel;
  auto w = start(ctx, wait_first(stop, wake), &cancel);
  settle(ctx);
  // Both sources become ready while the waiter is parked, and the cancellation follows before it
  // runs again. Neither may be marked as taken.
  sender.send(true);
  wake.notify();
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(stop.has_changed());
  EXPECT_TRUE(wake.try_take());
}

TEST(WaitFirst, CancellationBeforeTheWaitBegins) {
  asio::io_context ctx;
  Wake wake;
  wake.notify();
  asio::cancellation_signal cancel;
  auto w = start(ctx, wake.wait(), &cancel);
  // There is no settle before this, so the cancellation precedes the wait. The stored permit would
  // otherwise end the wait at once with success.
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(wake.try_take());
}

// Wake-ups sent from other threads to coroutines running on a multi-threaded io_context: every
// round trip completes (run under the sanitizers to catch races).
TEST(WaitFirst, PingPongAcrossThreads) {
  asio::io_context ctx;
  constexpr int rounds = 2000;
  Wake ping, pong;
  StopSender sender(false);
  StopFlag stop = sender.subscribe();
  std::atomic<int> pongs = 0;
  auto responder = [&]() -> asio::awaitable<void> {
    for (;;) {
      // The stop flag comes first, yet it cuts off no round: the player sends it only after the
      // last pong, when no ping is outstanding.
      std::size_t i = co_await wait_first(stop, ping);
      if (i == 0) co_return;
      ++pongs;
      pong.notify();
    }
  };
  // Strict alternation matters: two pings without a pong between them would merge into one permit
  // and the counts would fall short.
  auto player = [&]() -> asio::awaitable<int> {
    for (int i = 0; i < rounds; ++i) {
      ping.notify();
      co_await pong.wait();
    }
    sender.send(true);
    co_return rounds;
  };
  // Both coroutines are queued before the threads start, since run returns at once on a context
  // without work.
  auto r = start(ctx, responder());
  auto p = start(ctx, player());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  // Destroying the jthreads joins them, so the results are read after all the running has ended.
  threads.clear();
  EXPECT_TRUE(r->value);
  EXPECT_EQ(p->value, rounds);
  EXPECT_EQ(pongs, rounds);
}

}  // namespace
}  // namespace noreth::async
