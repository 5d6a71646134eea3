// The checks before adding a folder and its preview: overlap, protected places, the label, the
// downloads default, the skip counts and the quota.
#include "agent/core/folders/adding.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Overlap runs both ways: a new root inside a mirrored folder is refused, and so is one that
// contains a mirrored folder.
TEST(FolderAdding, OverlapIsByWholeComponents) {
  struct Case {
    const char* root;
    bool overlaps;
  };
  const std::vector<std::string> mirrored = {"/home/u/Docs", "/data/Photos"};
  // Docs2 and Doc are the rows a plain text comparison would get wrong: "/home/u/Docs2" starts
  // with "/home/u/Docs", and "/home/u/Docs" starts with "/home/u/Doc", yet neither pair shares its
  // last component. "/" is an ancestor of both mirrored paths.
  const Case cases[] = {
      {"/home/u/Docs", true},
      {"/home/u/Docs/sub", true},
      {"/home/u", true},
      {"/", true},
      {"/home/u/Docs2", false},
      {"/home/u/Doc", false},
      {"/data/Photos/2024/a", true},
      {"/data/Video", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto checked = folders::check_overlap(c.root, mirrored);
    if (c.overlaps) {
      EXPECT_EQ(checked, Result<void>(fail(Error::api("folder_overlap", 409))));
    } else {
      EXPECT_TRUE(checked);
    }
  }
  // With nothing mirrored even "/" passes, since this check knows only the paths it is given; the
  // agent's own data is the concern of check_protected.
  EXPECT_TRUE(folders::check_overlap("/", {}));
}

TEST(FolderAdding, TheAgentsDataAndTheVirtualDriveAreProtected) {
  const fs::path data = "/home/u/.local/share/noreth";
  struct Case {
    const char* root;
    bool refused;
  };
  // "/" and "/home/u" are refused because they contain the data directory, the drive row because
  // it lies inside it. The CloudStorage row is outside the data directory and is refused as a
  // place of the virtual drive. noreth2 shares only leading text with the data directory's name.
  const Case cases[] = {
      {"/", true},
      {"/home/u", true},
      {"/home/u/.local/share/noreth/drive", true},
      {"/home/u/Library/CloudStorage/Drive/x", true},
      {"/home/u/.local/share/noreth2", false},
      {"/home/u/Docs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto checked = folders::check_protected(c.root, data);
    if (c.refused) {
      EXPECT_EQ(checked, Result<void>(fail(Error::api("inside_drive", 409))));
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(FolderAdding, LabelsAndTheDownloadsDefault) {
  // One hundred characters in 200 bytes: a limit that counted bytes would refuse this label. One
  // more "x" makes 101 characters and is refused.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é, two bytes each
    return s;
  }();
  const Error refused = Error::invalid("Folder label must be 1 to 100 characters");
  struct Case {
    std::optional<std::string> label;
    const char* root;
    Result<std::string> expected;
  };
  // A missing label falls back to the root's final component, but an empty one counts as given and
  // is refused. "/" has no final component, so its fallback is empty and refused too. The byte ff
  // is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {std::nullopt, "/home/u/Docs", std::string("Docs")},
      {"Work", "/home/u/Docs", std::string("Work")},
      {hundred, "/home/u/Docs", hundred},
      {hundred + "x", "/home/u/Docs", fail(refused)},
      {"", "/home/u/Docs", fail(refused)},
      {std::nullopt, "/", fail(refused)},
      {std::nullopt, "/home/u/bad\xff", std::string("bad\xef\xbf\xbd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(folders::folder_label(c.label, c.root), c.expected);
  }
  for (const char* path : {"/home/u/Downloads", "/home/u/DOWNLOADS", "/x/downloads"}) {
    EXPECT_TRUE(folders::downloads_folder(path)) << path;
  }
  // Only the final component counts, so a folder below Downloads does not qualify, and case
  // folding covers ASCII only, so an accented letter never matches a plain one.
  for (const char* path : {"/home/u/Downloads2", "/home/u/Downloads/a", "/home/u/Dównloads"}) {
    EXPECT_FALSE(folders::downloads_folder(path)) << path;
  }
}

TEST(FolderAdding, ThePreviewCountsWhatSyncsAndSamplesWhatIsSkipped) {
  testing::TempDir dir;
  // An ofstream creates no directories, so the parents are made first. The stream is a temporary
  // that closes at the end of its statement, so the bytes are written before the preview reads the
  // sizes.
  auto write = [&](const std::string& rel, std::size_t size) {
    fs::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel) << std::string(size, 'x');
  };
  write("a.txt", 5);
  write("sub/b.txt", 7);
  // Twelve files pass the limit of 10 samples. Numbering from 10 to 21 keeps two digits in each
  // name, so the order by name is also the order by number and the first and last sample can be
  // predicted.
  for (int i = 0; i < 12; ++i) write("t/~$lock" + std::to_string(10 + i) + ".docx", 2);
  write("node_modules/pkg/index.js", 3);
  write("big.bin", 100);
  FolderOptions options;
  // A limit of 50 bytes lets the files of 5 and 7 bytes through, 12 in all, and leaves out big.bin
  // with its 100.
  options.max_file_bytes = 50;

  auto p = folders::preview_path(dir.path(), options);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->files, 2u);
  EXPECT_EQ(p->bytes, 12u);
  ASSERT_TRUE(p->skipped.contains("temp"));
  // The counts go on after the samples stop: 12 files of 2 bytes make 24, while the samples end at
  // the tenth, lock19.
  EXPECT_EQ(p->skipped.at("temp").files, 12u);
  EXPECT_EQ(p->skipped.at("temp").bytes, 24u);
  ASSERT_EQ(p->skipped.at("temp").samples.size(), 10u);
  EXPECT_EQ(p->skipped.at("temp").samples.front(), "t/~$lock10.docx");
  EXPECT_EQ(p->skipped.at("temp").samples.back(), "t/~$lock19.docx");
  // A skipped folder is a sample but counts no file; what lies below it counts.
  const SkippedCount& dev = p->skipped.at("developer");
  EXPECT_EQ(dev.samples.front(), "node_modules");
  EXPECT_EQ(dev.files, 1u);
  EXPECT_EQ(p->skipped.at("size"), (SkippedCount{1, 100, {"big.bin"}}));

  FolderOptions bad;
  bad.notify = "loud";
  EXPECT_FALSE(folders::preview_path(dir.path(), bad));
  // The options are valid here, so the failure comes from the path: a regular file cannot be
  // opened as the directory to preview.
  EXPECT_FALSE(folders::preview_path(dir.path() / "a.txt", options));
}

TEST(FolderAdding, TheQuota) {
  // 90 used and 5 reserved leave 5 of 100 free, so 5 bytes reach the limit exactly and pass, while
  // 6 make 101 and fail.
  const json usage = {{"usage", {{"used", 90}, {"reserved", 5}, {"limit", 100}}}};
  struct Case {
    const char* name;
    json answer;
    std::uint64_t bytes;
    bool allowed;
  };
  // A reserved value that is no number is left out, so 90 + 10 just reaches 100. A negative used
  // is not usable, which lets the folder pass even against a limit of 0. The saturated sum stays
  // at UINT64_MAX, which equals the limit and does not exceed it.
  const Case cases[] = {
      {"5 bytes fit", usage, 5, true},
      {"6 do not", usage, 6, false},
      {"reserved not a number",
       {{"usage", {{"used", 90}, {"reserved", "x"}, {"limit", 100}}}},
       10,
       true},
      {"no limit", {{"usage", {{"used", 90}}}}, 1'000'000, true},
      {"negative used", {{"usage", {{"used", -1}, {"limit", 0}}}}, 1'000'000, true},
      {"no usage", json::object(), 1, true},
      {"sums saturate",
       {{"usage", {{"used", UINT64_MAX}, {"reserved", UINT64_MAX}, {"limit", UINT64_MAX}}}},
       1,
       true},
      {"full", {{"usage", {{"used", 100}, {"limit", 100}}}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = folders::quota_allows(c.answer, c.bytes);
    EXPECT_EQ(allowed.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(allowed.error(), Error::api("quota_exceeded", 409));
    }
  }

  // The 2 skipped bytes are reported but not held against the quota: the 5 kept bytes alone are
  // compared with the 5 free.
  folders::Preview p{5, 5, {{"temp", SkippedCount{1, 2, {"~$a"}}}}};
  EXPECT_EQ(folders::check_result(usage, p, Direction::TwoWay),
            Result<json>(
                json{{"bytes", 5},
                     {"files", 5},
                     {"fits", true},
                     {"free", 5},
                     {"skipped", {{"temp", {{"bytes", 2}, {"files", 1}, {"samples", {"~$a"}}}}}}}));
  // Six bytes exceed the 5 free for a backup, but the same preview fits when the folder only
  // downloads.
  p.bytes = 6;
  EXPECT_EQ((*folders::check_result(usage, p, Direction::Backup))["fits"], false);
  EXPECT_EQ((*folders::check_result(usage, p, Direction::Download))["fits"], true);
  // Usage above the limit gives 0 free, not a negative or wrapped difference of 100 and 120.
  const json over = {{"usage", {{"used", 120}, {"limit", 100}}}};
  EXPECT_EQ((*folders::check_result(over, p, Direction::TwoWay))["free"], 0);
  // Where quota_allows lets an incomplete answer pass, check_result has to report the free space,
  // so it fails and names the value it lacks.
  EXPECT_EQ(folders::check_result({{"usage", {{"used", 1}}}}, p, Direction::TwoWay),
            Result<json>(fail(Error::invalid("Drive quota limit"))));
  EXPECT_EQ(folders::check_result({{"usage", {{"limit", 1}}}}, p, Direction::TwoWay),
            Result<json>(fail(Error::invalid("Drive quota used"))));
}

}  // namespace
}  // namespace noreth
