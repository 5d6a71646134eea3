#include "agent/daemon/results.hpp"

#include <gtest/gtest.h>

namespace noreth::results {
namespace {

using json = nlohmann::json;

TEST(SettingsResult, ReportsTheBudgetInForceAndThePauseAsOfNow) {
  constexpr std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    Settings settings;
    const char* result;
  };
  const std::vector<Case> cases = {
      {Settings{}, R"({"cache_budget":10737418240,"cache_used":77,"paused":false,"paused_until":null})"},
      {Settings{5'000'000'000, false, std::nullopt},
       R"({"cache_budget":5000000000,"cache_used":77,"paused":false,"paused_until":null})"},
      {Settings{std::nullopt, true, std::nullopt},
       R"({"cache_budget":10737418240,"cache_used":77,"paused":true,"paused_until":null})"},
      {Settings{std::nullopt, true, now + 90},
       R"({"cache_budget":10737418240,"cache_used":77,"paused":true,"paused_until":"2026-01-01T00:01:30Z"})"},
      // The end has come, though nothing has cleared the pause yet.
      {Settings{std::nullopt, true, now},
       R"({"cache_budget":10737418240,"cache_used":77,"paused":false,"paused_until":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings(c.settings, 10'737'418'240, 77, now).dump(), c.result);
  }
}

TEST(DeviceResult, TakesTheFirstDeviceIdAndKeepsEveryKey) {
  SpaceStatus without;
  without.id = "s1";
  SpaceStatus with = without;
  with.id = "s2";
  with.device_id = "dev-2";
  EXPECT_EQ(device({}, "Desk", std::nullopt).dump(),
            R"({"formFactor":null,"id":null,"model":null,"name":"Desk","osVersion":null,"platform":"linux"})");
  EXPECT_EQ(device({without, with}, "Desk", DeviceKind{"ThinkPad", std::nullopt, "Debian 12"}).dump(),
            R"({"formFactor":null,"id":"dev-2","model":"ThinkPad","name":"Desk","osVersion":"Debian 12","platform":"linux"})");
  SpaceStatus other = with;
  other.device_id = "dev-3";
  EXPECT_EQ(device({without, with, other}, "", DeviceKind{})["id"], "dev-2");
}

TEST(PinsResult, ListsEveryPinnedItemWithItsSpace) {
  Item a;
  a.id = "a";
  a.pinned = true;
  Item b = a;
  b.id = "b";
  json result = pins({{"s1", {a, b}}, {"s2", {a}}, {"s3", {}}});
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result["items"].size(), 3u);
  const std::vector<std::pair<const char*, const char*>> want = {{"s1", "a"}, {"s1", "b"}, {"s2", "a"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    json expected = (i == 1 ? b : a).to_value();
    expected["space"] = want[i].first;
    EXPECT_EQ(result["items"][i], expected);
  }
  EXPECT_EQ(pins({}).dump(), R"({"items":[]})");
}

}  // namespace
}  // namespace noreth::results
