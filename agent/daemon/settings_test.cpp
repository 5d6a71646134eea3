/*
 * Pins the file form, the save steps, the reading rules and the pause arithmetic of Settings. The
 * file tests work on real files in a fresh TempDir, so the JSON reader and the replacement by
 * rename run together with the record. The table of pause rules uses a fixed second, which keeps
 * its expected texts independent of the clock.
 */
#include "agent/daemon/settings.hpp"

#include <gtest/gtest.h>

#include "agent/core/store/files.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compares exact bytes, so a change in blanks or key order fails here even where reading would
// still accept the file.
TEST(SettingsTest, FileBytes) {
  const std::pair<Settings, std::string> cases[] = {
      {{}, "{\n  \"cache_budget\": null,\n  \"paused\": false,\n  \"paused_until\": null\n}"},
      {{5'368'709'120, true, 1'767'225'600},
       "{\n  \"cache_budget\": 5368709120,\n  \"paused\": true,\n  \"paused_until\": "
       "1767225600\n}"},
      {{0, true, std::nullopt},
       "{\n  \"cache_budget\": 0,\n  \"paused\": true,\n  \"paused_until\": null\n}"},
      {{std::nullopt, false, -5},
       "{\n  \"cache_budget\": null,\n  \"paused\": false,\n  \"paused_until\": -5\n}"},
  };
  for (const auto& [settings, bytes] : cases) {
    TempDir dir;
    ASSERT_TRUE(settings.save(dir / "settings.json").has_value());
    EXPECT_EQ(read_file(dir / "settings.json"), bytes);
    EXPECT_FALSE(fs::exists(dir / "settings.json.new"));
    EXPECT_EQ(testing::mode_of(dir / "settings.json"), files::default_file_mode());
    // What is written reads back the same.
    EXPECT_EQ(Settings::read(bytes), settings);
    EXPECT_EQ(Settings::load(dir / "settings.json"), settings);
  }
}

TEST(SettingsTest, SaveReplacesTheFileThroughTheTemporarySibling) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  write_file(path, "old contents");
  // A leftover of a crashed save is truncated and reused; it keeps its mode.
  write_file(dir / "settings.json.new", std::string(500, 'z'));
  // Opening with O_CREAT sets a mode only on a file it creates, so finding 0600 on the target
  // below shows that this very leftover was renamed into place.
  fs::permissions(dir / "settings.json.new", fs::perms(0600));
  const Settings paused{std::nullopt, true, std::nullopt};
  ASSERT_TRUE(paused.save(path).has_value());
  // The 500 bytes of leftover are longer than the new text, so without truncation a tail of z
  // would remain here.
  EXPECT_EQ(read_file(path), paused.text());
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.new"));
}

