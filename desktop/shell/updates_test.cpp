// The update preferences file and the addresses of the update checks.
#include "desktop/shell/updates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "base/uuid.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/test_descriptor.hpp"

namespace noreth::shell::updates {
namespace {

namespace fs = std::filesystem;

// Binary mode lets tests compare the file byte for byte. A file that does not exist gives an empty
// string, since the unopened stream has nothing to read.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The override is cleared before each test, so a NORETH_CHANNEL from the surrounding shell or an
// earlier test cannot change the effective channel.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::set(testing::kSpec);
    ::unsetenv("NORETH_CHANNEL");
  }
  // The same place that path() gives once XDG_DATA_HOME points at dir_. Nothing is created here; a
  // test that skips write() leaves the file and its folder to the store.
  fs::path file() const { return dir_.path() / "app.noreth.drive.desktop" / "updates.json"; }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // store reads it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  noreth::testing::TempDir dir_;
};

TEST_F(UpdatesTest, AMissingFileIsCreatedWithTheDefaultsInItsExactLayout) {
  PrefsStore store(file());
  const Prefs prefs = store.prefs();
  EXPECT_EQ(prefs.channel, "stable");
  EXPECT_EQ(prefs.install_id.size(), 36u);
  EXPECT_TRUE(is_uuid(prefs.install_id));
  // Index 14 is the version digit: eight hex digits, a hyphen, four digits and a hyphen take up
  // indexes 0 to 13.
  EXPECT_EQ(prefs.install_id[14], '4');
  EXPECT_EQ(slurp(file()),
            "{\n  \"channel\": \"stable\",\n  \"install_id\": \"" + prefs.install_id + "\"\n}");
  EXPECT_FALSE(fs::exists(file().parent_path() / "updates.json.part"));
  // A second store reads the same values and writes nothing new.
  const auto written = fs::last_write_time(file());
  EXPECT_EQ(PrefsStore(file()).prefs(), prefs);
  EXPECT_EQ(fs::last_write_time(file()), written);
}

TEST_F(UpdatesTest, FilesAreReadLenientlyButWholly) {
  // Exactly the 16 bytes an id needs to be kept. The row ending in "abcde" has 15, so it gets a
  // new id while its channel "beta" stays.
  const std::string id16 = "0123456789abcdef";
  struct Case {
    std::string text;
    std::string channel;  // what loads
    bool kept_id;         // the stored id stays
    bool rewritten;
  };
  // A bad value in a readable file is replaced alone: "BETA" becomes "stable" and the id is kept.
  // An unreadable file loses both, so {"channel": "beta"} loads "stable" although that channel is
  // known.
  const std::vector<Case> cases = {
      {R"({"channel": "beta", "install_id": ")" + id16 + R"("})", "beta", true, false},
      {R"({"install_id": ")" + id16 + R"(", "extra": 1, "channel": "internal"})", "internal", true,
       false},
      {R"(["beta", ")" + id16 + R"("])", "beta", true, false},
      {R"({"channel": "BETA", "install_id": ")" + id16 + R"("})", "stable", true, true},
      {R"({"channel": "beta", "install_id": "0123456789abcde"})", "beta", false, true},
      {R"({"channel": "beta"})", "stable", false, true},
      {R"({"channel": "beta", "channel": "beta", "install_id": ")" + id16 + R"("})", "stable",
       false, true},
      {R"({"channel": "beta", "install_id": 7})", "stable", false, true},
      {R"({"channel": "beta", "install_id": ")" + id16 + R"("} x)", "stable", false, true},
      {R"(["beta"])", "stable", false, true},
      {"not json", "stable", false, true},
      {"", "stable", false, true},
  };
  for (const Case& c : cases) {
    write(c.text);
    PrefsStore store(file());
    const Prefs prefs = store.prefs();
    EXPECT_EQ(prefs.channel, c.channel) << c.text;
    EXPECT_EQ(prefs.install_id == id16, c.kept_id) << c.text;
    EXPECT_GE(prefs.install_id.size(), 16u) << c.text;
    if (c.rewritten) {
      EXPECT_EQ(slurp(file()), prefs_text(prefs)) << c.text;
    } else {
      // A file that needs no repair keeps its own form; the array and the extra member are not
      // turned into the usual layout.
      EXPECT_EQ(slurp(file()), c.text) << c.text;
    }
  }
}

TEST_F(UpdatesTest, OnlyTheThreeChannelsAreStored) {
  PrefsStore store(file());
  const std::string id = store.prefs().install_id;
  store.set_channel("beta");
  EXPECT_EQ(read_prefs(slurp(file())), (Prefs{"beta", id}));
  for (const char* other : {"Beta", "nightly", "", "stable "}) {
    store.set_channel(other);
    EXPECT_EQ(store.prefs().channel, "beta") << other;
  }
  EXPECT_EQ(read_prefs(slurp(file())), (Prefs{"beta", id}));
  store.set_channel("internal");
  EXPECT_EQ(read_prefs(slurp(file())), (Prefs{"internal", id}));
}

TEST_F(UpdatesTest, TheEnvironmentChangesTheEffectiveChannelOnly) {
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  // The variable must be set before prefs() below, because the process-wide store takes its path
  // when it is first used.
  EXPECT_EQ(path(), file());
  EXPECT_EQ(prefs().channel, "stable");
  struct Case {
    const char* env;
    const char* effective;
  };
  for (const Case& c : {Case{"beta", "beta"}, Case{"internal", "internal"}, Case{"Beta", "stable"},
                        Case{"", "stable"}, Case{"nightly", "stable"}}) {
    ::setenv("NORETH_CHANNEL", c.env, 1);
    EXPECT_EQ(channel(), c.effective) << c.env;
  }
  ::setenv("NORETH_CHANNEL", "beta", 1);
  // The two needles differ because the channel follows other parameters in the web address but
  // opens the query of the release check.
  EXPECT_NE(web_endpoint("v1").find("&channel=beta&"), std::string::npos);
  EXPECT_NE(app_endpoint().find("?channel=beta&"), std::string::npos);
  EXPECT_EQ(read_prefs(slurp(file()))->channel, "stable");
  ::unsetenv("NORETH_CHANNEL");
}

TEST_F(UpdatesTest, CheckAddresses) {
  EXPECT_EQ(app_endpoint_for("https://u.example", "drive", "stable", "ID"),
            "https://u.example/v1/drive/app/{{target}}/{{arch}}/{{current_version}}"
            "?channel=stable&id=ID&bundle={{bundle_type}}");
  // A path in the base stays in front of "/v1". The app_version value is no argument of the call,
  // so this text has to change along with it.
  EXPECT_EQ(web_endpoint_for("https://u.example/base", "drive", "beta", "ID", "20250601-1-a"),
            "https://u.example/base/v1/drive/web?current=20250601-1-a&shell=1&channel=beta"
            "&id=ID&app_version=0.2.1");
  EXPECT_EQ(config::host_of("https://Updates.Example.COM:8443/some/path"), "updates.example.com");
  EXPECT_EQ(config::host_of("not a url"), "");
}

}  // namespace
}  // namespace noreth::shell::updates
