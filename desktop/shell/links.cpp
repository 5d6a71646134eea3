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

bool on_navigation(frame::App& app, const std::string& text) {
  const auto url = parse_address(text);
  if (!url) return false;
  if (in_app(*url)) return true;
  if (auto path = app_path(*url)) {
    open_in_app(app, *path);
    return false;
  }
  if (url->scheme == "tel" || url->scheme == "mailto") {
    open_outside(app, *url);
    return false;
  }
  if (url->scheme == "http" || url->scheme == "https") {
    if (url->host && config::noreth_site(*url->host)) {
      open_outside(app, *url);
      return false;
    }
    return true;  // the page-load hook sends it outside as its load starts
  }
  return false;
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

void on_page_load(frame::App& app, LastInApp& slot, frame::Window& window, const std::string& text,
                  frame::PageLoad event) {
  const auto url = parse_address(text);
  const bool inside = url && in_app(*url);
  if (event == frame::PageLoad::Finished && inside) {
    std::lock_guard lock(slot.mutex);
    slot.url = text;
    return;
  }
  if (event == frame::PageLoad::Started && !inside) {
    if (url) open_outside(app, *url);
    std::optional<std::string> back;
    {
      std::lock_guard lock(slot.mutex);
      back = slot.url;
    }
    window.navigate(back.value_or(std::string(frame::kAppOrigin) + "/"));
  }
}

bool on_main_response(const std::string& text) {
  const auto url = parse_address(text);
  return url && in_app(*url);
}

}  // namespace noreth::shell::links
