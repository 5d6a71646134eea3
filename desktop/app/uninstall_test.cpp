// `noreth-drive --uninstall` as a user runs it: the real program on a prepared account (autostart
// entries, data directory, the program's folders, both secret-store entries on a private
// keyring), in a process-id namespace of its own so that the agents it stops can only be its
// own. And the count of unsent changes behind the page's refusal.
#include "desktop/app/uninstall.hpp"

#include <gio/gio.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/secret_store.hpp"
#include "base/testing/files.hpp"
#include "desktop/app/agents/entry.hpp"
#include "desktop/app/descriptor.hpp"
#include "desktop/shell/auth.hpp"
#include "desktop/shell/config.hpp"
#include "tests/agent_process.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(Unsent, CountsWholeNonNegativePendingAndUploading) {
  struct Case {
    json status;
    std::uint64_t want;
  };
  // nlohmann reads a braced list of pairs with string keys as an object and other lists as an
  // array, which is why the spaces need an extra level of braces. The last case mixes a negative
  // number, a fraction, a string and null, and expects them to add nothing.
  const Case cases[] = {
      {json::object(), 0},
      {{{"spaces", "no"}}, 0},
      {{{"spaces", {{{"pending_ops", 1}}}}}, 1},
      {{{"spaces", {{{"pending_ops", 2}, {"uploading", 1}}, {{"pending_ops", 4}}}}}, 7},
      {{{"spaces",
         {{{"pending_ops", -1}},
          {{"pending_ops", 1.5}},
          {{"pending_ops", "3"}},
          {{"uploading", nullptr}}}}},
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(uninstall::unsent(c.status), c.want) << c.status.dump();
  // Pins the wording as well as the sum: one change takes "change" and "it", more take "changes"
  // and "them".
  EXPECT_EQ(uninstall::unsent_refusal(1),
            "unsent:1:Noreth Drive still has 1 change to upload. Uninstalling now loses it.");
  EXPECT_EQ(uninstall::unsent_refusal(3),
            "unsent:3:Noreth Drive still has 3 changes to upload. Uninstalling now loses them.");
}

// Runs the built program as a child process against a home folder inside a temporary directory. A
// test prepares files and secrets, calls uninstall, then checks the exit status, the printed text
// and what is left on disk.
class UninstallProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::config::set(SPEC);
    // A process-id namespace of its own (in a user namespace, with the same user).
    noreth::testing::AgentProcess probe("/usr/bin/unshare", namespace_args({"/bin/true"}));
    // The probe runs /bin/true with the same options as the real runs. Where the system forbids
    // such namespaces the tests are skipped rather than failed.
    if (probe.wait_exit() != 0) GTEST_SKIP() << "no process-id namespaces here";
    fs::create_directories(home());
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path data_home() const { return home() / ".local/share"; }
  fs::path container() const { return data_home() / "noreth-drive"; }

  // --pid applies to children of unshare and not to unshare itself, hence --fork. --mount-proc
  // gives the child a /proc that lists just the new namespace's processes. The command must come
  // last, after the options.
  static std::vector<std::string> namespace_args(std::vector<std::string> command) {
    std::vector<std::string> args = {"--user", "--map-current-user", "--pid", "--fork",
                                     "--mount-proc"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  // Home and the XDG folders are set together, so a value from the real session cannot lead the
  // program outside the temporary directory. `group` becomes the data directory and may be odd on
  // purpose.
  std::map<std::string, std::string> environment(const std::string& group) const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"NORETH_DRIVE_GROUP_CONTAINER", group}};
  }
  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  // With `appimage`, the program runs as if from that AppImage.
  Run uninstall(const std::string& group, const fs::path& cwd = {},
                const std::optional<fs::path>& appimage = std::nullopt) {
    ::unsetenv("APPIMAGE");
    auto env = environment(group);
    // One inherited from the test run was cleared above, so without `appimage` the report's "app"
    // is null.
    if (appimage) env["APPIMAGE"] = appimage->string();
    noreth::testing::AgentProcess program(
        "/usr/bin/unshare", namespace_args({NORETH_DRIVE_PROGRAM, "--uninstall"}), env, cwd, true);
    Run run;
    run.out = program.stdout_text();
    run.err = program.stderr_text();
    run.status = program.wait_exit();
    return run;
  }

  noreth::testing::TempDir dir_;
};

// The report as printed: two blanks per level.
std::string report(const std::optional<std::string>& problem) {
  const std::string problems = problem ? "[\n    " + json(*problem).dump() + "\n  ]" : "[]";
  return "{\n  \"kept\": [],\n  \"app\": null,\n  \"problems\": " + problems +
         ",\n  \"then\": null\n}\n";
}

