/*
 * Checks deep links, the opener, the autostart entry, scheme registration and saved window state.
 * The tests that touch files point the XDG folders at a fresh temporary folder, run the add-on and
 * read the result back, as text through slurp or through GLib's own key file and shell parsers.
 * Environment variables stay set for the rest of the process, so a test that writes files first
 * sets the ones that name its folders.
 */
#include "desktop/frame/addons.hpp"

#include <cstdlib>
#include <fstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace frame {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/frame-addons-XXXXXX";
    // mkdtemp replaces the X characters in place and returns the same buffer, so the pattern has
    // to be a writable array and not a string literal.
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from inside a destructor.
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// search for its text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeepLinkTest, StartAddressesAndTheSecondStartRule) {
  DeepLink links({"noreth-drive"}, "org.example.app", "App");
  // The flag and the https address are dropped. The upper-case link is kept as it was typed: the
  // scheme is compared without regard to case, and a colon after it is enough, without two
  // slashes.
  links.set_start_arguments(
      {"/bin/app", "--flag", "noreth-drive://open/a", "NORETH-DRIVE:/b", "https://x"});
  EXPECT_EQ(links.start_addresses(),
            (std::vector<std::string>{"noreth-drive://open/a", "NORETH-DRIVE:/b"}));

  std::vector<std::vector<std::string>> announced;
  links.listen([&](const std::vector<std::string>& urls) { announced.push_back(urls); });
  struct Case {
    std::vector<std::string> argv;
    bool announces;
  };
  // Besides the one accepted form, the cases cover no argument, two links, a foreign scheme and a
  // scheme that merely begins with the registered one.
  const std::vector<Case> cases = {
      {{"/bin/app", "noreth-drive://open/x"}, true},
      {{"/bin/app"}, false},
      {{"/bin/app", "noreth-drive://open/x", "noreth-drive://open/y"}, false},
      {{"/bin/app", "https://example.org/"}, false},
      {{"/bin/app", "noreth-drivex://open/x"}, false},
  };
  for (const Case& c : cases) {
    // The listener stays registered across the cases, so its record is emptied before each one;
    // otherwise the count would include earlier announcements.
    announced.clear();
    links.handle_second_start(c.argv);
    EXPECT_EQ(announced.size(), c.announces ? 1u : 0u) << c.argv.size();
    if (c.announces) {
      EXPECT_EQ(announced[0], (std::vector<std::string>{c.argv[1]}));
      // An announced link replaces the earlier list: the two addresses of the program's own start
      // are gone.
      EXPECT_EQ(links.start_addresses(), (std::vector<std::string>{c.argv[1]}));
    }
  }
}

TEST(OpenerTest, AFailedLaunchReportsTheSystemsText) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir.path / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  DesktopOpener opener;
  // The data and configuration folders named above do not exist, so no desktop entry there can
  // claim this scheme and the launch has to fail.
  const auto error = opener.launch_url("noreth-no-handler://anything");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

