#include "desktop/shell/links.hpp"

#include "desktop/frame/app.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::shell::links {

bool in_app(const Address& url) {
  const std::string& s = url.scheme;
  if (s == frame::kCommandScheme) return true;
  // The framework serves its assets under its own scheme only, so no http(s) host is its local
  // asset host.
  if (s == "http" || s == "https") return false;
  if (s == "blob" || s == "data") return true;
  return s == frame::kAssetScheme || s == "about";
}

bool shown_in_window(const Address& url) {
  const std::string& s = url.scheme;
  if (s == frame::kCommandScheme || s == "data") return false;
  if (s == "blob") return app_page(url);
  return in_app(url);
}

bool app_page(const Address& url) {
  if (url.scheme == frame::kAssetScheme) return url.host == "localhost";
  // A blob address carries the origin of the page that made it: "blob:<origin>/<id>".
  return url.scheme == "blob" && url.path.starts_with(std::string(frame::kAppOrigin) + "/");
}

std::string path_for(const Address& url, const std::string& path) {
  std::string out = path.starts_with('/') ? path : "/" + path;
  if (url.query) out += "?" + *url.query;
  return out;
}

std::optional<std::string> app_path(const Address& url) {
  if (url.scheme == "http" || url.scheme == "https") {
    const std::string host = config::api_host();
    if (!url.host || host.empty() || *url.host != host) return std::nullopt;
    if (url.path.starts_with("/v1/") || url.path.starts_with("/files/")) return std::nullopt;
    return path_for(url, url.path);
  }
  if (url.scheme == config::spec().scheme) {
    if (!url.host || url.host->empty() || *url.host == "open") return path_for(url, url.path);
    if (*url.host == "auth") return std::nullopt;
    return path_for(url, "/" + *url.host + url.path);
  }
  return std::nullopt;
}

void open_outside(frame::App& app, const Address& url) {
  const std::string& s = url.scheme;
  if (s == "tel" || s == "http" || s == "https" || s == "mailto") app.opener().open_url(url.text);
}

void open_in_app(frame::App& app, const std::string& path) {
  focus_main(app);
  app.emit(std::string(kOpenEvent), nlohmann::json{{"path", path}});
}

bool on_navigation(const std::string& text) {
  const auto url = parse_address(text);
  if (!url) return false;
  if (in_app(*url) || app_path(*url)) return true;
  const std::string& s = url->scheme;
  return s == "tel" || s == "mailto" || s == "http" || s == "https";
}

void on_new_window(frame::App& app, const std::string& text) {
  const auto url = parse_address(text);
  if (!url) return;
  if (auto path = app_path(*url)) {
    open_in_app(app, *path);
    return;
  }
  if (!in_app(*url)) open_outside(app, *url);
}

std::string return_point(LastInApp& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.url.value_or(std::string(frame::kAppOrigin) + "/");
}

bool restore_app_page(LastInApp& slot, frame::Window& window) {
  const std::string& shown = window.committed_url();
  if (shown.empty()) return false;
  if (const auto url = parse_address(shown); url && app_page(*url)) return false;
  window.navigate(return_point(slot));
  return true;
}

void on_page_load(frame::App& app, LastInApp& slot, frame::Window& window, const std::string& text,
                  frame::PageLoad event) {
  const auto url = parse_address(text);
  if (event == frame::PageLoad::Finished) {
    if (url && app_page(*url)) {
      std::lock_guard lock(slot.mutex);
      slot.url = text;
    } else if (!url || !shown_in_window(*url)) {
      // A page the window does not show was committed all the same (a redirect the web view
      // refused after taking the first response): the window goes back.
      window.navigate(return_point(slot));
    }
    return;
  }
  // The main frame starts loading an address that it does not show. The load itself goes on
  // until its response or failure, which the window drops (`on_main_response`): stopping it
  // here would also cancel the page's own requests.
  if (!url || shown_in_window(*url)) return;
  if (auto path = app_path(*url)) {
    open_in_app(app, *path);
    return;
  }
  const std::string& s = url->scheme;
  if (s == "tel" || s == "mailto") {
    open_outside(app, *url);
  } else if (s == "http" || s == "https") {
    open_outside(app, *url);
    // An outside page other than the maker's site was let start in the window: the window goes
    // back to the application's last page.
    if (!url->host || !config::noreth_site(*url->host)) window.navigate(return_point(slot));
  }
}

bool on_main_response(const std::string& text) {
  const auto url = parse_address(text);
  return url && shown_in_window(*url);
}

}  // namespace noreth::shell::links
