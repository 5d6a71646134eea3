/*
 * Checks the folder lookup at three levels: user_dir() on bare text, known_folders() on a
 * temporary home with links and a user-dirs.dirs file, and the JSON forms. The scans get an
 * environment built by hand, so the variables of the process running the tests have no influence.
 */
#include "agent/daemon/known_folders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/files.hpp"

namespace noreth::folders {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(KnownFoldersTest, UserDirLookup) {
  const fs::path home = "/home/u";
  // Each pair is the file's text and the folder expected for XDG_DOCUMENTS_DIR. Many texts carry a
  // second line with "/later", which shows whether the lookup ended at the first line or went on.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/u/Docs"},
      {"# written by xdg-user-dirs-update\n  XDG_DOCUMENTS_DIR = \"$HOME/Docs\"  \r\n",
       "/home/u/Docs"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", "/home/u/"},
      {"XDG_DESKTOP_DIR=\"/d\"\nXDG_DOCUMENTS_DIRS=\"/x\"\nXDG_DOCUMENTS_DIR=\"/y\"\n", "/y"},
      // Unquoted or empty: the lookup ends, later lines are not consulted.
      {"XDG_DOCUMENTS_DIR=$HOME/Docs\nXDG_DOCUMENTS_DIR=\"/later\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\nXDG_DOCUMENTS_DIR=\"/later\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"\nXDG_DOCUMENTS_DIR=\"/later\"\n", std::nullopt},
      // Relative or shell-expanding values are passed over; a later line may serve.
      {"XDG_DOCUMENTS_DIR=\"Docs\"\nXDG_DOCUMENTS_DIR=\"/later\"\n", "/later"},
      {"XDG_DOCUMENTS_DIR=\"/a/`id`\"\nXDG_DOCUMENTS_DIR=\"/later\"\n", "/later"},
      {"XDG_DOCUMENTS_DIR=\"$(id)/x\"\nXDG_DOCUMENTS_DIR=\"/later\"\n", "/later"},
      {"XDG_DOCUMENTS_DIR=\"/a/$(id)\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"\n", std::nullopt},
      // No unescaping.
      {"XDG_DOCUMENTS_DIR=\"/a\\\"b\"\n", "/a\\\"b"},
  };
  for (const auto& [text, expected] : cases) {
    // Names the text at fault when a case fails, as all cases share one expectation.
    SCOPED_TRACE(text);
    EXPECT_EQ(user_dir(text, "XDG_DOCUMENTS_DIR", home), expected);
  }
}

// Gives each test its own home below a temporary directory. The fixture does not create that home;
// tests make the parts they need.
class KnownFoldersScanTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  Vars vars(Vars extra = {}) const {
    // emplace does not overwrite, so a HOME passed in `extra` would win over the fixture's.
    extra.emplace("HOME", home().string());
    return extra;
  }
  std::vector<KnownFolder> scan(Vars extra = {}) const {
    return known_folders(Environment(vars(std::move(extra))));
  }
  TempDir dir_;
};

TEST_F(KnownFoldersScanTest, DefaultsWhetherOrNotTheyExist) {
  // Only Documents is created, yet all four folders are expected: existence is not checked.
  fs::create_directories(home() / "Documents");
  const auto h = home();
  EXPECT_EQ(scan(), (std::vector<KnownFolder>{{"desktop", h / "Desktop", std::nullopt},
                                              {"documents", h / "Documents", std::nullopt},
                                              {"downloads", h / "Downloads", std::nullopt},
                                              {"pictures", h / "Pictures", std::nullopt}}));
  // Without HOME every default lies under ".".
  const auto relative = known_folders(Environment(Vars{}));
  ASSERT_EQ(relative.size(), 4u);
  EXPECT_EQ(relative[0].path, "./Desktop");
}

TEST_F(KnownFoldersScanTest, UserDirsFileMovesAndSwitchesOffFolders) {
  // Desktop as "$HOME" and pictures as "$HOME/" both name HOME itself and are dropped, which
  // leaves two of the four.
  write_file(home() / ".config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
             "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n"
             "XDG_PICTURES_DIR=\"$HOME/\"\n");
  EXPECT_EQ(scan(), (std::vector<KnownFolder>{{"documents", home() / "Papers", std::nullopt},
                                              {"downloads", "/srv/incoming", std::nullopt}}));

  // XDG_CONFIG_HOME, when absolute, holds the file instead.
  write_file(dir_ / "xdg/user-dirs.dirs", "XDG_PICTURES_DIR=\"/photos\"\n");
  // The other file replaces the first one instead of adding to it: desktop, switched off before,
  // is back at its default, and only pictures is moved.
  const auto moved = scan({{"XDG_CONFIG_HOME", (dir_ / "xdg").string()}});
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0].path, home() / "Desktop");
  EXPECT_EQ(moved[3].path, "/photos");
  // A relative one is ignored.
  EXPECT_EQ(scan({{"XDG_CONFIG_HOME", "xdg"}}).size(), 2u);
}

