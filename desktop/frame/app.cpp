/*
 * Runs the application on a GtkApplication: the constructor wires its signals, startup builds one
 * web context with an asset and a command scheme, and windows created later share that context.
 * Pages load files through serve_asset and call the program by POST requests, which handle_command
 * checks, parses and hands to a handler that answers through SchemeReply. Events travel the other
 * way, as script calls into the pages. Windows are looked up by label, and events, badge changes
 * and exit are posted to the main thread. Shutdown saves the window state, after which run may
 * start the program again.
 */
#include "desktop/frame/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/app_impl.hpp"
#include "desktop/frame/core/areas.hpp"
#include "desktop/frame/main_thread.hpp"
#include "desktop/frame/name.hpp"
#include "desktop/frame/page_api.hpp"

namespace frame {

void connect_window_events(Window& window, GtkWidget* gtk_window, WebKitWebView* view);

namespace {

// 16 << 20 is 16,777,216 bytes. read_body accepts a body of exactly this size and gives up on a
// longer one.
constexpr std::size_t kMaxCommandBody = std::size_t{16} << 20;
constexpr std::string_view kPredefinedPrefix = "trellis-";

// Writes compact JSON on one line. Invalid UTF-8 in a string is replaced by U+FFFD; with the
// library's default handler, dump would throw instead, from within a GLib callback in the case of
// an answer.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string app_origin() {
  return std::string(kAppOrigin);
}

// The type follows from the end of the path, in any letter case: "/A.JS" gives text/javascript.
// The dot belongs to the compared text, so "a.mjs" does not match ".js". A path without a listed
// ending is served as plain bytes.
const char* mime_of(std::string_view path) {
  struct Entry {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
  };
  for (const Entry& e : kTypes) {
    // The length test comes first because the subtraction would wrap around for a path shorter
    // than the extension.
    if (path.size() >= e.ext.size() &&
        g_ascii_strcasecmp(std::string(path.substr(path.size() - e.ext.size())).c_str(),
                           std::string(e.ext).c_str()) == 0) {
      return e.mime;
    }
  }
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& body,
            const char* content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // g_bytes_new copies the body, so the caller's string may go away while WebKit is still reading.
  // Each object below holds its own reference to the one it was built from, which is why the local
  // references are dropped at once.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* map = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(map, name.c_str(), value.c_str());
  }
  // With no-store WebKit keeps no copy of an answer, so neither assets nor command results are
  // repeated from a cache.
  soup_message_headers_append(map, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, map);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The page and the command scheme are different origins, so a page can read a command's answer
// only when these headers name its origin. Vary tells caches that the answer depends on the Origin
// header.
std::vector<std::pair<std::string, std::string>> cors_headers(bool for_app) {
  if (!for_app) return {};
  return {{"Access-Control-Allow-Origin", app_origin()}, {"Vary", "Origin"}};
}

// Finishes a command request with the command's answer.
class SchemeReply final : public Reply {
 public:
  // The added reference keeps the request alive until the reply is destroyed, so a handler may
  // keep the reply and answer after handle_command has returned.
  SchemeReply(WebKitURISchemeRequest* request, bool cors)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), cors_(cors) {}
  ~SchemeReply() override { g_object_unref(request_); }
  void send(bool ok, nlohmann::json value) override {
    finish(request_, ok ? 200 : 400, dump(value), "application/json", cors_headers(cors_));
  }

 private:
  WebKitURISchemeRequest* request_;
  bool cors_;
};

// Returns an empty string when the request has no body, and nothing when reading fails or the body
// is too long. The stream is owned here and has to be released on each way out.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      if (error != nullptr) g_error_free(error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so at most one block of 16384 bytes is held beyond the limit
    // before the request is given up.
    if (body.size() > kMaxCommandBody) {
      g_object_unref(stream);
      return std::nullopt;
    }
  }
  g_object_unref(stream);
  return body;
}

// Null or malformed text gives an empty string. handle_command refuses that as a missing command
// name, and serve_asset takes it as the start page.
std::string unescape(const char* text) {
  char* raw = g_uri_unescape_string(text, nullptr);
  if (raw == nullptr) return {};
  std::string out = raw;
  g_free(raw);
  return out;
}

}  // namespace

