// The process-wide log: one test, since the log and the debug switch are set once per process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/daemon/daemon_testing.hpp"
#include "agent/daemon/fatal.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/settings.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> messages(const fs::path& file) {
  return testing::log_messages(read_file(file));
}

TEST(ProcessLogTest, OneLogForTheWholeProcess) {
  TempDir dir;
  ::setenv("NORETH_DRIVE_DEBUG_TIMING", "1", 1);

  // Before init nothing is written anywhere.
  EXPECT_FALSE(log::is_open());
  log::line("agent: too early");
  log::debug("too early");

  log::conceal("tok-7f3a9c");
  ASSERT_TRUE(log::init(dir / "drive/logs").has_value());
  EXPECT_TRUE(log::is_open());
  EXPECT_EQ(testing::mode_of(dir / "drive/logs"), 0700u);
  EXPECT_EQ(testing::mode_of(dir / "drive/logs/agent.log"), 0600u);

  // A second init succeeds and leaves the first log in use.
  ASSERT_TRUE(log::init(dir / "other").has_value());

  log::line("session: handed over tok-7f3a9c for space ", std::string("s1"), " in ", 12, " ms");
  log::debug("sync pass took ", 5, " ms");
  // The switch was read once; changing the variable has no effect any more.
  ::setenv("NORETH_DRIVE_DEBUG_TIMING", "0", 1);
  log::debug("still on");

  // Settings: a missing file gives the defaults silently, an unreadable one says so.
  EXPECT_EQ(Settings::load(dir / "none.json"), Settings{});
  write_file(dir / "bad.json", R"({"cache_budget": -1, "paused": true})");
  EXPECT_EQ(Settings::load(dir / "bad.json"), Settings{});

  // A fatal error: logged, then one line on standard error and status 1.
  EXPECT_EXIT(exit_fatal(Error::invalid("Drive agent is already running")),
              ::testing::ExitedWithCode(1),
              "^noreth-drive-agent: Drive agent is already running\n$");

  EXPECT_EQ(messages(dir / "drive/logs/agent.log"),
            (std::vector<std::string>{
                "session: handed over [hidden] for space s1 in 12 ms",
                "DEBUG sync pass took 5 ms",
                "DEBUG still on",
                "settings: " + (dir / "bad.json").string() + " unreadable, using defaults",
                "agent: stopped: Drive agent is already running",
            }));
  EXPECT_EQ(read_file(dir / "other/agent.log"), "");
}

}  // namespace
}  // namespace noreth