// Three ways to meet the name: documents is a link whose target lies below "OneDrive", pictures
// has a component starting with "OneDrive-", and desktop has one that merely begins alike.
TEST_F(KnownFoldersScanTest, FoldersInsideOneDriveAreMarked) {
  const auto h = home();
  fs::create_directories(dir_ / "cloud/OneDrive/Documents");
  fs::create_directories(h);
  // Documents is not set in the file below, so the default path is used, and that path is this
  // link.
  fs::create_directory_symlink(dir_ / "cloud/OneDrive/Documents", h / "Documents");
  fs::create_directories(h / "OneDrive-Contoso/Pictures");
  fs::create_directories(h / "OneDriveX/Desktop");
  write_file(h / ".config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/OneDriveX/Desktop\"\n"
             "XDG_PICTURES_DIR=\"$HOME/OneDrive-Contoso/Pictures\"\n");
  const auto found = scan();
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].managed_by, std::nullopt);  // "OneDriveX" is another name
  EXPECT_EQ(found[1], (KnownFolder{"documents", h / "Documents", "onedrive"}));  // the link's path
  EXPECT_EQ(found[2].managed_by, std::nullopt);
  EXPECT_EQ(found[3].managed_by, "onedrive");
}

// No component here is called OneDrive, so only the variables can mark a folder. Downloads is
// reached through the link "biz" and resolves to "business/Downloads", which each variable's value
// is compared with.
TEST_F(KnownFoldersScanTest, OneDriveVariablesMarkFoldersBelowThem) {
  const auto h = home();
  fs::create_directories(dir_ / "business/Downloads");
  fs::create_directories(h);
  fs::create_directory_symlink(dir_ / "business", h / "biz");
  write_file(h / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/biz/Downloads\"\n");
  struct Case {
    Vars vars;
    bool marked;
  };
  // A value marks the folder when it resolves to a parent of it. "bus" is merely the start of a
  // name, and "deeper" lies below the folder, so neither does.
  const Case cases[] = {
      {{}, false},
      {{{"OneDriveCommercial", (dir_ / "business").string()}}, true},
      // The variable is resolved too, so a link to the same place counts.
      {{{"OneDrive", (h / "biz").string()}}, true},
      {{{"OneDriveConsumer", (dir_ / "business/").string()}}, true},
      {{{"OneDrive", (dir_ / "bus").string()}}, false},  // not a whole component
      {{{"OneDrive", "business"}}, false},               // relative: ignored
      {{{"OneDrive", (dir_ / "business/Downloads/deeper").string()}}, false},
  };
  for (const auto& c : cases) {
    const auto found = scan(c.vars);
    ASSERT_EQ(found.size(), 4u);
    // The path keeps the link "biz" even when the folder is marked through its target.
    EXPECT_EQ(found[2].path, h / "biz/Downloads");
    EXPECT_EQ(found[2].managed_by.has_value(), c.marked)
        << (c.vars.empty() ? "<none>" : c.vars.begin()->second);
    // Desktop lies outside "business", so a variable must not mark it along with downloads.
    EXPECT_EQ(found[0].managed_by, std::nullopt);
  }
}

// "managed_by" comes between "id" and "path" because nlohmann's default object type sorts its
// keys.
TEST(KnownFolderTest, JsonLeavesOutAbsentManager) {
  EXPECT_EQ(KnownFolder({"desktop", "/h/Desktop", std::nullopt}).to_value().dump(),
            R"({"id":"desktop","path":"/h/Desktop"})");
  EXPECT_EQ(KnownFolder({"documents", "/h/Docs", "onedrive"}).to_value().dump(),
            R"({"id":"documents","managed_by":"onedrive","path":"/h/Docs"})");
  // The byte 0xFF cannot occur in UTF-8 and comes out as the replacement character U+FFFD.
  EXPECT_EQ(KnownFolder({"pictures", "/h/P\xff", std::nullopt}).to_value()["path"], "/h/P\uFFFD");
}

TEST(KnownFolderTest, NullOptionsBecomeAnEmptyObject) {
  // Only a missing or null "options" is replaced. A number or an array in its place is kept, as
  // are parameters that are not an object at all.
  const std::pair<json, json> cases[] = {
      {json::object(), {{"options", json::object()}}},
      {{{"options", nullptr}}, {{"options", json::object()}}},
      {{{"options", nullptr}, {"path", "/x"}}, {{"options", json::object()}, {"path", "/x"}}},
      {{{"options", {{"mode", "backup"}}}}, {{"options", {{"mode", "backup"}}}}},
      {{{"options", 5}}, {{"options", 5}}},
      {{{"options", json::array()}}, {{"options", json::array()}}},
      {json::array({1, 2}), json::array({1, 2})},
      {nullptr, nullptr},
      {"text", "text"},
  };
  // Each pair is copied, because the function edits its argument in place and the table is const.
  for (auto [params, expected] : cases) {
    defaults_for_null_options(params);
    EXPECT_EQ(params, expected);
  }
}

}  // namespace
}  // namespace noreth::folders
