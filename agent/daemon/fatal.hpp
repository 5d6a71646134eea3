#pragma once
// How the agent ends after a fatal error.
#include "agent/core/records/error.hpp"

namespace noreth {

// Logs "agent: stopped: <text>", writes "noreth-drive-agent: <text>" and a line feed to
// standard error and ends the process at once with status 1.
[[noreturn]] void exit_fatal(const Error& error);

}  // namespace noreth
