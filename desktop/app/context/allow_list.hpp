#pragma once
// The page command allow-list: the commands of the framework's areas and add-ons that page
// script in the windows "main" and "menubar" may call from the application's own pages.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frame/authority.hpp"
#include "desktop/frame/glob.hpp"

namespace noreth::app {

// The 109 allowed command keys, written out in byte order.
std::span<const std::string_view> allowed_command_keys();

struct WindowPatternError {
  std::string pattern;
  frame::PatternError error;
};

// The allow-list: every key of `allowed_command_keys` with one grant for the local pages of the
// windows matched by `window_patterns`; nothing denied, no scopes, no manifest of the
// application's own commands. A pattern that does not compile is the error.
std::expected<frame::AllowList, WindowPatternError> page_allow_list(
    std::span<const std::string_view> window_patterns);

}  // namespace noreth::app
