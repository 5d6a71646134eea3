#pragma once
// The page commands of the shell, and the handler that joins them with the application's own:
// a name of the application's list goes to the application's table, any other to the shell's.
#include <functional>
#include <string>
#include <vector>

#include "desktop/frame/app.hpp"

namespace noreth::shell {

// The shell's fourteen commands.
const std::vector<std::string>& shell_commands();

// Answers one of the shell's commands; false for a name the shell does not know.
bool shell_command(frame::App& app, const frame::Invoke& call);

// The combined handler: names in `app_names` (exact comparison) go to `app_table`, every other
// name to the shell's table.
frame::InvokeHandler handler(std::vector<std::string> app_names, frame::InvokeHandler app_table);

}  // namespace noreth::shell
