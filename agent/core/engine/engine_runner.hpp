#pragma once
// For tests: runs an engine task on a multi-threaded io_context with a stop flag the test owns.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent/core/engine/engine.hpp"

namespace noreth::testing {

class EngineRunner {
 public:
  using Task = std::function<asio::awaitable<void>(async::StopFlag)>;

  // Starts `task` with a receiver of the runner's stop flag (false to begin with, unless
  // `stopped`).
  explicit EngineRunner(Task task, bool stopped = false, int threads = 3) : stop_(stopped) {
    asio::co_spawn(ctx_, task(stop_.subscribe()), [this](std::exception_ptr) {
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      ended_cv_.notify_all();
    });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Engine::run with the given periods.
  static Task run(std::shared_ptr<Engine> engine, Engine::RunPeriods periods) {
    return [engine, periods](async::StopFlag stop) {
      return Engine::run(engine, std::move(stop), periods);
    };
  }
  // One of the engine's tasks, its result dropped.
  static Task task(std::function<asio::awaitable<Result<void>>(async::StopFlag)> start) {
    return [start](async::StopFlag stop) -> asio::awaitable<void> {
      return [](std::function<asio::awaitable<Result<void>>(async::StopFlag)> f,
                async::StopFlag s) -> asio::awaitable<void> {
        auto op = f(std::move(s));
        (void)co_await std::move(op);
      }(start, std::move(stop));
    };
  }

  ~EngineRunner() {
    if (!stop()) ctx_.stop();  // a task that never ends fails its test; do not hang as well
    for (auto& t : threads_) t.join();
  }
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Sets the stop flag; true when the task has ended within `max`.
  bool stop(std::chrono::milliseconds max = std::chrono::milliseconds(10'000)) {
    stop_.send(true);
    return wait_ended(max);
  }
  // A change of the stop flag that leaves it false.
  void nudge() { stop_.send(false); }
  bool wait_ended(std::chrono::milliseconds max) {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, max, [&] { return ended_; });
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  asio::io_context ctx_;
  async::StopSender stop_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::vector<std::thread> threads_;
};

// Polls `holds` until it answers true; false after `max`.
template <class Pred>
bool eventually(Pred holds, std::chrono::milliseconds max = std::chrono::milliseconds(10'000)) {
  const auto until = std::chrono::steady_clock::now() + max;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace noreth::testing
