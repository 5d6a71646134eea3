#include "base/async/blocking_pool.hpp"

#include <system_error>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace noreth::async {

namespace detail {

void BlockingJob::execute() {
  {
    std::lock_guard lock(signal_.mutex);
    if (abandoned_) return;
    started_ = true;
  }
  std::exception_ptr error;
  try {
    invoke();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(signal_.mutex);
  error_ = std::move(error);
  done_ = true;
  signal_.fire_all();
}

void BlockingJob::drop() {
  std::lock_guard lock(signal_.mutex);
  if (done_) return;
  dropped_ = true;
  signal_.fire_all();
}

void BlockingJob::abandon() {
  std::lock_guard lock(signal_.mutex);
  abandoned_ = true;
}

bool BlockingJob::poll() {
  std::lock_guard lock(signal_.mutex);
  return done_ || dropped_;
}

void BlockingJob::rethrow_failure() {
  std::lock_guard lock(signal_.mutex);
  if (!done_) throw std::system_error(asio::error::operation_aborted);
  if (error_) std::rethrow_exception(error_);
}

namespace {

// Runs the job once; tells it when it is destroyed without having run.
class Runner {
 public:
  explicit Runner(std::shared_ptr<BlockingJob> job) : job_(std::move(job)) {}
  Runner(Runner&&) noexcept = default;
  ~Runner() {
    if (job_) job_->drop();
  }
  void operator()() { std::exchange(job_, nullptr)->execute(); }

 private:
  std::shared_ptr<BlockingJob> job_;
};

// Abandons the job unless the wait ended normally.
class Abandon {
 public:
  explicit Abandon(BlockingJob& job) : job_(&job) {}
  ~Abandon() {
    if (job_) job_->abandon();
  }
  void dismiss() { job_ = nullptr; }

 private:
  BlockingJob* job_;
};

}  // namespace

asio::awaitable<void> await_job(BlockingJob& job) {
  Abandon abandon(job);
  co_await first_of(job);
  abandon.dismiss();
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads)) {}

BlockingPool::~BlockingPool() {
  pool_->stop();
  pool_->join();
  pool_.reset();  // destroys the jobs that never started, which wakes their awaiters
}

void BlockingPool::submit(std::shared_ptr<detail::BlockingJob> job) {
  asio::post(*pool_, detail::Runner(std::move(job)));
}

}  // namespace noreth::async
