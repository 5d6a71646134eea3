#pragma once
// The application's page commands beside the router's own: the drive state and sign-out, the
// File Provider answers of this platform, the login item and the agent restart, and the folder
// and system commands.
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/frame/app.hpp"

namespace noreth::app::commands {

// Runs the command when it is one of these; false otherwise.
bool dispatch(frame::App& app, const frame::Invoke& call);

// Whether `path` lies in (or is) one of the folders of the agent's "folders" answer: an
// absolute path without ".." components, compared component by component, links unresolved.
bool inside_folders(const nlohmann::json& folders, const std::string& path);

}  // namespace noreth::app::commands
