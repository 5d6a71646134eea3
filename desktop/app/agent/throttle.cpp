/*
 * Decides for each agent event whether a refresh runs at once or is put off to a due time.
 */
#include "desktop/app/agent/throttle.hpp"

#include "desktop/app/agent/read.hpp"

namespace noreth::app::agent {

bool RefreshThrottle::event(const nlohmann::json& event, Clock::time_point now) {
  const std::string* kind = text(event, "event");
  if (kind == nullptr || (*kind != "status" && *kind != "folder" && *kind != "auth_needed" &&
                          *kind != "folder_problem")) {
    return false;
  }
  // A true answer changes no state: last_ moves when the caller reports the end of the refresh
  // through refreshed. The constructor sets last_ one period back, so the first event passes.
  if (now - last_ >= period_) return true;
  if (!postponed_) postponed_ = last_ + period_;
  return false;
}

}  // namespace noreth::app::agent
