/*
 * Repeats a task on one worker of the pool, with waits that a stop request cuts short.
 */
#include "desktop/shell/periodic.hpp"

#include <condition_variable>
#include <mutex>

#include "desktop/frame/app.hpp"

namespace noreth::shell {

bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wake-up does not end the wait; only the time or a
  // stop does.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void run_every(frame::App& app, Every timing, std::function<void(std::stop_token)> round) {
  app.workers().submit([timing, round = std::move(round)](std::stop_token stop) {
    if (!sleep_for(stop, timing.first)) return;
    for (;;) {
      // The next wait starts after the round returns, so rounds never overlap.
      round(stop);
      if (!sleep_for(stop, timing.interval)) return;
    }
  });
}

}  // namespace noreth::shell
