// The agent's login item and processes with a stand-in agent program copied into a folder of the
// test's own: only agents started from that folder count, so other agents of the same user on
// this machine are never listed or signalled.
#include "desktop/app/agents/login.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "desktop/app/agents/entry.hpp"
#include "tests/agent_process.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using noreth::testing::wait_for;

// Reads to the end of the stream rather than by file size, because files in /proc report a size of
// 0. A file that can't be opened gives an empty string, which lets polling callers simply try
// again.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ...
std::vector<std::string> stat_fields(std::uint32_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last ')'. For "42 (a b) S 1 42 7" the + 2 skips ") " and leaves S, 1, 42, 7.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// An ended process keeps its /proc folder until its parent reaps it, so this turns true only after
// the waiting thread of `pc::start` has done so.
bool gone(std::uint32_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Gives each test its own home, data directory and agent folder. The environment is set for the
// whole test process, because the code under test reads it and started agents inherit it.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "NORETH_DRIVE_GROUP_CONTAINER",
                             "NORETH_STANDIN_IGNORE_TERM", "APPIMAGE", "LD_LIBRARY_PATH"}) {
      const char* value = ::getenv(name);
      // An unset variable is kept as nullopt, so that `TearDown` unsets it again instead of
      // leaving it set to an empty string. All are saved before the first change below.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("NORETH_STANDIN_IGNORE_TERM");
    ::unsetenv("APPIMAGE");
    ::setenv("NORETH_DRIVE_GROUP_CONTAINER", group().c_str(), 1);
    install(bin() / "noreth-drive-agent");
    agents_.given_exe = bin() / "noreth-drive-agent";
    // Confines both listing and signalling to this folder; without it `pc::stop` would reach the
    // user's real agents.
    agents_.processes.only_in = bin();
  }
  void TearDown() override {
    // With no wait, `pc::stop` follows SIGTERM with SIGKILL at once, which also ends an agent that
    // ignores SIGTERM.
    agents_.processes.stop_wait = std::chrono::milliseconds(0);
    pc::stop(agents_.processes);
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path group() const { return dir_.path() / "group"; }
  // The stand-in as an agent executable at `path`, replacing what is there in one step.
  static void install(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // A running program's file can't be opened for writing, so the copy is made under another name
    // and renamed over the old one. The rename also gives the path a new file, which is what makes
    // an agent started from the old one outdated.
    const fs::path fresh = path.string() + ".fresh";
    fs::copy_file(NORETH_STANDIN_AGENT, fresh, fs::copy_options::overwrite_existing);
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, path);
  }
  std::uint32_t one_agent() {
    std::vector<std::uint32_t> running;
    // Polls, since a started or stopped agent may take a moment to show in the list. If none is
    // listed by the timeout, the expectation fails and 0 is returned.
    EXPECT_TRUE(wait_for([&] { return (running = pc::pids(agents_.processes)).size() == 1; }));
    return running.empty() ? 0 : running.front();
  }

  noreth::testing::TempDir dir_;
  login::Agents agents_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoginItem, OnStartsOneAgentInTheDataDirectoryOnItsOwn) {
  EXPECT_EQ(login::status(agents_), login::Status::NotRegistered);
  EXPECT_EQ(login::job(agents_).to_json(), (nlohmann::json{{"loaded", false},
                                                           {"running", false},
                                                           {"pid", nullptr},
                                                           {"last_exit", nullptr},
                                                           {"runs", nullptr}}));

  ASSERT_EQ(login::set_item(agents_, true), login::Status::Enabled);
  EXPECT_EQ(read_text(pc::entry_path(pc::kAgentEntryId)), pc::desktop_entry(*agents_.exe()));
  const std::uint32_t pid = one_agent();
  const std::string proc = "/proc/" + std::to_string(pid);
  // `pc::start` changes the child's directory to the data directory, which the fixture's group
  // variable places here.
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), group());
  const std::vector<std::string> fields = stat_fields(pid);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[2], std::to_string(pid)) << "its own process group";
  EXPECT_EQ(fields[3], std::to_string(::getsid(0))) << "the same session";
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink(proc + "/fd/" + fd), fs::path("/dev/null")) << fd;
  }

  // On again while it runs: no second agent.
  EXPECT_EQ(login::set_item(agents_, true), login::Status::Enabled);
  // Comparing the whole list catches a second agent as well as a replaced one.
  EXPECT_EQ(pc::pids(agents_.processes), std::vector<std::uint32_t>{pid});
  EXPECT_EQ(login::job(agents_).to_json(), (nlohmann::json{{"loaded", true},
                                                           {"running", true},
                                                           {"pid", pid},
                                                           {"last_exit", nullptr},
                                                           {"runs", nullptr}}));
}

