/*
 * Checks the semaphore's limit, its first-come order and the return of permits. Most tests run
 * hold coroutines that acquire a permit, write their name into a shared vector and then block on a
 * shared Wake. The vector therefore records the order of admission, and each notification lets one
 * holder finish and give its permit back. Counts read at the end show that no permit was lost or
 * returned twice.
 */
#include "base/async/semaphore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/testing.hpp"
#include "base/async/wake.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

// Takes a permit, notes its name, and holds it until `release` is notified.
asio::awaitable<void> hold(AsyncSemaphore& s, std::string name, std::vector<std::string>& order,
                           Wake& release) {
  // The permit lives in the coroutine frame, so it goes back when the coroutine ends, whether by
  // finishing or by cancellation during the wait below.
  AsyncSemaphore::Permit p = co_await s.acquire();
  order.push_back(name);
  co_await release.wait();
}

// Moves the permit into shared storage, so it stays held after this coroutine has ended and the
// test decides when to release it.
asio::awaitable<void> take(AsyncSemaphore& s, std::shared_ptr<AsyncSemaphore::Permit> into) {
  *into = co_await s.acquire();
}

TEST(AsyncSemaphore, AtMostNHoldersAndTheRestInTheOrderTheyAsked) {
  asio::io_context ctx;
  AsyncSemaphore s(2);
  std::vector<std::string> order;
  Wake release;
  std::vector<std::shared_ptr<testing::Spawned<void>>> tasks;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    tasks.push_back(start(ctx, hold(s, name, order, release)));
    // Settling after each start fixes the queue order before the next task asks.
    settle(ctx);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.available(), 0u);
  EXPECT_EQ(s.waiting(), 3u);
  // The first three rounds admit "c", "d" and "e" in turn. The last two find the queue empty, so
  // the free count rises from 0 to 2.
  for (int i = 0; i < 5; ++i) {
    release.notify();
    settle(ctx);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const auto& t : tasks) EXPECT_TRUE(t->done);
  EXPECT_EQ(s.available(), 2u);
  EXPECT_EQ(s.waiting(), 0u);
}

// Two permits free at once (given back before anyone polls) reach two queued waiters.
TEST(AsyncSemaphore, EveryFreePermitReachesAWaiter) {
  asio::io_context ctx;
  AsyncSemaphore s(2);
  auto first = std::make_shared<AsyncSemaphore::Permit>();
  auto second = std::make_shared<AsyncSemaphore::Permit>();
  start(ctx, take(s, first));
  start(ctx, take(s, second));
  settle(ctx);
  ASSERT_TRUE(first->held() && second->held());

  std::vector<std::string> order;
  Wake release;
  auto c = start(ctx, hold(s, "c", order, release));
  auto d = start(ctx, hold(s, "d", order, release));
  settle(ctx);
  EXPECT_TRUE(order.empty());
  // Both releases happen before the context runs again. Each one pops the front ticket and grants
  // it directly, so the free count stays 0.
  first->release();
  second->release();
  settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d"}));
  for (int i = 0; i < 2; ++i) {
    release.notify();
    settle(ctx);
  }
  EXPECT_TRUE(c->done && d->done);
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueAndPassesAHandedPermitOn) {
  asio::io_context ctx;
  AsyncSemaphore s(1);
  std::vector<std::string> order;
  Wake release;
  asio::cancellation_signal cancel_b;
  auto a = start(ctx, hold(s, "a", order, release));
  settle(ctx);
  auto b = start(ctx, hold(s, "b", order, release), &cancel_b);
  auto c = start(ctx, hold(s, "c", order, release));
  settle(ctx);
  release.notify();  // "a" gives its permit to "b", which has not run yet
  // No settle separates the notify from this cancel. Whether the ticket of "b" is destroyed while
  // queued or already granted, its destructor leaves the permit to "c".
  cancel_b.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(b->aborted());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  release.notify();
  settle(ctx);
  EXPECT_EQ(s.available(), 1u);
}

// Taking without waiting never overtakes a queued waiter, and a permit so taken is given back
// like any other.
TEST(AsyncSemaphore, TryAcquireTakesOnlyAFreePermitNobodyWaitsFor) {
  asio::io_context ctx;
  AsyncSemaphore s(2);
  std::optional<AsyncSemaphore::Permit> one = s.try_acquire();
  ASSERT_TRUE(one && one->held());
  EXPECT_EQ(s.available(), 1u);

  std::vector<std::string> order;
  Wake release;
  auto a = start(ctx, hold(s, "a", order, release));
  settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(s.try_acquire());  // none free

  auto b = start(ctx, hold(s, "b", order, release));
  settle(ctx);
  ASSERT_EQ(s.waiting(), 1u);
  one.reset();  // goes straight to "b"
  settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  // The returned permit was handed over without ever being counted as free.
  EXPECT_FALSE(s.try_acquire());

  release.notify();
  settle(ctx);
  // Nobody is queued now, so the permit of the hold that just ended is free to take.
  std::optional<AsyncSemaphore::Permit> again = s.try_acquire();
  EXPECT_TRUE(again && again->held());
  release.notify();
  settle(ctx);
  EXPECT_TRUE(a->done && b->done);
  again.reset();
  EXPECT_EQ(s.available(), 2u);
}

}  // namespace
}  // namespace noreth::async
