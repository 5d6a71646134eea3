#pragma once
// A pool of threads for blocking work (file copies, hashing, the secret store, long database
// batches), so that it never runs on an io thread.
//
//   auto size = co_await pool.run([path] { return std::filesystem::file_size(path); });
//
// `run` queues the callable and waits for it without blocking the io thread; it answers the
// callable's value or rethrows what it threw. Cancelling the awaiting coroutine (or destroying
// it) before the job has started removes the job; a job that has started runs to its end on its
// thread, its result is dropped, and the awaiting coroutine ends at once with
// `asio::error::operation_aborted`. Destroying the pool drops the jobs that have not started
// (their awaiters get `operation_aborted`) and waits for the running ones.
//
// Thread safety: `run` may be called from any thread.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/wait.hpp"

namespace asio {
class thread_pool;
}

namespace noreth::async {

namespace detail {

// One queued callable and its outcome, shared by the pool thread and the awaiting coroutine.
class BlockingJob : public SignalSource {
 public:
  // On a pool thread: runs the callable unless the awaiter is gone.
  void execute();
  // The job was destroyed unrun (the pool stopped).
  void drop();
  // The awaiter is gone: a job that has not started will not start.
  void abandon();

  bool poll() override;  // done or dropped

 protected:
  ~BlockingJob() = default;
  void rethrow_failure();  // rethrows the callable's exception, or aborted when dropped
  virtual void invoke() = 0;
  std::exception_ptr error_;

 private:
  bool started_ = false;
  bool done_ = false;
  bool dropped_ = false;
  bool abandoned_ = false;
};

template <class F, class R>
class BlockingJobOf final : public BlockingJob {
 public:
  explicit BlockingJobOf(F f) : f_(std::move(f)) {}

  R take() {
    rethrow_failure();
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  void invoke() override {
    if constexpr (std::is_void_v<R>) {
      f_();
    } else {
      value_.emplace(f_());
    }
  }

  F f_;
  [[no_unique_address]] std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>
      value_;
};

// Waits for the job; abandons it when the wait is cancelled or the coroutine destroyed.
asio::awaitable<void> await_job(BlockingJob& job);

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> run(F f) {
    auto job = std::make_shared<detail::BlockingJobOf<F, R>>(std::move(f));
    submit(job);
    co_await detail::await_job(*job);
    co_return job->take();
  }

 private:
  void submit(std::shared_ptr<detail::BlockingJob> job);
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace noreth::async
