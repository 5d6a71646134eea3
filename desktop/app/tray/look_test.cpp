// The tray's look: its rules in order of precedence, and the pixels of each drawn picture.
#include "desktop/app/tray/look.hpp"

#include <gtest/gtest.h>

#include "desktop/app/context/icon.hpp"

namespace noreth::app::tray {
namespace {

using json = nlohmann::json;

// A signed-in, unpaused status by default. `extra` is merged last, so its keys replace the
// defaults: {"signed_in", false} signs the agent out.
json status(json spaces, json extra = json::object()) {
  json s = {{"signed_in", true}, {"paused", false}, {"spaces", std::move(spaces)}};
  s.update(extra);
  return s;
}

// The counts are merged in beside "state"; a count left out stays absent from the JSON, so the
// idle cases also cover missing keys.
json space(const std::string& state, json counts = json::object()) {
  json s = {{"id", "main"}, {"state", state}};
  s.update(counts);
  return s;
}

json items(json list) {
  return {{"items", std::move(list)}};
}

// Most cases set up two rules at once or sit at the edge of one, so a change in the order or in a
// rule's reading of odd values shows up here.
TEST(TrayLookTest, TheFirstRuleThatMatchesGivesTheLook) {
  const json idle = status(json::array({space("idle")}));
  struct Case {
    std::string name;
    bool unreachable;
    json status;
    std::optional<json> folders;
    Look expected;
  };
  // A `folders` of nullopt stands for a failed "folders" call, which differs from an empty item
  // list. The "offline" case also carries 3 pending operations and so pins Offline ahead of
  // Syncing.
  const std::vector<Case> cases = {
      {"unreachable, whatever the status says", true,
       status(json::array({space("idle", {{"errors", 3}})})), std::nullopt, Look::Offline},
      {"signed out beats failures", false,
       status(json::array({space("offline", {{"errors", 2}})}), {{"signed_in", false}}),
       std::nullopt, Look::Attention},
      {"space errors beat folder problems", false,
       status(json::array({space("idle", {{"errors", 2}})})),
       items(json::array({{{"problems", {1}}}})), Look::Error},
      {"a folder in error", false, idle, items(json::array({{{"state", "error"}}})), Look::Error},
      {"a folder with problems", false, idle, items(json::array({{{"problems", {1}}}})),
       Look::Attention},
      {"empty problems", false, idle, items(json::array({{{"problems", json::array()}}})),
       Look::UpToDate},
      {"paused beats offline", false, status(json::array({space("offline")}), {{"paused", true}}),
       std::nullopt, Look::Paused},
      {"every space paused", false, status(json::array({space("paused")})), std::nullopt,
       Look::Paused},
      {"offline", false, status(json::array({space("offline", {{"pending_ops", 3}})})),
       std::nullopt, Look::Offline},
      {"pending", false, status(json::array({space("syncing", {{"pending_ops", 3}})})),
       std::nullopt, Look::Syncing},
      {"a scanning folder", false, idle, items(json::array({{{"state", "scanning"}}})),
       Look::Syncing},
      {"a folder downloading", false, idle, items(json::array({{{"downloading", 1}}})),
       Look::Syncing},
      {"uploads of 1.5 do not count", false, idle, items(json::array({{{"uploading", 1.5}}})),
       Look::UpToDate},
      {"not signed in is not paused", false, status(json::array(), {{"signed_in", "x"}}),
       std::nullopt, Look::UpToDate},
      {"up to date", false, idle, items(json::array()), Look::UpToDate},
  };
  for (const Case& c : cases) {
    // The name is printed on a mismatch, since the line number is the same for the whole table.
    EXPECT_EQ(look(c.unreachable, c.status, c.folders ? &*c.folders : nullptr), c.expected)
        << c.name;
  }
}

// A square of one colour whose buffer matches its size exactly: a side of 32 gives 4096 bytes.
Picture solid(std::uint32_t size, std::array<std::uint8_t, 4> rgba) {
  Picture p{size, size, {}};
  for (std::uint32_t i = 0; i < size * size; ++i)
    p.rgba.insert(p.rgba.end(), rgba.begin(), rgba.end());
  return p;
}

// No bounds check: the caller keeps x and y inside the picture. In a 32-pixel picture (24, 23)
// starts at byte (23 * 32 + 24) * 4 = 3040.
std::array<std::uint8_t, 4> at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * p.width + x) * 4;
  return {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], p.rgba[i + 3]};
}