TEST(AddonFilesTest, AutostartEntrySchemeEntryAndWindowState) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);

  // The space and the dollar sign in the path both need quoting in an Exec line.
  Autostart autostart("org.example.app", "Example App", "/opt/ex ample/bin/app$1");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(autostart.entry_path(), dir.path / "config/autostart/Example App.desktop");
  const std::string entry = slurp(autostart.entry_path());
  // Two layers of escaping are expected. Shell quoting turns $1 into \$1, and the key file format
  // doubles the backslash, so the file holds \\$1 between the quotes.
  EXPECT_NE(entry.find("Exec=\"/opt/ex ample/bin/app\\\\$1\"\n"), std::string::npos) << entry;
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_file(keys, autostart.entry_path().c_str(), G_KEY_FILE_NONE, nullptr));
  // Reading undoes the layers in reverse: the key file parser turns \\$1 into \$1, then the shell
  // parser gives back $1, which must equal the path passed in.
  gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  EXPECT_STREQ(argv[0], "/opt/ex ample/bin/app$1");
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(keys);
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is fine

  DeepLink links({"noreth-drive"}, "org.example.app", "Example App");
  auto registered = links.register_schemes("/bin/sh");
  ASSERT_TRUE(registered) << registered.error().message;
  const std::string scheme_entry = slurp(dir.path / "data/applications/org.example.app.desktop");
  EXPECT_NE(scheme_entry.find("MimeType=x-scheme-handler/noreth-drive;\n"), std::string::npos);
  EXPECT_NE(scheme_entry.find("Exec=\"/bin/sh\" %u\n"), std::string::npos);
  EXPECT_NE(slurp(dir.path / "config/mimeapps.list")
                .find("x-scheme-handler/noreth-drive=org.example.app.desktop"),
            std::string::npos);

  WindowStateStore store(dir.path / "config/org.example.app/.window-state.json");
  EXPECT_TRUE(store.load().empty());
  // Each field differs from its default, so a field lost in saving or loading would break the
  // comparison. The negative y checks that positions left of or above the origin survive.
  const std::map<std::string, WindowState> states = {{"main",
                                                      {.width = 900,
                                                       .height = 700,
                                                       .x = 10,
                                                       .y = -20,
                                                       .maximized = true,
                                                       .visible = false,
                                                       .decorated = false,
                                                       .fullscreen = true}}};
  // The store's folder does not exist yet at this point, so saving has to create it.
  ASSERT_TRUE(store.save(states));
  EXPECT_EQ(store.load(), states);
  EXPECT_FALSE(fs::exists(dir.path / "config/org.example.app/..window-state.json.tmp"));
  // The temporary stream is closed at the end of the statement, so the text is on disk before load
  // reads it.
  std::ofstream(store.file()) << "{\"main\": [1,2], \"other\": {\"width\": \"x\", \"height\": 5}}";
  const auto damaged = store.load();
  // Damage is contained: "main" is an array and is dropped whole, while "other" loses just its
  // width, which falls back to 0, and keeps height 5.
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged.at("other").height, 5);
  EXPECT_EQ(damaged.at("other").width, 0);
}

// Launch at login keeps its entry under the application's name; an entry that an earlier
// version left under the identifier is carried over (launch at login stays on) or removed.
TEST(AddonFilesTest, AnOldAutostartEntryGivesWayToTheApplicationsName) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  Autostart autostart("org.example.app", "Example App", "/bin/app");
  const fs::path old_entry = dir.path / "config/autostart/org.example.app.desktop";
  const auto leave_old_entry = [&] {
    fs::create_directories(old_entry.parent_path());
    std::ofstream(old_entry) << "[Desktop Entry]\nType=Application\nExec=/old/app\n";
  };

  // With no old entry there is nothing to carry over, and launch at login must not be switched on
  // by the call.
  ASSERT_TRUE(autostart.replace_old_entry());
  EXPECT_EQ(autostart.is_enabled(), false);

  // Only the old entry: launch at login stays on, under the new name and for this program.
  leave_old_entry();
  ASSERT_TRUE(autostart.replace_old_entry());
  EXPECT_FALSE(fs::exists(old_entry));
  EXPECT_EQ(autostart.is_enabled(), true);
  // The new entry is written afresh for /bin/app; the old Exec line with /old/app is not copied.
  EXPECT_NE(slurp(autostart.entry_path()).find("Exec=\"/bin/app\"\n"), std::string::npos);

  // Both entries: the old one goes, and so it does when launch at login is switched.
  leave_old_entry();
  ASSERT_TRUE(autostart.replace_old_entry());
  EXPECT_FALSE(fs::exists(old_entry));
  EXPECT_EQ(autostart.is_enabled(), true);
  leave_old_entry();
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(old_entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  leave_old_entry();
  ASSERT_TRUE(autostart.enable());
  EXPECT_FALSE(fs::exists(old_entry));
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());

  // An application named like its identifier has one entry, which stays.
  Autostart same("org.example.app", "org.example.app", "/bin/app");
  // Here the old and the new path are the same file, so removing the "old" entry would switch
  // launch at login off.
  ASSERT_TRUE(same.enable());
  ASSERT_TRUE(same.replace_old_entry());
  EXPECT_EQ(same.is_enabled(), true);
  EXPECT_EQ(same.entry_path(), old_entry);
}

}  // namespace
}  // namespace frame
