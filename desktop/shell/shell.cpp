/*
 * Puts the application together and connects its main window to the rest of the shell. The builder
 * gathers options and shared state, build registers that state, and setup then creates the window
 * and starts what depends on it. Addresses from deep links, start arguments and second starts all
 * come together in handle_url. The window and the second-start handler share the LastInApp slot,
 * which setup registers. The callbacks hold the application by reference, so it must outlive them.
 */
#include "desktop/shell/shell.hpp"

#include <glib.h>

#include "desktop/frame/updater.hpp"
#include "desktop/shell/app_update.hpp"
#include "desktop/shell/bundle_check.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/notes.hpp"

namespace noreth::shell {

namespace {

// Reads the list at "deep-link", "desktop", "schemes" in the add-on configuration. Each level is
// checked before it is entered, so a missing or mistyped one gives an empty list, and entries that
// are not strings are skipped.
std::vector<std::string> configured_schemes(const frame::Context& context) {
  std::vector<std::string> schemes;
  const auto found = context.config.addons.find("deep-link");
  if (found == context.config.addons.end()) return schemes;
  const nlohmann::json& entry = found->second;
  if (!entry.is_object() || !entry.contains("desktop")) return schemes;
  const nlohmann::json& desktop = entry["desktop"];
  if (!desktop.is_object() || !desktop.contains("schemes") || !desktop["schemes"].is_array())
    return schemes;
  for (const auto& s : desktop["schemes"]) {
    if (s.is_string()) schemes.push_back(s.get<std::string>());
  }
  return schemes;
}

}  // namespace

Builder builder(frame::Context context, std::shared_ptr<Bundles> bundles) {
  // Must come before the context is moved into the options below.
  std::vector<std::string> schemes = configured_schemes(context);
  Builder b{frame::AppOptions(std::move(context)), std::move(bundles), nullptr};
  b.options.deep_link_schemes = std::move(schemes);
  b.options.single_instance = true;
  b.options.window_state = true;
  b.options.on_second_start = [](frame::App& app, const std::vector<std::string>& argv,
                                 const std::string&) { second_start(app, argv); };
  // Only an AppImage sets the restart program; for other kinds of package the option keeps its
  // default.
  if (const auto installed = frame::updater::detect_running();
      installed.kind == frame::updater::PackageKind::AppImage) {
    b.options.restart_program = installed.appimage;
  }
  b.auth = Auth::create();
  b.auth->load();
  return b;
}

// Moves the options out of the builder, so it can be called only once on each builder.
std::unique_ptr<frame::App> Builder::build() {
  auto app = std::make_unique<frame::App>(std::move(options));
  app->manage(auth);
  app->manage(bundles);
  app->manage(std::make_shared<Notes>());
  app->manage(std::make_shared<Downloads>());
  return app;
}

std::string boot_script(const Bundles& bundles) {
  const nlohmann::json object = {
      {"api", config::api_base()},     {"app", SHELL_VERSION}, {"auth", config::auth_base()},
      {"product", config::spec().app}, {"shell", SHELL_LEVEL}, {"version", bundles.active},
  };
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw. The object is frozen, so scripts on the page cannot change its fields.
  return "window.__NORETH_DESKTOP__ = Object.freeze(" +
         object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

void focus_main(frame::App& app) {
  app.with_window(std::string(kMainWindow), [](frame::Window& w) {
    w.unminimize();
    w.show();
    w.focus();
  });
}

// The sign-in gets the address first, and what it takes goes no further. Text that does not parse,
// or that has no in-app path, is dropped without an error.
void handle_url(frame::App& app, const std::string& text) {
  if (auth::handle_return(app, text)) return;
  const auto url = parse_address(text);
  if (!url) return;
  if (auto path = links::app_path(*url)) links::open_in_app(app, *path);
}

void second_start(frame::App& app, const std::vector<std::string>& argv) {
  if (frame::DeepLink* deep = app.deep_link()) deep->handle_second_start(argv);
  focus_main(app);
  // A window left on a page that is not the application's comes back to the application.
  if (auto slot = app.state<links::LastInApp>()) {
    app.with_window(std::string(kMainWindow),
                    [slot](frame::Window& w) { links::restore_app_page(*slot, w); });
  }
  // The first argument is the program itself, so addresses start at index 1. Other arguments pass
  // through too and are dropped by handle_url.
  for (std::size_t i = 1; i < argv.size(); ++i) handle_url(app, argv[i]);
}

// Outside full screen the window hides at once. Otherwise the work goes on in timers after this
// returns: with the default timing, up to 40 checks 50 ms apart, about 2 seconds, and then a pause
// of 750 ms.
void hide_main(frame::App& app, frame::Window& window, HideTiming timing) {
  if (!window.is_fullscreen()) {
    window.hide();
    return;
  }
  window.set_fullscreen(false);
  // Hide once the window has left full screen (or after the checks run out), after a pause.
  struct Wait {
    frame::App* app;
    HideTiming timing;
    int left;
  };
  // Lives on the heap because the timer outlasts this call; the destroy function given to GLib
  // frees it when the timer is removed.
  auto* wait = new Wait{&app, timing, timing.polls};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timing.poll.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        // Looked up again at each check, since the window may be gone by then; a missing window
        // ends the polling.
        frame::Window* main = w->app->window(kMainWindow);
        // The counter goes down only while the window is still in full screen. When it reaches 0
        // the code goes on to hide the window anyway.
        if (main != nullptr && main->is_fullscreen() && --w->left > 0) return G_SOURCE_CONTINUE;
        // This timer gets the application pointer and not the wait record, which is freed as soon
        // as the polling timer ends.
        g_timeout_add_once(
            static_cast<guint>(w->timing.settle.count()),
            [](gpointer app) {
              if (frame::Window* m = static_cast<frame::App*>(app)->window(kMainWindow)) m->hide();
            },
            w->app);
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer data) { delete static_cast<Wait*>(data); });
}

