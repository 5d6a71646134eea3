/*
 * Builds the menu bar and carries out the clicks on its items. The two halves are tied together by
 * the id strings: an id given to an item in build is the one on_event compares, and the ones used
 * to set check marks or enable an item must match too. build also registers MenuState, which holds
 * the zoom position and whose presence tells the other functions that a menu exists. Until build
 * has run, they do nothing.
 */
#include "desktop/shell/menu.hpp"

#include "desktop/shell/app_update.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/updates.hpp"

namespace noreth::shell::menu {

using frame::MenuItem;
using frame::Predefined;

frame::Result<frame::MenuBar> build(frame::App& app, std::vector<MenuItem> extra) {
  const std::string title(config::spec().title);
  // An existing state is reused, so building the menu again keeps the zoom position.
  auto state = app.state<MenuState>();
  if (!state) {
    state = std::make_shared<MenuState>();
    app.manage(state);
  }
  // "restart-update" starts disabled until update_ready enables it, and "launch-at-login" starts
  // unchecked until login_changed or a click sets it.
  std::vector<MenuItem> main = {
      MenuItem::standard(Predefined::About, "About " + title),
      MenuItem::plain("check-updates", "Check for Updates…"),
      MenuItem::plain("restart-update", "Restart to Update", false),
      MenuItem::check("beta-updates", "Get Beta Updates", updates::channel() != "stable"),
      MenuItem::separator(),
      MenuItem::plain("settings", "Settings…", true, "CmdOrCtrl+,"),
      MenuItem::check("launch-at-login", "Open at Login", false),
  };
  for (auto& item : extra) main.push_back(std::move(item));
  // The elements of a braced list are const, so these items are copied, unlike the extra ones
  // above.
  for (auto& item :
       {MenuItem::separator(), MenuItem::standard(Predefined::Services), MenuItem::separator(),
        MenuItem::standard(Predefined::Hide, "Hide " + title),
        MenuItem::standard(Predefined::HideOthers), MenuItem::standard(Predefined::ShowAll),
        MenuItem::separator(), MenuItem::standard(Predefined::Quit, "Quit " + title)}) {
    main.push_back(item);
  }
  frame::MenuBar bar;
  bar.submenus.push_back(MenuItem::submenu(title, std::move(main)));
  bar.submenus.push_back(MenuItem::submenu(
      "Edit",
      {MenuItem::standard(Predefined::Undo), MenuItem::standard(Predefined::Redo),
       MenuItem::separator(), MenuItem::standard(Predefined::Cut),
       MenuItem::standard(Predefined::Copy), MenuItem::standard(Predefined::Paste),
       MenuItem::plain("paste-plain", "Paste and Match Style", true, "Alt+Shift+CmdOrCtrl+V"),
       MenuItem::standard(Predefined::SelectAll)}));
  bar.submenus.push_back(MenuItem::submenu(
      "View", {MenuItem::plain("reload", "Reload", true, "CmdOrCtrl+R"), MenuItem::separator(),
               MenuItem::plain("zoom-reset", "Actual Size", true, "CmdOrCtrl+0"),
               MenuItem::plain("zoom-in", "Zoom In", true, "CmdOrCtrl+="),
               MenuItem::plain("zoom-out", "Zoom Out", true, "CmdOrCtrl+-"), MenuItem::separator(),
               MenuItem::standard(Predefined::Fullscreen)}));
  bar.submenus.push_back(MenuItem::submenu(
      "Window",
      {MenuItem::standard(Predefined::Minimize), MenuItem::standard(Predefined::Maximize, "Zoom"),
       MenuItem::separator(), MenuItem::standard(Predefined::CloseWindow)}));
  bar.submenus.push_back(MenuItem::submenu("Help", {MenuItem::plain("help", title + " Help")}));
  return bar;
}

namespace {

// Only the sign of `step` counts, and zero resets. The lock is held until the window has been set,
// so that the stored position and the visible zoom cannot drift apart when two calls overlap.
void zoom(frame::App& app, frame::Window& window, MenuState& state, int step) {
  std::lock_guard lock(state.zoom_mutex);
  if (step == 0) {
    // Index of 1.0 in kZoomSteps; it must follow if steps are added before it, as must the initial
    // value in MenuState.
    state.zoom = 4;
  } else if (step > 0) {
    // The position stays at the last step: from index 8, min(9, 8) keeps 1.75. The check for zero
    // below does the same at 0.67, where subtracting would wrap the unsigned index round.
    state.zoom = std::min<std::size_t>(state.zoom + 1, kZoomSteps.size() - 1);
  } else if (state.zoom > 0) {
    state.zoom -= 1;
  }
  (void)app;
  window.set_zoom(kZoomSteps[state.zoom]);
}

}  // namespace

// Without a main window or a MenuState nothing is done and the result is true, whatever the id.
bool on_event(frame::App& app, const std::string& id) {
  frame::Window* window = app.window(kMainWindow);
  if (window == nullptr) return true;
  auto state = app.state<MenuState>();
  if (!state) return true;
  if (id == "help") {
    app.opener().open_url(std::string(kHelpPage));
  } else if (id == "reload") {
    // A window that shows no page of the application goes back to it instead.
    const auto slot = app.state<links::LastInApp>();
    // The restore also declines while the first page is still on its way, and the script runs then
    // too.
    if (!slot || !links::restore_app_page(*slot, *window)) window->run_script("location.reload()");
  } else if (id == "zoom-in") {
    zoom(app, *window, *state, 1);
  } else if (id == "zoom-out") {
    zoom(app, *window, *state, -1);
  } else if (id == "zoom-reset") {
    zoom(app, *window, *state, 0);
  } else if (id == "settings") {
    links::open_in_app(app, std::string(config::spec().settings_path));
  } else if (id == "paste-plain") {
  } else if (id == "beta-updates") {
    const std::string target = updates::channel() == "stable" ? "beta" : "stable";
    // A preference for "internal" is left alone. The mark is then set from the channel as read
    // again, not from `target`, so it shows the channel in force even when nothing was switched.
    if (updates::prefs().channel != "internal") updates::set_channel(target);
    app.set_menu_checked("beta-updates", updates::channel() != "stable");
    app_update::check(app, false);
  } else if (id == "check-updates") {
    app_update::check(app, true);
  } else if (id == "restart-update") {
    app.restart();
  } else if (id == "launch-at-login") {
    frame::Autostart& autostart = app.autostart();
    const auto enabled = autostart.is_enabled();
    // A failed query counts as off, so the click then tries to switch it on.
    if (enabled && *enabled) {
      (void)autostart.disable();
    } else {
      (void)autostart.enable();
    }
    // The results of switching are dropped because the state is asked for again: after a failed
    // change the mark still shows what is really set, and it is cleared when the query itself
    // fails.
    const auto now = autostart.is_enabled();
    app.set_menu_checked("launch-at-login", now && *now);
  } else {
    return false;
  }
  return true;
}

void login_changed(frame::App& app, bool on) {
  if (!app.state<MenuState>()) return;
  app.set_menu_checked("launch-at-login", on);
}

// Nothing here disables the item again, so it stays available once an update is ready.
void update_ready(frame::App& app) {
  if (!app.state<MenuState>()) return;
  app.set_menu_enabled("restart-update", true);
}

}  // namespace noreth::shell::menu
