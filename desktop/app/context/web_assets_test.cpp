#include "desktop/app/context/web_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/testing/files.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every file of the embedded web directory (by default the stand-in page) comes back byte for
// byte under its URL path, and nothing else is in the set.
TEST(WebAssets, EveryFileComesBackByteForByte) {
  const fs::path dir = NORETH_WEB_DIST_DIR;
  const frame::EmbeddedAssets assets = web_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), dir).generic_string();
    auto got = assets.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(text(*got), noreth::testing::read_file(entry.path())) << path;
  }
  EXPECT_EQ(assets.entries().size(), files);
  EXPECT_TRUE(assets.get("/index.html"));
}

TEST(WebAssets, CarryTheirVersionStamp) {
  auto file = web_assets().get("/desktop-bundle.json");
  ASSERT_TRUE(file);
  const auto json = nlohmann::json::parse(text(*file), nullptr, false);
  ASSERT_TRUE(json.is_object());
  ASSERT_TRUE(json["version"].is_string());
  EXPECT_TRUE(std::regex_match(json["version"].get<std::string>(),
                               std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{12}")));
}

}  // namespace
}  // namespace noreth::app
