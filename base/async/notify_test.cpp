#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/notify.hpp"
#include "base/async/testing.hpp"
#include "base/async/timers.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

TEST(Notify, WakesEveryWaiterAtOnce) {
  asio::io_context ctx;
  Notify notify;
  auto a = start(ctx, notify.wait());
  auto b = start(ctx, notify.wait());
  settle(ctx);
  EXPECT_FALSE(a->done || b->done);
  notify.notify_all();
  settle(ctx);
  EXPECT_TRUE(a->done && b->done);
}

TEST(Notify, StoresNothingForLaterWaiters) {
  asio::io_context ctx;
  Notify notify;
  notify.notify_all();  // nobody listens: lost
  auto late = start(ctx, notify.wait());
  settle(ctx);
  EXPECT_FALSE(late->done);
  notify.notify_all();
  settle(ctx);
  EXPECT_TRUE(late->done);
  // One notification ends one wait; the next wait needs another.
  auto again = start(ctx, notify.wait());
  settle(ctx);
  EXPECT_FALSE(again->done);
  notify.notify_all();
  settle(ctx);
  EXPECT_TRUE(again->done);
}

TEST(Notify, ListenerSeesNotificationsFromItsCreationInWaitFirst) {
  asio::io_context ctx;
  Notify notify;
  notify.notify_all();
  auto listener = notify.listen();
  Deadline never(Clock::now() + std::chrono::hours(1));
  auto quiet = start(ctx, wait_first(never, listener));
  settle(ctx);
  EXPECT_FALSE(quiet->done);  // the notification before `listen` is not seen
  notify.notify_all();
  notify.notify_all();  // several count as one
  settle(ctx);
  EXPECT_EQ(quiet->value, 1u);
  EXPECT_FALSE(listener.has_changed());
  // A deadline still ends a wait nobody notifies.
  Deadline passed(Clock::now());
  auto timed = start(ctx, wait_first(listener, passed));
  settle(ctx);
  EXPECT_EQ(timed->value, 1u);
}

}  // namespace
}  // namespace noreth::async
