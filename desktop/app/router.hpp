#pragma once
// The application's page commands ("drive_" names) and the router that sends each call to the
// application's table or, for any other name, to the shell's.
#include <string>
#include <vector>

#include "desktop/frame/app.hpp"

namespace noreth::app {

// The names of the application's commands that this copy has.
const std::vector<std::string>& app_commands();
// Runs one of the application's commands; false for a name outside its table.
bool dispatch(frame::App& app, const frame::Invoke& call);
// The invoke handler: the application's table first, then the shell's.
frame::InvokeHandler router();

}  // namespace noreth::app