TEST_F(UninstallProgram, RemovesAPreparedAccount) {
  // The account as the application and the agent leave it.
  const fs::path autostart = home() / ".config/autostart";
  noreth::testing::write_file(autostart / "app.noreth.drive.agent.desktop",
                              pc::desktop_entry("/opt/noreth/noreth-drive-agent"));
  noreth::testing::write_file(autostart / "Noreth Drive.desktop", "[Desktop Entry]\n");
  // Another program's entry, which has to survive the uninstall.
  noreth::testing::write_file(autostart / "other.desktop", "[Desktop Entry]\n");
  noreth::testing::write_file(container() / "drive" / "state.db", "the agent's state");
  for (const fs::path& base : {home() / ".config", data_home(), home() / ".cache"}) {
    // The same folder name is used under three parents, so the Trash has to find a different name
    // for each when they meet.
    noreth::testing::write_file(base / "app.noreth.drive.desktop" / "kept.json", "{}");
  }
  // Written by the test process itself, to the keyring that the child then clears.
  ASSERT_TRUE(keychain::write("app.noreth.drive.agent", "session", "agent-session"));
  ASSERT_TRUE(shell::keychain_vault()->write("sign-in-token"));

  const Run run = uninstall(container().string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(std::nullopt));

  EXPECT_FALSE(fs::exists(autostart / "app.noreth.drive.agent.desktop"));
  EXPECT_FALSE(fs::exists(autostart / "Noreth Drive.desktop"));
  EXPECT_TRUE(fs::exists(autostart / "other.desktop"));
  const auto session = keychain::read("app.noreth.drive.agent", "session");
  // Two levels are checked: the lookup must succeed and find nothing. A keyring that fails to
  // answer is thereby not mistaken for a deleted entry.
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, std::nullopt);
  const auto token = shell::keychain_vault()->read();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, std::nullopt);

  // The data directory in the Trash, whole, with a .trashinfo that says where it was and when.
  EXPECT_FALSE(fs::exists(container()));
  const fs::path trash = data_home() / "Trash";
  EXPECT_EQ(noreth::testing::read_file(trash / "files/noreth-drive/drive/state.db"),
            "the agent's state");
  const std::string info = noreth::testing::read_file(trash / "info/noreth-drive.trashinfo");
  // The Trash format stores the path percent-encoded, with slashes kept as they are.
  gchar* escaped = g_uri_escape_string(container().c_str(), "/", FALSE);
  const std::string path_line = std::string("Path=") + escaped;
  g_free(escaped);
  // The path's own special characters are escaped so that a dot matches just a dot, and
  // regex_match needs the whole file to fit, leaving no room for extra lines.
  EXPECT_TRUE(std::regex_match(
      info,
      std::regex("\\[Trash Info\\]\n" +
                 std::regex_replace(path_line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;
  // The program's three folders too.
  for (const fs::path& base : {home() / ".config", data_home(), home() / ".cache"}) {
    EXPECT_FALSE(fs::exists(base / "app.noreth.drive.desktop")) << base;
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(trash / "files")) {
    (void)entry;
    ++entries;
  }
  // The data directory and the three program folders make 4. The startup entries are deleted
  // outright and do not show up here.
  EXPECT_EQ(entries, 4u);

  // Again on the now clean account: nothing to do, nothing wrong.
  const Run again = uninstall(container().string());
  // Entries, secrets and folders that are already gone must not count as problems.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, report(std::nullopt));
}

// Goes through the paths that kept_in_place refuses: empty, relative, the home folder, its parent
// and the root. Each run must end with status 1 and leave the files alone.
TEST_F(UninstallProgram, LeavesADataDirectoryThatIsNotOneAndSaysSo) {
  // Serves as the working directory, so that "rel/dir" names a folder that exists and an empty
  // path would point at real files.
  const fs::path work = dir_.path() / "work";
  noreth::testing::write_file(work / "rel" / "dir" / "file", "x");
  noreth::testing::write_file(work / "file", "x");
  for (const std::string& group : {std::string(), std::string("rel/dir"), home().string(),
                                   (home() / "..").string(), std::string("/")}) {
    const Run run = uninstall(group, work);
    EXPECT_EQ(run.status, 1) << group << "\n" << run.err;
    // The message repeats the path as it was given, so home/.. is not shortened. The reason for
    // the refusal goes to standard error.
    EXPECT_EQ(run.out,
              report({"Noreth Drive\u2019s cache couldn\u2019t go in the Trash (" + group + ")."}))
        << group;
    EXPECT_NE(run.err.find("Noreth Drive uninstall: " + group + ": "), std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(work / "rel" / "dir" / "file"));
    EXPECT_TRUE(fs::exists(work / "file"));
    EXPECT_TRUE(fs::exists(home()));
  }
  // Checked after the loop, so it covers the five runs together; no program folders were prepared
  // that could have created it.
  EXPECT_FALSE(fs::exists(data_home() / "Trash" / "files"));
}

// The image is a plain text file that is never run. The variable alone makes the program take it
// for its own package.
TEST_F(UninstallProgram, PutsTheAppImageInTheTrash) {
  const fs::path appimage = dir_.path() / "apps" / "Noreth_Drive.AppImage";
  noreth::testing::write_file(appimage, "the program");
  const Run run = uninstall(container().string(), {}, appimage);
  EXPECT_EQ(run.status, 0) << run.err;
  // Written out in full because report() fixes "app" to null.
  EXPECT_EQ(run.out, "{\n  \"kept\": [],\n  \"app\": " + json(appimage.string()).dump() +
                         ",\n  \"problems\": [],\n  \"then\": null\n}\n");
  EXPECT_FALSE(fs::exists(appimage));
  EXPECT_EQ(noreth::testing::read_file(data_home() / "Trash/files/Noreth_Drive.AppImage"),
            "the program");

  // Gone already: the user is told to delete it.
  const Run again = uninstall(container().string(), {}, appimage);
  // A missing AppImage is a problem, unlike a missing folder: remove_app does not look first, and
  // the failed move puts the advice in the report.
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.out, report("Noreth Drive couldn\u2019t put itself in the Trash. Delete " +
                              appimage.string() + " yourself."));
}

}  // namespace
}  // namespace noreth::app
