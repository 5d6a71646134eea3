/*
 * Builds the tray item, redraws it from refresh results and carries its clicks to the agent.
 * `build` registers a shared `Tray` with the application, and the other functions look it up
 * there. `show` passes a refresh's outcome to the line, the icon and the folder rows, skipping an
 * icon or rows that already match what is shown. Clicks arrive in `on_event`, which handles window
 * and quit entries at once and spawns the pause and folder actions as tasks; those call the agent
 * and end in a refresh.
 */
#include "desktop/app/tray/tray.hpp"

#include "desktop/app/agent/status.hpp"
#include "desktop/app/context/icon.hpp"
#include "desktop/app/context/identity.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/panel.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::app::tray {

using json = nlohmann::json;
using frame::MenuItem;

namespace {

std::string id(std::string_view text) {
  return std::string(text);
}

MenuItem no_folders() {
  return MenuItem::plain(id(kNoFoldersId), "No Folders Syncing", false);
}

frame::TrayImage image(const Picture& picture) {
  return frame::TrayImage{picture.width, picture.height, picture.rgba};
}

void update_icon(Tray& tray, Look look) {
  std::lock_guard shown(tray.look_mutex);
  // `shown_look` is empty after `build`, so the first refresh sets the icon whatever its look.
  if (tray.shown_look == look || !tray.item) return;
  Picture picture;
  {
    // Taken inside `look_mutex`; keep that order. The picture is copied out so that this lock is
    // released before the item is touched.
    std::lock_guard cache(tray.cache_mutex);
    auto found = tray.icon_cache.find(look);
    if (found == tray.icon_cache.end()) {
      found = tray.icon_cache.emplace(look, draw(tray.base_icon, look)).first;
    }
    picture = found->second;
  }
  tray.item->set_icon(image(picture));
  tray.shown_look = look;
}

void update_rows(Tray& tray, const json* folders) {
  if (!tray.item) return;
  std::vector<FolderEntry> rows = entries(folders);
  std::lock_guard lock(tray.folders_mutex);
  // An empty `shown_folders` equals no rows, not even an empty list, so the submenu is rebuilt
  // after `build` and after a failed toggle.
  if (tray.shown_folders == rows) return;
  std::vector<MenuItem> items;
  for (const FolderEntry& row : rows) {
    items.push_back(MenuItem::check(id(kFolderPrefix) + row.id, row.label, row.checked));
  }
  // Keeps the submenu from being empty: a disabled entry takes the place of the rows, also when
  // the "folders" call failed.
  if (items.empty()) items.push_back(no_folders());
  // Rows whose ids repeat are refused whole; the old rows stay marked for a rebuild.
  if (tray.item->set_submenu(id(kFoldersId), std::move(items))) {
    tray.shown_folders = std::move(rows);
  }
}

}  // namespace

frame::Result<void> build(frame::App& app) {
  auto tray = std::make_shared<Tray>();
  tray->base_icon = Picture{kIconSize, kIconSize, {kWindowIcon.begin(), kWindowIcon.end()}};
  MenuItem folders = MenuItem::submenu("Pause a Folder", {no_folders()});
  folders.id = id(kFoldersId);
  frame::StatusItemOptions options;
  options.id = id(kItemId);
  options.title = std::string(kProductName);
  options.tooltip = std::string(kProductName);
  options.icon = image(tray->base_icon);
  options.menu = {MenuItem::plain(id(kStatusId), "Starting\u2026", false),
                  MenuItem::separator(),
                  MenuItem::plain(id(kOpenId), "Open Noreth Drive"),
                  MenuItem::check(id(kPauseId), "Pause Syncing", false),
                  folders,
                  MenuItem::separator(),
                  MenuItem::plain(id(kSettingsId), "Settings\u2026"),
                  MenuItem::separator(),
                  MenuItem::plain(id(kQuitId), "Quit Noreth Drive")};
  options.menu_on_left_click = true;
  // Holds the application by reference, so it must outlive the item.
  options.on_menu_event = [&app](const std::string& chosen) { on_event(app, chosen); };
  // The host's activation is a left click at a point of the screen.
  options.on_activate = [&app](int x, int y) {
    panel::toggle(app, panel::IconRect{double(x), double(y), 0, 0, false});
  };
  auto item = frame::StatusItem::create(std::move(options));
  if (!item) return std::unexpected(item.error());
  tray->item = std::move(*item);
  // Registered last: when creation fails, no `Tray` is found by `app.state` and `set_line` and
  // `show` leave the tray alone.
  app.manage(tray);
  return {};
}

