// Recent activity: bursts of transfers per place and the entries their ends make.
#include "desktop/app/activity.hpp"

#include <gtest/gtest.h>

namespace noreth::app::activity {
namespace {

using json = nlohmann::json;

json folders(json list) {
  return {{"items", std::move(list)}};
}
// A folder item with fixed id, label, path and space, so repeated calls describe the same place
// and feed the same burst.
json folder(json counts, const std::string& state = "syncing") {
  json f = {{"id", "f1"},
            {"label", "Photos"},
            {"path", "/home/u/Photos"},
            {"space", "main"},
            {"state", state}};
  // `{}` passed as counts becomes a JSON null, which update() would reject with an exception; such
  // a folder simply has no counters.
  if (counts.is_object()) f.update(counts);
  return f;
}
json spaces(json list) {
  return {{"signed_in", true}, {"spaces", std::move(list)}};
}

// Reduces the entries to action and file count, newest first, for checks where ids and times do
// not matter.
std::vector<std::pair<std::string, std::uint64_t>> summary(const Recent& recent) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Entry& e : recent.items()) out.emplace_back(e.action, e.files);
  return out;
}

TEST(ActivityTest, ABurstEndsWithOneEntryOfItsHighestCount) {
  Recent recent;
  const json status = spaces(json::array());
  // The peak sits in the middle, so the expected 5 can be neither the last count (1) nor the sum
  // (8).
  for (const int n : {2, 5, 1}) {
    const json f = folders(json::array({folder({{"uploading", n}})}));
    recent.observe(&status, &f, 100);
  }
  // The last count was still 1, so the burst is open and has made no entry.
  EXPECT_TRUE(recent.items().empty());
  const json done = folders(json::array({folder({{"uploading", 0}}, "idle")}));
  recent.observe(&status, &done, 200);
  ASSERT_EQ(recent.items().size(), 1u);
  // The time is 200, that of the refresh that saw the folder idle, not the 100 of the busy ones.
  EXPECT_EQ(recent.items()[0],
            (Entry{1, "uploaded", 5, "Photos", "f1", "/home/u/Photos", "main", 200}));
  EXPECT_EQ(recent.items()[0].to_json(), json({{"id", 1},
                                               {"action", "uploaded"},
                                               {"files", 5},
                                               {"place", "Photos"},
                                               {"folder", "f1"},
                                               {"path", "/home/u/Photos"},
                                               {"space", "main"},
                                               {"at_ms", 200}}));
}

TEST(ActivityTest, UploadsAndDownloadsOfOneBurstMakeTwoEntriesDownloadsFirst) {
  Recent recent;
  const json busy = folders(json::array({folder({{"uploading", 3}, {"downloading", 4}})}));
  const json idle = folders(json::array({folder({}, "idle")}));
  // A null status skips the removal of vanished places, but the folder samples still open and end
  // bursts.
  recent.observe(nullptr, &busy, 1);
  recent.observe(nullptr, &idle, 2);
  const auto items = recent.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].action, "downloaded");
  EXPECT_EQ(items[0].files, 4u);
  // The upload entry is made first and takes id 1; the download then takes id 2 and lands in front
  // of it.
  EXPECT_EQ(items[0].id, 2u);
  EXPECT_EQ(items[1].action, "uploaded");
  EXPECT_EQ(items[1].files, 3u);
  EXPECT_EQ(items[1].id, 1u);
}