TEST_F(LoginItem, OffRemovesTheEntryAndEndsAnAgentThatIgnoresTerm) {
  ::setenv("NORETH_STANDIN_IGNORE_TERM", "1", 1);
  // The variable must be set before this call, since the agent gets its environment when it is
  // spawned.
  ASSERT_EQ(login::set_item(agents_, true), login::Status::Enabled);
  const std::uint32_t pid = one_agent();
  // Once it ignores SIGTERM (bit 15 of its ignored signals).
  ASSERT_TRUE(wait_for([&] {
    // Turning the item off before the agent ignores SIGTERM could let that signal end it, and the
    // SIGKILL path would go untested.
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:\t");
    // "SigIgn:\t" is 8 characters long and 16 hexadecimal digits follow, one bit for each of 64
    // signals. SIGTERM is 15, so the mask is 1 << 14, or 0x4000.
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  }));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(login::set_item(agents_, false), login::Status::NotRegistered);
  EXPECT_FALSE(fs::exists(pc::entry_path(pc::kAgentEntryId)));
  // `pc::stop` returns right after sending SIGKILL, so the end of the process has to be waited
  // for.
  EXPECT_TRUE(wait_for([&] { return gone(pid); }));
  std::cout << "stopped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms\n";

  // Off with no entry and no agent: still answers.
  EXPECT_EQ(login::set_item(agents_, false), login::Status::NotRegistered);
}

TEST_F(LoginItem, LaunchAtStartFollowsTheEntry) {
  // No entry: nothing written, nothing started.
  login::launch(agents_);
  EXPECT_FALSE(fs::exists(pc::entry_path(pc::kAgentEntryId)));
  EXPECT_TRUE(pc::pids(agents_.processes).empty());

  // Disabled by the user: left as it is, and no agent.
  const std::string disabled = pc::desktop_entry(*agents_.exe()) + "Hidden=true\n";
  // The entry still names this copy's executable, so `launch` has no reason to rewrite it, and
  // being disabled it yields no agent.
  noreth::testing::write_file(pc::entry_path(pc::kAgentEntryId), disabled);
  login::launch(agents_);
  EXPECT_EQ(read_text(pc::entry_path(pc::kAgentEntryId)), disabled);
  EXPECT_EQ(login::status(agents_), login::Status::NotRegistered);
  EXPECT_TRUE(pc::pids(agents_.processes).empty());

  // Pointing at a moved program: rewritten, then the agent starts.
  noreth::testing::write_file(pc::entry_path(pc::kAgentEntryId),
                              pc::desktop_entry("/old/place/noreth-drive-agent"));
  login::launch(agents_);
  EXPECT_EQ(read_text(pc::entry_path(pc::kAgentEntryId)), pc::desktop_entry(*agents_.exe()));
  const std::uint32_t first = one_agent();
  EXPECT_FALSE(pc::outdated(agents_.processes));

  // Started again while it runs: the same agent.
  login::launch(agents_);
  EXPECT_EQ(pc::pids(agents_.processes), std::vector<std::uint32_t>{first});

  // Its executable replaced: outdated; the next start replaces the agent.
  install(*agents_.exe());
  EXPECT_TRUE(pc::outdated(agents_.processes));
  login::launch(agents_);
  EXPECT_TRUE(gone(first) || wait_for([&] { return gone(first); }));
  const std::uint32_t second = one_agent();
  EXPECT_NE(second, first);
  EXPECT_FALSE(pc::outdated(agents_.processes));
}

