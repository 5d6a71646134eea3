/*
 * Exercises a broadcast channel's delivery, lag reports and closing. The synchronous tests send
 * and then empty a receiver with drain, which lists values, lag and close in the order they came.
 * The last two tests run recv as a coroutine on an io_context, the final one with the reader on a
 * second thread.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/testing.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;
using Result = BroadcastReceiver<int>::Result;

Result value(int v) {
  return v;
}
Result lagged(std::uint64_t missed) {
  return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
}
Result closed() {
  return std::unexpected(RecvError{RecvError::Kind::closed});
}

// Takes results without waiting. An empty answer ends the loop and is not listed, while a close is
// kept as the last entry.
std::vector<Result> drain(BroadcastReceiver<int>& rx) {
  std::vector<Result> out;
  while (auto r = rx.try_recv()) {
    out.push_back(*r);
    if (*r == closed()) break;  // a closed channel answers closed every time
  }
  return out;
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  Broadcast<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain(a), (std::vector<Result>{value(1), value(2)}));
  EXPECT_EQ(drain(b), (std::vector<Result>{value(1), value(2)}));
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndLaterReceiversStartAfterIt) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(drain(rx), (std::vector<Result>{value(2)}));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostThenGetsTheOldestKept) {
  Broadcast<int> tx(256);
  auto slow = tx.subscribe();
  auto quick = tx.subscribe();
  for (int i = 0; i < 300; ++i) {
    tx.send(i);
    EXPECT_EQ(quick.try_recv(), value(i));
  }
  // 300 values went through a capacity of 256, so the oldest 44 (0 to 43) are lost. One lag report
  // plus values 44 to 299 makes 257 entries.
  std::vector<Result> got = drain(slow);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], lagged(44));
  EXPECT_EQ(got[1], value(44));
  EXPECT_EQ(got.back(), value(299));
  EXPECT_FALSE(quick.try_recv());
}

TEST(Broadcast, ReceiversDrainWhatIsKeptWhenTheLastSenderGoes) {
  auto tx = std::make_unique<Broadcast<int>>(2);
  auto rx = tx->subscribe();
  auto second_sender = std::make_unique<Broadcast<int>>(*tx);
  tx->send(1);
  tx->send(2);
  tx->send(3);
  tx.reset();
  // second_sender still keeps the channel open, so this list ends without a close. Capacity 2 has
  // pushed out the 1.
  EXPECT_EQ(drain(rx), (std::vector<Result>{lagged(1), value(2), value(3)}));
  second_sender.reset();
  EXPECT_EQ(drain(rx), (std::vector<Result>{closed()}));
  EXPECT_EQ(drain(rx), (std::vector<Result>{closed()}));
}

TEST(Broadcast, RecvWaitsForASendAndCancelledRecvTakesNothing) {
  asio::io_context ctx;
  Broadcast<std::string> tx(4);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  auto cancelled = start(ctx, rx.recv(), &cancel);
  settle(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(cancelled->aborted());

  auto w = start(ctx, rx.recv());
  settle(ctx);
  EXPECT_FALSE(w->done);
  tx.send("hello");
  settle(ctx);
  ASSERT_TRUE(w->value);
  EXPECT_EQ(*w->value, std::string("hello"));
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ReceiverOnAnotherThreadSeesEveryValueOrALag) {
  asio::io_context ctx;
  Broadcast<int> tx(16);
  auto rx = tx.subscribe();
  auto reader = [&]() -> asio::awaitable<std::uint64_t> {
    std::uint64_t seen = 0;  // values received plus values reported lost
    for (;;) {
      Result r = co_await rx.recv();
      if (r) {
        ++seen;
      } else if (r.error().kind == RecvError::Kind::lagged) {
        seen += r.error().missed;
      } else {
        co_return seen;
      }
    }
  };
  auto w = start(ctx, reader());
  std::jthread runner([&] { ctx.run(); });
  {
    // Leaving this block destroys the sender, which closes the channel. The reader then returns
    // and run ends; without that the join would hang.
    Broadcast<int> sender = std::move(tx);
    for (int i = 0; i < 5000; ++i) sender.send(i);
  }
  runner.join();
  // Timing decides how many values are received, but received plus missed must still come to 5000.
  EXPECT_EQ(w->value, 5000u);
}

}  // namespace
}  // namespace noreth::async
