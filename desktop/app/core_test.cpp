// The small rules of the application's agent side: the tray's folder rows, which methods the
// page may call, and where the panel goes.
#include <gtest/gtest.h>

#include "desktop/app/panel.hpp"
#include "desktop/app/passthrough.hpp"
#include "desktop/app/tray/rows.hpp"

namespace noreth::app {
namespace {

using json = nlohmann::json;

TEST(TrayRowsTest, EachFolderWithATextIdIsARow) {
  // The ids 7 and missing drop their rows, while a label that isn't text becomes "Folder" and an
  // empty label stays empty. State is compared exactly, so "PAUSED" doesn't count as paused. The
  // rows keep the order of the items.
  const json folders = {{"items",
                         {{{"id", "a"}, {"label", "Photos"}, {"state", "paused"}},
                          {{"id", 7}, {"label", "No id"}},
                          {{"label", "Missing id"}},
                          {{"id", "b"}, {"label", 3}, {"state", "idle"}},
                          {{"id", "c"}, {"label", ""}, {"state", "PAUSED"}}}}};
  EXPECT_EQ(tray::entries(&folders),
            (std::vector<tray::FolderEntry>{
                {"a", "Photos", true}, {"b", "Folder", false}, {"c", "", false}}));
  // A null pointer and an object without "items" both give an empty list rather than an error.
  EXPECT_TRUE(tray::entries(nullptr).empty());
  const json no_items = json::object();
  EXPECT_TRUE(tray::entries(&no_items).empty());
}

TEST(PassThroughTest, OnlyTheListedMethodsPassWithTheirLimits) {
  const AgentTiming timing;
  // Each row holds the method, its time limit and whether its rule asks for a refresh. A newly
  // allowed method needs a row here to have both checked.
  const std::vector<std::tuple<std::string, std::chrono::milliseconds, bool>> allowed = {
      {"pin", timing.page, false},
      {"pins", timing.page, false},
      {"pause", timing.page, true},
      {"unpin", timing.page, false},
      {"status", timing.page, false},
      {"resume", timing.page, true},
      {"web_url", timing.page, false},
      {"folders", timing.page, false},
      {"share_link", timing.page, false},
      {"folder_add", timing.page_long, true},
      {"settings_get", timing.page, false},
      {"settings_set", timing.page, false},
      {"folder_check", timing.page_long, false},
      {"folder_pause", timing.page, true},
      {"known_folders", timing.page, false},
      {"folder_update", timing.page, true},
      {"folder_remove", timing.page, true},
      {"folder_resume", timing.page, true},
      {"folder_restore", timing.page, true},
      {"folder_activity", timing.page, false},
      {"folder_confirm_delete", timing.page, true}};
  for (const auto& [method, limit, refresh] : allowed) {
    const passthrough::Rule* rule = passthrough::allowed(method);
    ASSERT_NE(rule, nullptr) << method;
    EXPECT_EQ(passthrough::limit(*rule, timing), limit) << method;
    EXPECT_EQ(rule->refresh, refresh) << method;
  }
  // The loop compares limits with the members of the same timing object, so it wouldn't notice
  // changed defaults. These two lines pin the durations themselves.
  EXPECT_EQ(timing.page, std::chrono::seconds(15));
  EXPECT_EQ(timing.page_long, std::chrono::seconds(120));
  // Names have to match whole: a capital, a trailing space, the bare beginning "folder" and an
  // empty name are refused.
  for (const char* refused : {"items", "Pause", "pause ", "folder", "sign_out", "set_session",
                              "hello", "read_range", ""}) {
    EXPECT_EQ(passthrough::allowed(refused), nullptr) << refused;
  }
  EXPECT_EQ(passthrough::refusal("items"), "items isn't for the window");
}

TEST(PanelPlaceTest, ThePanelGoesBesideTheIconInsideTheWorkArea) {
  // A monitor is its full rectangle, its work area and its scale. The docked one loses 40 pixels
  // at the bottom of the work area.
  const panel::Monitor full_hd{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1};
  const panel::Monitor docked{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
  struct Case {
    std::string name;
    panel::IconRect icon;
    std::vector<panel::Monitor> monitors;
    std::optional<panel::Monitor> primary;
    panel::Point expected;
  };
  // At the top centre the icon's middle is 950 + 12 = 962 and the panel starts 180 to its left, at
  // 782, and 6 below the icon, at 30. On the doubled monitor the logical 475 and 12 become 950 and
  // 24, and the offset doubles to 360, giving 602. Near the edges x is held inside the work area:
  // 108 is 8 right of its left edge at 100. Without a monitor the panel keeps the icon's x, and y
  // is 200 + 24 + 6 = 230.
  const std::vector<Case> cases = {
      {"top centre", {950, 0, 24, 24}, {full_hd}, full_hd, {782, 30}},
      {"bottom right above a dock", {1880, 1050, 24, 24}, {docked}, docked, {1552, 552}},
      {"no monitors", {100, 200, 24, 24}, {}, std::nullopt, {100, 230}},
      {"left of the work area",
       {0, 500, 24, 24},
       {{{0, 0, 1920, 1080}, {100, 0, 1820, 1080}, 1}},
       std::nullopt,
       {108, 44}},
      {"logical rectangle on a doubled primary",
       {475, 0, 12, 12, true},
       {{{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 2}},
       panel::Monitor{{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 2},
       {602, 30}},
      {"outside every monitor takes the primary", {5000, 0, 24, 24}, {full_hd}, full_hd, {1552, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panel::place(c.icon, c.monitors, c.primary), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace noreth::app
