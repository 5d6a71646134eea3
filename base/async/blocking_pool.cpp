#include "base/async/blocking_pool.hpp"

#include <signal.h>

#include <thread>

namespace noreth::async {

BlockingPool::BlockingPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  stop_.request_stop();
  work_ready_.notify_all();
  all_left_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Leaked on purpose: jobs may still be finishing while static objects are destroyed.
  static auto* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // Every queued job needs a thread of its own: an idle one, or a new one while allowed.
  if (idle_ > 0) work_ready_.notify_one();
  if (queue_.size() > idle_ && threads_ < options_.max_threads) {
    try {
      std::thread([this] { worker(); }).detach();
    } catch (...) {
      // No thread would take it: the job is dropped and the caller told, and the count of
      // threads stays true, so that a shutdown still sees every thread leave.
      queue_.pop_back();
      throw;
    }
    ++threads_;
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  // A write to a connection that the peer closed fails with EPIPE here instead of raising
  // SIGPIPE, whichever library makes the write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = work_ready_.wait_for(lock, options_.keep_idle,
                                        [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    auto token = stop_.get_token();
    lock.unlock();
    job(token);
    job = nullptr;  // release what the job holds before taking the lock again
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_left_.notify_all();
}

}  // namespace noreth::async