TEST_F(LoginItem, RestartTurnsTheItemOnAndReportsTheJob) {
  // No entry exists yet, so this also covers the branch of `restart` that writes one.
  const auto job = login::restart(agents_);
  ASSERT_TRUE(job) << job.error();
  EXPECT_TRUE(job->loaded);
  EXPECT_TRUE(job->running);
  EXPECT_EQ(login::status(agents_), login::Status::Enabled);
  const std::uint32_t first = one_agent();
  EXPECT_EQ(job->pid, first);

  const auto again = login::restart(agents_);
  ASSERT_TRUE(again) << again.error();
  // The old agent must be gone before `one_agent` is asked again, or both might be listed for a
  // moment.
  EXPECT_TRUE(wait_for([&] { return gone(first); }));
  EXPECT_NE(one_agent(), first);
}

TEST_F(LoginItem, WithoutAnAgentExecutable) {
  login::Agents none = agents_;
  // The outer optional is set and the inner one empty, which means "no executable". Leaving the
  // outer one unset would fall back to `pc::agent_exe`.
  none.given_exe = std::optional<fs::path>();
  EXPECT_EQ(login::status(none), login::Status::NotFound);
  EXPECT_EQ(login::restart(none), std::unexpected(std::string(login::kMissingAgent)));
  EXPECT_EQ(login::set_item(none, true), std::unexpected(std::string(login::kMissingAgent)));
  // The test program has no agent beside it.
  EXPECT_EQ(pc::agent_exe(), std::nullopt);
  // A default `Agents` names no executable, so this goes through `pc::agent_exe`, whose answer is
  // worked out once and kept for the whole test process.
  EXPECT_EQ(login::text(login::status(login::Agents{})), "not_found");
}

TEST_F(LoginItem, AStartFromAnAppImageDropsItsVariables) {
  ::setenv("LD_LIBRARY_PATH", "/appimage/lib", 1);
  // First a start without APPIMAGE, to show that the variable is passed on then and that its
  // absence later comes from the filter.
  ASSERT_TRUE(pc::start(*agents_.exe()));
  std::uint32_t pid = one_agent();
  // Read once the program runs: a process caught between its start and its program's first
  // instruction (a sanitized program starts itself over) shows no environment yet.
  const auto environment = [](std::uint32_t p) {
    std::string text;
    EXPECT_TRUE(wait_for([&] {
      text = read_text("/proc/" + std::to_string(p) + "/environ");
      // The fixture sets HOME, so finding it shows that the environment has been read from the
      // running program.
      return text.find("HOME=") != std::string::npos;
    }));
    return text;
  };
  EXPECT_NE(environment(pid).find("LD_LIBRARY_PATH=/appimage/lib"), std::string::npos);
  pc::stop(agents_.processes);
  // `one_agent` below expects a single process, so the first has to be gone before the second
  // starts.
  ASSERT_TRUE(wait_for([&] { return gone(pid); }));

  ::setenv("APPIMAGE", "/somewhere/Noreth.AppImage", 1);
  ASSERT_TRUE(pc::start(*agents_.exe()));
  pid = one_agent();
  EXPECT_EQ(environment(pid).find("LD_LIBRARY_PATH"), std::string::npos);
  EXPECT_EQ(environment(pid).find("APPIMAGE"), std::string::npos);
  EXPECT_NE(environment(pid).find("HOME="), std::string::npos);

  // `posix_spawn` hands a failed exec back as its result, so a missing program is reported here
  // and not lost in the child.
  const auto failed = pc::start(dir_.path() / "missing" / "noreth-drive-agent");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The sync agent didn't start (No such file or directory).");
}

TEST_F(LoginItem, StopWithNoAgentsSendsNothing) {
  // An agent of another folder is not this test's: never listed, never stopped.
  install(dir_.path() / "elsewhere" / "noreth-drive-agent");
  ASSERT_TRUE(pc::start(dir_.path() / "elsewhere" / "noreth-drive-agent"));
  pc::ProcessOptions elsewhere;
  elsewhere.only_in = dir_.path() / "elsewhere";
  std::vector<std::uint32_t> other;
  ASSERT_TRUE(wait_for([&] { return (other = pc::pids(elsewhere)).size() == 1; }));
  pc::stop(agents_.processes);
  // The same pid as before: the agent was neither stopped nor replaced.
  EXPECT_EQ(pc::pids(elsewhere), other);
  elsewhere.stop_wait = std::chrono::milliseconds(0);
  // `TearDown` stops only agents in `bin()`, so this one has to be ended here.
  pc::stop(elsewhere);
  EXPECT_TRUE(wait_for([&] { return gone(other.front()); }));
}

}  // namespace
}  // namespace noreth::app
