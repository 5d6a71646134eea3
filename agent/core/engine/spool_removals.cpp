#include "agent/core/engine/spool_removals.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/async/blocking_pool.hpp"

namespace noreth::engine {

struct SpoolRemovals::State {
  Later later;
  mutable std::mutex mu;
  mutable std::condition_variable settled;
  std::size_t holds = 0;
  std::vector<std::string> waiting;
  std::size_t running = 0;  // background removals under way
};

namespace {

void remove_all(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) (void)::unlink(path.c_str());
}

}  // namespace

SpoolRemovals::SpoolRemovals(Later later) : state_(std::make_shared<State>()) {
  if (!later) {
    later = [](std::function<void()> job) {
      async::BlockingPool::shared().submit([job = std::move(job)](std::stop_token) { job(); });
    };
  }
  state_->later = std::move(later);
}

SpoolRemovals::Hold::Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}

SpoolRemovals::Hold::Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}

SpoolRemovals::Hold::~Hold() {
  if (!state_) return;
  std::vector<std::string> released;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->holds > 0 || state_->waiting.empty()) return;
    released = std::exchange(state_->waiting, {});
    ++state_->running;
  }
  // The job keeps the state alive: it may run after the engine is gone.
  state_->later([state = state_, released = std::move(released)] {
    remove_all(released);
    std::lock_guard lock(state->mu);
    --state->running;
    state->settled.notify_all();
  });
}

SpoolRemovals::Hold SpoolRemovals::hold() {
  std::lock_guard lock(state_->mu);
  ++state_->holds;
  return Hold(state_);
}

void SpoolRemovals::remove(std::vector<std::string> paths) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->holds > 0) {
      state_->waiting.insert(state_->waiting.end(), std::make_move_iterator(paths.begin()),
                             std::make_move_iterator(paths.end()));
      return;
    }
  }
  remove_all(paths);
}

std::size_t SpoolRemovals::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

void SpoolRemovals::settle() const {
  std::unique_lock lock(state_->mu);
  state_->settled.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace noreth::engine
