/*
 * Checks that a spawned task runs without its handle, reports its end and can be cancelled from
 * another thread. Each test shares a Probe with a waiter coroutine, which blocks on go and records
 * in the flags whether it was cancelled or ran through.
 */
#include "base/async/task_handle.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/async/testing.hpp"
#include "base/async/wake.hpp"

namespace noreth::async {
namespace {

using testing::settle;

// The flags are atomic because the task may set them on another thread than the one running the
// test.
struct Probe {
  Wake go;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
};

asio::awaitable<int> waiter(std::shared_ptr<Probe> probe) {
  try {
    co_await probe->go.wait();
  } catch (const std::system_error&) {
    probe->cancelled = true;
    // Rethrowing ends the coroutine with the error, as an uncaught cancellation would.
    throw;
  }
  probe->done = true;
  co_return 7;
}

TEST(TaskHandle, RunsDetachedAndReportsItsEnd) {
  asio::io_context ctx;
  auto probe = std::make_shared<Probe>();
  TaskHandle h = TaskHandle::spawn(ctx.get_executor(), waiter(probe));
  settle(ctx);
  EXPECT_FALSE(h.finished());
  probe->go.notify();
  settle(ctx);
  EXPECT_TRUE(probe->done);
  EXPECT_TRUE(h.finished());
  h.cancel();  // after the end: nothing
  settle(ctx);
  EXPECT_FALSE(probe->cancelled);
}

TEST(TaskHandle, CancelFromAnotherThreadEndsTheTaskAtItsWait) {
  asio::io_context ctx;
  // Keeps run from returning before the task is spawned; resetting it later lets run end.
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto probe = std::make_shared<Probe>();
  TaskHandle h = TaskHandle::spawn(ctx.get_executor(), waiter(probe));
  TaskHandle copy = h;
  copy.cancel();
  work.reset();
  runner.join();  // the context runs out of work once the task has ended
  EXPECT_TRUE(probe->cancelled);
  EXPECT_FALSE(probe->done);
  EXPECT_TRUE(h.finished());
}

TEST(TaskHandle, DroppingTheHandleLeavesTheTaskRunning) {
  asio::io_context ctx;
  auto probe = std::make_shared<Probe>();
  TaskHandle::spawn(ctx.get_executor(), waiter(probe));
  settle(ctx);
  probe->go.notify();
  settle(ctx);
  EXPECT_TRUE(probe->done);
  // An empty handle has no task and counts as finished.
  EXPECT_TRUE(TaskHandle().finished());
}

}  // namespace
}  // namespace noreth::async
