#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/async_mutex.hpp"
#include "base/async/testing.hpp"
#include "base/async/wake.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

// Takes the lock, notes its name, and holds the lock until `release` is notified.
asio::awaitable<void> hold(AsyncMutex& m, std::string name, std::vector<std::string>& order,
                           Wake& release) {
  AsyncMutex::Guard g = co_await m.lock();
  order.push_back(name);
  co_await release.wait();
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<std::string> order;
  Wake release;
  std::vector<std::shared_ptr<testing::Spawned<void>>> tasks;
  for (const char* name : {"a", "b", "c", "d"}) {
    tasks.push_back(start(ctx, hold(m, name, order, release)));
    settle(ctx);
  }
  EXPECT_EQ(m.waiting(), 3u);
  for (int i = 0; i < 4; ++i) {
    release.notify();
    settle(ctx);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(m.locked());
}

// "a" holds the lock, "b" and "c" queue; "b" is cancelled either while it is still queued or
// right after "a" handed the lock to it, before it ran again. Either way "c" gets the lock next.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueueOrPassesTheLockOn) {
  for (bool after_hand_over : {false, true}) {
    SCOPED_TRACE(after_hand_over ? "after the hand-over" : "while queued");
    asio::io_context ctx;
    AsyncMutex m;
    std::vector<std::string> order;
    Wake release;
    asio::cancellation_signal cancel_b;
    auto a = start(ctx, hold(m, "a", order, release));
    settle(ctx);
    auto b = start(ctx, hold(m, "b", order, release), &cancel_b);
    auto c = start(ctx, hold(m, "c", order, release));
    settle(ctx);
    EXPECT_EQ(m.waiting(), 2u);
    if (after_hand_over) {
      release.notify();
      ctx.restart();
      ctx.run_one();  // "a" takes the permit, ends and hands the lock to "b"
      EXPECT_EQ(m.waiting(), 1u);
    }
    cancel_b.emit(asio::cancellation_type::terminal);
    settle(ctx);
    EXPECT_TRUE(b->aborted());
    EXPECT_EQ(m.waiting(), after_hand_over ? 0u : 1u);  // "c" holds the lock, or still queues
    for (int i = 0; i < 2; ++i) {
      release.notify();
      settle(ctx);
    }
    EXPECT_TRUE(a->value && c->value);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(m.locked());
  }
}

TEST(AsyncMutex, DestroyedCoroutinesReleaseTheLockAndLeaveTheQueue) {
  AsyncMutex m;
  std::vector<std::string> order;
  Wake release;
  asio::io_context keeper;
  {
    asio::io_context doomed;
    auto holder = start(doomed, hold(m, "holder", order, release));
    settle(doomed);
    auto queued = start(keeper, hold(m, "kept", order, release));
    settle(keeper);
    auto waiter = start(doomed, hold(m, "never", order, release));
    settle(doomed);
    EXPECT_EQ(m.waiting(), 2u);
  }  // the holder and one waiter are destroyed without running again
  settle(keeper);
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "kept"}));
  EXPECT_EQ(m.waiting(), 0u);
  release.notify();
  settle(keeper);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverAwaits) {
  asio::io_context ctx;
  AsyncMutex m;
  int counter = 0;  // deliberately not atomic: guarded by the async mutex
  std::atomic<int> inside = 0;
  std::atomic<bool> overlap = false;
  auto worker = [&]() -> asio::awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      AsyncMutex::Guard g = co_await m.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      int seen = counter;
      co_await asio::post(ex, asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::shared_ptr<testing::Spawned<void>>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(start(ctx, worker()));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  threads.clear();
  EXPECT_EQ(counter, 800);
  EXPECT_FALSE(overlap);
  for (auto& t : tasks) EXPECT_TRUE(t->value);
}

}  // namespace
}  // namespace noreth::async
