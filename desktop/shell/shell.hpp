#pragma once
// The shell's start-up and its main window: the framework's add-ons and shared state, the main
// window "main" with the bootstrap object that tells the page where it runs, deep links and
// second starts routed into the running instance, and a close that only hides the window.
#include <chrono>
#include <memory>
#include <string>

#include "desktop/frame/app.hpp"
#include "desktop/shell/auth.hpp"
#include "desktop/shell/bundles.hpp"

namespace noreth::shell {

inline constexpr std::string_view kMainWindow = "main";

// The framework's options with the shell's add-ons (single instance with the second-start
// handler, deep links of the built-in configuration's schemes, window state; a restart of a
// program that runs from an AppImage starts the AppImage file), and the sign-in state, whose
// stored token is being read; the application adds its menu, command handler and setup hook,
// then calls `build`.
struct Builder {
  frame::AppOptions options;
  std::shared_ptr<Bundles> bundles;
  std::shared_ptr<Auth> auth;
  // Builds the application and registers the shell's shared state (Auth, Bundles, Notes,
  // Downloads).
  std::unique_ptr<frame::App> build();
};
Builder builder(frame::Context context, std::shared_ptr<Bundles> bundles);

// The shell's part of the application's setup: the main window, the notification action
// handler, deep links and the start addresses, the launch-at-login mark, the web bundle checks
// and the application's update checks.
frame::Result<void> setup(frame::App& app, const Bundles& bundles);

// "window.__NORETH_DESKTOP__ = Object.freeze({...});" with the API and auth bases, the shell's
// version and level, the product key and the active web bundle's version.
std::string boot_script(const Bundles& bundles);

// Brings the main window forward: out of the minimized state, shown, focused. From any thread.
void focus_main(frame::App& app);
// Routes one address that came from outside (deep link, program argument): a sign-in return
// goes to the sign-in, an in-app address to the page.
void handle_url(frame::App& app, const std::string& url);
// Run in the running instance for a second start of the program.
void second_start(frame::App& app, const std::vector<std::string>& argv);

// The close request of the main window: it hides (leaving full screen first) and never closes.
// The waits are the time between full-screen checks, how many checks, and the pause before the
// window hides after leaving full screen.
struct HideTiming {
  std::chrono::milliseconds poll{50};
  int polls = 40;
  std::chrono::milliseconds settle{750};
};
void hide_main(frame::App& app, frame::Window& window, HideTiming timing = {});

}  // namespace noreth::shell
