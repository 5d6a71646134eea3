/*
 * Checks the autostart entry from its exact text to its life on disk. The first tests work on
 * strings and compare what desktop_entry writes with what parse_entry reads back. The path test
 * uses a temporary folder with a symbolic link. The tests built on EntryFiles go through the real
 * file calls, with the environment pointed at a temporary folder, and provoke failures by putting
 * files and folders in the way.
 */
#include "desktop/app/agents/entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/files.hpp"

namespace noreth::app::pc {
namespace {

namespace fs = std::filesystem;

// The whole text is spelled out here instead of being taken from desktop_entry, so a change to any
// of its fixed lines makes the test fail.
std::string entry_with(std::string_view exec_line) {
  return "[Desktop Entry]\nType=Application\nName=Noreth Drive sync\n"
         "Comment=Keeps your folders in sync with Noreth Drive\n" +
         std::string(exec_line) +
         "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

// Each path is written, compared with the exact line, and read back, which shows that the quoting
// and its undoing match.
TEST(AgentEntry, TextIsExactForEachKindOfPath) {
  struct Case {
    std::string path;
    std::string exec_line;
  };
  // One backslash in a path grows to four in the file: quoting makes it two and the string escape
  // doubles both. The C++ literal shows eight, as each is escaped once more. A line feed ends up
  // as the two characters \n inside quotes, so the entry keeps its number of lines.
  const Case cases[] = {
      {"/opt/noreth/noreth-drive-agent", "Exec=/opt/noreth/noreth-drive-agent"},
      {"/home/a b/noreth-drive-agent", "Exec=\"/home/a b/noreth-drive-agent\""},
      {"/home/50%/agent", "Exec=/home/50%%/agent"},
      {"/home/50% x/agent", "Exec=\"/home/50%% x/agent\""},
      {"/home/a\\b/agent", "Exec=\"/home/a\\\\\\\\b/agent\""},
      {"/home/a\"b/agent", "Exec=\"/home/a\\\\\"b/agent\""},
      {"/home/$x`/agent", "Exec=\"/home/\\\\$x\\\\`/agent\""},
      {"/home/a\nb/agent", "Exec=\"/home/a\\nb/agent\""},
      {"/home/a\rb/agent", "Exec=\"/home/a\\rb/agent\""},
      {"/home/a\tb/agent", "Exec=\"/home/a\\tb/agent\""},
      {"/home/x\xff/agent", "Exec=/home/x\xef\xbf\xbd/agent"},
  };
  for (const Case& c : cases) {
    const std::string text = desktop_entry(c.path);
    EXPECT_EQ(text, entry_with(c.exec_line)) << c.path;
    const auto read = parse_entry(text);
    ASSERT_TRUE(read) << c.path;
    EXPECT_TRUE(read->enabled);
    // The byte 0xff is replaced by U+FFFD on writing, so that path cannot come back as it was.
    if (c.path.find('\xff') == std::string::npos) {
      EXPECT_EQ(read->exec, c.path) << "round trip of " << c.exec_line;
    }
  }
}

// Hand-written entries, including forms that desktop_entry does not produce, with the result the
// reader must give.
TEST(AgentEntry, ReaderRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Entry> want;
  };
  const std::string head = "[Desktop Entry]\n";
  // In the case of the escaped closing quote the file holds "/a\\" b. Undoing the string escapes
  // leaves "/a\" b, where the quote belongs to the program and nothing closes it, so there is no
  // program. Values are compared exactly: "False" does not disable an entry and "yes" does not
  // hide it.
  const Case cases[] = {
      {"arguments are dropped", head + "Exec=/bin/agent --flag %u\n", Entry{"/bin/agent", true}},
      {"hidden before exec", head + "Hidden=true\nExec=/a\n", Entry{"/a", false}},
      {"hidden after exec", head + "Exec=/a\nHidden=true\n", Entry{"/a", false}},
      {"not enabled again",
       head + "Hidden=true\nHidden=false\nX-GNOME-Autostart-enabled=true\nExec=/a\n",
       Entry{"/a", false}},
      {"autostart false", head + "X-GNOME-Autostart-enabled=false\nExec=/a\n", Entry{"/a", false}},
      {"False is not false", head + "X-GNOME-Autostart-enabled=False\nExec=/a\n",
       Entry{"/a", true}},
      {"yes is not true", head + "Hidden=yes\nExec=/a\n", Entry{"/a", true}},
      {"localised key is another key", head + "Hidden[de]=true\nExec=/a\n", Entry{"/a", true}},
      {"other group", "[Other]\nExec=/b\n" + head + "Name=x\n", std::nullopt},
      {"before any header", "Exec=/b\n" + head, std::nullopt},
      {"group left and entered again", head + "Exec=/a\n[Other]\nExec=/b\n[Desktop Entry]\n",
       Entry{"/a", true}},
      {"last exec counts", head + "Exec=/a\nExec=/b\n", Entry{"/b", true}},
      {"empty last exec", head + "Exec=/a\nExec=\n", std::nullopt},
      {"unclosed quote", head + "Exec=\"/a b\n", std::nullopt},
      {"closing quote escaped", head + "Exec=\"/a\\\\\" b\n", std::nullopt},
      {"quoted with arguments", head + "Exec=\"/a b/c\" --x\n", Entry{"/a b/c", true}},
      {"crlf", "[Desktop Entry]\r\nExec=/a\r\nHidden=true\r\n", Entry{"/a", false}},
      {"no final line feed", head + "Exec=/a", Entry{"/a", true}},
      {"trimmed", head + "  Exec =  /a  \n", Entry{"/a", true}},
      {"spaces escape", head + "Exec=/a\\sb\n", Entry{"/a", true}},
      {"percent", head + "Exec=/a%%b\n", Entry{"/a%b", true}},
      {"all white space", head + "Exec=   \n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_entry(c.text), c.want) << c.name;
}

// The first two pairs exist and are resolved on disk. The others have at least one missing path
// and are compared by their components, where ".." is not folded away.
TEST(AgentEntry, SameFileComparesResolvedPathsElseComponents) {
  noreth::testing::TempDir dir;
  noreth::testing::write_file(dir / "agent", "x");
  fs::create_symlink(dir / "agent", dir / "link");
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(same_file(dir / "link", dir / "agent"));
  EXPECT_TRUE(same_file(dir / "sub" / ".." / "agent", dir / "agent"));  // resolves
  EXPECT_TRUE(same_file("/gone//x/./agent/", "/gone/x/agent"));
  EXPECT_FALSE(same_file("/gone/x/../agent", "/gone/agent"));
  EXPECT_FALSE(same_file(dir / "agent", dir / "other"));
}

// Points HOME at a temporary folder and unsets XDG_CONFIG_HOME, so that these tests do not touch
// the autostart folder of the user who runs them. This works because autostart_dir reads the
// environment on each call.
class EntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are copied before setenv runs, as the pointers from getenv may not survive it.
    // None records that the variable was unset.
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    saved_config_ = getenv("XDG_CONFIG_HOME")
                        ? std::optional<std::string>(getenv("XDG_CONFIG_HOME"))
                        : std::nullopt;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    // A variable that was unset is unset again, not left empty.
    saved_home_ ? ::setenv("HOME", saved_home_->c_str(), 1) : ::unsetenv("HOME");
    saved_config_ ? ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1)
                  : ::unsetenv("XDG_CONFIG_HOME");
  }
  noreth::testing::TempDir dir_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_config_;
};

// Follows one entry through its life: missing, written, replaced, removed, and at last present but
// unreadable as text.
TEST_F(EntryFiles, WriteReadRemove) {
  const fs::path file = dir_.path() / ".config/autostart/app.noreth.drive.agent.desktop";
  EXPECT_EQ(entry_path(kAgentEntryId), file);
  EXPECT_EQ(read_entry(), std::nullopt);
  // At this point the autostart folder does not exist either, and that still counts as removed.
  EXPECT_TRUE(remove_entry(kAgentEntryId));  // none there
  const fs::path program = "/opt/a b/noreth-drive-agent";
  ASSERT_TRUE(write_entry(program));
  EXPECT_EQ(noreth::testing::read_file(file), desktop_entry(program));
  EXPECT_FALSE(fs::exists(dir_.path() / ".config/autostart/app.noreth.drive.agent.desktop.tmp"));
  EXPECT_EQ(read_entry(), (Entry{program.string(), true}));
  // A second write goes over an existing entry and must replace it whole.
  ASSERT_TRUE(write_entry("/other"));
  EXPECT_EQ(read_entry(), (Entry{"/other", true}));
  ASSERT_TRUE(remove_entry(kAgentEntryId));
  EXPECT_FALSE(fs::exists(file));

  // The byte 0xff occurs in no UTF-8 text, so read_entry gives none although an Exec line is
  // there.
  noreth::testing::write_file(file, "[Desktop Entry]\nExec=/x\xff\n");  // not UTF-8
  EXPECT_EQ(read_entry(), std::nullopt);
}

// A relative XDG_CONFIG_HOME is passed over in favour of HOME. With HOME unset as well, the result
// is a relative path. TearDown puts both variables back.
TEST_F(EntryFiles, AutostartDirFollowsAbsoluteConfigHomeOnly) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(autostart_dir(), fs::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "rel/cfg", 1);
  EXPECT_EQ(autostart_dir(), dir_.path() / ".config/autostart");
  ::unsetenv("HOME");
  EXPECT_EQ(autostart_dir(), fs::path(".config/autostart"));
}

