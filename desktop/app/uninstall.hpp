#pragma once
// Uninstalling: the agent's autostart entry and the program's own launch-at-login entry
// removed, the agents stopped, the agent's stored session and the sign-in token deleted, the
// data directory, the program's folders and the AppImage moved to the Trash (so the user can
// still restore them). From the command line ("--uninstall", no window) or the page
// (`drive_uninstall`, which refuses while changes wait to upload unless forced).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/agents/login.hpp"
#include "desktop/frame/app.hpp"

namespace noreth::app::uninstall {

struct Report {
  std::vector<std::string> kept;   // always empty here
  std::optional<std::string> app;  // the AppImage moved to the Trash
  std::vector<std::string> problems;
  std::optional<std::string> then;         // what the user still has to do
  nlohmann::ordered_json to_json() const;  // keys in this order
};

// The entries, the agents, the agent's session, the data directory and the program's folders.
// Blocks for at least 600 ms and up to two agent stops.
Report remove_data(const login::Agents& agents);
// The AppImage to the Trash, or the package hint when the agent lies beside the program.
void remove_app(Report& report);
// The whole uninstall for "--uninstall": prints the report on standard output and ends the
// process, with status 1 when it lists problems.
[[noreturn]] void from_command_line();

// The changes a status answer says are not uploaded yet: "pending_ops" and "uploading" of each
// space, each counted only when it is a non-negative integer.
std::uint64_t unsent(const nlohmann::json& status);
// The page's refusal while `n` changes wait.
std::string unsent_refusal(std::uint64_t n);
inline constexpr std::string_view kUnknownRefusal =
    "unknown:Syncing isn't answering, so it can't say whether everything is uploaded.";

// `drive_uninstall`.
void command(frame::App& app, const frame::Invoke& call);

}  // namespace noreth::app::uninstall
