/*
 * Checks the pool through both ways in: coroutines on an io_context await `run` for a value, an
 * exception or a stop, while other tests `submit` bare jobs and follow them through promises and
 * atomics. Results are read once the job is known to be done: after io.run() returns, a future is
 * ready, or the pool has seen its threads leave. These waits have no time limit, so a job that
 * never finishes shows as a hang.
 */
#include "base/async/blocking_pool.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace noreth::async {
namespace {

// Waits (without a time limit of its own) until the stop token fires or `release` is set.
void block_until(std::stop_token stop, const std::atomic<bool>& release) {
  while (!stop.stop_requested() && !release.load()) std::this_thread::yield();
}

TEST(BlockingPoolTest, RunsOffTheIoThreadAndReturnsTheValue) {
  BlockingPool pool;
  asio::io_context io;
  std::string got;
  // This thread also calls io.run() below, so a differing id inside the job proves that it left
  // the loop's thread.
  auto io_thread = std::this_thread::get_id();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await pool.run([&](std::stop_token) {
          EXPECT_NE(std::this_thread::get_id(), io_thread);
          return std::string("done");
        });
        co_await pool.run([](std::stop_token) {});  // void jobs too
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "done");
}

// A caller on a strand may end its io_context as soon as run() returns: the pool thread must
// hold no copy of the strand by then (its destruction would reach the freed strand service).
TEST(BlockingPoolTest, CallerOnAStrandMayEndItsContextAtOnce) {
  // One pool serves all rounds, so its thread may still be leaving the previous job when that
  // round's context is destroyed; the many rounds give this race a chance to show.
  BlockingPool pool;
  for (int i = 0; i < 10000; ++i) {
    asio::io_context io;
    asio::co_spawn(
        asio::make_strand(io.get_executor()),
        [&]() -> asio::awaitable<void> { co_await pool.run([](std::stop_token) {}); },
        asio::detached);
    io.run();
  }
}

TEST(BlockingPoolTest, ExceptionReachesTheCoroutine) {
  BlockingPool pool;
  asio::io_context io;
  std::string caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // The explicit `int` matters: a lambda that only throws would deduce void and take the
          // other branch of `run`.
          co_await pool.run([](std::stop_token) -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "boom");
}

TEST(BlockingPoolTest, CancellingTheCoroutineSignalsTheJob) {
  BlockingPool pool;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<bool> started{false};
  // Stays false, so the token alone can end block_until.
  std::atomic<bool> never{false};
  bool saw_stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        saw_stop = co_await pool.run([&](std::stop_token stop) {
          started = true;
          block_until(stop, never);
          return stop.stop_requested();
        });
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Run until the job is blocked, then cancel from the io thread.
  while (!started) io.run_one_for(std::chrono::milliseconds(1));
  // The emit only requests a stop; the coroutine still waits for the job's answer, which is how
  // saw_stop gets set.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(saw_stop);
}

TEST(BlockingPoolTest, LongJobsDoNotStarveOthers) {
  // Many jobs that each wait for all the others to have started: they finish only when
  // every one of them has a thread.
  BlockingPool pool;
  // Must stay within the default max_threads: with room for only 23, those jobs would spin forever
  // waiting for the 24th.
  constexpr int kJobs = 24;
  std::atomic<int> started{0};
  std::vector<std::promise<void>> done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&, i](std::stop_token) {
      ++started;
      while (started.load() < kJobs) std::this_thread::yield();
      done[i].set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(started.load(), kJobs);
}

TEST(BlockingPoolTest, QueuesBeyondMaxThreads) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 2, .keep_idle = std::chrono::seconds(10)});
  std::atomic<int> ran{0};
  std::vector<std::promise<void>> done(10);
  for (int i = 0; i < 10; ++i) {
    pool.submit([&, i](std::stop_token) {
      ++ran;
      // Set after the increment, so once all ten futures are ready `ran` must read 10.
      done[i].set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(BlockingPoolTest, DestroyingThePoolStopsRunningJobs) {
  std::atomic<bool> never{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  {
    // The inner scope makes the destructor wait for the job, so `stopped` is written before it is
    // checked.
    BlockingPool pool;
    pool.submit([&](std::stop_token stop) {
      started = true;
      block_until(stop, never);
      stopped = stop.stop_requested();
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(stopped.load());
}

TEST(BlockingPoolTest, ShutdownStopsRunningJobsAndLaterJobsStillRun) {
  BlockingPool pool;
  std::atomic<bool> never{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  pool.submit([&](std::stop_token stop) {
    started = true;
    block_until(stop, never);
    stopped = stop.stop_requested();
  });
  while (!started) std::this_thread::yield();
  pool.shutdown();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(pool.threads(), 0u);

  std::promise<bool> later;
  // The worker looks at the queue before the stopping flag, so this job still gets a new thread
  // and runs, with its token already signalled.
  pool.submit([&](std::stop_token stop) { later.set_value(stop.stop_requested()); });
  EXPECT_TRUE(later.get_future().get());
}

TEST(BlockingPoolTest, IdleThreadsLeave) {
  // After 1 ms without work the worker's wait times out and it leaves, bringing the count from 1
  // to 0.
  BlockingPool pool(
      BlockingPool::Options{.max_threads = 4, .keep_idle = std::chrono::milliseconds(1)});
  std::promise<void> done;
  pool.submit([&](std::stop_token) { done.set_value(); });
  done.get_future().wait();
  while (pool.threads() != 0) std::this_thread::yield();
  SUCCEED();
}

}  // namespace
}  // namespace noreth::async
