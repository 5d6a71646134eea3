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
// Whether the main frame may show the address: an in-app address other than the command scheme
// and a data: document, and a blob: document only when the application's pages made it.
bool shown_in_window(const Address& url);
// Whether the address is a page of the application itself: its assets, or a blob they made.
bool app_page(const Address& url);
// The in-app path the address stands for, or none.
std::optional<std::string> app_path(const Address& url);
// The path (with a leading "/") joined with the address's query; never the fragment.
std::string path_for(const Address& url, const std::string& path);
// Hands tel, http, https and mailto addresses to the desktop; ignores any other.
void open_outside(frame::App& app, const Address& url);
// Brings the main window forward and tells the page to show the path.
void open_in_app(frame::App& app, const std::string& path);

// The address of the last page of the application whose load finished: where the window
// returns after an outside address was sent away, and where reload and a second start bring a
// window back that shows no page of the application.
struct LastInApp {
  std::mutex mutex;
  std::optional<std::string> url;
};
// The last page of the application, or the root of its assets when there is none.
std::string return_point(LastInApp& slot);
// Brings the window back to the return point when it shows no page of the application; true
// when it did. Nothing while the window's first page is still on its way.
bool restore_app_page(LastInApp& slot, frame::Window& window);

// The main window's hooks. The navigation hook is asked for every frame's navigations, which
// the web view does not tell apart, so it only allows or refuses. What the main frame's
// navigations cause (the page told of an in-app path, an outside address opened) happens as the
// main frame starts loading the address, in the page-load hook.
bool on_navigation(const std::string& url);
void on_new_window(frame::App& app, const std::string& url);
void on_page_load(frame::App& app, LastInApp& slot, frame::Window& window, const std::string& url,
                  frame::PageLoad event);
// Main-frame pages are shown only from the addresses `shown_in_window` accepts; anything else
// never replaces the application's page, not even as an error page.
bool on_main_response(const std::string& url);

}  // namespace links
}  // namespace noreth::shell
