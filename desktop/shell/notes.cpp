/*
 * Keeps the link between what the desktop reports back and what the page asked for. A
 * notification's path is stored under its id before it is shown and looked up when it is clicked;
 * a download's destination is stored under its address when it is requested and looked up when it
 * ends. Both maps are guarded by their own mutex, which is released before the notifier, the
 * opener or the page is called.
 */
#include "desktop/shell/notes.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "desktop/frame/app.hpp"
#include "desktop/shell/address.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::shell {
namespace fs = std::filesystem;

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character begins with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls where the next character starts, so none is split: "añb" with limit 2 stops
      // at byte 3 and gives "añ".
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// The path is stored before the notification is shown, so even an immediate click finds it. The
// two mutexes are taken one after the other, never together.
void notify(frame::App& app, Notes& notes, const std::string& title, const std::string& body,
            const std::optional<std::string>& url,
            std::function<void(std::expected<std::int32_t, std::string>)> done) {
  std::int32_t id = 0;
  {
    std::lock_guard lock(notes.counter_mutex);
    id = ++notes.counter;
  }
  {
    std::lock_guard lock(notes.paths_mutex);
    // Keeps the map bounded. With ids 1 to 201 stored, id 202 removes those up to 102, which
    // leaves 99 and the new one. A click on a removed notification still reaches the page, with a
    // null url.
    if (notes.paths.size() > 200)
      std::erase_if(notes.paths, [&](const auto& e) { return e.first <= id - 100; });
    std::optional<std::string> path;
    // Anything that does not start with "/" is remembered as no path.
    if (url && !url->empty() && url->starts_with('/')) path = *url;
    notes.paths.insert_or_assign(id, std::move(path));
  }
  app.notifier().show(id, first_chars(title, 200), first_chars(body, 500),
                      [id, done = std::move(done)](std::optional<std::string> error) {
                        if (error) {
                          done(std::unexpected(std::move(*error)));
                        } else {
                          done(id);
                        }
                      });
}

void notification_tapped(frame::App& app, std::int32_t id) {
  focus_main(app);
  nlohmann::json path = nullptr;
  if (auto notes = app.state<Notes>()) {
    std::lock_guard lock(notes->paths_mutex);
    // The entry stays in the map, so a second click on the same notification gives the same path.
    if (const auto found = notes->paths.find(id); found != notes->paths.end() && found->second) {
      path = *found->second;
    }
  }
  app.emit(std::string(kNotificationClicked), nlohmann::json{{"id", id}, {"url", path}});
}

std::string download_name(const std::string& proposed, const std::string& url) {
  std::string name;
  if (!proposed.empty()) {
    const std::size_t slash = proposed.find_last_of('/');
    // A proposal that ends in "/" leaves the name empty, and the address is tried next.
    name = slash == std::string::npos ? proposed : proposed.substr(slash + 1);
  }
  if (name.empty()) {
    // The last segment of the address's path as written; none for addresses without a
    // hierarchical path (data addresses).
    const std::size_t start = url.find("://");
    if (start != std::string::npos) {
      std::string_view rest = std::string_view(url).substr(start + 3);
      rest = rest.substr(0, rest.find_first_of("?#"));
      const std::size_t path = rest.find('/');
      if (path != std::string_view::npos) {
        const std::string_view p = rest.substr(path);
        name = std::string(p.substr(p.find_last_of('/') + 1));
      }
    }
  }
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  const bool blank = name.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  // "." and ".." name the folder itself or its parent: never a file to write.
  if (blank || name == "." || name == "..") return "download";
  return name;
}

fs::path downloads_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) / "Downloads" : fs::path("Downloads");
}

fs::path free_path(const fs::path& folder, const std::string& name) {
  auto taken = [](const fs::path& p) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as taken.
    return ::lstat(p.c_str(), &st) == 0;
  };
  const fs::path plain = folder / name;
  if (!taken(plain)) return plain;
  std::string stem = name;
  std::string ext;
  const std::size_t dot = name.rfind('.');
  // Only the last extension is split off, so a.tar.gz becomes "a.tar (2).gz". A leading dot starts
  // no extension: .profile becomes ".profile (2)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    const fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
  return plain;
}

std::optional<std::string> on_download_request(Downloads& downloads,
                                               const frame::DownloadRequest& request) {
  const fs::path folder = downloads_folder();
  // A missing Downloads folder would fail the download without a word: make it.
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Without HOME the folder is relative, so the destination is made absolute against the working
  // directory.
  const std::string chosen =
      fs::absolute(free_path(folder, download_name(request.proposed_name, request.url)), ec);
  {
    std::lock_guard lock(downloads.mutex);
    downloads.paths.insert_or_assign(request.url, chosen);
  }
  return chosen;
}

// When the end report carries no path, the one stored at the request is used and its entry
// removed, also for a failed download, which is then not revealed.
void on_download_end(frame::App& app, Downloads& downloads, const frame::DownloadEnd& end) {
  std::optional<std::string> path = end.path;
  if (!path) {
    std::lock_guard lock(downloads.mutex);
    if (const auto found = downloads.paths.find(end.url); found != downloads.paths.end()) {
      path = found->second;
      downloads.paths.erase(found);
    }
  }
  if (end.success && path) app.opener().reveal(*path);
}

}  // namespace noreth::shell