frame::Result<void> setup(frame::App& app, const Bundles& bundles) {
  const Spec& spec = config::spec();
  auto slot = std::make_shared<links::LastInApp>();
  // Registered before the window exists, so page loads and second starts work on the same slot.
  app.manage(slot);
  auto downloads = app.state<Downloads>();
  frame::WindowOptions window;
  window.label = std::string(kMainWindow);
  window.asset_path = "/index.html";
  window.title = std::string(spec.title);
  window.width = spec.width;
  window.height = spec.height;
  window.min_size = std::pair{spec.min_width, spec.min_height};
  window.init_script = boot_script(bundles);
  window.on_navigation = [](const std::string& url) { return links::on_navigation(url); };
  window.on_new_window = [&app](const std::string& url) { links::on_new_window(app, url); };
  window.on_page_load = [&app, slot](frame::Window& w, const std::string& url,
                                     frame::PageLoad event) {
    links::on_page_load(app, *slot, w, url, event);
  };
  window.on_main_response = [](const std::string& url) { return links::on_main_response(url); };
  // The callbacks hold the shared pointer by value, which keeps the download state alive as long
  // as they are.
  window.on_download_request = [downloads](const frame::DownloadRequest& request) {
    return downloads ? on_download_request(*downloads, request) : std::nullopt;
  };
  window.on_download_end = [&app, downloads](const frame::DownloadEnd& end) {
    if (downloads) on_download_end(app, *downloads, end);
  };
  window.on_close_requested = [&app](frame::Window& w) {
    hide_main(app, w);
    return true;
  };
  // A failure here ends the setup before handlers are registered or update checks start.
  if (auto made = app.create_window(std::move(window)); !made) return std::unexpected(made.error());

  app.notifier().on_action([&app](std::int32_t id, const std::string& action) {
    if (action == "tap") notification_tapped(app, id);
  });

  if (frame::DeepLink* deep = app.deep_link()) {
    deep->listen([&app](const std::vector<std::string>& urls) {
      for (const auto& url : urls) handle_url(app, url);
    });
    // The addresses the program was started with take the same route as later ones, and only now
    // that the window has been created.
    for (const auto& url : deep->start_addresses()) handle_url(app, url);
  }

  // An error while reading the state counts as off.
  const auto login = app.autostart().is_enabled();
  menu::login_changed(app, login.value_or(false));

  // The checks take the shared pointer from the application's state; the parameter is only a
  // reference and could not share ownership.
  if (auto shared = app.state<Bundles>()) bundle::start_checks(app, shared);
  app_update::start_checks(app);
  return {};
}

}  // namespace noreth::shell
