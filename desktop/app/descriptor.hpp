#pragma once
// The descriptor of this application, which the shell reads instead of knowing it.
#include "desktop/app/context/identity.hpp"
#include "desktop/shell/config.hpp"

namespace noreth::app {

// The drive service's web application and API.
inline constexpr std::string_view kDefaultApi = "https://drive.noreth.com";

inline constexpr shell::Spec SPEC = {
    .title = kProductName,
    .app = "drive",
    .identifier = kIdentifier,
    .scheme = kScheme,
    .default_api = kDefaultApi,
    .user_agent = "NorethDriveDesktop",
    .settings_path = "/this-mac/",
    .width = 1360,
    .height = 860,
    .min_width = 760,
    .min_height = 520,
};

}  // namespace noreth::app
