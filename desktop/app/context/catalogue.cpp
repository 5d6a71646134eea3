// The catalogue as reviewable data. For each manifest: its commands, in the byte order of their
// permission identifiers, each of which gets its "allow-" and "deny-" pair; the members of its
// default set in the set's own order; and the few permissions that do not follow the pair rule.
#include "desktop/app/context/catalogue.hpp"

#include <span>
#include <string_view>

namespace noreth::app {
namespace {

using Names = std::span<const std::string_view>;

// ---- core: the default sets of the nine core areas ----
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// ---- core:app ----
constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "exit",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "trellis_version",  // the framework's own version
    "version",
};
// A member is written as "allow-" plus the command name with hyphens in place of underscores, so
// "bundle_type" appears as "allow-bundle-type". Eight of the sixteen commands are listed; "exit"
// and "app_hide" are among those left out. Adding a member here changes the resolved keys, so the
// table in allow_list.cpp needs the matching key, its new size and its place in the byte order.
constexpr std::string_view kAppDefault[] = {
    "allow-version",         "allow-name",
    "allow-trellis-version", "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

// ---- core:event ----
constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// Names all four event commands. The order differs from the command list, which does not affect
// the allow-list check because that collects the keys into a sorted set.
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};

// ---- core:image ----
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// Covers every image command, so a command added above stays outside the default set until it is
// named here as well.
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};

// ---- core:menu ----
constexpr std::string_view kMenuCommands[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
// All 22 menu commands are members. Two identifiers are easy to confuse:
// "allow-set-as-window-menu" and "allow-set-as-windows-menu-for-nsapp" stand for different
// commands, and both are needed to match the written-out keys.
constexpr std::string_view kMenuDefault[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

// ---- core:path ----
constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
// All eight path commands, giving keys such as "plugin:path|resolve_directory" for the member
// "allow-resolve-directory".
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// ---- core:resources ----
constexpr std::string_view kResourcesCommands[] = {"close"};
// The window area has a command named "close" too, but its default set leaves that out. The area
// in the key keeps the two apart: this member yields "plugin:resources|close".
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

// ---- core:tray ----
constexpr std::string_view kTrayCommands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
// All twelve tray commands. "allow-set-icon" is also a member of the menu set; members are looked
// up in their own manifest, so the same identifier can serve both areas.
constexpr std::string_view kTrayDefault[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

// ---- core:webview ----
constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Four of the eighteen webview commands. The near names "set_webview_position" and
// "set_webview_size" are commands of this area but not members, so take care to add or remove the
// intended one.
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size",
                                                "allow-internal-toggle-devtools"};

// ---- core:window ----
constexpr std::string_view kWindowCommands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_fullscreen_on_monitor",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// Gives 28 keys, the largest share of the allow-list. No "set_" command is a member, and neither
// are "show", "hide", "close" or "toggle_maximize"; the tests name several of these as keys that
// must be absent. "allow-internal-toggle-maximize" is a separate permission from the one for
// "toggle_maximize".
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

// ---- dialog ----
constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
// The set is defined in the catalogue but contributes nothing to the page allow-list, whose test
// resolves just the core and notification sets and expects "plugin:dialog|message" to be absent.
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};

// ---- notification ----
constexpr std::string_view kNotificationCommands[] = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "remove_listener",
    "request_permission",
    "show",
};
// All seventeen notification commands. "register_listener" and "remove_listener" exist in the app
// area as well, and both areas have them as defaults, so the allow-list holds each name twice
// under different areas.
constexpr std::string_view kNotificationDefault[] = {
    "allow-is-permission-granted",
    "allow-request-permission",
    "allow-notify",
    "allow-register-action-types",
    "allow-register-listener",
    "allow-remove-listener",
    "allow-cancel",
    "allow-get-pending",
    "allow-remove-active",
    "allow-get-active",
    "allow-check-permissions",
    "allow-show",
    "allow-batch",
    "allow-list-channels",
    "allow-delete-channel",
    "allow-create-channel",
    "allow-permission-state",
};

// ---- opener ----
constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// "allow-default-urls" belongs to no command in the list above; opener_irregulars supplies it.
// Dropping that extra permission would leave this set naming something that is not defined.
// "open_path" is a command of the add-on but not a default.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                               "allow-default-urls"};