TEST(ActivityTest, QuietPlacesAndFailedCallsKeepTheirBursts) {
  Recent recent;
  const json status = spaces(json::array());
  const json busy = folders(json::array({folder({{"uploading", 1}})}));
  const json paused = folders(json::array({folder({}, "paused")}));
  const json idle = folders(json::array({folder({}, "idle")}));
  recent.observe(&status, &busy, 1);
  recent.observe(&status, &paused, 2);  // paused at zero: still open
  recent.observe(nullptr, nullptr, 3);  // both calls failed: nothing removed
  recent.observe(&status, nullptr, 4);  // folders failed: folder bursts untouched
  EXPECT_TRUE(recent.items().empty());
  // Idle and not paused, so the burst opened at time 1 ends now, with the count of 1 it kept
  // through the three refreshes between.
  recent.observe(&status, &idle, 5);
  EXPECT_EQ(summary(recent), (std::vector<std::pair<std::string, std::uint64_t>>{{"uploaded", 1}}));

  // A space offline keeps its burst; back online and idle, it ends.
  const json uploading =
      spaces(json::array({{{"id", "s"}, {"state", "syncing"}, {"uploading", 2}}}));
  // No "uploading" member here: the counters read as zero, and only the offline state keeps the
  // burst from ending.
  const json offline = spaces(json::array({{{"id", "s"}, {"state", "offline"}}}));
  const json online = spaces(json::array({{{"id", "s"}, {"state", "idle"}}}));
  recent.observe(&uploading, nullptr, 6);
  recent.observe(&offline, nullptr, 7);
  recent.observe(&online, nullptr, 8);
  // The folder's entry from above is still in the list; the space's new one is in front of it.
  ASSERT_EQ(recent.items().size(), 2u);
  EXPECT_EQ(recent.items()[0].place, "Noreth Drive");  // a space without a name
  EXPECT_EQ(recent.items()[0].folder, std::nullopt);
  EXPECT_EQ(recent.items()[0].space, "s");
}

TEST(ActivityTest, PlacesGoneFromAnAnswerLoseTheirBurstsWithoutAnEntry) {
  Recent recent;
  const json busy_space =
      spaces(json::array({{{"id", "s"}, {"state", "syncing"}, {"uploading", 1}}}));
  const json busy_folder = folders(json::array({folder({{"uploading", 1}})}));
  recent.observe(&busy_space, &busy_folder, 1);
  // The folder is missing but the folders call failed: only spaces are judged; the space is
  // still there.
  recent.observe(&busy_space, nullptr, 2);
  const json none = folders(json::array());
  const json no_spaces = spaces(json::array());
  // Both answers are present and empty, so both keys are judged, found missing and erased before
  // any sample could end them.
  recent.observe(&no_spaces, &none, 3);
  // Both came back idle: their bursts were gone, so nothing ends.
  const json idle_space = spaces(json::array({{{"id", "s"}, {"state", "idle"}}}));
  const json idle_folder = folders(json::array({folder({}, "idle")}));
  // The places are known again but have no open burst, so zero counters make no entry.
  recent.observe(&idle_space, &idle_folder, 4);
  EXPECT_TRUE(recent.items().empty());
}

TEST(ActivityTest, TheListKeepsTwentyNewestFirstAndSkipsPlacesWithoutIds) {
  Recent recent;
  // Each round opens and ends a burst of its own, since the idle refresh erases it. Round i makes
  // the entry with id i + 1 and i + 1 files, so the last has 21 of both.
  for (int i = 0; i < 21; ++i) {
    const json busy = folders(json::array({folder({{"uploading", i + 1}})}));
    const json idle = folders(json::array({folder({}, "idle")}));
    recent.observe(nullptr, &busy, 1);
    recent.observe(nullptr, &idle, 2);
  }
  const auto items = recent.items();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front().id, 21u);
  EXPECT_EQ(items.front().files, 21u);
  // The 21st entry pushed out the oldest, id 1, which leaves ids 21 down to 2.
  EXPECT_EQ(items.back().id, 2u);

  Recent other;
  // An empty id and a missing id are both skipped; only "g" opens a burst, so a single entry is
  // expected below.
  const json nameless = folders(json::array(
      {{{"id", ""}, {"uploading", 1}}, {{"uploading", 1}}, {{"id", "g"}, {"uploading", 1}}}));
  // "g" also lacks a label, path and space, which brings out the fallback label and the absent
  // optional fields.
  const json after = folders(json::array({{{"id", ""}}, {{"id", "g"}}}));
  other.observe(nullptr, &nameless, 1);
  other.observe(nullptr, &after, 2);
  ASSERT_EQ(other.items().size(), 1u);
  EXPECT_EQ(other.items()[0].place, "a folder");
  EXPECT_EQ(other.items()[0].path, std::nullopt);
  EXPECT_EQ(other.items()[0].space, std::nullopt);
}

}  // namespace
}  // namespace noreth::app::activity