using Pixel = std::array<std::uint8_t, 4>;

// Single-pixel pictures are enough, because greying looks at no neighbours.
TEST(TrayLookTest, OfflineGreysAndHalvesTheOpacity) {
  // White stays white, and half of alpha 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(at(draw(solid(1, {255, 255, 255, 255}), Look::Offline), 0, 0),
            (Pixel{255, 255, 255, 128}));
  // Half of alpha 1 is 0.5 and rounds to 1, so the faintest pixel does not vanish.
  EXPECT_EQ(at(draw(solid(1, {0, 0, 0, 1}), Look::Offline), 0, 0), (Pixel{0, 0, 0, 1}));
  // 0.3 R + 0.59 G + 0.11 B with the fraction dropped.
  EXPECT_EQ(at(draw(solid(1, {10, 200, 90, 200}), Look::Offline), 0, 0),
            (Pixel{130, 130, 130, 100}));
}

// The expected pixels follow from the badge's geometry at 32 pixels, so a change to its centre,
// radii or sample points in `draw` calls for working them out again.
TEST(TrayLookTest, BadgesSitInTheLowerRightWithAClearRingAroundThem) {
  // An opaque base makes the clearance visible: alpha there can fall to 0 only through the ring,
  // not through the icon itself.
  const Picture base = solid(32, {10, 20, 30, 255});
  struct Case {
    Look look;
    Pixel dot;
  };
  for (const Case c :
       {Case{Look::Syncing, {37, 99, 235, 255}}, Case{Look::Paused, {113, 113, 122, 255}},
        Case{Look::Attention, {217, 119, 6, 255}}, Case{Look::Error, {220, 38, 38, 255}}}) {
    // At (24, 30) the upper two of four sample rows lie within the radius of 6.72, so coverage is
    // 0.5 and alpha 127.5 rounds to 128. At (24, 31) the samples lie between 7.4 and 8.3 from the
    // centre: outside the dot, inside the clearance of 9.6.
    const Picture drawn = draw(base, c.look);
    ASSERT_EQ(drawn.rgba.size(), base.rgba.size());
    // Fully inside the dot (for the paused look, between its bars).
    EXPECT_EQ(at(drawn, 24, 23), c.dot) << int(c.look);
    // Between the dot and the clearance circle: transparent, colour kept.
    EXPECT_EQ(at(drawn, 24, 31), (Pixel{10, 20, 30, 0})) << int(c.look);
    // Half covered by the dot.
    EXPECT_EQ(at(drawn, 24, 30), (Pixel{c.dot[0], c.dot[1], c.dot[2], 128})) << int(c.look);
    // Far from the badge: unchanged.
    EXPECT_EQ(at(drawn, 2, 2), (Pixel{10, 20, 30, 255}));
  }
  const Picture paused = draw(base, Look::Paused);
  // These two pixels lie wholly inside the left and the right bar, so the white covers the grey
  // completely.
  EXPECT_EQ(at(paused, 22, 23), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(paused, 26, 23), (Pixel{255, 255, 255, 255}));
  // The left bar's outer edge crosses this pixel and takes 8 of 16 samples: 113 and 255 average to
  // 184, 122 and 255 to 188.5, stored as 189.
  EXPECT_EQ(at(paused, 20, 23), (Pixel{184, 184, 189, 255}));
}

TEST(TrayLookTest, UpToDateAndEmptyOrShortPicturesAreLeftAlone) {
  const Picture icon{kIconSize, kIconSize, {kWindowIcon.begin(), kWindowIcon.end()}};
  EXPECT_EQ(draw(icon, Look::UpToDate), icon);
  // A zero size returns before any geometry is worked out, even for a look that has a dot.
  EXPECT_EQ(draw(Picture{}, Look::Error), Picture{});
  // A buffer shorter than its size says: only whole pixels inside it are touched.
  Picture short_one{2, 2, {255, 255, 255, 255, 255, 255}};
  // Six bytes hold one whole pixel. The second would need bytes 4 to 7, so the two left over keep
  // their 255.
  const Picture grey = draw(short_one, Look::Offline);
  EXPECT_EQ(grey.rgba, (std::vector<std::uint8_t>{255, 255, 255, 128, 255, 255}));
}

}  // namespace
}  // namespace noreth::app::tray