App::App(AppOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Refers into options_, which already holds the moved options; the constructor's parameter must
  // not be read any more.
  const std::string& id = options_.context.config.identity.identifier;
  const std::string name =
      options_.context.config.identity.product_name.value_or(options_.context.package.name);
  if (options_.program.empty()) {
    std::error_code ec;
    // The form with an error code does not throw; on failure the program path stays empty.
    options_.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  notifier_ = options_.notifier ? options_.notifier : std::make_shared<BusNotifier>(name);
  opener_ = options_.opener ? options_.opener : std::make_shared<DesktopOpener>();
  autostart_ = std::make_unique<Autostart>(id, name, options_.program);
  if (!options_.deep_link_schemes.empty()) {
    deep_link_ = std::make_unique<DeepLink>(options_.deep_link_schemes, id, name);
  }
  if (options_.window_state) {
    window_states_ = std::make_unique<WindowStateStore>(
        std::filesystem::path(g_get_user_config_dir()) / id / ".window-state.json");
  }

  // With this flag a start arrives as the "command-line" signal in the first instance, which is
  // how a second start's arguments reach on_command_line.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!options_.single_instance)
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // GApplication accepts only well-formed ids. Any other identifier is replaced by null, and
  // without an id the application is not unique, so a second start is not handed over.
  gtk_app_ =
      gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, flags);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<App*>(self)->on_startup();
                   }),
                   this);
  g_signal_connect(gtk_app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<App*>(self)->on_shutdown();
                   }),
                   this);
  g_signal_connect(
      gtk_app_, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
        gchar** args = g_application_command_line_get_arguments(line, nullptr);
        std::vector<std::string> argv;
        // The arguments are copied before the GLib array is freed. They include the program path
        // at the front.
        for (gchar** a = args; a != nullptr && *a != nullptr; ++a) argv.emplace_back(*a);
        g_strfreev(args);
        const gchar* cwd = g_application_command_line_get_cwd(line);
        return static_cast<App*>(self)->on_command_line(
            g_application_command_line_get_is_remote(line) != FALSE, std::move(argv),
            cwd != nullptr ? cwd : "");
      }),
      this);
}

App::~App() {
  // The order matters: windows go first, while the web context and the GtkApplication they were
  // created with are still there.
  windows_.clear();
  impl_.reset();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

int App::run(int argc, char** argv) {
  // Stored before the application runs, because on_startup takes the start links from it and a
  // restart takes the program name from its first element.
  impl_->argv.assign(argv, argv + argc);
  if (options_.single_instance) {
    // Without a session bus there is nobody to hand a second start to: run alone.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      g_application_set_flags(
          G_APPLICATION(gtk_app_),
          static_cast<GApplicationFlags>(g_application_get_flags(G_APPLICATION(gtk_app_)) |
                                         G_APPLICATION_NON_UNIQUE));
    } else {
      g_object_unref(bus);
    }
  }
  // Ctrl-C and SIGTERM end the application as its Quit item does (window state saved).
  for (int signal : {SIGINT, SIGTERM}) {
    // GLib calls this from the main loop and not in signal context, so calling exit, which
    // allocates, is allowed here. The source stays installed, and a second Ctrl-C merely sets the
    // status again.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<App*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  if (restart_.load() && !impl_->argv.empty()) {
    // execv replaces the process without running destructors or flushing C streams, so both are
    // done by hand first.
    windows_.clear();
    std::fflush(nullptr);
    // Only the program name is passed on. A link or flag of the first start is therefore not
    // handled a second time after a restart.
    char* const args[] = {impl_->argv[0].data(), nullptr};
    const std::string program =
        options_.restart_program.empty() ? "/proc/self/exe" : options_.restart_program.string();
    ::execv(program.c_str(), args);
    // Reached only when execv failed, since it does not return on success; run then ends with the
    // normal status.
    std::perror("restart");
  }
  // started_ is set in on_startup, which runs in the first instance alone. A second start that
  // handed its arguments over returns GApplication's own status instead.
  return started_ ? exit_status_ : status;
}