// A permission outside the pair rule: one command on its allow or its deny side.
frame::Permission irregular(std::string_view id, std::string_view allows, std::string_view denies) {
  frame::Permission p;
  p.identifier = std::string(id);
  // An empty argument means that the side stays empty; without the test it would gain a command
  // with an empty name.
  if (!allows.empty()) p.commands_allow.emplace_back(allows);
  if (!denies.empty()) p.commands_deny.emplace_back(denies);
  return p;
}

// The dialog add-on has no commands "ask" and "confirm": these name its message command.
std::vector<frame::Permission> dialog_irregulars() {
  std::vector<frame::Permission> out;
  // "allow-ask" therefore grants the same command as the ordinary permission for "message", and it
  // is not a member of the default set.
  out.push_back(irregular("allow-ask", "message", ""));
  out.push_back(irregular("allow-confirm", "message", ""));
  // The deny side names the whole "message" command, so denying "ask" cannot be told apart from
  // denying "confirm" or "message" itself.
  out.push_back(irregular("deny-ask", "", "message"));
  out.push_back(irregular("deny-confirm", "", "message"));
  return out;
}

// The addresses the opener may hand to the desktop: each a map {"url": pattern}.
std::vector<frame::Permission> opener_irregulars() {
  // This permission carries a scope and no commands: both command lists stay empty, so it adds
  // address patterns without granting a call by itself.
  frame::Permission urls;
  urls.identifier = "allow-default-urls";
  // Creates the empty list that the loop appends to; the push_back below goes through the optional
  // and needs a value to be there.
  urls.scope_allow.emplace();
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    // A fresh map per pattern keeps the four entries separate. A single shared map could hold just
    // one value under "url".
    frame::ScopeValue::Map entry;
    entry.emplace("url", frame::ScopeValue{std::string(pattern)});
    urls.scope_allow->push_back(frame::ScopeValue{std::move(entry)});
  }
  std::vector<frame::Permission> out;
  // Built by push_back and a move, because a braced initialiser list would copy the permission
  // together with its scope.
  out.push_back(std::move(urls));
  return out;
}

// Taking spans lets arrays of different lengths share one signature. The extra permissions default
// to none, which suits the manifests whose permissions are just the "allow-" and "deny-" pairs;
// they are taken by value so that they can be moved onwards.
frame::Manifest manifest(Names commands, Names defaults,
                         std::vector<frame::Permission> extra = {}) {
  return frame::make_manifest(commands, defaults, std::move(extra));
}

}  // namespace

// Builds a new catalogue of thirteen manifests on each call, so a caller owns its result and
// should keep it while using pointers obtained from it. The keys here must agree with the
// qualified names in kCoreDefault: "core:tray:default" is reached through the manifest key
// "core:tray", so renaming one side alone breaks the lookup.
frame::Catalogue permission_catalogue() {
  frame::Catalogue catalogue;
  // The "core" manifest has no commands of its own. Its default set consists of the nine qualified
  // names, which lead on to the area manifests inserted below.
  catalogue.insert("core", manifest({}, kCoreDefault));
  catalogue.insert("core:app", manifest(kAppCommands, kAppDefault));
  catalogue.insert("core:event", manifest(kEventCommands, kEventDefault));
  catalogue.insert("core:image", manifest(kImageCommands, kImageDefault));
  catalogue.insert("core:menu", manifest(kMenuCommands, kMenuDefault));
  catalogue.insert("core:path", manifest(kPathCommands, kPathDefault));
  catalogue.insert("core:resources", manifest(kResourcesCommands, kResourcesDefault));
  catalogue.insert("core:tray", manifest(kTrayCommands, kTrayDefault));
  catalogue.insert("core:webview", manifest(kWebviewCommands, kWebviewDefault));
  catalogue.insert("core:window", manifest(kWindowCommands, kWindowDefault));
  // The extras add "ask" and "confirm" permissions beside the generated pairs; kDialogCommands
  // must not list those two names, since the add-on has no such commands.
  catalogue.insert("dialog", manifest(kDialogCommands, kDialogDefault, dialog_irregulars()));
  catalogue.insert("notification", manifest(kNotificationCommands, kNotificationDefault));
  // The extra permission has to accompany kOpenerDefault, which refers to it by name.
  catalogue.insert("opener", manifest(kOpenerCommands, kOpenerDefault, opener_irregulars()));
  return catalogue;
}

}  // namespace noreth::app
