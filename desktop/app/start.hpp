#pragma once
// The desktop application's start: the shell prepared around the built context, the menu, the
// command router and the setup hook. `main` runs it; window tests build the same application.
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/timing.hpp"
#include "desktop/frame/app.hpp"

namespace noreth::app {

// Replacements for tests; empty: the desktop's own.
struct StartOptions {
  std::shared_ptr<frame::Opener> opener;
  std::shared_ptr<frame::Notifier> notifier;
  // The limits and pace of the talk with the agent.
  AgentTiming timing;
};

// Installs the descriptor (first), builds the context on the context thread and the application
// on it. A context that cannot be built ends the process with status 101.
std::unique_ptr<frame::App> make_app(StartOptions options = {});

// The switch that removes the application; compared exactly.
inline constexpr std::string_view kUninstallSwitch = "--uninstall";
bool wants_uninstall(const std::vector<std::string>& argv);

}  // namespace noreth::app