// Does what run does up to the main loop, without entering it. Registration emits "startup" before
// it returns, so the arguments must be stored beforehand, and setup_failed_ is already decided
// when it is tested below.
Result<void> App::start(const std::vector<std::string>& argv) {
  impl_->argv = argv;
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot register";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  // A remote registration means that another process owns the id; no startup happened here and no
  // window can be created.
  if (g_application_get_is_remote(G_APPLICATION(gtk_app_))) {
    return fail("another instance of the application is running");
  }
  if (setup_failed_) return fail("the application's setup failed");
  on_command_line(false, argv, g_get_current_dir());
  return {};
}

void App::on_startup() {
  mark_main_thread();
  started_ = true;
  if (deep_link_) deep_link_->set_start_arguments(impl_->argv);

  // The web context: the application's own storage folders, the asset and command schemes.
  const std::string& id = options_.context.config.identity.identifier;
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The context keeps its own reference to the data manager, so the local one is dropped.
  // create_window takes a null context as the sign that startup has not happened.
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  const std::string asset_scheme(kAssetScheme);
  const std::string command_scheme(kCommandScheme);
  // Pages of the asset scheme count as a secure context, and display isolation lets only pages of
  // the same scheme show its contents. The command scheme is secure too, so that calling it is not
  // mixed content, and CORS-enabled, so that fetch may reach it from the page's origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, command_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, command_scheme.c_str());
  webkit_web_context_register_uri_scheme(
      impl_->web_context, asset_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<App*>(self)->serve_asset(request);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      impl_->web_context, command_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<App*>(self)->handle_command(request);
      },
      this, nullptr);
  g_signal_connect(impl_->web_context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<App*>(self)->on_download(download);
                   }),
                   this);
  if (options_.context.assets) options_.context.assets->setup();

  if (deep_link_ && options_.register_schemes) {
    // Like the autostart step below, this is not essential: a failure is printed and the start
    // goes on.
    if (auto registered = deep_link_->register_schemes(options_.program); !registered) {
      std::fprintf(stderr, "%s: deep links: %s\n", id.c_str(), registered.error().message.c_str());
    }
  }
  if (auto replaced = autostart_->replace_old_entry(); !replaced) {
    std::fprintf(stderr, "%s: launch at login: %s\n", id.c_str(), replaced.error().message.c_str());
  }
  // Loaded before the setup hook runs, because windows created there look up their saved state in
  // create_window.
  if (window_states_) saved_states_ = window_states_->load();

  if (options_.menu) {
    auto menu = options_.menu(*this);
    if (!menu) {
      std::fprintf(stderr, "%s: the menu could not be built: %s\n", id.c_str(),
                   menu.error().message.c_str());
      setup_failed_ = true;
    } else {
      install_menu(*menu);
    }
  }
  // Skipped when the menu failed, so the hook can rely on a menu being installed if one was asked
  // for.
  if (!setup_failed_ && options_.setup) {
    auto done = options_.setup(*this);
    if (!done) {
      std::fprintf(stderr, "%s: setup failed: %s\n", id.c_str(), done.error().message.c_str());
      setup_failed_ = true;
    }
  }
  if (setup_failed_) {
    // Since started_ is already true, run returns this status after the quit.
    exit_status_ = 101;
    g_application_quit(G_APPLICATION(gtk_app_));
  }
  // The application lives until it is told to exit, also while no window shows.
  g_application_hold(G_APPLICATION(gtk_app_));
}

int App::on_command_line(bool remote, std::vector<std::string> argv, std::string cwd) {
  // The first instance's own arguments were taken up in on_startup, so only a start handed over by
  // another process is passed to the hook.
  if (!remote) return 0;
  if (options_.on_second_start) options_.on_second_start(*this, argv, cwd);
  return 0;
}

void App::on_shutdown() {
  save_window_state();
}

// ---- windows ----

