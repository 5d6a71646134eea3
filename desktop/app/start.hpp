#pragma once
// The desktop application's start: the shell prepared around the built context, the menu, the
// command router and the setup hook. `main` runs it; window tests build the same application.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/agents/login.hpp"
#include "desktop/app/timing.hpp"
#include "desktop/frame/app.hpp"
#include "desktop/shell/app_update.hpp"

namespace noreth::app {

// Replacements for tests; empty: the desktop's own.
struct StartOptions {
  std::shared_ptr<frame::Opener> opener;
  std::shared_ptr<frame::Notifier> notifier;
  // The limits and pace of the talk with the agent.
  AgentTiming timing;
  // The agent executable and which processes are agents.
  login::Agents agents;
  // Test keys in place of the product's, in-process only: the web bundle signing key (standard
  // base64) and the release-signing key (the base64 text of a minisign public-key file).
  std::optional<std::string> bundle_key;
  std::optional<std::string> release_key;
  // Where the program counts as installed, and plain http for the update service.
  std::optional<shell::app_update::Seams> update_seams;
};

// Installs the descriptor (first), builds the context on the context thread and the application
// on it. A context that cannot be built ends the process with status 101.
std::unique_ptr<frame::App> make_app(StartOptions options = {});

// The switch that removes the application; compared exactly.
inline constexpr std::string_view kUninstallSwitch = "--uninstall";
bool wants_uninstall(const std::vector<std::string>& argv);

}  // namespace noreth::app
