/*
 * Checks the skip codes, the validation of folder options and the virtual drive test through
 * tables of literal cases. Each skip row goes through reason(), which compiles the options'
 * patterns afresh and turns "no skip" into "-", so one string comparison covers both outcomes.
 * Many rows sit on either side of a boundary or pit two rules against each other, which makes the
 * order of the rules part of what is tested.
 */
#include "agent/core/folders/skip.hpp"

#include <gtest/gtest.h>

namespace noreth {
namespace {

// The defaults let a row give just a path, which then stands for an empty file.
struct SkipItem {
  const char* path;
  std::uint64_t size = 0;
  const char* kind = "file";
};

// Patterns used with this helper must compile, as value() is called without a check.
std::string reason(const FolderOptions& options, const SkipItem& item) {
  const PatternSet rules = options.rules().value();
  return mirrored::skip_reason(options, rules, item.path, item.size, item.kind).value_or("-");
}

TEST(SkipReasonTest, PresetsSizeAndPatternsInTheirOrder) {
  FolderOptions all;  // every preset on, no limit, no patterns
  FolderOptions no_developer;
  // With the preset off, "node_modules" gets as far as the patterns; with it on, the preset would
  // answer first and hide the pattern.
  no_developer.skip.developer = false;
  no_developer.patterns = {"node_modules"};
  FolderOptions limit;
  limit.max_file_bytes = 100;
  FolderOptions zero;
  // A limit that is set to zero, unlike one that is not set: size 0 passes and size 1 is skipped.
  zero.max_file_bytes = 0;
  FolderOptions patterns;
  patterns.patterns = {"*.log", "build", "docs/*", "a/**/b"};
  FolderOptions none;
  none.skip = SkipPresets{false, false, false, false};

  struct Case {
    // Points at the options declared above, so they have to outlive the table.
    const FolderOptions* options;
    SkipItem item;
    const char* code;
  };
  const Case cases[] = {
      {&all, {"a/node_modules/b.js"}, "skipped_developer"},
      {&no_developer, {"a/node_modules/b.js"}, "skipped_pattern"},
      {&all, {"Node_Modules/x"}, "-"},
      {&all, {"THUMBS.DB"}, "skipped_system"},
      {&all, {"d/Desktop.INI"}, "skipped_system"},
      {&all, {"des\u212Atop.ini"}, "skipped_system"},  // the Kelvin sign lowercases to k
      {&all, {"Photo.APP/Contents/x"}, "skipped_package"},
      {&all, {"Lib.photoslibrary", 0, "folder"}, "skipped_package"},
      {&all, {"._x"}, "skipped_system"},
      {&all, {"._"}, "skipped_system"},
      {&all, {"_x"}, "-"},
      {&all, {".DS_Store"}, "skipped_system"},
      {&all, {"~$report.docx"}, "skipped_temp"},
      {&all, {"notes~"}, "skipped_temp"},
      {&all, {"notes.TMP"}, "skipped_temp"},
      {&all, {"x.swp"}, "skipped_temp"},
      {&all, {".~lock.report.odt#"}, "skipped_temp"},
      {&all, {".~lock.report.odt"}, "-"},
      {&all, {".noreth-"}, "skipped_temp"},
      {&all, {".noreth"}, "-"},
      {&all, {".noreth-1234.tmp"}, "skipped_temp"},
      {&all, {"src/.git/config"}, "skipped_developer"},
      {&all, {"src/.Git/config"}, "-"},
      {&all, {"a//b"}, "-"},
      {&none, {"a/node_modules/.DS_Store"}, "-"},
      {&limit, {"f", 100}, "-"},
      {&limit, {"f", 101}, "skipped_size"},
      {&limit, {"d", 101, "folder"}, "-"},
      {&zero, {"f", 1}, "skipped_size"},
      {&zero, {"f", 0}, "-"},
      {&limit, {"build/big.bin", 1000}, "skipped_developer"},
      {&patterns, {"logs/app.log"}, "skipped_pattern"},
      {&patterns, {"a/build/c.txt"}, "skipped_developer"},
      {&patterns, {"docs/a/b.txt"}, "skipped_pattern"},
      {&patterns, {"a/b"}, "skipped_pattern"},
      {&patterns, {"a/x/b/c"}, "skipped_pattern"},
      {&patterns, {"docs"}, "-"},
      {&patterns, {"src/main.c"}, "-"},
      {&all, {"src/main.c", 1u << 30}, "-"},
  };
  for (const Case& c : cases) {
    // The path is printed on failure, since the rows share this one line.
    EXPECT_EQ(reason(*c.options, c.item), c.code) << c.item.path;
  }

  // A pattern matching a single component skips through any folder of that name.
  FolderOptions build_pattern;
  // The developer preset also knows "build" and would answer before the pattern.
  build_pattern.skip.developer = false;
  build_pattern.patterns = {"build"};
  EXPECT_EQ(reason(build_pattern, {"a/build/c.txt"}), "skipped_pattern");
}

TEST(FolderOptionsRulesTest, ValidationLimitsAndMessages) {
  struct Case {
    std::vector<std::string> patterns;
    const char* notify;
    const char* message;
  };
  // The sizes stand on both sides of each limit: 256 and 257 patterns, 1024 and 1025 bytes. The
  // last two rows hold the same two bad patterns in opposite order and show that the first one
  // decides the message.
  const Case cases[] = {
      {std::vector<std::string>(256, "*.x"), "errors", "ok"},
      {std::vector<std::string>(257, "*.x"), "errors", "Folder notification or patterns"},
      {{}, "Errors", "Folder notification or patterns"},
      {{}, "off", "ok"},
      {{}, "all", "ok"},
      {{std::string(1024, 'a')}, "errors", "ok"},
      {{std::string(1025, 'a')}, "errors", "Skip pattern is too long"},
      {{"ok*", "[broken"}, "errors", "Invalid skip pattern"},
      {{std::string(1025, 'a'), "[broken"}, "errors", "Skip pattern is too long"},
      {{"[broken", std::string(1025, 'a')}, "errors", "Invalid skip pattern"},
  };
  for (const Case& c : cases) {
    FolderOptions o;
    o.patterns = c.patterns;
    o.notify = c.notify;
    auto r = o.validate();
    if (std::string_view(c.message) == "ok") {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // ASSERT leaves the test here, so error() below is not read from a result that succeeded.
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error(), Error::invalid(c.message));
      EXPECT_EQ(r.error().client_code(), "invalid");
    }
  }
  // Calls rules() directly, to show that it reports a bad pattern without validate().
  FolderOptions broken;
  broken.patterns = {"{a"};
  EXPECT_EQ(broken.rules().error(), Error::invalid("Invalid skip pattern"));
}

// The name has to be a whole component in this exact case; a longer name or a lowercase one does
// not count.
TEST(VirtualDriveTest, ComponentCloudStorageExactly) {
  EXPECT_TRUE(mirrored::in_virtual_drive("/home/u/CloudStorage/x"));
  EXPECT_TRUE(mirrored::in_virtual_drive("/home/u/CloudStorage"));
  EXPECT_FALSE(mirrored::in_virtual_drive("/home/u/cloudstorage"));
  EXPECT_FALSE(mirrored::in_virtual_drive("/home/u/CloudStorageX"));
}

}  // namespace
}  // namespace noreth
