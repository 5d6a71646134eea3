// Which agent events ask for a status refresh, and how such refreshes are spaced.
#include "desktop/app/agent/throttle.hpp"

#include <gtest/gtest.h>

namespace noreth::app::agent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = RefreshThrottle::Clock;

json event(const char* kind) {
  return {{"event", kind}};
}

TEST(RefreshThrottleTest, OnlyStatusEventsAskAndTheyAreSpacedByThePeriod) {
  const Clock::time_point t0 = Clock::now();
  RefreshThrottle throttle(1s, t0);
  for (const json& quiet : {event("changed"), json{{"event", 5}}, json{{"kind", "status"}},
                            event("unknown"), json("status")}) {
    EXPECT_FALSE(throttle.event(quiet, t0)) << quiet.dump();
  }
  EXPECT_FALSE(throttle.postponed());
  for (const char* kind : {"status", "folder", "auth_needed", "folder_problem"}) {
    EXPECT_TRUE(RefreshThrottle(1s, t0).event(event(kind), t0)) << kind;
  }

  // A refresh ended at t1: an event 200 ms later is postponed to a second after t1, and a
  // second one changes nothing.
  const Clock::time_point t1 = t0 + 5s;
  throttle.refreshed(t1);
  EXPECT_FALSE(throttle.event(event("status"), t1 + 200ms));
  EXPECT_EQ(throttle.postponed(), t1 + 1s);
  EXPECT_FALSE(throttle.event(event("folder"), t1 + 400ms));
  EXPECT_EQ(throttle.postponed(), t1 + 1s);
  // A refresh for another reason does not cancel the postponed one.
  throttle.refreshed(t1 + 500ms);
  EXPECT_EQ(throttle.postponed(), t1 + 1s);
  throttle.take_postponed();
  throttle.refreshed(t1 + 1s);
  EXPECT_FALSE(throttle.postponed());
  // A second after the last refresh, an event refreshes at once.
  EXPECT_TRUE(throttle.event(event("status"), t1 + 2s));
  EXPECT_FALSE(throttle.postponed());
}

}  // namespace
}  // namespace noreth::app::agent
