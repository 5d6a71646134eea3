#include "agent/core/engine/spool_removals.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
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

// The background removals under way in the process, for settle_all(). Never destroyed: a
// removal may end while the process exits.
struct Running {
  std::mutex mu;
  std::condition_variable settled;
  std::size_t count = 0;
};
Running& running_in_process() {
  static Running* running = new Running();
  return *running;
}

// Removing a file can wait on the device (a file system that discards freed blocks does so at
// each removal), so many copies are removed on a few threads at once, each taking every
// `parts`-th path.
constexpr std::size_t kRemovalThreads = 4;
constexpr std::size_t kCopiesPerThread = 32;

void remove_every(const std::vector<std::string>& paths, std::size_t first, std::size_t parts) {
  for (std::size_t i = first; i < paths.size(); i += parts) (void)::unlink(paths[i].c_str());
}

void remove_all(const std::vector<std::string>& paths) {
  const std::size_t parts = std::min(kRemovalThreads, paths.size() / kCopiesPerThread);
  if (parts < 2) {
    remove_every(paths, 0, 1);
    return;
  }
  std::latch others(static_cast<std::ptrdiff_t>(parts - 1));
  for (std::size_t k = 1; k < parts; ++k) {
    async::BlockingPool::shared().submit([&paths, &others, k, parts](std::stop_token) {
      remove_every(paths, k, parts);
      others.count_down();
    });
  }
  remove_every(paths, 0, parts);
  others.wait();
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
  {
    Running& all = running_in_process();
    std::lock_guard lock(all.mu);
    ++all.count;
  }
  // The job keeps the state alive: it may run after the engine is gone.
  state_->later([state = state_, released = std::move(released)] {
    remove_all(released);
    {
      std::lock_guard lock(state->mu);
      --state->running;
      state->settled.notify_all();
    }
    Running& all = running_in_process();
    std::lock_guard lock(all.mu);
    --all.count;
    all.settled.notify_all();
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

void SpoolRemovals::remove_soon(std::vector<std::string> paths) {
  // Held for the call, the files wait; letting go of the hold starts their removal in the
  // background, unless another hold still keeps them back.
  const Hold held = hold();
  remove(std::move(paths));
}

std::size_t SpoolRemovals::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

void SpoolRemovals::settle() const {
  std::unique_lock lock(state_->mu);
  state_->settled.wait(lock, [&] { return state_->running == 0; });
}

void SpoolRemovals::settle_all() {
  Running& all = running_in_process();
  std::unique_lock lock(all.mu);
  all.settled.wait(lock, [&] { return all.count == 0; });
}

}  // namespace noreth::engine
