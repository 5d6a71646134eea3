#pragma once
// The application's tray item: its menu (status line, open, pause syncing, pause a folder,
// settings, quit), its drawn picture, and the menu's actions against the agent.
//
// The item and its menu live on the main thread. The refresh hands its outcome over with
// `show`; the pause and folder actions run as tasks on the application's runtime.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/app/tray/look.hpp"
#include "desktop/app/tray/rows.hpp"
#include "desktop/frame/app.hpp"
#include "desktop/frame/status_item.hpp"

namespace noreth::app {
struct Drive;
}

namespace noreth::app::tray {

inline constexpr std::string_view kItemId = "drive";
inline constexpr std::string_view kStatusId = "drive-status";
inline constexpr std::string_view kOpenId = "drive-open";
inline constexpr std::string_view kPauseId = "drive-pause";
inline constexpr std::string_view kFoldersId = "drive-folders";
inline constexpr std::string_view kNoFoldersId = "drive-folders-none";
inline constexpr std::string_view kSettingsId = "drive-settings";
inline constexpr std::string_view kQuitId = "drive-quit";
inline constexpr std::string_view kFolderPrefix = "drive-folder:";

inline constexpr std::string_view kPausingUnavailable = "Pausing isn't available yet";
inline constexpr std::string_view kCouldNotReach = "Couldn't reach syncing";

// The tray's state, registered with the framework by `build`.
struct Tray {
  Picture base_icon;
  std::unique_ptr<frame::StatusItem> item;  // main thread only

  // The submenu's rows as last drawn; none when they must be drawn anew.
  std::mutex folders_mutex;
  std::optional<std::vector<FolderEntry>> shown_folders;

  // The look shown now, and each picture drawn so far (taken in this order).
  std::mutex look_mutex;
  std::optional<Look> shown_look;
  std::mutex cache_mutex;
  std::map<Look, Picture> icon_cache;
};

// Creates the item with its menu and picture (main thread). Fails only for a menu the item
// refuses.
frame::Result<void> build(frame::App& app);

// One refresh's outcome (main thread): the status line and pause mark, the picture of the look
// (drawn once per look, set only when the look changes) and the folder rows.
void show(frame::App& app, const std::string& line, bool paused, Look look,
          const nlohmann::json* folders);
// The status line and the pause mark (main thread).
void set_line(frame::App& app, const std::string& text, bool paused);

// A menu entry chosen (main thread).
void on_event(frame::App& app, const std::string& id);

// The actions, run on the runtime: each ends with a refresh that shows the agent's real state.
asio::awaitable<void> pause_action(std::shared_ptr<Drive> drive);
asio::awaitable<void> toggle_folder(std::shared_ptr<Drive> drive, std::string folder);

}  // namespace noreth::app::tray