TEST(SettingsTest, FailedSavesReportTheStepAndKeepTheTarget) {
  {
    TempDir dir;
    // The parent folder does not exist, so opening the temporary file already fails and its ENOENT
    // reaches the caller.
    auto r = Settings{}.save(dir / "missing/settings.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Error::Kind::Io));
    EXPECT_EQ(r.error().number(), ENOENT);
  }
  {
    // The rename cannot replace a folder: the temporary file stays behind.
    TempDir dir;
    fs::create_directories(dir / "settings.json/inside");
    auto r = Settings{}.save(dir / "settings.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Error::Kind::Io));
    EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
    // Writing and flushing come before the rename, so the file left behind holds the complete
    // text.
    EXPECT_EQ(read_file(dir / "settings.json.new"), Settings{}.text());
  }
}

TEST(SettingsTest, ReadingIsLenientAboutShapeAndStrictAboutValues) {
  // No expected record means that reading must fail. The numeric rows sit at the edges:
  // -9223372036854775808 still fits the end, 9223372036854775808 is one too many, and so is
  // 18446744073709551616 for the budget. A null is accepted for the optional values but not for
  // paused, and 1.0 does not count as an integer.
  const std::pair<std::string, std::optional<Settings>> cases[] = {
      {"{}", Settings{}},
      {" \n{ }\n", Settings{}},
      {R"({"paused": true})", Settings{std::nullopt, true, std::nullopt}},
      {R"({"paused_until": 99, "cache_budget": 7, "paused": true})", Settings{7, true, 99}},
      {R"({"cache_budget": null, "paused_until": null})", Settings{}},
      {R"({"other": [1, {"x": 2}], "paused": true})", Settings{std::nullopt, true, std::nullopt}},
      {R"({"paused_until": -9223372036854775808})", Settings{std::nullopt, false, INT64_MIN}},
      {"[]", Settings{}},
      {"[7]", Settings{7, false, std::nullopt}},
      {"[null, true]", Settings{std::nullopt, true, std::nullopt}},
      {"[1, true, 2]", Settings{1, true, 2}},
      {"[1, true, 2, 3]", std::nullopt},
      {R"({"cache_budget": -1, "paused": true})", std::nullopt},
      {R"({"cache_budget": 1.5})", std::nullopt},
      {R"({"cache_budget": 1.0})", std::nullopt},
      {R"({"cache_budget": "10"})", std::nullopt},
      {R"({"cache_budget": 18446744073709551616})", std::nullopt},
      {R"({"paused": null})", std::nullopt},
      {R"({"paused": 1})", std::nullopt},
      {R"({"paused_until": 1.5})", std::nullopt},
      {R"({"paused_until": 9223372036854775808})", std::nullopt},
      {R"({"paused": true, "paused": false})", std::nullopt},
      {R"({"paused": true} x)", std::nullopt},
      {R"({"paused": true)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = Settings::read(text);
    if (expected) {
      // ASSERT leaves the test at the first failing row, which also keeps the dereference below
      // from touching a failed result.
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, *expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is(Error::Kind::Json));
    }
    // Loading never fails: whatever cannot be read gives the defaults.
    TempDir dir;
    write_file(dir / "settings.json", text);
    // A refused row yields plain defaults, not a partly filled record: [1, true, 2, 3] does not
    // keep its first three values.
    EXPECT_EQ(Settings::load(dir / "settings.json"), expected.value_or(Settings{}));
  }
}

TEST(SettingsTest, LoadingWhatCannotBeReadGivesTheDefaults) {
  TempDir dir;
  EXPECT_EQ(Settings::load(dir / "settings.json"), Settings{});
  fs::create_directories(dir / "folder.json");
  // On Linux a folder can be opened for reading and only the read fails, so this takes another
  // path through read_file than the missing file above.
  EXPECT_EQ(Settings::load(dir / "folder.json"), Settings{});
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST(SettingsTest, PausedNowAndUntilText) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    Settings settings;
    bool paused_now;
    std::optional<std::string> until;
  };
  // The end itself is already outside the pause: with an end of now + 1 it is running, with now it
  // is over. The last three rows straddle the year limit, where the text disappears while the
  // pause goes on.
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{std::nullopt, true, std::nullopt}, true, std::nullopt},
      {{std::nullopt, true, now + 1}, true, "2023-11-14T22:13:21Z"},
      {{std::nullopt, true, now}, false, std::nullopt},
      {{std::nullopt, true, now - 60}, false, std::nullopt},
      {{std::nullopt, false, now + 60}, false, std::nullopt},
      {{std::nullopt, true, 253'402'300'799}, true, "9999-12-31T23:59:59Z"},
      {{std::nullopt, true, 253'402'300'800}, true, std::nullopt},
      {{std::nullopt, true, INT64_MAX}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.text());
    EXPECT_EQ(c.settings.paused_now(now), c.paused_now);
    EXPECT_EQ(c.settings.until_text(now), c.until);
  }
  // The clock-reading forms follow the same rule.
  const Settings long_pause{std::nullopt, true, settings::now() + 3600};
  EXPECT_TRUE(long_pause.paused_now());
  EXPECT_TRUE(long_pause.until_text().has_value());
  const Settings ended{std::nullopt, true, settings::now() - 1};
  EXPECT_FALSE(ended.paused_now());
  EXPECT_FALSE(ended.until_text().has_value());
}

// Names that differ only in their extension share one temporary path, and a name without an
// extension gains one.
TEST(SettingsTest, TemporaryPathReplacesTheExtension) {
  EXPECT_EQ(settings::temporary_path("/d/drive/settings.json"), "/d/drive/settings.json.new");
  EXPECT_EQ(settings::temporary_path("/d/settings"), "/d/settings.json.new");
  EXPECT_EQ(settings::temporary_path("/d/settings.txt"), "/d/settings.json.new");
}

}  // namespace
}  // namespace noreth
