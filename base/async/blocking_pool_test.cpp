#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"

namespace noreth::async {
namespace {

using testing::start;

// Runs `ctx` until the coroutine `s` has ended.
template <class S>
void run_until_done(asio::io_context& ctx, const S& s) {
  ctx.restart();
  while (!s->done) ctx.run_one();
}

TEST(BlockingPool, RunsOffTheIoThreadAndAnswersTheValue) {
  asio::io_context ctx;
  BlockingPool pool(2);
  auto io_thread = std::this_thread::get_id();
  auto w = start(
      ctx, pool.run([io_thread] { return std::this_thread::get_id() != io_thread ? 42 : -1; }));
  run_until_done(ctx, w);
  EXPECT_EQ(w->value, 42);
}

TEST(BlockingPool, RethrowsWhatTheJobThrewAndTakesMoveOnlyJobs) {
  asio::io_context ctx;
  BlockingPool pool(1);
  auto failing = start(ctx, pool.run([]() -> int { throw std::runtime_error("disk"); }));
  run_until_done(ctx, failing);
  ASSERT_TRUE(failing->error);
  EXPECT_THROW(std::rethrow_exception(failing->error), std::runtime_error);

  auto p = std::make_unique<int>(7);
  int seen = 0;
  auto move_only = start(ctx, pool.run([p = std::move(p), &seen] { seen = *p; }));
  run_until_done(ctx, move_only);
  EXPECT_TRUE(move_only->value);
  EXPECT_EQ(seen, 7);
}

TEST(BlockingPool, CancelledBeforeItStartsTheJobNeverRuns) {
  asio::io_context ctx;
  BlockingPool pool(1);
  std::promise<void> unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  auto blocker = start(ctx, pool.run([gate] { gate.wait(); }));
  std::atomic<bool> ran = false;
  asio::cancellation_signal cancel;
  auto queued = start(ctx, pool.run([&ran] { ran = true; }), &cancel);
  ctx.poll();
  cancel.emit(asio::cancellation_type::terminal);
  run_until_done(ctx, queued);
  EXPECT_TRUE(queued->aborted());
  unblock.set_value();
  run_until_done(ctx, blocker);
  // The single pool thread has finished the blocker; a further job proves the queue moved on.
  auto after = start(ctx, pool.run([] { return 1; }));
  run_until_done(ctx, after);
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, CancelledWhileRunningEndsTheWaitAndTheJobFinishes) {
  asio::io_context ctx;
  BlockingPool pool(1);
  std::promise<void> started, unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  std::atomic<bool> finished = false;
  asio::cancellation_signal cancel;
  auto w = start(ctx, pool.run([&] {
    started.set_value();
    gate.wait();
    finished = true;
  }),
                 &cancel);
  ctx.poll();
  started.get_future().wait();
  cancel.emit(asio::cancellation_type::terminal);
  run_until_done(ctx, w);
  EXPECT_TRUE(w->aborted());
  EXPECT_FALSE(finished);
  unblock.set_value();
  auto after = start(ctx, pool.run([] { return 1; }));
  run_until_done(ctx, after);
  EXPECT_TRUE(finished);
}

// The queued job is dropped when the pool stops before its thread gets to it, or runs when the
// thread is quicker; either way its awaiter learns how it ended.
TEST(BlockingPool, DestroyingThePoolEndsEveryWait) {
  asio::io_context ctx;
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> started, unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  auto running = start(ctx, pool->run([&] {
    started.set_value();
    gate.wait();
    return 5;
  }));
  std::atomic<bool> ran = false;
  auto queued = start(ctx, pool->run([&ran] { ran = true; }));
  ctx.poll();
  started.get_future().wait();
  std::jthread destroyer([&] { pool.reset(); });  // waits for the running job
  unblock.set_value();
  destroyer.join();
  run_until_done(ctx, queued);
  run_until_done(ctx, running);
  EXPECT_EQ(queued->aborted(), !ran);
  EXPECT_EQ(bool(queued->value), bool(ran));
  EXPECT_EQ(running->value, 5);
}

}  // namespace
}  // namespace noreth::async
