#pragma once
// The desktop application's fixed identity, in one place.
#include <cstddef>
#include <string_view>

namespace noreth::app {

inline constexpr std::string_view kProductName = "Noreth Drive";
// Names the application's per-user folders and its secret-store entry.
inline constexpr std::string_view kIdentifier = "app.noreth.drive.desktop";
// The application's version (the shell and the agent have versions of their own).
inline constexpr std::string_view kVersion = "0.2.4";
inline constexpr std::string_view kSourcePackage = "noreth-drive";
// The URL scheme of deep links and of the sign-in return.
inline constexpr std::string_view kScheme = "noreth-drive";
// The maker's update service.
inline constexpr std::string_view kUpdateOrigin = "https://updates.noreth.com";
// The page labels that the application's own windows carry.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMenubarWindow = "menubar";
// The application context is built on a thread with this stack.
inline constexpr std::size_t kContextStack = std::size_t{8} << 20;

}  // namespace noreth::app
