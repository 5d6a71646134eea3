/*
 * Checks task sets and bounded runs by stepping an io_context by hand. Most tests spawn child(),
 * which blocks on its own wake until the test notifies it, and call settle to run whatever can
 * proceed; the shared Board then shows which children started, how many run and how many were
 * cancelled. The thread-pool test instead drives one context from four threads and checks only the
 * sum of the results.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/task_set.hpp"
#include "base/async/testing.hpp"
#include "base/async/wake.hpp"

namespace noreth::async {
namespace {

using testing::settle;
using testing::start;

// What the children of a test share; children hold it by shared handle, as they should.
struct Board {
  std::vector<std::unique_ptr<Wake>> go;
  std::atomic<int> running = 0;
  std::atomic<int> max_running = 0;
  std::atomic<int> cancelled = 0;
  // Not atomic, unlike the counters: the tests that use child() drive its context from a single
  // thread.
  std::vector<int> started;

  explicit Board(int n) {
    for (int i = 0; i < n; ++i) go.push_back(std::make_unique<Wake>());
  }
};

// Waits for its go signal and answers its number; counts how it ended.
asio::awaitable<int> child(std::shared_ptr<Board> board, int n) {
  board->started.push_back(n);
  int now = ++board->running;
  int max = board->max_running;
  // A failed exchange reloads max, so the loop ends once this child's count is stored or another
  // has stored one at least as high.
  while (now > max && !board->max_running.compare_exchange_weak(max, now)) {
  }
  // A destructor lowers the count on every way out: return, exception, and destruction of the
  // suspended frame, where the catch below does not run.
  struct Leave {
    Board& b;
    ~Leave() { --b.running; }
  } leave{*board};
  try {
    co_await board->go[n]->wait();
  } catch (const std::system_error&) {
    ++board->cancelled;
    // Rethrown so that the set records an error for this child and not a value.
    throw;
  }
  co_return n;
}

TEST(TaskSet, HandsBackResultsInFinishingOrder) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(3);
  TaskSet<int> set(ctx.get_executor());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.spawn(child(board, i)), TaskId(i));
  EXPECT_EQ(set.size(), 3u);
  // The coroutine reaches set through this closure, so the closure is a named local that outlives
  // it.
  auto collect = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> ids;
    while (auto f = co_await set.next()) {
      EXPECT_EQ(f->result.value(), int(f->id));
      ids.push_back(int(f->id));
    }
    co_return ids;
  };
  auto c = start(ctx, collect());
  settle(ctx);
  // Settling after each notify lets one child finish and be answered before the next is released,
  // which fixes the finishing order.
  for (int i : {2, 0, 1}) {
    board->go[i]->notify();
    settle(ctx);
  }
  EXPECT_EQ(c->value, (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(set.empty());
}

// Finished children can be collected without waiting; running ones stay in the set.
TEST(TaskSet, TryNextTakesOnlyChildrenThatHaveFinished) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(3);
  TaskSet<int> set(ctx.get_executor());
  for (int i = 0; i < 3; ++i) set.spawn(child(board, i));
  settle(ctx);
  EXPECT_FALSE(set.try_next());
  board->go[1]->notify();
  board->go[2]->notify();
  settle(ctx);
  std::vector<int> ids;
  while (auto f = set.try_next()) ids.push_back(f->result.value());
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(set.size(), 1u);
  board->go[0]->notify();
  settle(ctx);
  auto last = set.try_next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, TaskId(0));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.try_next());
}

TEST(TaskSet, KeepsExceptionsAsResults) {
  asio::io_context ctx;
  TaskSet<void> set(ctx.get_executor());
  set.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the child runs
    // and not in the call that creates it.
    co_return;
  }());
  auto f = start(ctx, set.next());
  settle(ctx);
  // The outer optional says that the wait ended, the inner one that a child was answered.
  ASSERT_TRUE(f->value && *f->value);
  const auto& result = (*f->value)->result;
  ASSERT_FALSE(result);
  EXPECT_THROW(std::rethrow_exception(result.error()), std::runtime_error);
  auto none = start(ctx, set.next());
  settle(ctx);
  ASSERT_TRUE(none->value);
  EXPECT_FALSE(*none->value);
}

TEST(TaskSet, DroppingTheSetCancelsItsChildren) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(3);
  {
    TaskSet<int> set(ctx.get_executor());
    for (int i = 0; i < 3; ++i) set.spawn(child(board, i));
    settle(ctx);
    EXPECT_EQ(board->running, 3);
  }
  // Dropping the set only posts the cancellations to the children's strands; they are delivered
  // here. The children's own handles keep the shared state alive meanwhile.
  settle(ctx);
  EXPECT_EQ(board->cancelled, 3);
  EXPECT_EQ(board->running, 0);
  EXPECT_TRUE(ctx.stopped());  // nothing is left waiting
}

TEST(TaskSet, ChildDestroyedWithItsContextCountsAsAborted) {
  auto board = std::make_shared<Board>(1);
  // The parent's wait needs a context that outlives the one destroyed below.
  asio::io_context keeper;
  auto doomed = std::make_unique<asio::io_context>();
  TaskSet<int> set(doomed->get_executor());
  set.spawn(child(board, 0));
  settle(*doomed);
  // Destroys the child's suspended frame without resuming it; the destructor of its Outcome then
  // records the abort.
  doomed.reset();
  auto f = start(keeper, set.next());
  settle(keeper);
  ASSERT_TRUE(f->value && *f->value);
  EXPECT_FALSE((*f->value)->result);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ShutdownWaitsForEveryChild) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(2);
  TaskSet<int> set(ctx.get_executor());
  set.spawn(child(board, 0));
  set.spawn(child(board, 1));
  // Nothing has run yet: the children start, get cancelled and are collected, all within the next
  // settle.
  auto s = start(ctx, set.shutdown());
  settle(ctx);
  EXPECT_TRUE(s->value);
  EXPECT_EQ(board->cancelled, 2);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ChildrenRunInParallelOnAThreadPool) {
  asio::io_context ctx;
  TaskSet<int> set(ctx.get_executor());
  auto work = [](int n) -> asio::awaitable<int> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      // Each post gives up the thread and resumes on the child's own strand, so the children
      // interleave across the pool.
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_return n;
  };
  auto collect = [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i) set.spawn(work(i));
    int sum = 0;
    while (auto f = co_await set.next()) sum += f->result.value();
    co_return sum;
  };
  auto c = start(ctx, collect());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  // Clearing joins the threads, and each run() returns only when no work is left, so the value is
  // read after the last write.
  threads.clear();
  EXPECT_EQ(c->value, 199 * 200 / 2);
}

TEST(BoundedRun, StartsInOrderWithAtMostLimitInFlight) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(7);
  BoundedRun<int> run(ctx.get_executor(), 7, 3,
                      [board](std::size_t i) { return child(board, int(i)); });
  auto collect = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> done;
    while (auto f = co_await run.next()) done.push_back(f->result.value());
    co_return done;
  };
  auto c = start(ctx, collect());
  settle(ctx);
  EXPECT_EQ(board->started, (std::vector<int>{0, 1, 2}));
  // Each answer frees a slot for the next index: answering 1 starts 3 and answering 0 starts 4, so
  // child 4 is already waiting when its turn comes third.
  for (int i : {1, 0, 4, 3, 2, 6, 5}) {
    board->go[i]->notify();
    settle(ctx);
  }
  EXPECT_EQ(board->started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c->value, (std::vector<int>{1, 0, 4, 3, 2, 6, 5}));
  // A child lowers the running count before the set learns that it ended, so a replacement cannot
  // push the maximum to 4.
  EXPECT_EQ(board->max_running, 3);
}

TEST(BoundedRun, CancelledParentCancelsItsChildrenAndStartsNoMore) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(6);
  auto parent = [board]() -> asio::awaitable<void> {
    // Bound the executor first: a capturing lambda must not be a temporary of a full-expression
    // that contains co_await (g++ 12 destroys it twice).
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    BoundedRun<int> run(ex, 6, 2, [board](std::size_t i) { return child(board, int(i)); });
    while (auto f = co_await run.next()) {
    }
  };
  asio::cancellation_signal cancel;
  auto p = start(ctx, parent(), &cancel);
  settle(ctx);
  // Child 0 ends and child 2 takes its slot, leaving 1 and 2 in flight when the parent is
  // cancelled.
  board->go[0]->notify();
  settle(ctx);
  EXPECT_EQ(board->started, (std::vector<int>{0, 1, 2}));
  // The parent's wait throws, and unwinding its frame destroys the run, whose set cancels the
  // children.
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(p->aborted());
  EXPECT_EQ(board->cancelled, 2);  // children 1 and 2
  EXPECT_EQ(board->running, 0);
  EXPECT_EQ(board->started.size(), 3u);
}

// Stopped, a run starts nothing more and still answers each child under way as it ends: one that
// had finished with its value, the others with their cancellation.
TEST(BoundedRun, StoppedItStartsNoMoreAndAnswersTheChildrenUnderWay) {
  asio::io_context ctx;
  auto board = std::make_shared<Board>(6);
  BoundedRun<int> run(ctx.get_executor(), 6, 3,
                      [board](std::size_t i) { return child(board, int(i)); });
  auto collect = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ends;
    while (auto f = co_await run.next()) {
      ends.push_back(f->result ? std::to_string(*f->result) : "stopped " + std::to_string(f->id));
      // Stopping before the next call to next() matters, since that call would fill the free slot
      // with child 3.
      if (ends.size() == 1) run.stop();
    }
    co_return ends;
  };
  auto c = start(ctx, collect());
  settle(ctx);
  board->go[1]->notify();
  settle(ctx);
  EXPECT_EQ(board->started, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(c->value);
  auto ends = *c->value;
  // Children 0 and 2 are cancelled on separate strands, so the test does not rely on their order;
  // the first entry must stay the finished child.
  std::sort(ends.begin() + 1, ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"1", "stopped 0", "stopped 2"}));
  EXPECT_EQ(board->cancelled, 2);
  EXPECT_EQ(board->running, 0);
}

}  // namespace
}  // namespace noreth::async
