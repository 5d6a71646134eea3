#pragma once
// A program in a process group of its own, its output read line by line: `make run`
// (scripts/run) as a user runs it, with the programs of this build (the including test defines
// NORETH_SOURCE_DIR and NORETH_BUILD_DIR), or another script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace noreth::testing {

// A program in a process group of its own (one `make run`, one `scripts/agent-call --watch`),
// its output read line by line: through a pipe, or on a terminal of its own as a user's shell
// would start it there.
class RunningScript {
 public:
  enum class Console { Pipe, Terminal };

  // `make run` over the run directory, with the programs of this build: scripts/run itself, or
  // through make on a terminal; `extra` as below.
  explicit RunningScript(const std::filesystem::path& run_dir, Console console = Console::Pipe,
                         std::vector<std::string> extra = {})
      : RunningScript(
            console == Console::Pipe
                ? std::vector<std::string>{"/bin/bash",
                                           std::string(NORETH_SOURCE_DIR) + "/scripts/run"}
                : std::vector<std::string>{"make", "-s", "-C", NORETH_SOURCE_DIR, "run"},
            with(std::move(extra), {"NORETH_RUN_DIR=" + run_dir.string(), "NORETH_RUN_SKIP_BUILD=1",
                                    std::string("BUILD_DIR=") + NORETH_BUILD_DIR}),
            console) {}
  // The program with the test's environment, less the display, the session bus and the
  // variables of `make run` and make, plus `extra` ("NAME=value", in place of the test's own
  // value of NAME).
  RunningScript(std::vector<std::string> args, const std::vector<std::string>& extra,
                Console console = Console::Pipe)
      : console_(console) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    int child_end = -1;
    if (console == Console::Pipe) {
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      out_ = out[0];
      child_end = out[1];
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    } else {
      // A session of its own whose controlling terminal is a new pseudo-terminal: the first
      // terminal a session leader opens becomes its controlling terminal.
      out_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (out_ < 0 || ::grantpt(out_) != 0 || ::unlockpt(out_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      const std::string terminal = ::ptsname(out_);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    }

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "NORETH_RUN_DIR" || name == "BUILD_DIR" || name == "NORETH_RUN_SKIP_BUILD" ||
          name == "MAKELEVEL" || name == "MAKEFLAGS" || name == "MFLAGS" ||
          name == "NORETH_DRIVE_GROUP_CONTAINER" ||
          std::ranges::any_of(extra,
                              [&](const std::string& e) { return e.starts_with(name + "="); })) {
        continue;
      }
      env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (child_end >= 0) ::close(child_end);
    if (spawned != 0) throw std::runtime_error("cannot start " + args.front());
  }
  // A script still running gets Ctrl-C first: `make run` stops the programs it started in
  // sessions of their own, which a kill of its process group would leave running with its
  // output open. It is killed when it has not ended within a long limit.
  ~RunningScript() {
    if (!status_) {
      interrupt();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(-pid_, SIGKILL);
          while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        if (!read_more(100)) ::poll(nullptr, 0, 100);  // output ended: the script's end is near
      }
    }
    ::close(out_);
  }

  // Reads lines until one holds `text`; false when the output ends first or after `limit` (a
  // long safety limit unless given).
  bool wait_line(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    const auto until = std::chrono::steady_clock::now() + limit;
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
  // The line the last successful wait_line found.
  const std::string& found() const { return lines_.at(seen_ - 1); }
  // The last line read so far that holds `text`.
  std::optional<std::string> last_with(const std::string& text) const {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
      if (line->find(text) != std::string::npos) return *line;
    }
    return std::nullopt;
  }
  bool printed(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Ctrl-C: typed on the terminal, else an interrupt to the whole process group.
  void interrupt() const {
    if (console_ == Console::Terminal) {
      const char ctrl_c = '\x03';
      if (::write(out_, &ctrl_c, 1) != 1) ADD_FAILURE() << "cannot type on the terminal";
    } else {
      ::kill(-pid_, SIGINT);
    }
  }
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
  static std::vector<std::string> with(std::vector<std::string> more,
                                       std::vector<std::string> base) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  }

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
    if (n <= 0) return false;  // a terminal whose last user has gone reads as an error
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      if (lines_.back().ends_with('\r')) lines_.back().pop_back();  // a terminal's line end
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  Console console_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  std::string partial_;
  std::optional<int> status_;
};

}  // namespace noreth::testing
