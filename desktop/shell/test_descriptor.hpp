#pragma once
// A descriptor for the shell's tests, with the application's values.
#include "desktop/shell/config.hpp"

namespace noreth::shell::testing {

inline constexpr Spec kSpec = {
    .title = "Noreth Drive",
    .app = "drive",
    .identifier = "app.noreth.drive.desktop",
    .scheme = "noreth-drive",
    .default_api = "https://drive.noreth.com",
    .user_agent = "NorethDriveDesktop",
    .settings_path = "/this-mac/",
    .width = 1360,
    .height = 860,
    .min_width = 760,
    .min_height = 520,
};

}  // namespace noreth::shell::testing