Result<Window*> App::create_window(WindowOptions options) {
  if (impl_->web_context == nullptr) return fail("the application has not started");
  // Labels have to be unique: events, downloads and with_window find a window by its label alone.
  if (window(options.label) != nullptr)
    return fail("a window labelled " + options.label + " exists");
  auto owned = std::unique_ptr<Window>(new Window(*this, std::move(options)));
  // Stays valid after the unique_ptr is moved into windows_ below, since the move does not
  // relocate the window itself.
  Window& w = *owned;
  const WindowOptions& o = w.options_;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string api(kPageApiScript);
  WebKitUserScript* api_script =
      webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api_script);
  webkit_user_script_unref(api_script);
  if (o.init_script) {
    WebKitUserScript* init =
        webkit_user_script_new(o.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  GtkWidget* gtk_window = gtk_application_window_new(gtk_app_);
  gtk_window_set_title(GTK_WINDOW(gtk_window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<int>(o.width),
                              static_cast<int>(o.height));
  // The minimum applies to the same area as the default size: the window's content, with the
  // menu bar, not the web view alone.
  if (o.min_size) {
    gtk_widget_set_size_request(gtk_window, static_cast<int>(o.min_size->first),
                                static_cast<int>(o.min_size->second));
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  w.window_ = gtk_window;
  w.web_view_ = view;
  // Connected before the saved state is applied and the page is loaded, so that these first
  // changes already reach the handlers.
  connect_window_events(w, gtk_window, view);

  bool visible = o.visible;
  // A saved state wins over the options, including visibility: a window saved while hidden starts
  // hidden even if the options ask for a visible one. A size with a zero or negative side is
  // ignored and the default size stays.
  if (const auto saved = saved_states_.find(w.label_); saved != saved_states_.end()) {
    const WindowState& s = saved->second;
    if (s.width > 0 && s.height > 0) gtk_window_resize(GTK_WINDOW(gtk_window), s.width, s.height);
    gtk_window_move(GTK_WINDOW(gtk_window), s.x, s.y);
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), s.decorated);
    if (s.maximized) gtk_window_maximize(GTK_WINDOW(gtk_window));
    if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(gtk_window));
    visible = s.visible;
  }
  // The path is appended without a separator, so it should begin with a slash.
  webkit_web_view_load_uri(view, (app_origin() + o.asset_path).c_str());
  // The view is marked as shown even in a hidden window, so that showing the window later is
  // enough to make the page appear.
  gtk_widget_show(GTK_WIDGET(view));
  if (visible) gtk_widget_show_all(gtk_window);
  windows_.push_back(std::move(owned));
  return &w;
}

Window* App::window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

void App::with_window(std::string label, std::function<void(Window&)> work) {
  // The window is looked up when the work runs, not when it is posted. If it has been closed by
  // then, or never existed, the work is dropped without a word.
  post_to_main([this, label = std::move(label), work = std::move(work)] {
    if (Window* w = window(label)) work(*w);
  });
}

void App::save_window_state() {
  if (!window_states_) return;
  for (const auto& w : windows_) {
    WindowState s;
    GtkWindow* gw = GTK_WINDOW(w->window_);
    gtk_window_get_size(gw, &s.width, &s.height);
    gtk_window_get_position(gw, &s.x, &s.y);
    s.maximized = w->is_maximized();
    s.fullscreen = w->is_fullscreen();
    s.visible = w->is_visible();
    s.decorated = gtk_window_get_decorated(gw) != FALSE;
    // States are merged into the loaded ones, so a label without an open window keeps what was
    // saved for it earlier.
    saved_states_[w->label()] = s;
  }
  if (auto saved = window_states_->save(saved_states_); !saved) {
    std::fprintf(stderr, "window state: %s\n", saved.error().message.c_str());
  }
}

// ---- events ----

void App::emit(std::string event, nlohmann::json payload) {
  deliver(std::nullopt, std::move(event), std::move(payload));
}

void App::emit_to(std::string label, std::string event, nlohmann::json payload) {
  deliver(std::move(label), std::move(event), std::move(payload));
}

