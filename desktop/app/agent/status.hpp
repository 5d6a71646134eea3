#pragma once
// The texts that tell the agent's state: the short summary ("Up to date", "Paused", ...) and
// the longer status line of the tray menu and the panel. Pure functions of the agent's answers
// to "status" (its result, or the failed call's error) and "folders" (none when that failed).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app/agent/link.hpp"

namespace noreth::app::agent {

inline constexpr std::string_view kNotRunning = "Syncing isn't running";
inline constexpr std::string_view kUnreachable = "Can't reach syncing";
inline constexpr std::string_view kNotSignedIn = "Not signed in";
inline constexpr std::string_view kPaused = "Paused";
inline constexpr std::string_view kWaiting = "Waiting for your Drive";
inline constexpr std::string_view kUpToDate = "Up to date";
inline constexpr std::string_view kNoConnection = "No connection";

// "1 file", "0 files", "1,234 files": digits grouped by three from the right with commas.
std::string count_text(std::uint64_t n, std::string_view one, std::string_view many);

std::string summary(const Reply& status);
std::string line(const Reply& status, const nlohmann::json* folders);

}  // namespace noreth::app::agent
