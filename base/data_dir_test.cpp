/*
 * Checks the choice of the default data directory from two optional variables, and the fixed
 * layout below a given directory, by comparing paths without creating anything on disk.
 */
#include "base/data_dir.hpp"

#include <gtest/gtest.h>

namespace noreth::data_dir {
namespace {

namespace fs = std::filesystem;

TEST(DataDirTest, TheDefaultFollowsXdgDataHomeOnlyWhenItIsAbsolute) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path expected;
  };
  // The rows take XDG_DATA_HOME through absolute, relative, empty and unset, then unset HOME as
  // well.
  const Case cases[] = {
      {"/data", "/home/u", "/data/noreth-drive"},
      {"rel/data", "/home/u", "/home/u/.local/share/noreth-drive"},
      {"", "/home/u", "/home/u/.local/share/noreth-drive"},
      {std::nullopt, "/home/u", "/home/u/.local/share/noreth-drive"},
      {std::nullopt, std::nullopt, "./.local/share/noreth-drive"},
      // Bytes that are not UTF-8 pass through unchanged.
      {std::string("/d\xff\xfe"), std::nullopt, std::string("/d\xff\xfe/noreth-drive")},
  };
  for (const auto& c : cases) {
    // The label keeps an unset variable apart from an empty one when a row fails.
    EXPECT_EQ(default_container(c.xdg, c.home), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(DataDirTest, TheAgentsPlacesLieInTheDriveDirectory) {
  EXPECT_EQ(drive_dir("/tmp/x"), fs::path("/tmp/x/drive"));
  EXPECT_EQ(socket_path("/tmp/x"), fs::path("/tmp/x/drive/agent.sock"));
  EXPECT_EQ(logs_dir("/tmp/x"), fs::path("/tmp/x/drive/logs"));
  // An empty data directory gives paths relative to the working directory.
  EXPECT_EQ(socket_path(""), fs::path("drive/agent.sock"));
  // A relative container stays relative; nothing resolves it against the working directory.
  EXPECT_EQ(logs_dir("rel/dir"), fs::path("rel/dir/drive/logs"));
}

}  // namespace
}  // namespace noreth::data_dir
