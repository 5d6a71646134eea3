#pragma once
// The framework's runtime: one GTK application on the main thread, its windows (each a web view
// showing the application's assets), page commands, events to the pages, menus, shared state
// looked up by type, a worker pool, and the add-ons.
//
// Pages are served under the asset scheme ("trellis://localhost/..."). Page script calls
// commands with `window.__TRELLIS__.invoke(name, args)`: a POST to the command scheme
// ("trellis-cmd://localhost/<name>") with the arguments as a JSON body. The native side runs a
// command only when the request's Origin header is exactly the asset origin and the web view's
// committed page lies in it; any other call is judged as coming from a remote page, and answers
// carry CORS headers only for the asset origin. Events reach pages through a script run in an
// isolated world that checks the page's origin; the payload is passed as an argument, never
// written into script text. Pages listen with `window.__TRELLIS__.listen(name, handler)`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/blocking_pool.hpp"
#include "desktop/frame/addons.hpp"
#include "desktop/frame/context.hpp"
#include "desktop/frame/error.hpp"
#include "desktop/frame/invoke.hpp"
#include "desktop/frame/menu.hpp"
#include "desktop/frame/window.hpp"

typedef struct _GtkApplication GtkApplication;

namespace frame {

inline constexpr std::string_view kAssetScheme = "trellis";
inline constexpr std::string_view kCommandScheme = "trellis-cmd";
inline constexpr std::string_view kCommandOrigin = "trellis-cmd://localhost";
// The isolated script world in which events are handed to pages.
inline constexpr std::string_view kEventWorld = "trellis-events";

// Returns whether it handled the call (it may answer later, from any thread); an unhandled call
// is rejected with the framework's unknown-command answer. Calls of the framework's own areas
// ("plugin:window|title", ...) are answered by the framework; only keys it does not know reach
// the handler.
using InvokeHandler = std::function<bool(App&, const Invoke&)>;

struct AppOptions {
  explicit AppOptions(Context taken) : context(std::move(taken)) {}

  // Taken over whole; its identifier names the application on the session bus and its files.
  Context context;
  InvokeHandler invoke_handler;
  // Runs once on the main thread when the application starts, before any page is served; an
  // error ends the start.
  std::function<Result<void>(App&)> setup;
  std::function<Result<MenuBar>(App&)> menu;
  std::function<void(App&, const std::string& id)> on_menu_event;

  // Single instance: a second start hands its arguments (program path first) and working
  // directory to the running instance and ends with status 0.
  bool single_instance = true;
  std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>
      on_second_start;
  // Deep links: the application's URL schemes; none turns the add-on off.
  std::vector<std::string> deep_link_schemes;
  bool register_schemes = true;
  bool window_state = true;

  // Replacements of the desktop-facing add-ons (tests); null: the desktop's own.
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Opener> opener;
  // The program that launch at login and deep links start; empty: this program.
  std::filesystem::path program;
  // The program that a restart starts (with the same first argument); empty: this program.
  std::filesystem::path restart_program;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the application with the program's arguments until it exits, and returns the exit
  // status. When another instance runs, hands it the arguments and returns its answer (0).
  int run(int argc, char** argv);

  // For tests: registers and starts the application as the running instance on the calling
  // thread without entering the main loop (the caller turns it). Fails when another instance
  // already runs or the start fails.
  Result<void> start(const std::vector<std::string>& argv);

  // Shared state, one value per type, owned for the life of the application.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    const auto found = state_.find(std::type_index(typeid(T)));
    if (found == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // Windows (main thread).
  Result<Window*> create_window(WindowOptions options);
  Window* window(std::string_view label) const;
  std::vector<Window*> windows() const;
  // Queues work on the window with this label to the main thread; nothing when it is gone.
  void with_window(std::string label, std::function<void(Window&)> work);

  // Emits an event to every window; from any thread, never waits, failures are dropped.
  void emit(std::string event, nlohmann::json payload);
  // The same, to the window with this label alone (nothing when there is none).
  void emit_to(std::string label, std::string event, nlohmann::json payload);
  // The application's badge count (none or 0 and below remove it), on the desktop's launcher.
  void set_badge(std::optional<std::int64_t> count);

  // Menu items by id (any thread; carried to the main thread).
  void set_menu_enabled(std::string id, bool enabled);
  void set_menu_checked(std::string id, bool checked);
  // The check mark as last set (main thread).
  std::optional<bool> menu_checked(const std::string& id) const;
  // Activates a menu item as a click would (main thread).
  void activate_menu(const std::string& id);
  // Runs the framework's action of a predefined menu item on the active window (main thread).
  void run_predefined(Predefined which);
  // The detailed name of the application's action that runs it ("app.<name>"), made on first
  // use (main thread).
  std::string predefined_action(Predefined which);

  // Ends the application with this status, from any thread.
  void exit(int status);
  // Ends the application and starts the program again.
  void restart();
  // The status the application was told to exit with, once it was (main thread).
  std::optional<int> exit_requested() const {
    return exit_requested_ ? std::optional<int>(exit_status_) : std::nullopt;
  }
  bool restart_requested() const { return restart_.load(); }

  const Context& context() const { return options_.context; }
  const CommandAuthority& authority() const { return options_.context.authority; }
  noreth::async::BlockingPool& workers() { return workers_; }
  Notifier& notifier() { return *notifier_; }
  Opener& opener() { return *opener_; }
  Autostart& autostart() { return *autostart_; }
  DeepLink* deep_link() { return deep_link_.get(); }
  GtkApplication* gtk_app() const { return gtk_app_; }

  // What the command bridge has seen (diagnostics and tests).
  struct BridgeStats {
    std::uint64_t calls = 0;    // requests that reached the command scheme
    std::uint64_t refused = 0;  // calls refused before any handler ran
  };
  BridgeStats bridge_stats() const { return {calls_.load(), refused_.load()}; }

 private:
  friend class Window;
  struct Impl;
  void on_startup();
  int on_command_line(bool remote, std::vector<std::string> argv, std::string cwd);
  void on_shutdown();
  void window_gone(Window* window);
  void handle_command(void* request);
  void serve_asset(void* request);
  void on_download(void* download);
  void install_menu(const MenuBar& menu);
  void deliver(std::optional<std::string> label, std::string event, nlohmann::json payload);
  void save_window_state();

  AppOptions options_;
  GtkApplication* gtk_app_ = nullptr;
  std::unique_ptr<Impl> impl_;
  noreth::async::BlockingPool workers_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<Opener> opener_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<DeepLink> deep_link_;
  std::unique_ptr<WindowStateStore> window_states_;
  std::map<std::string, WindowState> saved_states_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  std::vector<std::unique_ptr<Window>> windows_;
  bool started_ = false;
  bool setup_failed_ = false;
  bool exit_requested_ = false;
  int exit_status_ = 0;
  std::atomic<bool> restart_{false};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace frame
