#pragma once
// Desktop notifications on behalf of the page, whose clicks come back to it with the in-app path
// it gave, and downloads of the main window, saved in the Downloads folder under a free name and
// shown in the file manager when they finish.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/frame/window.hpp"

namespace frame {
class App;
}

namespace noreth::shell {

inline constexpr std::string_view kNotificationClicked = "noreth://notification-clicked";

// The notifications of this run: the id of the last one shown and the path remembered for each.
struct Notes {
  std::mutex counter_mutex;
  std::int32_t counter = 0;
  std::mutex paths_mutex;
  std::map<std::int32_t, std::optional<std::string>> paths;
};

// The first `limit` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit);

// Shows a notification; `done` gets its id, or the notification service's error text.
void notify(frame::App& app, Notes& notes, const std::string& title, const std::string& body,
            const std::optional<std::string>& url,
            std::function<void(std::expected<std::int32_t, std::string>)> done);
// A click on a notification: the main window comes forward and the page hears which one.
void notification_tapped(frame::App& app, std::int32_t id);

// Downloads in flight: the address of each to its chosen destination.
struct Downloads {
  std::mutex mutex;
  std::map<std::string, std::string> paths;
};

// The file name a download is saved under: the proposed name's last component, else the last
// segment of the address's path; "/", ":" and "\" become "-"; an empty, blank, "." or ".."
// name becomes "download".
std::string download_name(const std::string& proposed, const std::string& url);
// The first free path in `folder` for `name`: the name itself, else "stem (n).ext" for n from
// 2 to 999; the plain name when all are taken.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);
// The Downloads folder: HOME followed by "Downloads" ("Downloads" without HOME).
std::filesystem::path downloads_folder();

std::optional<std::string> on_download_request(Downloads& downloads,
                                               const frame::DownloadRequest& request);
void on_download_end(frame::App& app, Downloads& downloads, const frame::DownloadEnd& end);

}  // namespace noreth::shell
