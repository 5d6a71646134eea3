/*
 * Checks what a receiver of a watched value regards as new: sends after its subscription, merged
 * sends, sends of an equal value and the end of the sender. Waits are stepped on an io_context by
 * settling it before and after each send, and the last test sends from another thread instead.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/testing.hpp"
#include "base/async/watch.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

TEST(Watch, ReceiverWaitsForTheNextSend) {
  asio::io_context ctx;
  WatchSender<std::string> sender("a");
  auto rx = sender.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), "a");
  auto w = start(ctx, rx.changed());
  settle(ctx);
  EXPECT_FALSE(w->done);
  sender.send("b");
  settle(ctx);
  EXPECT_EQ(w->value, true);
  EXPECT_EQ(rx.get(), "b");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, SeveralSendsCountAsOneChangeAndEqualValuesCount) {
  WatchSender<int> sender(1);
  auto rx = sender.subscribe();
  asio::io_context ctx;  // destroyed first: its waiting coroutine goes before the receiver
  sender.send(1);        // equal to the old value: still a change
  sender.send(1);
  auto first = start(ctx, rx.changed());
  settle(ctx);
  EXPECT_EQ(first->value, true);
  auto second = start(ctx, rx.changed());
  settle(ctx);
  EXPECT_FALSE(second->done);
}

TEST(Watch, EachReceiverSeesTheChangeAndCopiesKeepWhatWasSeen) {
  WatchSender<int> sender(0);
  auto a = sender.subscribe();
  sender.send(1);
  auto b = sender.subscribe();  // subscribes after the send: nothing unseen
  auto c = a;                   // a copy has not seen the send either
  EXPECT_TRUE(a.has_changed());
  EXPECT_FALSE(b.has_changed());
  a.mark_seen();
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(c.has_changed());
}

TEST(Watch, GoneSenderEndsEveryWait) {
  asio::io_context ctx;
  auto sender = std::make_unique<StopSender>(false);
  StopFlag flag = sender->subscribe();
  // Leaves one unseen version, so the next wait ends with true without parking.
  sender->send(false);
  auto w = start(ctx, flag.changed());
  settle(ctx);
  EXPECT_EQ(w->value, true);  // the send before the sender went away is seen first
  // The earlier send is already marked seen, so only the reset of the sender can end this wait.
  auto waiting = start(ctx, flag.changed());
  settle(ctx);
  EXPECT_FALSE(waiting->done);
  EXPECT_FALSE(stop_requested(flag));
  sender.reset();
  settle(ctx);
  EXPECT_EQ(waiting->value, false);
  auto again = start(ctx, flag.changed());
  settle(ctx);
  EXPECT_EQ(again->value, false);
  EXPECT_TRUE(flag.closed());
  // The value is still false; the closed state alone makes this a stop.
  EXPECT_TRUE(stop_requested(flag));
}

TEST(Watch, StopFromAnotherThread) {
  asio::io_context ctx;
  StopSender sender(false);
  StopFlag flag = sender.subscribe();
  auto loop = [&]() -> asio::awaitable<int> {
    int changes = 0;
    do {
      // The answer is ignored because a send and a gone sender both lead to the same check of the
      // flag.
      co_await flag.changed();
      ++changes;
    } while (!stop_requested(flag));
    co_return changes;
  };
  auto w = start(ctx, loop());
  std::jthread runner([&] { ctx.run(); });
  for (int i = 0; i < 100; ++i) sender.send(false);
  sender.send(true);
  // The join returns because the last send is true: it ends the loop, which leaves the context
  // without work.
  runner.join();
  ASSERT_TRUE(w->value);
  // Sends between two waits merge, so 101 sends can give from 1 to 101 changes, and only the lower
  // bound is certain.
  EXPECT_GE(*w->value, 1);
  EXPECT_TRUE(flag.get());
}

}  // namespace
}  // namespace noreth::async