void set_line(frame::App& app, const std::string& text, bool paused) {
  auto tray = app.state<Tray>();
  if (!tray || !tray->item) return;
  (void)tray->item->set_label(id(kStatusId), text);
  (void)tray->item->set_checked(id(kPauseId), paused);
}

void show(frame::App& app, const std::string& line, bool paused, Look look, const json* folders) {
  set_line(app, line, paused);
  auto tray = app.state<Tray>();
  if (!tray) return;
  update_icon(*tray, look);
  update_rows(*tray, folders);
}

// Entries other than Open, Settings and Quit need the `Drive` and do nothing while there is none.
void on_event(frame::App& app, const std::string& chosen) {
  auto drive = app.state<Drive>();
  // The prefix ends in a colon, so the submenu's own "drive-folders" does not match.
  // "drive-folder:f1" passes on "f1".
  if (chosen.starts_with(kFolderPrefix)) {
    if (drive) drive->runtime.spawn(toggle_folder(drive, chosen.substr(kFolderPrefix.size())));
  } else if (chosen == kOpenId) {
    shell::focus_main(app);
  } else if (chosen == kQuitId) {
    app.exit(0);
  } else if (chosen == kPauseId) {
    if (drive) drive->runtime.spawn(pause_action(drive));
  } else if (chosen == kSettingsId) {
    // The window comes forward first, then the event tells the page which path to open.
    shell::focus_main(app);
    app.emit(std::string(shell::kOpenEvent),
             json{{"path", std::string(shell::config::spec().settings_path)}});
  }
}

// Takes the pointer by value, so the coroutine holds its own share of the `Drive` across each
// suspension.
asio::awaitable<void> pause_action(std::shared_ptr<Drive> drive) {
  // Read before the call: it picks the method and is also the mark to restore on failure.
  const bool paused = drive->paused();
  const agent::Reply done =
      co_await drive->agent.call(paused ? "resume" : "pause", json::object(), drive->timing.tray);
  if (!done) {
    std::string text(done.error().code == "method_not_found" ? kPausingUnavailable
                                                             : kCouldNotReach);
    frame::App& app = drive->app;
    // The click may already have flipped the mark, so the old value is put back with the error
    // text. The text and the mark are captured by value, and `set_line` has to run on the main
    // thread.
    std::move_only_function<void()> put_back = [&app, text, paused] {
      set_line(app, text, paused);
    };
    co_await on_main(std::move(put_back));
  }
  // Runs after success and failure alike; after a failure the refreshed line replaces the error
  // text.
  co_await refresh(drive);
}

// Decides from the rows last drawn, not from the clicked entry's mark. A folder not found there
// counts as unpaused and is sent "folder_pause".
asio::awaitable<void> toggle_folder(std::shared_ptr<Drive> drive, std::string folder) {
  bool checked = false;
  auto tray = drive->app.state<Tray>();
  if (tray) {
    // The lock's scope closes before the agent is awaited, so no mutex is held while the coroutine
    // is suspended.
    std::lock_guard lock(tray->folders_mutex);
    if (tray->shown_folders) {
      for (const FolderEntry& row : *tray->shown_folders) {
        if (row.id == folder) checked = row.checked;
      }
    }
  }
  json params = {{"id", folder}};
  const agent::Reply done = co_await drive->agent.call(checked ? "folder_resume" : "folder_pause",
                                                       std::move(params), drive->timing.tray);
  // Without the reset, unchanged rows would compare equal in `update_rows` and the mark flipped by
  // the click would stay.
  if (!done && tray) {
    // Drawn anew at the next refresh, so the mark shows the agent's real state again.
    std::lock_guard lock(tray->folders_mutex);
    tray->shown_folders.reset();
  }
  co_await refresh(drive);
}

}  // namespace noreth::app::tray
