#include "base/async/channel.hpp"

#include <memory>
#include <optional>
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

asio::awaitable<bool> send(ChannelSender<std::string>& tx, std::string v) {
  bool ok = co_await tx.send(std::move(v));
  co_return ok;
}

asio::awaitable<std::optional<std::string>> recv(ChannelReceiver<std::string>& rx) {
  std::optional<std::string> v = co_await rx.recv();
  co_return v;
}

// A full channel holds senders back until the receiver makes room; values keep their order.
TEST(Channel, SendWaitsWhileFullAndValuesKeepTheirOrder) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<std::string>::make(2);
  auto a = start(ctx, send(tx, "a"));
  auto b = start(ctx, send(tx, "b"));
  auto c = start(ctx, send(tx, "c"));
  settle(ctx);
  EXPECT_TRUE(a->done && b->done);
  EXPECT_FALSE(c->done);
  EXPECT_EQ(rx.queued(), 2u);

  auto first = start(ctx, recv(rx));
  settle(ctx);
  EXPECT_EQ(first->value, std::optional<std::string>("a"));
  EXPECT_TRUE(c->done);
  EXPECT_EQ(c->value, true);
  for (const char* want : {"b", "c"}) {
    auto r = start(ctx, recv(rx));
    settle(ctx);
    EXPECT_EQ(r->value, std::optional<std::string>(want));
  }
}

// The receiver sees the end only after the last sender is gone and every value is taken.
TEST(Channel, ClosesWhenEverySenderIsGoneAndItIsEmpty) {
  asio::io_context ctx;
  auto made = Channel<std::string>::make(4);
  ChannelReceiver<std::string> rx = std::move(made.second);
  auto tx = std::make_optional(std::move(made.first));
  auto copy = std::make_optional(*tx);
  start(ctx, send(*tx, "kept"));
  settle(ctx);
  tx.reset();
  auto r1 = start(ctx, recv(rx));
  settle(ctx);
  EXPECT_EQ(r1->value, std::optional<std::string>("kept"));
  auto r2 = start(ctx, recv(rx));
  settle(ctx);
  EXPECT_FALSE(r2->done);  // one sender is left
  copy.reset();
  settle(ctx);
  ASSERT_TRUE(r2->done && r2->value);
  EXPECT_FALSE(*r2->value);
}

// Without a receiver a send answers false at once, also one that was waiting for room.
TEST(Channel, SendsFailWhenTheReceiverIsGone) {
  asio::io_context ctx;
  auto made = Channel<std::string>::make(1);
  ChannelSender<std::string> tx = std::move(made.first);
  auto rx = std::make_optional(std::move(made.second));
  auto a = start(ctx, send(tx, "a"));
  auto b = start(ctx, send(tx, "b"));
  settle(ctx);
  EXPECT_EQ(a->value, true);
  EXPECT_FALSE(b->done);
  EXPECT_TRUE(tx.open());
  rx.reset();
  settle(ctx);
  EXPECT_EQ(b->value, false);
  EXPECT_FALSE(tx.open());
  auto c = start(ctx, send(tx, "c"));
  settle(ctx);
  EXPECT_EQ(c->value, false);
}

// A cancelled send puts nothing into the channel.
TEST(Channel, ACancelledSendDeliversNothing) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<std::string>::make(1);
  start(ctx, send(tx, "a"));
  asio::cancellation_signal cancel;
  auto b = start(ctx, send(tx, "b"), &cancel);
  settle(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(b->aborted());
  auto r = start(ctx, recv(rx));
  settle(ctx);
  EXPECT_EQ(r->value, std::optional<std::string>("a"));
  EXPECT_EQ(rx.queued(), 0u);
}

// As a source of `wait_first`, a waiting value is consumed only when the receiver is chosen.
TEST(Channel, TheReceiverIsASourceForWaitFirst) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<std::string>::make(4);
  Wake wake;
  start(ctx, send(tx, "v"));
  settle(ctx);
  wake.notify();
  auto pick = [&]() -> asio::awaitable<std::size_t> {
    std::size_t i = co_await wait_first(wake, rx);
    co_return i;
  };
  auto first = start(ctx, pick());
  settle(ctx);
  EXPECT_EQ(first->value, 0u);  // the wake-up comes first in the list
  EXPECT_EQ(rx.queued(), 1u);
  auto second = start(ctx, pick());
  settle(ctx);
  EXPECT_EQ(second->value, 1u);
  EXPECT_EQ(rx.take(), std::optional<std::string>("v"));
}

}  // namespace
}  // namespace noreth::async
