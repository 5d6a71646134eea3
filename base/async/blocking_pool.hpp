#pragma once
// A pool of threads for blocking work (file copies, hashing, blocking HTTP transfers, the
// secret store), awaitable from an asio coroutine.
//
//   BlockingPool pool;
//   int n = co_await pool.run([](std::stop_token stop) { return count_files(stop); });
//
// Threads are made on demand up to `max_threads` and leave after `keep_idle` without work, so
// a job that blocks for a long time (a long-lived event stream) never starves the others.
// Pool threads block SIGPIPE.
//
// Abandoning: when the awaiting coroutine is cancelled through asio's cancellation (a
// cancellation signal bound to co_spawn, `||` of awaitable operators), the job's stop token
// is signalled. The job should watch it and return promptly; its result is still delivered
// to the coroutine, which then goes on. Destroying the pool signals every job and waits for
// all of them, so destroy a pool before the io_context that its jobs complete onto.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace noreth::async {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_idle{10'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Signals every queued and running job to stop, then waits until all have finished.
  ~BlockingPool();
  // The same, for a pool that lives on (the shared one): a program calls it before its
  // io_context goes, since a job keeps work on its caller's context and posts its result there.
  // Jobs submitted afterwards still run, with their token already signalled.
  void shutdown();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool, for callers that were given none. Never destroyed.
  static BlockingPool& shared();

  using Job = std::move_only_function<void(std::stop_token)>;

  // Queues a job; it gets a token that is signalled when the pool shuts down. When the thread
  // it needs cannot be started, throws with nothing queued.
  void submit(Job job);

  // Runs fn(stop_token) on a pool thread and resumes the calling coroutine with its result
  // (an exception thrown by fn is rethrown there). The token is signalled when the calling
  // coroutine is cancelled or the pool shuts down.
  template <class F>
  auto run(F fn) -> asio::awaitable<std::invoke_result_t<F&, std::stop_token>>;

  // Threads currently alive (for tests and diagnostics).
  std::size_t threads() const;

 private:
  void worker();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_left_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

template <class F>
auto BlockingPool::run(F fn) -> asio::awaitable<std::invoke_result_t<F&, std::stop_token>> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  // The value travels as an optional so that R need not be default-constructible.
  using Value = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;

  auto initiation = [this, fn = std::move(fn)](auto handler) mutable {
    auto stop = std::make_shared<std::stop_source>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work),
            stop](std::stop_token pool_stop) mutable {
      std::stop_callback forward(pool_stop, [&stop] { stop->request_stop(); });
      std::exception_ptr error;
      Value value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn(stop->get_token());
          value.emplace(true);
        } else {
          value.emplace(fn(stop->get_token()));
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The caller may end its context as soon as the handler has run, and a copy of its
      // executor (a strand) must not outlive the context. So this thread keeps the context
      // busy with a tracked copy until its own copy for posting is gone; the tracked copy goes
      // last, and a strand releases the work only after its own parts.
      auto keep_busy = asio::prefer(work.get_executor(), asio::execution::outstanding_work.tracked);
      {
        auto executor = work.get_executor();
        asio::post(executor, [handler = std::move(handler), work = std::move(work), error,
                              value = std::move(value)]() mutable {
          asio::get_associated_cancellation_slot(handler).clear();
          std::move(handler)(error, std::move(value));
        });
      }
    });
  };
  Value value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
          std::move(initiation), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*value);
  }
}

}  // namespace noreth::async
