/*
 * Puts together the fixed frame::Config of the application and returns it by value. builtin_config
 * takes its add-on entries from addon_settings, which takes the updater's address from
 * release_endpoint. Fields not assigned here keep the defaults of frame::Config.
 */
#include "desktop/app/context/config.hpp"

#include "desktop/app/context/identity.hpp"

namespace noreth::app {

// The double braces are plain text: nothing formats the string here, so {{target}} stays in it as
// written.
std::string release_endpoint() {
  return std::string(kUpdateOrigin) +
         "/v1/drive/app/{{target}}/{{arch}}/{{current_version}}?channel=stable";
}

frame::AddonSettings addon_settings() {
  frame::AddonSettings addons;
  // json::array is spelt out so that a single scheme still becomes a list, giving
  // {"desktop":{"schemes":[...]}}.
  addons.emplace("deep-link",
                 nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({kScheme})}}}});
  addons.emplace("updater",
                 nlohmann::json{{"endpoints", nlohmann::json::array({release_endpoint()})},
                                {"pubkey", kReleaseKey}});
  return addons;
}

frame::Config builtin_config() {
  frame::Config config;
  config.identity.product_name = std::string(kProductName);
  config.identity.identifier = std::string(kIdentifier);

  // The framework may change no directive of a page's content-security policy.
  config.app.security.rewriting.leave_alone = true;

  config.build.frontend = frame::FrontendDirectory{"../web-dist"};

  config.bundle.active = true;
  config.bundle.icons = {"../build/pc/icons/32x32.png", "../build/pc/icons/128x128.png",
                         "../build/pc/icons/128x128@2x.png", "../build/pc/icons/icon.png",
                         "../build/pc/icons/icon.ico"};
  // The sync agent, looked for beside the desktop program.
  config.bundle.external_programs = std::vector<std::string>{"../build/pc/noreth-drive-agent"};
  config.bundle.macos_package.minimum_system_version = "10.13";
  // Both icons sit at height 170, evenly about the middle of the window: (180 + 480) / 2 = 330,
  // half of 660.
  config.bundle.macos_package.disk_image = {.window_width = 660,
                                            .window_height = 400,
                                            .window_position = std::nullopt,
                                            .app_position = {180, 170},
                                            .folder_link_position = {480, 170}};
  config.bundle.macos_package.packaging_switch = true;
  config.bundle.ios_package.minimum_system_version = "15.0";
  config.bundle.android_package.min_sdk = 24;

  config.addons = addon_settings();
  return config;
}

}  // namespace noreth::app
