// `make run` (scripts/run) as a user runs it: it starts the drive service and the agent, hands
// over the session, serves until Ctrl-C (an interrupt to its process group) and stops cleanly;
// a second run goes on where the first stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/daemon/daemon_testing.hpp"
#include "base/testing/files.hpp"
#include "tests/agent_process.hpp"

extern char** environ;

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One `make run` in a process group of its own, its output read line by line.
class RunningScript {
 public:
  explicit RunningScript(const fs::path& run_dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "NORETH_RUN_DIR" || name == "BUILD_DIR") {
        continue;
      }
      env_text.push_back(entry);
    }
    env_text.push_back("NORETH_RUN_DIR=" + run_dir.string());
    env_text.push_back("NORETH_RUN_SKIP_BUILD=1");
    env_text.push_back(std::string("BUILD_DIR=") + NORETH_BUILD_DIR);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash";
    std::string script = std::string(NORETH_SOURCE_DIR) + "/scripts/run";
    char* argv[] = {bash.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, bash.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start scripts/run");
  }
  ~RunningScript() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      wait_exit();
    }
    ::close(out_);
  }

  // Reads lines until one holds `text`; false when the output ends first or after a long
  // safety limit.
  bool wait_line(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
      for (; seen_ < lines_.size(); ++seen_) {
        if (lines_[seen_].find(text) != std::string::npos) {
          ++seen_;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(static_cast<int>(left.count()))) return false;
    }
  }
  bool printed(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Ctrl-C: an interrupt to the whole process group.
  void interrupt() const { ::kill(-pid_, SIGINT); }
  int wait_exit() {
    while (read_more(-1)) {
    }
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + partial_;
  }

 private:
  // Reads what is there within `ms` (-1: until something comes); false at the end of output.
  bool read_more(int ms) {
    pollfd p{out_, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  std::string partial_;
  std::optional<int> status_;
};

class RunScriptTest : public ::testing::Test {
 protected:
  fs::path run_dir() const { return dir.path() / "run"; }
  fs::path socket() const { return run_dir() / "agent/drive/agent.sock"; }
  std::vector<std::string> agent_log() const {
    return testing::log_messages(testing::read_file(run_dir() / "agent/drive/logs/agent.log"));
  }
  int port() const { return std::stoi(testing::read_file(run_dir() / "service/port")); }

  // Starts `make run` and waits until it is ready and the drive's space is idle.
  std::unique_ptr<RunningScript> start() {
    auto run = std::make_unique<RunningScript>(run_dir());
    EXPECT_TRUE(run->wait_line("make run: ready")) << run->output();
    EXPECT_TRUE(run->wait_line("My Drive: idle")) << run->output();
    return run;
  }
  void stop(RunningScript& run) {
    run.interrupt();
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_TRUE(run.printed("make run: stopped")) << run.output();
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_EQ(agent_log().back(), "agent: stopped");
  }

  // The names of every node of the drive, found from its top through the service's own
  // listing.
  std::vector<std::string> drive_names() {
    httplib::Client client("127.0.0.1", port());
    client.set_default_headers({{"Authorization", "Bearer run-session"}});
    std::vector<std::string> names;
    std::vector<std::string> folders = {"root"};
    while (!folders.empty()) {
      const std::string parent = folders.back();
      folders.pop_back();
      auto res = client.Post("/dev/drive", json{{"op", "list"}, {"parent", parent}}.dump(),
                             "application/json");
      if (!res || res->status != 200) return {"(listing failed)"};
      const json listed = json::parse(res->body);
      for (const auto& node : listed["nodes"]) {
        names.push_back(node["name"]);
        if (node["kind"] == "folder") folders.push_back(node["id"]);
      }
    }
    return names;
  }

  testing::TempDir dir;
};

TEST_F(RunScriptTest, StartsBothHandsOverTheSessionAndGoesOnWhereItStopped) {
  auto first = start();
  ASSERT_TRUE(fs::exists(socket()));
  const int first_port = port();
  stop(*first);
  {
    const auto log = agent_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "session: set for 127.0.0.1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "space main: started"), log.end());
  }

  // The second run finds the session it handed over, the same service address and the drive
  // that was kept.
  auto second = start();
  EXPECT_EQ(port(), first_port);
  EXPECT_TRUE(fs::exists(run_dir() / "service/drive.db"));
  const auto log = agent_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "session: loaded from the Keychain"), 1);
  stop(*second);
}

TEST_F(RunScriptTest, UploadsAFileDroppedIntoTheDemoFolder) {
  auto run = start();
  std::ofstream(run_dir() / "Demo/dropped.txt") << "hello from make run\n";
  ASSERT_TRUE(testing::wait_for([&] {
    const auto names = drive_names();
    return std::count(names.begin(), names.end(), "dropped.txt") == 1;
  }));
  stop(*run);

  // Nothing is sent twice after a restart.
  auto again = start();
  ASSERT_TRUE(again->printed("kept from the last run")) << again->output();
  const auto names = drive_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dropped.txt"), 1);
  stop(*again);
}

}  // namespace
}  // namespace noreth
