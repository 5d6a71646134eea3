#pragma once
// Background tasks that repeat for the life of the application: each runs on a thread of the
// application's worker pool, waits between rounds, and ends when the pool shuts down.
#include <chrono>
#include <functional>
#include <stop_token>

namespace frame {
class App;
}

namespace noreth::shell {

struct Every {
  std::chrono::milliseconds first;     // before the first round
  std::chrono::milliseconds interval;  // from the end of one round to the start of the next
};

// Runs `round` after `first`, then again `interval` after each round ends.
void run_every(frame::App& app, Every timing, std::function<void(std::stop_token)> round);

// Sleeps for `duration` unless the token asks to stop first; false when it did.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace noreth::shell
