#pragma once
// The noreth-drive-agent program (or another program of ours) as a child process for tests:
// started with arguments and extra environment variables, its standard error kept (and its
// standard output, when asked), its end awaited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/daemon/ipc_test_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace noreth::testing {

// The child processes of the test program that are not reaped yet, by pid. When the program
// dies without running its destructors (a sanitizer's report, an abort), they are killed with
// it, so that no agent or service outlives the test that started it.
class ChildProcesses {
 public:
  static void add(pid_t pid) {
    static std::once_flag installed;
    std::call_once(installed, install);
    for (auto& slot : slots()) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, pid)) return;
    }
  }
  static void remove(pid_t pid) {
    for (auto& slot : slots()) {
      pid_t held = pid;
      if (slot.compare_exchange_strong(held, 0)) return;
    }
  }

 private:
  static std::array<std::atomic<pid_t>, 64>& slots() {
    static std::array<std::atomic<pid_t>, 64> pids{};
    return pids;
  }
  // Async-signal-safe.
  static void kill_all() {
    for (auto& slot : slots()) {
      if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    }
  }
  static void on_abort(int) {
    kill_all();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  }
  static void install() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(kill_all);
#endif
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
  }
};

// Polls `holds` until it is true or a long safety limit passes (a missing state fails the test
// instead of hanging it).
inline bool wait_for(const std::function<bool()>& holds,
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether an agent answers "status" on the socket. Its file appears at bind, a moment before
// the agent listens on it, and a killed agent leaves it behind: only an answer tells.
inline bool agent_answers(const std::filesystem::path& socket) {
  try {
    SocketClient client(socket);
    client.call(0, "status");
    return client.answer().contains("result");
  } catch (const std::runtime_error&) {
    return false;
  }
}

class AgentProcess {
 public:
  // Starts the program with `args`; `env` entries replace or add environment variables. With a
  // `cwd`, the program runs in that directory. With `keep_stdout` its standard output is kept
  // too (else it is the test's).
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& cwd = {}, bool keep_stdout = false) {
    int err[2];
    int out[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0 || (keep_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (keep_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    err_ = err[0];
    if (keep_stdout) {
      ::close(out[1]);
      out_ = out[0];
    }
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    ChildProcesses::add(pid_);
  }
  ~AgentProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (err_ >= 0) ::close(err_);
    if (out_ >= 0) ::close(out_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // A reaped process is not signalled: its pid may belong to another process by now.
  void signal(int sig) const {
    if (!status_) ::kill(pid_, sig);
  }

  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait_exit() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ChildProcesses::remove(pid_);
    }
    return *status_;
  }
  // Everything written to standard error, once the program has ended.
  std::string stderr_text() {
    wait_exit();
    return rest_of(err_);
  }
  // With the standard output kept: its next line (without the newline), read as it comes; what
  // there is of it when the output ends first.
  std::string stdout_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // With the standard output kept: the rest of it, once the program has ended.
  std::string stdout_text() {
    wait_exit();
    return rest_of(out_);
  }

 private:
  static std::string rest_of(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

}  // namespace noreth::testing
