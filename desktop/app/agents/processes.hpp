#pragma once
// The sync agent's processes: the running agents of this user found through /proc, started as
// plain children and stopped with signals, and the agent executable this copy of the program
// uses (the one beside it; a copy in the data directory when it runs from an AppImage).
//
// Each listed agent comes with a pidfd taken before its executable link was read and checked
// alive after it, so a signal always reaches the process that was listed, never another one that
// got its pid since. Every call blocks (file system, sleeping); callers run them off the event
// loop.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noreth::app::pc {

inline constexpr std::string_view kAgentProgram = "noreth-drive-agent";

// Which processes count as agents and how long a stop waits.
struct ProcessOptions {
  // When set, only agents whose executable lies in this folder count (tests, which share the
  // machine with other agents of the same user).
  std::filesystem::path only_in;
  std::chrono::milliseconds stop_wait{3000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds poll{100};        // between listings while agents stop
};

class AgentProcess {
 public:
  // Takes over the pidfd.
  AgentProcess(std::uint32_t pid, std::string exe, int pidfd)
      : pid_(pid), exe_(std::move(exe)), pidfd_(pidfd) {}
  ~AgentProcess();
  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&& other) noexcept;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // The executable link's text, with the kernel's " (deleted)" mark when it has one.
  const std::string& exe() const { return exe_; }
  // Sends a signal to this very process; errors (it has ended) are ignored.
  void signal(int sig) const;

 private:
  friend std::vector<AgentProcess> agents(const struct ProcessOptions& options);
  std::uint32_t pid_;
  std::string exe_;
  int pidfd_;
};

// The agents of this user (real user id), in /proc's order, never this process.
std::vector<AgentProcess> agents(const ProcessOptions& options = {});
std::vector<std::uint32_t> pids(const ProcessOptions& options = {});
// Whether a running agent's executable was replaced or deleted since it started.
bool outdated(const ProcessOptions& options = {});
// SIGTERM to every agent, then up to `stop_wait` for them to end, listing again every `poll`;
// SIGKILL to those left.
void stop(const ProcessOptions& options = {});
// Starts the agent with no arguments, null standard streams, the data directory as working
// directory (made when missing) and a process group of its own; from an AppImage without the
// AppImage's loader, toolkit and interpreter variables. A thread waits for it.
// "The sync agent didn't start ({error})." on failure.
std::expected<void, std::string> start(const std::filesystem::path& exe);
// The agent executable of this copy, worked out once.
const std::optional<std::filesystem::path>& agent_exe();

}  // namespace noreth::app::pc
