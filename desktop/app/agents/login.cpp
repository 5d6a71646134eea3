/*
 * Works out the login item's state afresh on each call from the autostart entry and the list of
 * agent processes, keeping no state of its own. The functions that return `std::expected` stop at
 * the first failed step and otherwise report what `status` or `job` then finds, not what was asked
 * for. Turning the item on writes the entry before an agent starts; turning it off removes the
 * entry before the agents are stopped.
 */
#include "desktop/app/agents/login.hpp"

#include <cstdio>
#include <thread>

#include "desktop/app/agents/entry.hpp"

namespace noreth::app::login {

std::string_view text(Status status) {
  switch (status) {
    case Status::Enabled:
      return "enabled";
    case Status::RequiresApproval:
      return "requires_approval";
    case Status::NotRegistered:
      return "not_registered";
    case Status::NotFound:
      break;
  }
  return "not_found";
}

nlohmann::json Job::to_json() const {
  return nlohmann::json{{"loaded", loaded},
                        {"running", running},
                        {"pid", pid ? nlohmann::json(*pid) : nlohmann::json(nullptr)},
                        {"last_exit", nullptr},
                        {"runs", nullptr}};
}

Status status(const Agents& agents) {
  const auto exe = agents.exe();
  if (!exe) return Status::NotFound;
  const std::optional<pc::Entry> entry = pc::read_entry();
  // A disabled entry, or one that starts another copy's executable, counts as not registered, just
  // like no entry.
  if (entry && entry->enabled && pc::same_file(entry->exec, *exe)) return Status::Enabled;
  return Status::NotRegistered;
}

Job job(const Agents& agents) {
  const std::vector<std::uint32_t> running = pc::pids(agents.processes);
  Job out;
  out.loaded = status(agents) == Status::Enabled;
  out.running = !running.empty();
  // With several agents running, the first one listed is reported.
  if (!running.empty()) out.pid = running.front();
  return out;
}

void launch(const Agents& agents) {
  const auto exe = agents.exe();
  if (!exe) {
    std::fputs("Noreth Drive: no sync agent beside the app\n", stderr);
    return;
  }
  if (const auto entry = pc::read_entry(); entry && !pc::same_file(entry->exec, *exe)) {
    if (auto written = pc::write_entry(*exe); !written) {
      std::fprintf(stderr, "Noreth Drive: the agent's startup entry: %s\n",
                   written.error().c_str());
    }
  }
  if (status(agents) != Status::Enabled) return;
  // Stopping comes first so that the check below finds no agent and starts the current executable.
  if (pc::outdated(agents.processes)) pc::stop(agents.processes);
  if (pc::agents(agents.processes).empty()) {
    if (auto started = pc::start(*exe); !started) {
      std::fprintf(stderr, "Noreth Drive: %s\n", started.error().c_str());
    }
  }
}

std::expected<Job, std::string> restart(const Agents& agents) {
  const auto exe = agents.exe();
  if (!exe) return std::unexpected(std::string(kMissingAgent));
  if (status(agents) == Status::NotRegistered) {
    if (auto written = pc::write_entry(*exe); !written) {
      return std::unexpected(written.error());
    }
  }
  pc::stop(agents.processes);
  if (auto started = pc::start(*exe); !started) return std::unexpected(started.error());
  // An agent that exits within this wait is reported as not running.
  std::this_thread::sleep_for(agents.settle);
  return job(agents);
}

std::expected<Status, std::string> register_item(const Agents& agents) {
  const auto exe = agents.exe();
  if (!exe) return std::unexpected(std::string(kMissingAgent));
  if (auto written = pc::write_entry(*exe); !written) {
    return std::unexpected(written.error());
  }
  if (pc::agents(agents.processes).empty()) {
    if (auto started = pc::start(*exe); !started) return std::unexpected(started.error());
  }
  return status(agents);
}

std::expected<Status, std::string> set_item(const Agents& agents, bool on) {
  if (on) return register_item(agents);
  // If the entry can't be removed, the agents are left running, so entry and processes still
  // agree.
  if (auto removed = pc::remove_entry(pc::kAgentEntryId); !removed) {
    return std::unexpected(removed.error());
  }
  pc::stop(agents.processes);
  return status(agents);
}

}  // namespace noreth::app::login
