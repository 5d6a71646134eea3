/*
 * Feeds hand-built readings and fixed times to the builders of the local clients' JSON and
 * compares what comes out. Where the whole dumped text is compared, key order and the keys written
 * as null are checked along with the values. space_with builds a space whose moving and transfer
 * figures are already in JSON form, because status has to read them back before it can combine
 * them. The status tests merge two such spaces, report an agent with no spaces, and damage one
 * figure to see the whole result refused.
 */
#include "agent/daemon/results.hpp"

#include <gtest/gtest.h>

#include "agent/core/engine/meter.hpp"

namespace noreth::results {
namespace {

using json = nlohmann::json;

TEST(SettingsResult, ReportsTheBudgetInForceAndThePauseAsOfNow) {
  constexpr std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    Settings settings;
    const char* result;
  };
  // The budget passed as the configured one is 10737418240, and it shows wherever the settings
  // hold none; only the second case has its own, 5000000000, which wins. The last case has the
  // pause end exactly at now: the end itself already counts as over, so both pause keys read as if
  // there were no pause.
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
  // With neither a space nor a device kind the six keys are still there, so a client need not tell
  // a missing key from a null one.
  EXPECT_EQ(device({}, "Desk", std::nullopt).dump(),
            R"({"formFactor":null,"id":null,"model":null,"name":"Desk","osVersion":null,"platform":"linux"})");
  // The first space has no device id and is passed over for the second. A known kind without a
  // form factor gives null for that key alone.
  EXPECT_EQ(device({without, with}, "Desk", DeviceKind{"ThinkPad", std::nullopt, "Debian 12"}).dump(),
            R"({"formFactor":null,"id":"dev-2","model":"ThinkPad","name":"Desk","osVersion":"Debian 12","platform":"linux"})");
  SpaceStatus other = with;
  other.device_id = "dev-3";
  // Two spaces carry an id here; the earlier one, dev-2, is taken and dev-3 is ignored.
  EXPECT_EQ(device({without, with, other}, "", DeviceKind{})["id"], "dev-2");
}

TEST(PinsResult, ListsEveryPinnedItemWithItsSpace) {
  Item a;
  a.id = "a";
  a.pinned = true;
  Item b = a;
  b.id = "b";
  // Item a is pinned in two spaces and has to appear once for each, while s3 has nothing pinned
  // and adds no entry: 2 + 1 + 0 = 3.
  json result = pins({{"s1", {a, b}}, {"s2", {a}}, {"s3", {}}});
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result["items"].size(), 3u);
  const std::vector<std::pair<const char*, const char*>> want = {{"s1", "a"}, {"s1", "b"}, {"s2", "a"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Only the entry at index 1 is b. The expected value is the item's own JSON plus "space", so a
    // dropped or altered member fails the comparison.
    json expected = (i == 1 ? b : a).to_value();
    expected["space"] = want[i].first;
    EXPECT_EQ(result["items"][i], expected);
  }
  // Nothing pinned still gives an empty array, not null.
  EXPECT_EQ(pins({}).dump(), R"({"items":[]})");
}

// A space status with `files` moving files named "<space>-<i>", `waiting` waiting names and the
// transfer figures given.
SpaceStatus space_with(const std::string& id, int files, int waiting, Transfer transfer,
                       std::optional<std::string> device_id = std::nullopt) {
  SpaceStatus s;
  s.id = id;
  s.name = "Drive";
  s.state = "idle";
  s.device_id = std::move(device_id);
  Moving moving;
  for (int i = 0; i < files; ++i) {
    moving.files.push_back(MovingFile{id + "-" + std::to_string(i), std::nullopt, id, Dir::Up,
                                      100, 10});
  }
  for (int i = 0; i < waiting; ++i) moving.waiting.push_back(id + "-w" + std::to_string(i));
  // The count is 10 higher than the number of names listed, so a status that counted names instead
  // of adding up the counts would be caught.
  moving.waiting_count = static_cast<std::uint64_t>(waiting) + 10;
  s.moving = moving.to_value();
  s.transfer = transfer.to_value();
  s.drive_transfer = transfer.to_value();
  return s;
}

TEST(StatusResult, CombinesTheSpacesFiguresEarlierSpacesFirst) {
  constexpr std::int64_t now = 1'767'225'600;
  StatusReading reading;
  reading.api = "https://drive.example";
  reading.now = now;
  reading.device_name = "Desk";
  // Only the second space has a device id, which the check on out["device"]["id"] relies on.
  reading.spaces = {space_with("s1", 6, 3, Transfer{10, 1, 1000, 0, 2, 0, 30}),
                    space_with("s2", 6, 4, Transfer{5, 2, 500, 50, 1, 1, 60}, "dev-2")};
  const json out = status(reading).value();

  std::vector<std::string> names;
  for (const auto& f : out["moving"]["files"]) names.push_back(f["name"]);
  // Of the 12 moving files 8 are kept: all six of s1, then the first two of s2.
  EXPECT_EQ(names, (std::vector<std::string>{"s1-0", "s1-1", "s1-2", "s1-3", "s1-4", "s1-5",
                                             "s2-0", "s2-1"}));
  // The limit of 5 names takes the three of s1 and two of the four of s2.
  EXPECT_EQ(out["moving"]["waiting"], (json{"s1-w0", "s1-w1", "s1-w2", "s2-w0", "s2-w1"}));
  // The count is not cut with the names: (3 + 10) + (4 + 10) = 27.
  EXPECT_EQ(out["moving"]["waitingCount"], 27);
  // The expected total comes from Transfer::merge itself; the literal 15 = 10 + 5 below keeps that
  // comparison from resting on merge alone.
  const Transfer combined = Transfer::merge(Transfer{10, 1, 1000, 0, 2, 0, 30},
                                            Transfer{5, 2, 500, 50, 1, 1, 60});
  EXPECT_EQ(out["transfer"], combined.to_value());
  EXPECT_EQ(out["transfer"]["upBps"], 15);
  EXPECT_EQ(out["device"]["id"], "dev-2");
  ASSERT_EQ(out["spaces"].size(), 2u);
  EXPECT_EQ(out["spaces"][1], reading.spaces[1].to_value());
}

TEST(StatusResult, ReportsSessionPauseAndAnEmptyAgent) {
  constexpr std::int64_t now = 1'767'225'600;
  StatusReading reading;
  reading.api = "http://127.0.0.1:5";
  reading.now = now;
  reading.device_name = "Desk";
  // A reading left at its defaults apart from api, time and device name: the lists are empty
  // arrays, the sums are 0 and eta is null.
  EXPECT_EQ(status(reading).value().dump(),
            R"({"account":null,"api":"http://127.0.0.1:5","device":{"formFactor":null,"id":null,)"
            R"("model":null,"name":"Desk","osVersion":null,"platform":"linux"},"moving":{"files":[],)"
            R"("waiting":[],"waitingCount":0},"paused":false,"paused_until":null,)"
            R"("session_error":null,"signed_in":false,"spaces":[],"transfer":{"downBps":0,)"
            R"("downBytesLeft":0,"downFilesLeft":0,"etaSeconds":null,"upBps":0,"upBytesLeft":0,)"
            R"("upFilesLeft":0}})");

  reading.signed_in = true;
  reading.account = "u1";
  reading.session_error = "Credential store unavailable";
  reading.settings = Settings{std::nullopt, true, now + 60};
  const json out = status(reading).value();
  EXPECT_EQ(out["signed_in"], true);
  EXPECT_EQ(out["account"], "u1");
  EXPECT_EQ(out["session_error"], "Credential store unavailable");
  EXPECT_EQ(out["paused"], true);
  EXPECT_EQ(out["paused_until"], "2026-01-01T00:01:00Z");
  // A timed pause whose end has come reads as over before anything clears it.
  reading.now = now + 60;
  // One minute later now equals the pause's end, so the same settings read as not paused.
  EXPECT_EQ(status(reading).value()["paused"], false);
}

TEST(StatusResult, RefusesFiguresThatDoNotReadBack) {
  StatusReading reading;
  // One moving file is needed so that there is a direction to spoil.
  reading.spaces = {space_with("s1", 1, 0, Transfer{})};
  // A text that is no direction makes reading the moving figures fail, and status then returns an
  // error instead of leaving the space out.
  reading.spaces[0].moving["files"][0]["dir"] = "sideways";
  EXPECT_TRUE(status(reading).error().is(Error::Kind::Json));
}

}  // namespace
}  // namespace noreth::results
