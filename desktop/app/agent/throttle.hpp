#pragma once
// When the agent's events ask for a status refresh: only "status", "folder", "auth_needed" and
// "folder_problem" do, and such refreshes are at least one period apart, counted from the end of
// the last refresh for any reason; one asked for sooner is postponed to a period after that end
// (at most one is postponed at a time, and other refreshes do not cancel it).
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

namespace noreth::app::agent {

class RefreshThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  RefreshThrottle(Clock::duration period, Clock::time_point now)
      : period_(period), last_(now - period) {}

  // An event arrived at `now`: whether a refresh is to run now (else one may be postponed).
  bool event(const nlohmann::json& event, Clock::time_point now);
  // A refresh ended at `now`.
  void refreshed(Clock::time_point now) { last_ = now; }
  // When the postponed refresh is due, if one is.
  std::optional<Clock::time_point> postponed() const { return postponed_; }
  // The postponed refresh fell due and is run now.
  void take_postponed() { postponed_.reset(); }

 private:
  Clock::duration period_;
  Clock::time_point last_;
  std::optional<Clock::time_point> postponed_;
};

}  // namespace noreth::app::agent
