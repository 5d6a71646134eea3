/*
 * Compares a generated asset set with the directory of files it mirrors. One helper reads the
 * directory into a map keyed by URL path, and the tests check lookup, near-miss paths and
 * iteration against that map or against fixed paths.
 */
#include "desktop/frame/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/testing/files.hpp"

namespace frame_testdata {
frame::EmbeddedAssets assets();
}

namespace frame {
namespace {

namespace fs = std::filesystem;

// Every file of the fixture directory by its URL path.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const fs::path dir = FRAME_TEST_ASSETS_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // generic_string() uses forward slashes on any platform, so the file nested/style.css gets the
    // key "/nested/style.css", the form the entries use.
    files["/" + fs::relative(entry.path(), dir).generic_string()] =
        noreth::testing::read_file(entry.path());
  }
  return files;
}

std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(EmbeddedAssets, EveryFileComesBackByteForByte) {
  const auto files = fixture_files();
  ASSERT_GE(files.size(), 5u);  // an empty file, a binary one, nested ones, a name with a space
  const EmbeddedAssets assets = frame_testdata::assets();
  // Equal counts rule out surplus entries; the loop below rules out absent ones.
  ASSERT_EQ(assets.entries().size(), files.size());
  for (const auto& [path, content] : files) {
    auto got = assets.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(text(*got), content) << path;
  }
  // Compressed, not stored: the repetitive style sheet shrinks.
  for (const EmbeddedEntry& e : assets.entries()) {
    if (e.path == "/nested/style.css") {
      // The style sheet must shrink to less than a tenth of its size.
      EXPECT_LT(e.compressed_size * 10, e.size);
    }
  }
}

TEST(EmbeddedAssets, LooksUpExactPathsOnly) {
  const EmbeddedAssets assets = frame_testdata::assets();
  // Each string is a near miss: no leading slash, other case, cut short, extended, a directory, or
  // percent-encoded, which the lookup does not decode.
  for (std::string_view missing :
       {"index.html", "/Index.html", "/index.htm", "/index.html/", "/nested", "/", "",
        "/nested/deeper/blob.bin.", "/with%20space.txt"}) {
    EXPECT_FALSE(assets.get(missing)) << missing;
  }
  EXPECT_TRUE(assets.get("/with space.txt"));
  EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, IterVisitsEveryEntryInPathOrder) {
  const auto files = fixture_files();
  const EmbeddedAssets assets = frame_testdata::assets();
  std::map<std::string, std::string> seen;
  std::string last;
  assets.iter([&](std::string_view path, std::span<const std::uint8_t> content) {
    // Strictly less, so a repeated path fails too. `last` starts empty, which sorts before the
    // first path.
    EXPECT_LT(last, path);
    last = std::string(path);
    seen[std::string(path)] = text(content);
  });
  EXPECT_EQ(seen, files);
  // A copy shares the constant data and answers alike.
  const EmbeddedAssets copy = assets;
  EXPECT_EQ(copy.get("/index.html"), assets.get("/index.html"));
}

}  // namespace
}  // namespace frame
