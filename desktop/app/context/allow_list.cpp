/*
 * Turns a fixed table of command keys and a caller's window patterns into the frame's allow-list.
 * The patterns are compiled first, and a failure there returns before a list exists, so a caller
 * gets either a complete list or an error. After that every key in the table receives its own
 * grant holding a copy of the same compiled windows. The table is constant data and nothing else
 * is shared between calls.
 */
#include "desktop/app/context/allow_list.hpp"

#include <array>

namespace noreth::app {
namespace {

// Keep the keys distinct and in ascending byte order, because the tests compare them position by
// position with a sorted set. A shorter name sorts before a longer one that begins with it, so
// "set_icon" stands before "set_icon_as_template". The array size is part of the type: a 110th key
// does not compile until the size is raised, while removing a key without lowering the size leaves
// an empty view at the end.
constexpr std::array<std::string_view, 109> kAllowed = {
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|trellis_version",
    "plugin:app|version",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // notification (17)
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (28)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

// The span views static storage, so callers may keep it for the life of the program and need not
// copy the keys.
std::span<const std::string_view> allowed_command_keys() {
  return kAllowed;
}

std::expected<frame::AllowList, WindowPatternError> page_allow_list(
    std::span<const std::string_view> window_patterns) {
  // Compiled once here and reused for every key, in the caller's order. With no patterns the loop
  // does not run, which is not an error: each grant then carries an empty window list.
  std::vector<frame::Glob> windows;
  for (std::string_view pattern : window_patterns) {
    auto glob = frame::Glob::parse(pattern);
    // The first failing pattern ends the call. Its text is copied into a std::string so that the
    // error stays valid after the caller's views are gone.
    if (!glob) return std::unexpected(WindowPatternError{std::string(pattern), glob.error()});
    windows.push_back(std::move(*glob));
  }
  frame::AllowList list;
  for (std::string_view key : kAllowed) {
    frame::CommandGrant grant;
    grant.context = frame::ExecutionContext::local();
    // This must stay a copy. Moving the vector would give the compiled windows to the first key
    // and leave nothing dependable for the keys after it.
    grant.windows = windows;
    std::vector<frame::CommandGrant> grants;
    grants.push_back(std::move(grant));
    // With distinct keys this is a plain insertion. If a key stood twice in the table, the later
    // grants would replace the earlier ones, not add to them, and the map would end up smaller
    // than the table.
    list.allowed.insert_or_assign(std::string(key), std::move(grants));
  }
  return list;
}

}  // namespace noreth::app