void App::deliver(std::optional<std::string> label, std::string event, nlohmann::json payload) {
  // Serialized on the calling thread, so the posted work carries one finished string that is
  // shared by all receiving windows.
  const std::string message =
      dump(nlohmann::json{{"event", event}, {"payload", std::move(payload)}});
  post_to_main([this, message, label = std::move(label)] {
    const std::string body(kEventDeliveryScript);
    const std::string world(kEventWorld);
    // Without a label each window receives the event. The list is read when the posted work runs,
    // so a window created in the meantime is included.
    for (const auto& w : windows_) {
      if (label && w->label() != *label) continue;
      // The arguments are built anew for each window because the call consumes them. Passing the
      // message as a named argument keeps it data: nothing from the payload is pasted into the
      // script's source.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "origin", "s", kAppOrigin.data());
      g_variant_dict_insert(&args, "message", "s", message.c_str());
      webkit_web_view_call_async_javascript_function(w->web_view_, body.c_str(), -1,
                                                     g_variant_dict_end(&args), world.c_str(),
                                                     nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void App::set_badge(std::optional<std::int64_t> count) {
  post_to_main([this, count] {
    GDBusConnection* bus = impl_->session_bus();
    if (bus == nullptr) return;
    const std::string app_uri =
        "application://" + options_.context.config.identity.identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // A missing, zero or negative count hides the badge: 5 is sent as 5 and visible, while 0 and
    // -3 are both sent as 0 and not visible.
    const bool visible = count && *count > 0;
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(visible ? *count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/trellis",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
  });
}

// ---- exit ----

void App::exit(int status) {
  post_to_main([this, status] {
    exit_status_ = status;
    // The hold taken in on_startup may be released once only. A repeated call still replaces the
    // status, so the last one given before the end counts.
    if (exit_requested_) return;
    exit_requested_ = true;
    g_application_release(G_APPLICATION(gtk_app_));
    g_application_quit(G_APPLICATION(gtk_app_));
  });
}

void App::restart() {
  // Set before exit is posted, so the flag is in place when the main loop ends and run tests it.
  restart_.store(true);
  exit(0);
}

// ---- the asset scheme ----

void App::serve_asset(void* raw) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The slash is part of the prefix, so a host that merely begins with the application's host name
  // does not match.
  const std::string prefix = app_origin() + "/";
  if (uri == nullptr ||
      (std::string_view(uri) != app_origin() && !std::string_view(uri).starts_with(prefix))) {
    finish(request, 404, "", "text/plain", {});
    return;
  }
  std::string path = unescape(webkit_uri_scheme_request_get_path(request));
  // "/" becomes "/index.html" and "/docs/" becomes "/docs/index.html". The first line also
  // guarantees that the path is not empty, which back() requires.
  if (path.empty() || path == "/") path = "/index.html";
  if (path.back() == '/') path += "index.html";
  const AssetProvider* assets = options_.context.assets.get();
  auto bytes = assets != nullptr ? assets->get(path) : std::nullopt;
  if (!bytes) {
    finish(request, 404, "", "text/plain", {});
    return;
  }
  finish(request, 200, std::string(bytes->begin(), bytes->end()), mime_of(path), {});
}

// ---- the command scheme ----

void App::handle_command(void* raw) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  // Counts each request on the scheme, CORS preflights and refused calls included.
  calls_.fetch_add(1);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const bool app_origin_header =
      origin_header != nullptr && std::string_view(origin_header) == kAppOrigin;

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* caller = nullptr;
  for (const auto& w : windows_) {
    if (w->web_view_ == view) caller = w.get();
  }
  // A command counts as local only if the request comes from one of the windows and its origin,
  // judged from the Origin header and the window's committed address, is local.
  const Origin origin =
      caller_origin(origin_header, caller != nullptr ? caller->committed_url() : "");
  const bool local = caller != nullptr && origin.local;

  const std::string verb = method != nullptr ? method : "GET";
  // The preflight is answered before the command is looked at: it carries no arguments and runs
  // nothing. It merely tells the page that POST with a Content-Type header is allowed.
  if (verb == "OPTIONS") {
    if (!app_origin_header) {
      refused_.fetch_add(1);
      finish(request, 403, "", "text/plain", {});
      return;
    }
    auto cors = cors_headers(true);
    cors.emplace_back("Access-Control-Allow-Methods", "POST");
    cors.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    finish(request, 204, "", "text/plain", cors);
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  // The leading slash is dropped and escapes are resolved: "/save%20all" names the command "save
  // all". A path without the slash gives an empty name, which is refused below.
  std::string command = unescape(path != nullptr && path[0] == '/' ? path + 1 : "");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool our_host =
      uri != nullptr && std::string_view(uri).starts_with(std::string(kCommandOrigin) + "/");

  // The reason is sent as a JSON string. The CORS headers are added only when the request came
  // with the application's origin, so only its pages can read the text.
  auto refuse = [&](guint status, const std::string& text) {
    refused_.fetch_add(1);
    finish(request, status, dump(nlohmann::json(text)), "application/json",
           cors_headers(app_origin_header));
  };
  if (!local) {
    std::fprintf(stderr, "command %s refused: called from %s\n", command.c_str(),
                 origin.url.c_str());
    refuse(403, refusal_text(command));
    return;
  }
  if (verb != "POST" || !our_host || command.empty()) {
    refuse(400, "commands are POST requests to " + std::string(kCommandOrigin) + "/<name>");
    return;
  }
  const CommandCall call{command, caller->label(), caller->label(), Origin::local_page()};
  // Permission is decided before the body is read, so a refused call does not cost up to 16 MiB of
  // memory.
  if (auto decision = authority().check(call); !decision) {
    refuse(403, decision.error());
    return;
  }
  auto body = read_body(request);
  if (!body) {
    refuse(413, "the arguments of " + command + " could not be read");
    return;
  }
  // An empty body stands for a call without arguments. Parsing does not throw here: bad JSON gives
  // a discarded value, which fails the object test below just as an array or a number does.
  nlohmann::json args =
      body->empty() ? nlohmann::json::object() : nlohmann::json::parse(*body, nullptr, false);
  if (!args.is_object()) {
    refuse(400, "the arguments of " + command + " are not a JSON object");
    return;
  }
  Invoke invoke(command, std::move(args), caller->label(), caller->label(), Origin::local_page(),
                std::make_shared<SchemeReply>(request, true));
  // Names with the plugin prefix are offered to the built-in commands first. If those do not take
  // the call, or the prefix is absent, the application's handler gets it.
  const bool handled = (command.starts_with(kPluginPrefix) && core::run(*this, invoke)) ||
                       (options_.invoke_handler && options_.invoke_handler(*this, invoke));
  if (!handled) invoke.reject(unknown_command_text(command));
}

// ---- downloads ----

struct DownloadWatch {
  App* app;
  // The label is kept rather than a pointer, because the window may be closed while the download
  // is still running; each callback looks it up again.
  std::string label;
  std::string url;
  bool failed = false;
};

void App::on_download(void* raw) {
  auto* download = static_cast<WebKitDownload*>(raw);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* owner = nullptr;
  for (const auto& w : windows_) {
    if (w->web_view_ == view) owner = w.get();
  }
  if (owner == nullptr) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto* watch = new DownloadWatch{this, owner->label(), uri != nullptr ? uri : "", false};
  // The download owns the watch and deletes it when it is itself destroyed, so the pointer stays
  // valid in the handlers connected below.
  g_object_set_data_full(G_OBJECT(download), "trellis-watch", watch,
                         [](gpointer data) { delete static_cast<DownloadWatch*>(data); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                     auto* watch = static_cast<DownloadWatch*>(data);
                     Window* w = watch->app->window(watch->label);
                     if (w == nullptr || !w->options_.on_download_request) return FALSE;
                     auto path = w->options_.on_download_request(
                         DownloadRequest{watch->url, suggested != nullptr ? suggested : ""});
                     if (!path) return FALSE;
                     gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
                     if (file_uri == nullptr) return FALSE;
                     webkit_download_set_destination(d, file_uri);
                     g_free(file_uri);
                     return TRUE;
                   }),
                   watch);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     // WebKit emits "finished" after "failed" as well, so the failure is only
                     // noted here and reported once, from the handler below.
                     static_cast<DownloadWatch*>(data)->failed = true;
                   }),
                   watch);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* watch = static_cast<DownloadWatch*>(data);
                     Window* w = watch->app->window(watch->label);
                     if (w == nullptr || !w->options_.on_download_end) return;
                     std::optional<std::string> path;
                     if (const char* dest = webkit_download_get_destination(d)) {
                       // The destination is turned back from a file address into a path. Text that
                       // is not such an address is reported unchanged, and without a destination
                       // the path stays empty.
                       if (gchar* file = g_filename_from_uri(dest, nullptr, nullptr)) {
                         path = file;
                         g_free(file);
                       } else {
                         path = dest;
                       }
                     }
                     w->options_.on_download_end(DownloadEnd{watch->url, path, !watch->failed});
                   }),
                   watch);
}

}  // namespace frame
