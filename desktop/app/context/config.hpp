#pragma once
// The built-in configuration of the desktop application, with the settings of its deep-link and
// updater add-ons. Every value is fixed here; nothing is read at run time.
#include <string_view>

#include "desktop/frame/config.hpp"

namespace noreth::app {

// The base64 text of the release-signing public key file (release-key.pub beside this file):
// the key that checks every application update.
inline constexpr std::string_view kReleaseKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDJEMUY1ODhCOTM0REMzNzUKUldSMXcwMlRpMWdm"
    "TFVaR0k5SE56MmErZU5qblRYYlVkZzNocVQyWmdsN1RZVDFmcGhsNGlRZWsK";

// The updater's default release-check address; the placeholders are filled at each check.
std::string release_endpoint();

frame::AddonSettings addon_settings();
frame::Config builtin_config();

}  // namespace noreth::app
