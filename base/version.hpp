#pragma once
// The application version, in one place.
#include <string_view>

#define NORETH_APP_VERSION "0.2.1"

namespace noreth {

inline constexpr std::string_view kAppVersion = NORETH_APP_VERSION;
// The agent's user agent towards the drive service.
inline constexpr std::string_view kAgentUserAgent = "NorethDriveAgent/" NORETH_APP_VERSION;

}  // namespace noreth
