#pragma once
// The application's shared state for everything that ties it to the sync agent (`Drive`,
// registered with the framework by the setup hook), the status following that keeps it current
// and the refresh that turns the agent's answers into the status line, the tray and the page's
// "noreth-drive://status" event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/app/activity.hpp"
#include "desktop/app/agent/link.hpp"
#include "desktop/app/agents/login.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/app/timing.hpp"
#include "desktop/frame/app.hpp"

namespace noreth::app {

inline constexpr std::string_view kAgentEvent = "noreth-drive://agent";
inline constexpr std::string_view kStatusEvent = "noreth-drive://status";

// A value behind a lock of its own, held only to copy or replace it.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Reads and replaces the value in one step; `f` must not wait.
  template <class F>
  auto update(F f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct Drive {
  Drive(frame::App& app, Runtime& runtime, AgentTiming timing, login::Agents agents);

  frame::App& app;
  Runtime& runtime;
  const AgentTiming timing;
  // The agent executable and processes that the login item, restarts and uninstall act on.
  const login::Agents agents;
  agent::Agent agent;
  // The latest successful "status" result; none after a failed call.
  Locked<std::optional<nlohmann::json>> last_status;
  // The latest {line, status, folders}.
  Locked<std::optional<nlohmann::json>> snapshot;
  activity::Recent recent;
  // The latest finder value of `drive_state`, and whether a finder probe runs now.
  Locked<std::optional<nlohmann::json>> finder;
  std::atomic<bool> finder_busy{false};
  // The agent process that `drive_state` first found alive but not answering, and since when.
  struct Silent {
    std::uint32_t pid = 0;
    std::chrono::steady_clock::time_point since;
  };
  Locked<std::optional<Silent>> watched;

  // Whether syncing is paused according to the latest status result.
  bool paused() const;
};

// The setup hook's part: the agent launch on the blocking pool, the runtime, the agent link and
// `Drive`, the tray, the task that follows the agent and the one that hands the shell's sign-in
// over to it.
frame::Result<void> start_drive(frame::App& app, const AgentTiming& timing,
                                const login::Agents& agents);

// Keeps the link connected, forwards the agent's events to the page and refreshes on a timer,
// on every change of the connection and (at most once per throttle period) on the events that
// announce a change of status. Never ends.
asio::awaitable<void> follow_agent(std::shared_ptr<Drive> drive);

// Asks the agent for "status" and "folders" and shows the outcome everywhere.
asio::awaitable<void> refresh(std::shared_ptr<Drive> drive);

// Runs `work` on the GTK main thread and resumes the calling task once it has run.
asio::awaitable<void> on_main(std::move_only_function<void()> work);

// Runs a refresh as a task of its own.
void start_refresh(const std::shared_ptr<Drive>& drive);

}  // namespace noreth::app
