#pragma once
// The agent's login item: on while the agent's autostart entry exists, is enabled and starts
// this copy's agent executable. The program starts an agent only while it is on (at its own
// start, `launch`) or when asked to restart one; turning the item off removes the entry and
// stops the agents. Every call blocks; callers run them off the event loop, except the page's
// switch, which runs where the page's synchronous commands run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app/agents/processes.hpp"

namespace noreth::app::login {

inline constexpr std::string_view kMissingAgent =
    "This copy of Noreth Drive is missing its sync agent.";

// What the login item acts on: the agent executable (none: this copy has none) and which
// processes are agents. Tests point both at a folder of their own.
struct Agents {
  // A named agent executable or its absence (tests); unset: this copy's own, worked out at its
  // first use (`pc::agent_exe`, which may copy it out of an AppImage).
  std::optional<std::optional<std::filesystem::path>> given_exe;
  std::optional<std::filesystem::path> exe() const {
    return given_exe ? *given_exe : pc::agent_exe();
  }
  pc::ProcessOptions processes;
  std::chrono::milliseconds settle{300};  // a restart's wait before it reports
};

enum class Status { Enabled, RequiresApproval, NotRegistered, NotFound };
std::string_view text(Status status);

struct Job {
  bool loaded = false;
  bool running = false;
  std::optional<std::uint32_t> pid;
  nlohmann::json to_json() const;  // {loaded, running, pid, last_exit: null, runs: null}
};

Status status(const Agents& agents);
Job job(const Agents& agents);
// The program's start: rewrites an entry that starts another program, then, while the item is
// on, replaces an outdated agent and starts one when none runs. Failures go to standard error.
void launch(const Agents& agents);
// Stops the agents and starts the agent executable (writing the entry first when the item is
// not registered); the job after `settle`.
std::expected<Job, std::string> restart(const Agents& agents);
// Writes the entry and starts an agent when none runs.
std::expected<Status, std::string> register_item(const Agents& agents);
// The page's switch: on registers; off removes the entry and stops the agents.
std::expected<Status, std::string> set_item(const Agents& agents, bool on);

}  // namespace noreth::app::login