// Two failures at different steps: making the folder, then the rename at the very end.
TEST_F(EntryFiles, FailuresNameTheFileAndLeaveNoTemporary) {
  // A plain file named .config stands where a folder is needed, so create_directories fails and no
  // temporary file is opened.
  noreth::testing::write_file(dir_.path() / ".config", "a file where the folder should be");
  const auto made = write_entry("/a");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Couldn't make " + (dir_.path() / ".config/autostart").string() +
                              " (Not a directory).");
  fs::remove(dir_.path() / ".config");
  // The entry's name taken by a folder with something in it: the rename fails.
  fs::create_directories(entry_path(kAgentEntryId) / "inside");
  // The temporary file can be written in full, since its name is free. The rename onto a folder
  // then fails, and the clean-up must remove the temporary file.
  const auto written = write_entry("/a");
  ASSERT_FALSE(written);
  EXPECT_TRUE(
      written.error().starts_with("Couldn't write " + entry_path(kAgentEntryId).string() + " ("))
      << written.error();
  EXPECT_FALSE(fs::exists(dir_.path() / ".config/autostart/app.noreth.drive.agent.desktop.tmp"));
  // unlink does not remove a folder, and its error is not ENOENT, so it is reported.
  const auto removed = remove_entry(kAgentEntryId);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Couldn't remove the autostart entry ("))
      << removed.error();
}

}  // namespace
}  // namespace noreth::app::pc
