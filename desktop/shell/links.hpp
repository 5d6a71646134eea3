#pragma once
// Where an address goes: loaded in the window (in-app address), shown by the page itself
// (in-app path, sent as "noreth://open"), handed to the desktop (outside address), or refused.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/address.hpp"

namespace frame {
class App;
class Window;
enum class PageLoad;
}  // namespace frame

namespace noreth::shell {

inline constexpr std::string_view kOpenEvent = "noreth://open";

namespace links {

// Whether the web view may load the address in the window.
bool in_app(const Address& url);
// The in-app path the address stands for, or none.
std::optional<std::string> app_path(const Address& url);
// The path (with a leading "/") joined with the address's query; never the fragment.
std::string path_for(const Address& url, const std::string& path);
// Hands tel, http, https and mailto addresses to the desktop; ignores any other.
void open_outside(frame::App& app, const Address& url);
// Brings the main window forward and tells the page to show the path.
void open_in_app(frame::App& app, const std::string& path);

// The address of the last in-app page whose load finished: where the window returns after an
// outside address was sent away.
struct LastInApp {
  std::mutex mutex;
  std::optional<std::string> url;
};

// The main window's hooks.
bool on_navigation(frame::App& app, const std::string& url);
void on_new_window(frame::App& app, const std::string& url);
void on_page_load(frame::App& app, LastInApp& slot, frame::Window& window, const std::string& url,
                  frame::PageLoad event);
// Main-frame responses are shown only for in-app addresses; anything else never replaces the
// application's page, even for the moment before the page-load hook sends it away.
bool on_main_response(const std::string& url);

}  // namespace links
}  // namespace noreth::shell
