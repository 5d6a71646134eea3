#pragma once
// A window of the application: a GTK toplevel holding one web view that shows a page of the
// application's assets. Windows are found by their label; every method runs on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <utility>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace frame {

class App;
class Window;

enum class PageLoad { Started, Finished };

// A download asked for by the page: its address and the file name the web view proposes.
struct DownloadRequest {
  std::string url;
  std::string proposed_name;
};

// The end of a download: its address, where it was written when known, and whether it worked.
struct DownloadEnd {
  std::string url;
  std::optional<std::string> path;
  bool success = false;
};

struct WindowOptions {
  std::string label;
  // The first page: a path of the application's assets ("/index.html").
  std::string asset_path = "/index.html";
  std::string title;
  // The window's inner size (what it holds, the menu bar included) at first and at least.
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool visible = true;
  // Run in the main frame of every page before the page's own scripts.
  std::optional<std::string> init_script;

  // Whether a frame of the web view may go to an address, by the request's own address. It is
  // asked for the navigations of every frame, which the web view does not tell apart, so it only
  // decides: anything that only the main frame may cause belongs in `on_page_load`. Absent: allow.
  std::function<bool(const std::string& url)> on_navigation;
  // The page asked for a new window (a link with a new-window target, a script opening a
  // window), with the address it asked for; the framework never opens one.
  std::function<void(const std::string& url)> on_new_window;
  // The main frame started loading an address (the request's own address, as the load starts)
  // or finished loading the page at an address.
  std::function<void(Window&, const std::string& url, PageLoad)> on_page_load;
  // Whether the main frame may show a page from this address. A refused address's response is
  // dropped and a failed load of it shows no error page: the page before stays. Absent: allow.
  std::function<bool(const std::string& url)> on_main_response;
  // The destination of a download (an absolute path), or nothing for the web view's own choice.
  std::function<std::optional<std::string>(const DownloadRequest&)> on_download_request;
  std::function<void(const DownloadEnd&)> on_download_end;
  // The user asked to close the window; true keeps it open (the handler decides what to do).
  std::function<bool(Window&)> on_close_requested;
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const { return label_; }
  // The address of the page the main frame last committed to; empty before the first.
  const std::string& committed_url() const { return committed_url_; }

  void show();
  void hide();
  void unminimize();
  void focus();
  bool is_visible() const;
  bool is_fullscreen() const { return fullscreen_; }
  bool is_maximized() const { return maximized_; }
  void set_fullscreen(bool on);
  void minimize();
  void toggle_maximize();
  // Asks the window to close, as the user would (the close handler decides).
  void request_close();
  void navigate(const std::string& url);
  void set_zoom(double factor);
  void run_script(const std::string& script);
  // Runs `script` in the page and hands its result, as JSON text, to `done` (or the error text).
  void evaluate(const std::string& script,
                std::function<void(bool ok, std::string json_or_error)> done);
  void set_title(const std::string& title);

  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  friend class App;
  friend struct WindowEvents;
  Window(App& app, WindowOptions options);

  App& app_;
  std::string label_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::string committed_url_;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
};

}  // namespace frame
