// The desktop application in a real window on a private desktop: the stand-in page with its
// bootstrap object, page commands and who may call them, closing and second starts, deep links,
// notifications through a stand-in notification service, downloads, outside links, dialogs; with
// the local drive service: the browser sign-in handed over to a running agent, web bundles and
// the application's own update; one user's whole day with the installed programs; and `make run`
// signing in through the application.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/base64.hpp"
#include "base/secret_store.hpp"
#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/app/agents/entry.hpp"
#include "desktop/app/agents/processes.hpp"
#include "desktop/app/context/context.hpp"
#include "desktop/app/context/web_assets.hpp"
#include "desktop/app/descriptor.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/testing/notification_service.hpp"
#include "desktop/app/testing/page.hpp"
#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/testing/signing.hpp"
#include "desktop/frame/testing/tray_host.hpp"
#include "desktop/shell/bundle_check.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/testing/browser.hpp"
#include "desktop/shell/testing/bundle_maker.hpp"
#include "desktop/shell/updates.hpp"
#include "devserver/server.hpp"
#include "tests/agent_process.hpp"
#include "tests/drive_tree.hpp"
#include "tests/running_script.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using frame::testing::Desktop;
using frame::testing::wait_until;
using testing::FakeNotifications;

class RecordingOpener final : public frame::Opener {
 public:
  void open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
  }
  void reveal(const std::string& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

// Pages on a loopback web server: another origin than the application's.
class ForeignSite {
 public:
  ForeignSite() {
    page("/page.html", std::string("<!doctype html><script>") + kAttack + "</script>");
    // Navigates itself, as soon as it runs, to the address in its query's "go".
    page("/frame.html",
         "<!doctype html><script>location.href = new URLSearchParams(location.search).get('go');"
         "</script>");
    // A page of its own origin, made as a blob, that a click in the frame sends the top window
    // to; it would show in its title whether it runs with the bootstrap object.
    page("/blob-frame.html",
         R"(<!doctype html><style>html, body { margin: 0; height: 100%; }</style>
      <body><script>
      const made = new Blob(["<!doctype html><title>foreign</title><script>document.title = " +
        "'foreign page ran: ' + typeof window.__NORETH_DESKTOP__;</scr" + "ipt>"], {type: "text/html"});
      const url = URL.createObjectURL(made);
      document.body.addEventListener("click", () => { top.location = url; });
      parent.postMessage("ready", "*");
      </script>)");
    redirect("/redirect-data", "data:text/html,<title>redirected</title>");
    redirect("/redirect-command", "trellis-cmd://localhost/autostart_get");
    // One request per connection: a connection the web view keeps open would hold up stop().
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  // How often a path was asked for.
  int served(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = served_.find(path);
    return found == served_.end() ? 0 : found->second;
  }

  // Turns launch at login on through the command scheme and reports what became of it.
  static constexpr const char* kAttack = R"(
    const report = (outcome) => {
      document.title = outcome;
      if (window.parent !== window) window.parent.postMessage(outcome, "*");
    };
    fetch("trellis-cmd://localhost/autostart_set", {method: "POST", body: JSON.stringify({on: true})})
      .then(r => r.text().then(t => report("answered:" + r.status + ":" + t)))
      .catch(e => report("failed:" + e));)";

 private:
  void count(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++served_[path];
  }
  void page(const std::string& path, std::string html) {
    server_.Get(path, [this, path, html](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_content(html, "text/html");
    });
  }
  void redirect(const std::string& path, std::string to) {
    server_.Get(path, [this, path, to](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.status = 302;
      res.set_header("Location", to);
    });
  }

  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, int> served_;
  std::thread thread_;
};

// What the web view was asked and what it did, seen from outside the application: the address of
// every navigation decision and new-window request of any of its frames, in order, and every
// address its main frame started to load.
class Watch {
 public:
  explicit Watch(WebKitWebView* view) : view_(view) {
    decide_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    create_ = g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW);
    decide_hook_ = g_signal_add_emission_hook(decide_, 0, &Watch::on_decide, this, nullptr);
    create_hook_ = g_signal_add_emission_hook(create_, 0, &Watch::on_create, this, nullptr);
    started_ =
        g_signal_connect(view, "resource-load-started", G_CALLBACK(&Watch::on_resource), this);
  }
  ~Watch() {
    g_signal_remove_emission_hook(decide_, decide_hook_);
    g_signal_remove_emission_hook(create_, create_hook_);
    g_signal_handler_disconnect(view_, started_);
  }
  bool asked(const std::string& url) const {
    return std::find(asked_.begin(), asked_.end(), url) != asked_.end();
  }
  bool started(std::string_view prefix) const {
    return std::any_of(started_urls_.begin(), started_urls_.end(),
                       [&](const std::string& url) { return url.starts_with(prefix); });
  }

 private:
  static gboolean on_decide(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<Watch*>(data);
    if (g_value_get_object(&values[0]) != self->view_) return TRUE;
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    self->record(webkit_navigation_policy_decision_get_navigation_action(decision));
    return TRUE;
  }
  static gboolean on_create(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<Watch*>(data);
    if (g_value_get_object(&values[0]) != self->view_) return TRUE;
    self->record(static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1])));
    return TRUE;
  }
  static void on_resource(WebKitWebView* view, WebKitWebResource* resource,
                          WebKitURIRequest* request, gpointer data) {
    if (resource != webkit_web_view_get_main_resource(view)) return;
    static_cast<Watch*>(data)->started_urls_.emplace_back(webkit_uri_request_get_uri(request));
  }
  void record(WebKitNavigationAction* action) {
    asked_.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }

  WebKitWebView* view_;
  guint decide_ = 0, create_ = 0;
  gulong decide_hook_ = 0, create_hook_ = 0, started_ = 0;
  std::vector<std::string> asked_;
  std::vector<std::string> started_urls_;
};

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::offline_services();
    std::string error;
    desktop_ = Desktop::start(&error);
    ASSERT_TRUE(desktop_) << error;
  }

  void start(std::vector<std::string> argv = {"noreth-drive"}) {
    opener_ = std::make_shared<RecordingOpener>();
    StartOptions options = options_;
    options.opener = opener_;
    app_ = testing::start_app(std::move(options), argv);
    ASSERT_TRUE(app_);
  }

  frame::Window& main() { return *app_->window("main"); }

  std::string eval(const std::string& script) { return testing::eval(main(), script); }
  // Calls a command from the page: {"value": ...} or {"error": ...}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    return testing::invoke(main(), command, args);
  }
  // Collects the payloads of an event in the page.
  void listen(const std::string& event) { testing::listen(main(), event); }
  nlohmann::json heard(const std::string& event) { return testing::heard(main(), event); }
  bool wait_heard(const std::string& event, std::size_t count) {
    return testing::wait_heard(main(), event, count);
  }

  // Waits until everything sent to the page so far has reached it: an event emitted now arrives
  // after every one emitted before.
  void flush() {
    eval(
        "if (!window.__flushed) { window.__flushed = []; window.__TRELLIS__.listen("
        "'test://flush', m => window.__flushed.push(m.payload)); } 0");
    const std::string token = std::to_string(++flushes_);
    app_->emit("test://flush", flushes_);
    ASSERT_TRUE(
        wait_until([&] { return eval("window.__flushed.includes(" + token + ")") == "true"; }));
  }

  // Puts an element made by a script expression on top of the page, in place of the one before.
  void place(const std::string& element) {
    eval("(() => { document.getElementById('target')?.remove(); const e = " + element +
         "; e.id = 'target'; e.style.cssText = 'position: fixed; left: 20px; top: 20px; width: "
         "320px; height: 200px; display: block; margin: 0; border: 0; z-index: 2147483647; "
         "background: #fc0'; document.body.appendChild(e); })(), 0");
  }
  static std::string link(const std::string& href) {
    return "Object.assign(document.createElement('a'), {href: " + nlohmann::json(href).dump() +
           ", textContent: 'link'})";
  }
  static std::string frame(const std::string& src) {
    return "Object.assign(document.createElement('iframe'), {src: " + nlohmann::json(src).dump() +
           "})";
  }
  // A button whose click handler opens a window.
  static std::string window_opener(const std::string& url) {
    return "(() => { const b = document.createElement('button'); b.textContent = 'open'; "
           "b.onclick = () => window.open(" +
           nlohmann::json(url).dump() + "); return b; })()";
  }
  // Clicks the middle of the placed element, through the X server.
  void click_target() {
    const auto at = nlohmann::json::parse(
        eval("(() => { const e = document.getElementById('target'); const r = "
             "e.getBoundingClientRect(); const x = Math.round(r.left + r.width / 2), y = "
             "Math.round(r.top + r.height / 2); return document.elementFromPoint(x, y) === e ? "
             "[x, y] : 'covered'; })()"),
        nullptr, false);
    ASSERT_TRUE(at.is_array() && at.size() == 2) << at;
    ASSERT_TRUE(
        frame::testing::click(GTK_WIDGET(main().web_view()), at[0].get<int>(), at[1].get<int>()));
  }

  // Clicks the placed element, which asks for `url`, and waits until the web view was asked and,
  // when a path is due, until the page heard it as the next "noreth://open" after `events`.
  void click_for(const Watch& watch, const std::string& url, const std::optional<std::string>& path,
                 std::size_t& events) {
    click_target();
    ASSERT_TRUE(wait_until([&] { return watch.asked(url); })) << url;
    if (!path) return;
    ++events;
    ASSERT_TRUE(wait_heard("noreth://open", events)) << url;
    EXPECT_EQ(heard("noreth://open")[events - 1], (nlohmann::json{{"path", *path}})) << url;
  }
  // Once everything sent to the page arrived: the desktop opened exactly `opened` after the
  // first `opened_before` addresses, and the page heard `events` paths.
  void expect_only(std::size_t opened_before, const std::vector<std::string>& opened,
                   std::size_t events, const std::string& name) {
    flush();
    const auto all = opener_->opened();
    EXPECT_EQ(std::vector<std::string>(all.begin() + opened_before, all.end()), opened) << name;
    EXPECT_EQ(heard("noreth://open").size(), events) << name;
  }

  // Whether the window shows the application's page, loaded and not being left.
  bool shows_the_app() {
    return main().committed_url() == "trellis://localhost/index.html" &&
           !webkit_web_view_is_loading(main().web_view());
  }

  fs::path autostart_entry() const {
    return desktop_->home() / ".config/autostart/Noreth Drive.desktop";
  }

  std::unique_ptr<Desktop> desktop_;
  std::shared_ptr<RecordingOpener> opener_;
  StartOptions options_;
  std::unique_ptr<frame::App> app_;
  int flushes_ = 0;
};

TEST_F(AppWindowTest, TheWindowShowsTheStandInPageWithItsBootstrapObject) {
  start();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main().gtk_window())), "Noreth Drive");
  EXPECT_TRUE(main().is_visible());
  // Without a saved state the window opens at its inner size, the menu bar included.
  int width = 0, height = 0;
  EXPECT_TRUE(wait_until([&] {
    gtk_window_get_size(GTK_WINDOW(main().gtk_window()), &width, &height);
    return width == 1360 && height == 860;
  })) << width
      << "x" << height;
  const auto bundles = app_->state<shell::Bundles>();
  ASSERT_TRUE(bundles);
  EXPECT_NE(bundles->active, "0");
  const nlohmann::json expected = {{"api", "https://drive.noreth.com"},
                                   {"app", "0.2.1"},
                                   {"auth", "https://accounts.noreth.com"},
                                   {"product", "drive"},
                                   {"shell", 1},
                                   {"version", bundles->active}};
  EXPECT_EQ(nlohmann::json::parse(eval("window.__NORETH_DESKTOP__")), expected);
  EXPECT_EQ(eval("Object.isFrozen(window.__NORETH_DESKTOP__)"), "true");
  EXPECT_EQ(eval("Object.keys(window.__NORETH_DESKTOP__).join(',')"),
            "\"api,app,auth,product,shell,version\"");
  // The stand-in page shows what it was told.
  EXPECT_EQ(nlohmann::json::parse(
                nlohmann::json::parse(eval("document.getElementById('desktop').textContent"))
                    .get<std::string>()),
            expected);

  // A screenshot of the window, kept with the test's outputs: it must show the page (its dark
  // heading on the light background), not an empty window.
  fs::create_directories(NORETH_TEST_ARTEFACTS);
  const fs::path shot = fs::path(NORETH_TEST_ARTEFACTS) / "main-window.png";
  GdkPixbuf* pixbuf = nullptr;
  std::pair<std::size_t, std::size_t> counts;
  auto page_drawn = [&] {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    // Ask for a fresh paint each time, so a missed expose cannot leave the window stale.
    gtk_widget_queue_draw(main().gtk_window());
    GdkWindow* gdk = gtk_widget_get_window(main().gtk_window());
    pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                        gdk_window_get_height(gdk));
    if (pixbuf == nullptr) return false;
    const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    std::size_t background = 0, ink = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
        const guchar* p = px + y * stride + x * n;
        if (p[0] == 0xf5 && p[1] == 0xf7 && p[2] == 0xfb) ++background;
        if (p[0] < 0x40 && p[1] < 0x40 && p[2] < 0x60) ++ink;
      }
    }
    counts = {background, ink};
    return background > 100000 && ink > 200;
  };
  // How often GTK drew the window and the web view, and how far the window's frame clock went,
  // while the test waited: tells a window that GTK stopped drawing from a web view that drew
  // without the page.
  int window_draws = 0, view_draws = 0;
  const auto count_draw = +[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
    ++*static_cast<int*>(count);
    return FALSE;
  };
  const gulong window_drawn =
      g_signal_connect(main().gtk_window(), "draw", G_CALLBACK(count_draw), &window_draws);
  const gulong view_drawn =
      g_signal_connect(main().web_view(), "draw", G_CALLBACK(count_draw), &view_draws);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(main().gtk_window());
  const gint64 first_frame = gdk_frame_clock_get_frame_counter(clock);
  const bool drawn = wait_until(page_drawn);
  const gint64 last_frame = gdk_frame_clock_get_frame_counter(clock);
  g_signal_handler_disconnect(main().gtk_window(), window_drawn);
  g_signal_handler_disconnect(main().web_view(), view_drawn);
  ASSERT_NE(pixbuf, nullptr);
  // Kept either way: a failed wait leaves what the window showed instead.
  const fs::path kept = drawn ? shot : fs::path(NORETH_TEST_ARTEFACTS) / "main-window-failed.png";
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, kept.c_str(), "png", nullptr, nullptr));
  EXPECT_TRUE(drawn) << "background " << counts.first << " ink " << counts.second
                     << "; while waiting GTK drew the window " << window_draws
                     << " times and the web view " << view_draws
                     << " times, its frame clock went from frame " << first_frame << " to "
                     << last_frame << "; see " << kept;
  g_object_unref(pixbuf);
}

TEST_F(AppWindowTest, CommandsRunOnlyFromTheApplicationsOwnPage) {
  ForeignSite site;
  start();
  // From the application's page the command runs: launch at login is switched on and off.
  EXPECT_EQ(invoke("autostart_set", {{"on", true}}), (nlohmann::json{{"value", true}}));
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_EQ(invoke("autostart_get", nlohmann::json::object()), (nlohmann::json{{"value", true}}));
  EXPECT_EQ(invoke("autostart_set", {{"on", false}}), (nlohmann::json{{"value", false}}));
  ASSERT_FALSE(fs::exists(autostart_entry()));

  // A data page never replaces the application's page, so its script never runs there.
  Watch watch(main().web_view());
  const std::string data_page =
      std::string("data:text/html,<title>x</title><script>") + ForeignSite::kAttack + "</script>";
  main().navigate(data_page);
  ASSERT_TRUE(wait_until([&] { return watch.started("data:text/html,") && shows_the_app(); }));
  EXPECT_STREQ(webkit_web_view_get_title(main().web_view()), "Noreth Drive");
  EXPECT_FALSE(fs::exists(autostart_entry()));

  // A cross-origin frame inside the application's page.
  main().navigate("trellis://localhost/index.html");
  ASSERT_TRUE(wait_until([&] {
    return main().committed_url() == "trellis://localhost/index.html" &&
           !webkit_web_view_is_loading(main().web_view());
  }));
  eval(
      "window.__framed = null; window.addEventListener('message', e => { window.__framed = "
      "String(e.data); });"
      "const f = document.createElement('iframe'); f.src = 'data:text/html,<script>' + " +
      nlohmann::json(ForeignSite::kAttack).dump() +
      " + '</script>'; document.body.appendChild(f); 0");
  std::string framed;
  ASSERT_TRUE(wait_until([&] {
    framed = eval("window.__framed");
    return framed != "null";
  }));
  EXPECT_TRUE(framed.starts_with("\"failed:")) << framed;
  EXPECT_FALSE(fs::exists(autostart_entry()));

  // A foreign http page is sent to the browser and never shown: its script never runs.
  main().navigate(site.url("/page.html"));
  ASSERT_TRUE(wait_until([&] { return !opener_->opened().empty(); }));
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{site.url("/page.html")}));
  ASSERT_TRUE(wait_until([&] {
    return main().committed_url() == "trellis://localhost/index.html" &&
           !webkit_web_view_is_loading(main().web_view());
  }));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_GT(app_->bridge_stats().refused, 0u);
}

TEST_F(AppWindowTest, CloseHidesAndASecondStartShowsTheSamePage) {
  start();
  eval("window.__marker = 'still here'; 0");
  main().request_close();
  ASSERT_TRUE(wait_until([&] { return !main().is_visible(); }));
  EXPECT_FALSE(app_->exit_requested());

  std::string output;
  const int status =
      frame::testing::run_program({NORETH_DRIVE_PROGRAM}, desktop_->environment(), &output);
  EXPECT_EQ(status, 0) << output;
  ASSERT_TRUE(wait_until([&] { return main().is_visible(); }));
  EXPECT_EQ(eval("window.__marker"), "\"still here\"");
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(AppWindowTest, DeepLinksReachThePage) {
  start();
  listen("noreth://open");
  main().request_close();
  ASSERT_TRUE(wait_until([&] { return !main().is_visible(); }));
  std::string output;
  EXPECT_EQ(frame::testing::run_program(
                {NORETH_DRIVE_PROGRAM, "noreth-drive://open/shared/5?sort=name#top"},
                desktop_->environment(), &output),
            0)
      << output;
  // Once through the deep-link announcement and once as a second-start argument.
  ASSERT_TRUE(wait_heard("noreth://open", 2));
  EXPECT_EQ(heard("noreth://open"), (nlohmann::json::array({{{"path", "/shared/5?sort=name"}},
                                                            {{"path", "/shared/5?sort=name"}}})));
  EXPECT_TRUE(main().is_visible());

  // open_external with an in-app link does the same; with an outside link it opens the browser.
  EXPECT_EQ(invoke("open_external", {{"url", "noreth-drive://photos/2024"}}),
            (nlohmann::json{{"value", nullptr}}));
  ASSERT_TRUE(wait_heard("noreth://open", 3));
  EXPECT_EQ(heard("noreth://open")[2], (nlohmann::json{{"path", "/photos/2024"}}));
  EXPECT_EQ(invoke("open_external", {{"url", "file:///etc/passwd"}}),
            (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(invoke("open_external", {{"url", "not a url"}}),
            (nlohmann::json{{"error", "relative URL without a base"}}));
  EXPECT_EQ(invoke("open_external", {{"url", "https://example.org/x"}}),
            (nlohmann::json{{"value", nullptr}}));
  // What is opened is the address that was read, without the blanks around it.
  EXPECT_EQ(invoke("open_external", {{"url", "  https://example.org/y\n"}}),
            (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(opener_->opened(),
            (std::vector<std::string>{"https://example.org/x", "https://example.org/y"}));
}

TEST_F(AppWindowTest, NotificationClicksComeBackToThePage) {
  FakeNotifications service(desktop_->bus_address());
  start();
  listen("noreth://notification-clicked");
  const std::string long_title(250, 't');
  EXPECT_EQ(invoke("notify", {{"title", long_title}, {"body", "Done"}, {"url", "/recent"}}),
            (nlohmann::json{{"value", 1}}));
  ASSERT_EQ(service.shown.size(), 1u);
  EXPECT_EQ(service.shown[0].app_name, "Noreth Drive");
  EXPECT_EQ(service.shown[0].summary, std::string(200, 't'));
  EXPECT_EQ(service.shown[0].body, "Done");
  EXPECT_EQ(invoke("notify_permission", nlohmann::json::object()),
            (nlohmann::json{{"value", "granted"}}));

  // A click announced by somebody other than the service is ignored. The impostor then asks the
  // application for a zoom step: once that happened, its signal has been dealt with too.
  main().request_close();
  ASSERT_TRUE(wait_until([&] { return !main().is_visible(); }));
  GDBusConnection* impostor = FakeNotifications::connect(desktop_->bus_address());
  FakeNotifications::emit_click(impostor);
  GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_dbus_connection_call(impostor, g_dbus_connection_get_unique_name(ours),
                         "/app/noreth/drive/desktop", "org.gtk.Actions", "Activate",
                         g_variant_new("(sava{sv})", "zoom-in", nullptr, nullptr), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return webkit_web_view_get_zoom_level(main().web_view()) > 1.0; }));
  EXPECT_EQ(heard("noreth://notification-clicked"), nlohmann::json::array());
  EXPECT_FALSE(main().is_visible());
  g_object_unref(ours);
  g_object_unref(impostor);
  // The service's own click brings the window forward and tells the page.
  service.click();
  ASSERT_TRUE(wait_heard("noreth://notification-clicked", 1));
  EXPECT_EQ(heard("noreth://notification-clicked"),
            (nlohmann::json::array({{{"id", 1}, {"url", "/recent"}}})));
  EXPECT_TRUE(wait_until([&] { return main().is_visible(); }));

  EXPECT_EQ(
      invoke("notify", {{"title", "x"}}),
      (nlohmann::json{
          {"error",
           "invalid args `body` for command `notify`: command notify missing required key body"}}));
}

TEST_F(AppWindowTest, DownloadsLandInTheDownloadsFolderUnderAFreeName) {
  start();
  const fs::path downloads = desktop_->home() / "Downloads";
  std::ofstream(downloads / "report.pdf") << "older";
  eval(
      "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['fresh "
      "bytes']));"
      "a.download = 'report.pdf'; document.body.appendChild(a); a.click(); 0");
  ASSERT_TRUE(wait_until([&] { return !opener_->revealed().empty(); }));
  EXPECT_EQ(opener_->revealed(),
            (std::vector<std::string>{(downloads / "report (2).pdf").string()}));
  std::ifstream fresh(downloads / "report (2).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), "fresh bytes");
  std::ifstream older(downloads / "report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");
}

TEST_F(AppWindowTest, NewWindowLinksGoToTheBrowserAndDialogsAreTheWebViews) {
  start();
  // alert and confirm reach the web view's own dialogs: the test answers the confirmation.
  std::vector<std::string> dialogs;
  g_signal_connect(
      main().web_view(), "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back(
            webkit_script_dialog_get_message(dialog));
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        }
        return TRUE;
      }),
      &dialogs);
  eval("alert('Saved'); window.__confirmed = confirm('Delete everything?'); 0");
  EXPECT_EQ(dialogs, (std::vector<std::string>{"Saved", "Delete everything?"}));
  EXPECT_EQ(eval("window.__confirmed"), "false");

  // A link that asks for a new window opens in the browser; no second window appears.
  eval(
      "const a = document.createElement('a'); a.href = 'https://example.org/help'; a.target = "
      "'_blank';"
      "a.textContent = 'help'; document.body.appendChild(a); a.click(); 0");
  ASSERT_TRUE(wait_until([&] { return !opener_->opened().empty(); }));
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://example.org/help"}));
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(AppWindowTest, ApplicationCommandsAndTheMenu) {
  start();
  listen("noreth://open");
  struct Case {
    nlohmann::json args;
    nlohmann::json answer;
  };
  const std::vector<Case> cases = {
      {{{"path", "/folder/7"}}, {{"value", nullptr}}},
      {nlohmann::json::object(), {{"value", nullptr}}},
      {{{"path", nullptr}}, {{"value", nullptr}}},
      {{{"path", "//evil.example"}}, {{"error", "Not a page in Noreth Drive."}}},
      {{{"path", "folder"}}, {{"error", "Not a page in Noreth Drive."}}},
      {{{"path", ""}}, {{"error", "Not a page in Noreth Drive."}}},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke("drive_open_window", c.args), c.answer) << c.args;
  EXPECT_EQ(invoke("drive_panel_hide", nlohmann::json::object()),
            (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(invoke("set_badge", {{"count", 7}}), (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(invoke("bundle_info", nlohmann::json::object())["value"]["staged"], nullptr);
  EXPECT_EQ(invoke("no_such_command", nlohmann::json::object()),
            (nlohmann::json{{"error", "command no_such_command not found"}}));

  // The menu: zoom steps, and Settings opens the settings page.
  for (int i = 0; i < 5; ++i) app_->activate_menu("zoom-in");
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main().web_view()), 1.75);
  for (int i = 0; i < 9; ++i) app_->activate_menu("zoom-out");
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main().web_view()), 0.67);
  app_->activate_menu("zoom-reset");
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main().web_view()), 1.0);
  app_->activate_menu("settings");
  ASSERT_TRUE(wait_heard("noreth://open", 2));
  EXPECT_EQ(heard("noreth://open"),
            (nlohmann::json::array({{{"path", "/folder/7"}}, {{"path", "/this-mac/"}}})));
  app_->activate_menu("launch-at-login");
  EXPECT_TRUE(wait_until([&] { return app_->menu_checked("launch-at-login") == true; }));
  EXPECT_TRUE(fs::exists(autostart_entry()));

  EXPECT_EQ(invoke("drive_quit", nlohmann::json::object()), (nlohmann::json{{"value", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return app_->exit_requested() == 0; }));
}

TEST_F(AppWindowTest, TheWindowOpensWithItsSavedSizeButNeverBelowTheMinimum) {
  // A size saved by an earlier run.
  const fs::path state = desktop_->home() / ".config/app.noreth.drive.desktop/.window-state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state)
      << R"({"main": {"width": 900, "height": 700, "x": 40, "y": 30, "maximized": false,
                             "visible": true, "decorated": true, "fullscreen": false}})";
  start();
  int width = 0, height = 0;
  ASSERT_TRUE(wait_until([&] {
    gtk_window_get_size(GTK_WINDOW(main().gtk_window()), &width, &height);
    return width == 900 && height == 700;
  })) << width
      << "x" << height;

  // Shrinking it below the minimum leaves it at 760 x 520: the same inner size, menu bar
  // included, that the saved and the initial sizes measure.
  gtk_window_resize(GTK_WINDOW(main().gtk_window()), 300, 200);
  GtkAllocation page{};
  ASSERT_TRUE(wait_until([&] {
    gtk_window_get_size(GTK_WINDOW(main().gtk_window()), &width, &height);
    gtk_widget_get_allocation(GTK_WIDGET(main().web_view()), &page);
    return width < 900 && page.width < 900;  // the window and its page both shrank
  }));
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 520);
  EXPECT_EQ(page.width, 760);
  EXPECT_LT(page.height, 520);  // the menu bar takes its share of the window
  EXPECT_GT(page.height, 400);
}

// Links in the page, clicked as a user does: in-app paths go to the page, outside addresses to
// the desktop, and the window keeps (or, after an outside site's page started, goes back to) the
// application's page.
TEST_F(AppWindowTest, ClickedLinksGoWhereTheyBelong) {
  ForeignSite site;
  start();
  Watch watch(main().web_view());
  listen("noreth://open");
  eval("window.__marker = 'kept'; 0");
  struct Case {
    std::string name;
    std::string href;
    std::vector<std::string> opened;
    std::optional<std::string> path;
    bool reloads = false;  // the window went back to the application's page
  };
  const std::vector<Case> cases = {
      {"the maker's site", "https://www.noreth.com/help", {"https://www.noreth.com/help"}},
      {"a page of the web application on the API host",
       "https://drive.noreth.com/folder/1?sort=name#top",
       {},
       "/folder/1?sort=name"},
      {"an in-app link", "noreth-drive://photos/2024", {}, "/photos/2024"},
      {"mail", "mailto:someone@example.org", {"mailto:someone@example.org"}},
      {"a telephone number", "tel:+15550100", {"tel:+15550100"}},
      {"a sign-in return", "noreth-drive://auth/callback?code=1", {}},
      {"another scheme", "ftp://example.org/file", {}},
      {"an outside site", site.url("/page.html"), {site.url("/page.html")}, std::nullopt, true},
      {"an outside site that redirects to a data page",
       site.url("/redirect-data"),
       {site.url("/redirect-data")},
       std::nullopt,
       true},
  };
  std::size_t events = 0;
  for (const Case& c : cases) {
    const std::size_t opened_before = opener_->opened().size();
    place(link(c.href));
    click_for(watch, c.href, c.path, events);
    if (!c.opened.empty()) {
      ASSERT_TRUE(wait_until([&] { return opener_->opened().size() > opened_before; })) << c.name;
    }
    if (c.reloads) {
      ASSERT_TRUE(wait_until([&] {
        return shows_the_app() && eval("window.__marker === undefined") == "true";
      })) << c.name
          << ": " << main().committed_url();
      listen("noreth://open");
      events = 0;
      eval("window.__marker = 'kept'; 0");
    }
    expect_only(opened_before, c.opened, events, c.name);
    EXPECT_EQ(main().committed_url(), "trellis://localhost/index.html") << c.name;
    EXPECT_EQ(eval("window.__marker"), "\"kept\"") << c.name;
  }
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(app_->windows().size(), 1u);
}

// A script that opens a window from a click goes through the new-window rule; no window opens.
TEST_F(AppWindowTest, ScriptsOpeningWindowsFollowTheNewWindowRule) {
  start();
  Watch watch(main().web_view());
  listen("noreth://open");
  struct Case {
    std::string url;
    std::vector<std::string> opened;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"https://example.org/w", {"https://example.org/w"}},
      {"noreth-drive://open/shared/5?sort=name", {}, "/shared/5?sort=name"},
      {"mailto:someone@example.org", {"mailto:someone@example.org"}},
      {"trellis://localhost/index.html", {}},
  };
  std::size_t events = 0;
  for (const Case& c : cases) {
    const std::size_t opened_before = opener_->opened().size();
    place(window_opener(c.url));
    click_for(watch, c.url, c.path, events);
    expect_only(opened_before, c.opened, events, c.url);
  }
  EXPECT_EQ(app_->windows().size(), 1u);
  EXPECT_TRUE(shows_the_app());
}

// A foreign frame that navigates itself, with no user action, can neither tell the page a path,
// nor bring the window forward, nor make the desktop open anything.
TEST_F(AppWindowTest, AForeignFrameNavigatingItselfChangesNothing) {
  ForeignSite site;
  start();
  Watch watch(main().web_view());
  listen("noreth://open");
  eval("window.__marker = 'kept'; 0");
  main().request_close();
  ASSERT_TRUE(wait_until([&] { return !main().is_visible(); }));
  for (const std::string target :
       {"noreth-drive://open/anything?x=1", "https://drive.noreth.com/folder/1",
        "mailto:someone@example.org", "tel:+15550100", "https://www.noreth.com/offer"}) {
    gchar* escaped = g_uri_escape_string(target.c_str(), nullptr, FALSE);
    place(frame(site.url("/frame.html?go=") + escaped));
    g_free(escaped);
    ASSERT_TRUE(wait_until([&] { return watch.asked(target); })) << target;
    flush();
    EXPECT_EQ(heard("noreth://open"), nlohmann::json::array()) << target;
    EXPECT_EQ(opener_->opened(), std::vector<std::string>{}) << target;
    EXPECT_FALSE(main().is_visible()) << target;
    EXPECT_EQ(main().committed_url(), "trellis://localhost/index.html") << target;
  }
  EXPECT_EQ(eval("window.__marker"), "\"kept\"");
  EXPECT_EQ(site.served("/frame.html"), 5);
}

// After a click inside a foreign frame, the frame sends the window to a document of its own
// origin: it never becomes the window's page.
TEST_F(AppWindowTest, AForeignBlobDocumentNeverBecomesTheWindowsPage) {
  ForeignSite site;
  start();
  Watch watch(main().web_view());
  eval(
      "window.__marker = 'kept'; window.__ready = false; window.addEventListener('message', e "
      "=> { if (e.data === 'ready') window.__ready = true; }); 0");
  place(frame(site.url("/blob-frame.html")));
  ASSERT_TRUE(wait_until([&] { return eval("window.__ready") == "true"; }));
  click_target();
  ASSERT_TRUE(wait_until([&] { return watch.started("blob:" + site.origin() + "/"); }));
  ASSERT_TRUE(wait_until([&] { return shows_the_app(); })) << main().committed_url();
  EXPECT_STREQ(webkit_web_view_get_title(main().web_view()), "Noreth Drive");
  EXPECT_EQ(eval("window.__marker"), "\"kept\"");
}

// The window never stays on a page that is not the application's: the command scheme is never
// shown, loads redirected to a data page or the command scheme leave no error page behind, and
// a page the window cannot leave by itself is left on reload and on a second start.
TEST_F(AppWindowTest, TheWindowAlwaysComesBackToTheApplicationsPage) {
  ForeignSite site;
  // Pages of the web application on the loopback site: their loads go on after the page was told
  // the path, and end in the site's redirects.
  ::setenv("NORETH_API", site.origin().c_str(), 1);
  start();
  Watch watch(main().web_view());
  eval("window.__marker = 'kept'; 0");

  eval("location = 'trellis-cmd://localhost/autostart_set'; 0");
  ASSERT_TRUE(wait_until(
      [&] { return watch.started("trellis-cmd://localhost/autostart_set") && shows_the_app(); }));
  EXPECT_EQ(eval("window.__marker"), "\"kept\"");
  EXPECT_FALSE(fs::exists(autostart_entry()));

  for (const std::string path : {"/redirect-data", "/redirect-command"}) {
    // The window may still be settling after the load before (its page placed again): a click
    // that met the page on its way asks nothing, and the user clicks again.
    bool asked = false;
    for (int attempt = 0; attempt < 3 && !asked; ++attempt) {
      place(link(site.url(path)));
      click_target();
      asked = wait_until([&] { return watch.asked(site.url(path)); }, std::chrono::seconds(10));
    }
    ASSERT_TRUE(asked) << path;
    ASSERT_TRUE(wait_until([&] { return site.served(path) == 1; })) << path;
    ASSERT_TRUE(wait_until([&] {
      return shows_the_app() && eval("typeof window.__NORETH_DESKTOP__") == "\"object\"";
    })) << path
        << ": " << main().committed_url();
  }

  const auto leave_for_a_blank_page = [&] {
    eval("location = 'about:blank'; 0");
    return wait_until([&] {
      return main().committed_url() == "about:blank" &&
             !webkit_web_view_is_loading(main().web_view());
    });
  };
  ASSERT_TRUE(leave_for_a_blank_page());
  app_->activate_menu("reload");
  ASSERT_TRUE(wait_until([&] { return shows_the_app(); })) << main().committed_url();

  ASSERT_TRUE(leave_for_a_blank_page());
  std::string output;
  EXPECT_EQ(frame::testing::run_program({NORETH_DRIVE_PROGRAM}, desktop_->environment(), &output),
            0)
      << output;
  ASSERT_TRUE(wait_until([&] { return shows_the_app(); })) << main().committed_url();
  EXPECT_EQ(eval("typeof window.__NORETH_DESKTOP__"), "\"object\"");
}

// Launch at login lives in the entry named after the application, which uninstalling removes; an
// entry left under the old name is carried over at start.
TEST_F(AppWindowTest, LaunchAtLoginKeepsItsEntryUnderTheApplicationsName) {
  const fs::path old_entry =
      desktop_->home() / ".config/autostart/app.noreth.drive.desktop.desktop";
  fs::create_directories(old_entry.parent_path());
  std::ofstream(old_entry) << "[Desktop Entry]\nType=Application\nExec=/old/noreth-drive\n";
  start();
  EXPECT_FALSE(fs::exists(old_entry));
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_EQ(app_->menu_checked("launch-at-login"), true);
  EXPECT_EQ(invoke("autostart_get", nlohmann::json::object()), (nlohmann::json{{"value", true}}));
  EXPECT_EQ(invoke("autostart_set", {{"on", false}}), (nlohmann::json{{"value", false}}));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(fs::exists(old_entry));
}

// --help answers without a display (it printed only the toolkit's complaint about one).
TEST(AppProgramTest, HelpNeedsNoDisplay) {
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "DISPLAY");
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  std::string program = NORETH_DRIVE_PROGRAM;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    char* argv[] = {program.data(), const_cast<char*>(flag), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                             &status, &error));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    EXPECT_TRUE(std::string(out).starts_with("usage: noreth-drive ")) << out;
    EXPECT_NE(std::string(out).find("--uninstall"), std::string::npos) << out;
    EXPECT_STREQ(err, "");
    g_free(out);
    g_free(err);
  }
  g_strfreev(env);
}

// The local drive service in this process, for sign-in and the update checks.
class ServiceWindowTest : public AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    auto started = devserver::Server::start({.port = 0, .tokens = {"dev"}, .log_bodies = true});
    ASSERT_TRUE(started.has_value());
    service_ = std::move(*started);
  }
  void TearDown() override {
    app_.reset();
    if (service_) service_->stop();
  }
  // Acts as the browser on the login page: the return link it sends the browser to.
  std::string sign_in_as_browser(const std::string& login_url, const std::string& to) {
    return shell::testing::sign_in_as_browser(service_->origin(), service_->port(), login_url, to);
  }
  // Begins a sign-in from the page (its "Sign in" button, or the command) with the address
  // printed: the printed login address.
  std::string begin_sign_in(bool button = false, bool again = false) {
    noreth::testing::StderrCapture err;
    if (button) {
      eval("document.getElementById('sign-in').click(); 0");
      EXPECT_TRUE(wait_until([&] {
        return eval("document.getElementById('sign-in-status').textContent") ==
               "\"Continue in your browser\u2026\"";
      }));
      EXPECT_TRUE(wait_until([&] { return err.peek().find(" sign in at ") != std::string::npos; }));
    } else {
      EXPECT_EQ(invoke("auth_begin", {{"again", again}}), (nlohmann::json{{"value", nullptr}}));
    }
    const std::string text = err.text();
    const std::string prefix = "Noreth Drive: sign in at ";
    const auto at = text.find(prefix);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  }
  // A second start of the program (this build's, or another copy) handing over `argument`.
  void second_start(const std::string& argument,
                    const std::string& program = NORETH_DRIVE_PROGRAM) {
    std::string output;
    EXPECT_EQ(frame::testing::run_program({program, argument}, desktop_->environment(), &output), 0)
        << output;
  }
  // What the next start of the program serves: its context built and its assets taken over
  // as at every start (a GTK application cannot be registered twice in one process).
  std::pair<std::shared_ptr<shell::Bundles>, frame::Context> next_start(const std::string& key) {
    frame::Context context = context_or_exit(web_assets());
    auto bundles = shell::take_assets(context, key);
    return {std::move(bundles), std::move(context)};
  }
  std::vector<devserver::LoggedRequest> exchanges() const {
    std::vector<devserver::LoggedRequest> out;
    for (auto& r : service_->requests()) {
      if (r.path == "/v1/auth/handoff/exchange") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<devserver::Server> service_;
};

TEST_F(ServiceWindowTest, ASignInThroughTheBrowserAndItsFailures) {
  std::string error;
  ASSERT_TRUE(desktop_->start_keyring(&error)) << error;
  ::setenv("NORETH_API", service_->origin().c_str(), 1);
  ::setenv("NORETH_AUTH", (service_->origin() + "/").c_str(), 1);
  ::setenv("NORETH_SIGNIN_PRINT", "", 1);
  // The sync agent runs before the application starts, with the keyring's bus.
  noreth::testing::TempDir places;
  const fs::path group = places.path() / "group";
  ::setenv("NORETH_DRIVE_GROUP_CONTAINER", group.c_str(), 1);
  const fs::path config = places.path() / "agent.json";
  std::ofstream(config) << nlohmann::json{
      {"group_container", group.string()},
      {"api_origin",
       service_->origin()}}.dump();
  noreth::testing::AgentProcess agent(NORETH_AGENT_PROGRAM, {"--config", config.string()},
                                      {{"DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address()}});
  const fs::path socket = group / "drive" / "agent.sock";
  ASSERT_TRUE(wait_until([&] { return noreth::testing::agent_answers(socket); }));
  const auto ask = [&](const std::string& method,
                       const nlohmann::json& params = nlohmann::json::object()) {
    noreth::testing::SocketClient client(socket);
    client.call(1, method, params);
    return client.answer().value("result", nlohmann::json());
  };
  const auto signed_in = [&] { return ask("status").value("signed_in", false); };
  start();
  // Nothing stored yet: the page learns it is signed out.
  EXPECT_EQ(invoke("auth_token", nlohmann::json::object()), (nlohmann::json{{"value", nullptr}}));
  listen("noreth://signed-in");
  listen("noreth://sign-in-failed");

  EXPECT_TRUE(wait_until([&] {
    return eval("document.getElementById('sign-in-status').textContent") == "\"Signed out.\"";
  }));

  // The page's button prints the address; the browser signs in; the return link comes through
  // a second start.
  const std::string login = begin_sign_in(true);
  EXPECT_TRUE(opener_->opened().empty());
  const std::string challenge = login.substr(login.find("challenge=") + 10);
  EXPECT_EQ(login, service_->origin() + "/login/?app=drive&native=1&challenge=" + challenge);
  main().request_close();
  ASSERT_TRUE(wait_until([&] { return !main().is_visible(); }));
  second_start(sign_in_as_browser(login, "/files/welcome"));
  ASSERT_TRUE(wait_heard("noreth://signed-in", 1));
  EXPECT_EQ(heard("noreth://signed-in"), (nlohmann::json::array({{{"to", "/files/welcome"}}})));
  EXPECT_TRUE(main().is_visible());
  EXPECT_TRUE(wait_until([&] {
    return eval("document.getElementById('sign-in-status').textContent") == "\"Signed in.\"";
  }));
  // One exchange, whose verifier is the one behind the challenge, without a bearer token.
  ASSERT_EQ(exchanges().size(), 1u);
  const auto body = nlohmann::json::parse(exchanges()[0].body);
  EXPECT_EQ(devserver::s256_challenge(body["verifier"].get<std::string>()), challenge);
  EXPECT_EQ(exchanges()[0].header("authorization"), std::nullopt);
  // The token reaches the page and the secret store (service: the identifier; account: the API
  // host).
  const auto token = invoke("auth_token", nlohmann::json::object())["value"];
  ASSERT_TRUE(token.is_string()) << token;
  EXPECT_TRUE(service_->with_state([&](devserver::State& s) {
    return s.accounts.session(token.get<std::string>()).has_value();
  }));
  ASSERT_TRUE(wait_until([&] {
    return keychain::read("app.noreth.drive.desktop", "127.0.0.1") ==
           std::expected<std::optional<std::string>, std::string>(token.get<std::string>());
  }));
  // The running agent was handed the session and syncs with it: a new folder's file goes up.
  ASSERT_TRUE(wait_until(signed_in));
  const fs::path folder = places.path() / "Alpha";
  fs::create_directories(folder);
  std::ofstream(folder / "hello.txt") << "hello from the desktop";
  nlohmann::json added;
  ASSERT_TRUE(wait_until([&] {
    added = ask("folder_add", {{"path", folder.string()}, {"options", {{"direction", "two_way"}}}});
    return added.contains("id");  // refused until the space has read the drive
  })) << added.dump();
  EXPECT_TRUE(wait_until([&] {
    for (const auto& [path, bytes] : noreth::testing::drive_tree(*service_)) {
      if (path.ends_with("/Alpha/hello.txt") && bytes == "hello from the desktop") return true;
    }
    return false;
  }));
  // The same link again finds nothing pending: swallowed, no second exchange.
  const std::size_t before = service_->request_count();
  second_start(sign_in_as_browser(login, "/again"));
  EXPECT_EQ(exchanges().size(), 1u);
  EXPECT_GT(service_->request_count(), before);

  // An expired code.
  const std::string second_login = begin_sign_in();
  const std::string expired_link = sign_in_as_browser(second_login, "/");
  service_->with_state([](devserver::State& s) { s.sign_in.expire_all(); });
  second_start(expired_link);
  ASSERT_TRUE(wait_heard("noreth://sign-in-failed", 1));
  EXPECT_EQ(heard("noreth://sign-in-failed")[0],
            (nlohmann::json{{"message",
                             "That sign-in didn't go through (This sign-in link has expired. Sign "
                             "in again.). Try again."}}));

  // The service gone before the exchange.
  const std::string third_link = sign_in_as_browser(begin_sign_in(), "/");
  service_->stop();
  second_start(third_link);
  ASSERT_TRUE(wait_heard("noreth://sign-in-failed", 2));
  EXPECT_EQ(
      heard("noreth://sign-in-failed")[1],
      (nlohmann::json{{"message", "Couldn't reach Noreth. Check your connection and try again."}}));
  EXPECT_EQ(heard("noreth://signed-in").size(), 1u);

  // Beginning again keeps the pending pair (the same challenge) only when asked to and while one
  // is pending.
  const auto challenge_of = [](const std::string& url) {
    return url.substr(url.find("challenge=") + 10);
  };
  const std::string pending = challenge_of(begin_sign_in());
  EXPECT_EQ(challenge_of(begin_sign_in(false, true)), pending);
  EXPECT_NE(challenge_of(begin_sign_in(false, false)), pending);
  EXPECT_EQ(invoke("auth_cancel", nlohmann::json::object()), (nlohmann::json{{"value", nullptr}}));
  const std::string after_cancel = challenge_of(begin_sign_in(false, true));
  EXPECT_NE(after_cancel, pending);
  EXPECT_EQ(after_cancel.size(), 43u);

  // Signing out deletes the stored token.
  EXPECT_EQ(invoke("auth_set_token", {{"token", nullptr}}), (nlohmann::json{{"value", nullptr}}));
  EXPECT_EQ(invoke("auth_token", nlohmann::json::object()), (nlohmann::json{{"value", nullptr}}));
  ASSERT_TRUE(wait_until([&] {
    return keychain::read("app.noreth.drive.desktop", "127.0.0.1") ==
           std::expected<std::optional<std::string>, std::string>(std::nullopt);
  }));
  // The agent was told so.
  EXPECT_TRUE(wait_until([&] { return !signed_in(); }));
}

TEST_F(ServiceWindowTest, ASignedBundleIsStagedAnnouncedAndServedFromTheNextStart) {
  shell::testing::BundleSigner signer;
  const std::string version = "20990101-000000-aaaaaaaaaaaa";
  const std::string archive =
      shell::testing::make_zip(shell::testing::web_app(version, "Downloaded"));
  auto gate = std::make_shared<devserver::Gate>();
  service_->with_state([&](devserver::State& s) {
    s.updates.web = devserver::UpdateAnswer{
        200, signer.manifest(version, archive, service_->origin() + "/updates/web.zip").dump()};
    s.updates.files["web.zip"] = archive;
    s.updates.web_gate = gate;
  });
  ::setenv("NORETH_UPDATES", service_->origin().c_str(), 1);
  ::unsetenv("NORETH_NO_WEB_UPDATE");
  options_.bundle_key = signer.public_key();
  start();
  const std::string builtin = app_->state<shell::Bundles>()->embedded;
  listen("noreth://bundle-ready");
  GAction* restart = g_action_map_lookup_action(G_ACTION_MAP(app_->gtk_app()), "restart-update");
  ASSERT_NE(restart, nullptr);
  EXPECT_FALSE(g_action_get_enabled(restart));
  // The check asked at start; its answer comes once the page listens.
  ASSERT_TRUE(gate->wait_for_held(1));
  gate->open();
  ASSERT_TRUE(wait_heard("noreth://bundle-ready", 1));
  EXPECT_EQ(heard("noreth://bundle-ready"), (nlohmann::json::array({{{"version", version}}})));
  EXPECT_TRUE(wait_until([&] { return g_action_get_enabled(restart) != FALSE; }));
  EXPECT_EQ(invoke("bundle_info", nlohmann::json::object())["value"],
            (nlohmann::json{{"embedded", builtin}, {"active", builtin}, {"staged", version}}));
  EXPECT_EQ(invoke("update_state", nlohmann::json::object())["value"],
            (nlohmann::json{{"web", version}, {"app", nullptr}}));
  // Nothing changes in the running page.
  EXPECT_EQ(nlohmann::json::parse(eval("window.__NORETH_DESKTOP__.version")), builtin);

  // The page asks for the restart; the next start serves the staged bundle, and the bootstrap
  // object names its version.
  EXPECT_EQ(invoke("bundle_restart", nlohmann::json::object()),
            (nlohmann::json{{"value", nullptr}}));
  EXPECT_TRUE(app_->restart_requested());
  {
    auto [bundles, context] = next_start(signer.public_key());
    EXPECT_EQ(bundles->active, version);
    EXPECT_NE(shell::boot_script(*bundles).find("\"version\":\"" + version + "\""),
              std::string::npos);
    const auto page = context.assets->get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(std::string(page->begin(), page->end()).find("Downloaded"), std::string::npos);
  }

  // An archive changed on disk is refused at the next start: a line, and the built-in page.
  const auto web = desktop_->home() / ".local/share/app.noreth.drive.desktop/web";
  ASSERT_TRUE(fs::exists(web / shell::bundle::file_name(version)));
  std::ofstream(web / shell::bundle::file_name(version), std::ios::app) << "tampered";
  noreth::testing::StderrCapture capture;
  auto [bundles, context] = next_start(signer.public_key());
  EXPECT_EQ(capture.text(), "Noreth Drive: the downloaded web bundle " + version +
                                " failed its check; using the built-in one\n");
  EXPECT_EQ(bundles->active, builtin);
  const auto page = context.assets->get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(std::string(page->begin(), page->end()).find("<title>Noreth Drive</title>"),
            std::string::npos);
}

TEST_F(ServiceWindowTest, GetBetaUpdatesSwitchesTheStoredChannelAndChecksQuietly) {
  FakeNotifications notifications(desktop_->bus_address());
  frame::testing::MinisignTestKey key;
  const fs::path appimage = desktop_->home() / "Noreth_Drive-x86_64.AppImage";
  std::ofstream(appimage) << "the running program";
  ::setenv("NORETH_UPDATES", service_->origin().c_str(), 1);
  ::unsetenv("NORETH_CHANNEL");
  options_.release_key = key.public_file_base64();
  options_.update_seams = shell::app_update::Seams{
      {frame::updater::PackageKind::AppImage, appimage}, /*insecure_transport=*/true};
  start();
  EXPECT_EQ(app_->menu_checked("beta-updates"), std::optional<bool>(false));
  // The channels that the release checks asked for.
  const auto checked_channels = [&] {
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) {
      if (!r.path.starts_with("/v1/drive/app/")) continue;
      const auto at = r.query.find("channel=");
      out.push_back(r.query.substr(at + 8, r.query.find('&', at) - at - 8));
    }
    return out;
  };
  const auto stored_file = [] {
    return nlohmann::json::parse(noreth::testing::read_file(shell::updates::path()))["channel"];
  };
  struct Case {
    std::string name;
    std::optional<std::string> stored_before;  // set before the click
    std::optional<std::string> environment;    // NORETH_CHANNEL
    std::string stored_after, effective_after;
    bool checked_after;
  };
  const std::vector<Case> cases = {
      {"stable to beta", {}, {}, "beta", "beta", true},
      {"beta back to stable", {}, {}, "stable", "stable", false},
      {"a stored internal channel stays", "internal", {}, "internal", "internal", true},
      {"an internal channel from the environment stores stable", "beta", "internal", "stable",
       "internal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored_before) shell::updates::set_channel(*c.stored_before);
    if (c.environment) ::setenv("NORETH_CHANNEL", c.environment->c_str(), 1);
    const std::size_t checks = checked_channels().size();
    app_->activate_menu("beta-updates");
    EXPECT_TRUE(wait_until([&] { return checked_channels().size() == checks + 1; }));
    EXPECT_EQ(shell::updates::prefs().channel, c.stored_after);
    EXPECT_EQ(stored_file(), c.stored_after);
    EXPECT_TRUE(wait_until([&] {
      return app_->menu_checked("beta-updates") == std::optional<bool>(c.checked_after);
    }));
    EXPECT_EQ(checked_channels().back(), c.effective_after);
    ::unsetenv("NORETH_CHANNEL");
  }
  // Those checks were quiet: a loud one, which runs after them, is the first to say something.
  app_->activate_menu("check-updates");
  ASSERT_TRUE(wait_until([&] { return !notifications.shown.empty(); }));
  EXPECT_EQ(notifications.shown.size(), 1u);
  EXPECT_EQ(notifications.shown[0].body, "You have the latest Noreth Drive.");
}

TEST_F(ServiceWindowTest, TheMenuChecksForASignedReleaseAndInstallsIt) {
  FakeNotifications notifications(desktop_->bus_address());
  frame::testing::MinisignTestKey key;
  const fs::path appimage = desktop_->home() / "Noreth_Drive-x86_64.AppImage";
  std::ofstream(appimage) << "the running program";
  fs::permissions(appimage, fs::perms(0750));
  ::setenv("NORETH_UPDATES", service_->origin().c_str(), 1);
  options_.release_key = key.public_file_base64();
  options_.update_seams = shell::app_update::Seams{
      {frame::updater::PackageKind::AppImage, appimage}, /*insecure_transport=*/true};
  start();
  listen("noreth://app-update-ready");
  const auto said = [&] {
    std::vector<std::string> bodies;
    for (const auto& n : notifications.shown) bodies.push_back(n.body);
    return bodies;
  };

  // Nothing new: the user is told so.
  app_->activate_menu("check-updates");
  ASSERT_TRUE(wait_until([&] { return said().size() == 1; }));
  EXPECT_EQ(said()[0], "You have the latest Noreth Drive.");
  EXPECT_EQ(notifications.shown[0].summary, "Noreth Drive");

  // A signed release.
  const std::string package = "the new program";
  service_->with_state([&](devserver::State& s) {
    s.updates.app = devserver::UpdateAnswer{
        200, nlohmann::json{{"version", "0.3.0"},
                            {"url", service_->origin() + "/updates/release"},
                            {"signature", base64::encode(key.sign(package, "version:0.3.0"))}}
                 .dump()};
    s.updates.files["release"] = package;
  });
  app_->activate_menu("check-updates");
  ASSERT_TRUE(wait_heard("noreth://app-update-ready", 1));
  EXPECT_EQ(heard("noreth://app-update-ready"),
            (nlohmann::json::array({{{"version", "0.3.0"}, {"required", false}}})));
  ASSERT_TRUE(wait_until([&] { return said().size() == 3; }));
  EXPECT_EQ(said()[1], "Downloading Noreth Drive 0.3.0\u2026");
  EXPECT_EQ(said()[2],
            "Noreth Drive 0.3.0 is ready. Choose Restart to Update in the Noreth Drive menu.");
  EXPECT_EQ(noreth::testing::read_file(appimage), package);
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0750));
  EXPECT_EQ(
      invoke("update_state", nlohmann::json::object())["value"],
      (nlohmann::json{{"web", nullptr}, {"app", {{"version", "0.3.0"}, {"required", false}}}}));
  GAction* restart = g_action_map_lookup_action(G_ACTION_MAP(app_->gtk_app()), "restart-update");
  EXPECT_TRUE(wait_until([&] { return g_action_get_enabled(restart) != FALSE; }));
  const auto release_checks = [&] {
    std::size_t n = 0;
    for (const auto& r : service_->requests()) n += r.path.starts_with("/v1/drive/app/");
    return n;
  };
  EXPECT_EQ(release_checks(), 2u);

  // Once installed, a check only reminds: nothing is asked of the service.
  app_->activate_menu("check-updates");
  ASSERT_TRUE(wait_until([&] { return said().size() == 4; }));
  EXPECT_EQ(said()[3], "Noreth Drive 0.3.0 is installed. Restart to use it.");
  EXPECT_EQ(release_checks(), 2u);
}

// One user's day with the client as installed: `cmake --install` puts the programs in a folder of
// their own; the application (started here as the installed program starts it, its agent being
// the installed one beside it) starts the agent through its login item; the user signs in at the
// printed address, and the browser's return link reaches the running window through a second
// start of the installed program; the agent gets the session, and a mirrored folder added through
// the page's pass-through syncs both ways; the tray reads the state and pauses; a web bundle is
// staged and served by the next start; the uninstall from the page removes the data, the secret
// items and the autostart entries.
class EndToEndTest : public ServiceWindowTest {
 protected:
  void TearDown() override {
    app_.reset();
    processes_.stop_wait = std::chrono::milliseconds(0);
    if (!processes_.only_in.empty()) pc::stop(processes_);
    ServiceWindowTest::TearDown();
  }
  // The first line of the tray's menu, as the tray host reads it.
  std::string tray_line() {
    const auto menu = host_->menu();
    return menu && !menu->children.empty() ? menu->children.front().label : std::string();
  }
  bool wait_tray_line(const std::string& text) {
    std::string last;
    const bool read = wait_until([&] { return (last = tray_line()) == text; });
    EXPECT_TRUE(read) << "expected \"" << text << "\", the tray reads \"" << last << "\"";
    return read;
  }
  void click_tray(const std::string& label) {
    const auto menu = host_->menu();
    ASSERT_TRUE(menu);
    const frame::testing::HostMenuEntry* entry = menu->child(label);
    ASSERT_NE(entry, nullptr) << label;
    ASSERT_TRUE(host_->click(entry->number));
  }
  // An agent method through the page's pass-through: its value, or null.
  nlohmann::json agent(const std::string& method, nlohmann::json params = nullptr) {
    return invoke("drive_agent", {{"method", method}, {"params", std::move(params)}})
        .value("value", nlohmann::json());
  }

  pc::ProcessOptions processes_;
  std::unique_ptr<frame::testing::TrayHost> host_;
};

TEST_F(EndToEndTest, OneUsersDayWithTheInstalledPrograms) {
  noreth::testing::TempDir places;
  const fs::path prefix = places.path() / "installed";
  std::string output;
  ASSERT_EQ(frame::testing::run_program(
                {NORETH_CMAKE_COMMAND, "--install", NORETH_BUILD_DIR, "--prefix", prefix.string()},
                desktop_->environment(), &output),
            0)
      << output;
  const fs::path installed_app = prefix / "bin" / "noreth-drive";
  const fs::path installed_agent = prefix / "bin" / "noreth-drive-agent";
  ASSERT_TRUE(fs::exists(installed_app) && fs::exists(installed_agent));

  std::string error;
  ASSERT_TRUE(desktop_->start_keyring(&error)) << error;
  host_ = std::make_unique<frame::testing::TrayHost>(desktop_->bus_address());
  const std::string origin = service_->origin();
  ::setenv("NORETH_API", origin.c_str(), 1);
  ::setenv("NORETH_AUTH", (origin + "/").c_str(), 1);
  ::setenv("NORETH_UPDATES", origin.c_str(), 1);
  ::setenv("NORETH_SIGNIN_PRINT", "", 1);
  ::unsetenv("NORETH_NO_WEB_UPDATE");
  const fs::path group = places.path() / "group";
  ::setenv("NORETH_DRIVE_GROUP_CONTAINER", group.c_str(), 1);
  const fs::path socket = group / "drive" / "agent.sock";

  // A web bundle waits at the update service, signed with the test's bundle key.
  shell::testing::BundleSigner signer;
  const std::string version = "20990101-000000-bbbbbbbbbbbb";
  const std::string archive =
      shell::testing::make_zip(shell::testing::web_app(version, "Updated page"));
  service_->with_state([&](devserver::State& s) {
    s.updates.web = devserver::UpdateAnswer{
        200, signer.manifest(version, archive, origin + "/updates/web.zip").dump()};
    s.updates.files["web.zip"] = archive;
  });
  options_.bundle_key = signer.public_key();
  options_.timing = testing::quick_timing();
  options_.agents.given_exe = installed_agent;
  processes_.only_in = prefix / "bin";
  options_.agents.processes = processes_;
  start();
  ASSERT_TRUE(host_->wait_registered());
  wait_tray_line("Syncing isn't running");

  // The login item turned on from the page starts the installed agent, with the data directory
  // as its working directory.
  EXPECT_EQ(invoke("drive_login_item", {{"on", true}}), (nlohmann::json{{"value", "enabled"}}));
  EXPECT_EQ(pc::read_entry(), (pc::Entry{installed_agent.string(), true}));
  std::vector<std::uint32_t> pids;
  ASSERT_TRUE(wait_until([&] { return (pids = pc::pids(processes_)).size() == 1; }));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids.front()) + "/exe"), installed_agent);
  ASSERT_TRUE(wait_until([&] { return noreth::testing::agent_answers(socket); }));
  EXPECT_EQ(agent("status").value("signed_in", true), false);
  // The application's own launch at login, from the page.
  EXPECT_EQ(invoke("autostart_set", {{"on", true}}), (nlohmann::json{{"value", true}}));
  ASSERT_TRUE(fs::exists(autostart_entry()));

  // The sign-in: the printed address, the browser on the login page, the return link handed to
  // the running window by a second start of the installed program.
  listen("noreth://signed-in");
  const std::string login = begin_sign_in(true);
  second_start(sign_in_as_browser(login, "/"), installed_app.string());
  ASSERT_TRUE(wait_heard("noreth://signed-in", 1));
  const auto token = invoke("auth_token", nlohmann::json::object())["value"];
  ASSERT_TRUE(token.is_string()) << token;
  ASSERT_TRUE(wait_until([&] {
    return keychain::read("app.noreth.drive.desktop", "127.0.0.1") ==
           std::expected<std::optional<std::string>, std::string>(token.get<std::string>());
  }));
  // The agent got the session and keeps it in its own secret item.
  ASSERT_TRUE(wait_until([&] { return agent("status").value("signed_in", false); }));
  EXPECT_TRUE(wait_until([&] {
    const auto session = keychain::read("app.noreth.drive.agent", "session");
    return session && session->has_value();
  }));

  // A mirrored folder from the page's pass-through, synced both ways.
  const fs::path folder = places.path() / "Alpha";
  fs::create_directories(folder);
  std::ofstream(folder / "from-here.txt") << "written on this computer";
  nlohmann::json added;
  ASSERT_TRUE(wait_until([&] {
    added =
        agent("folder_add", {{"path", folder.string()}, {"options", {{"direction", "two_way"}}}});
    return added.contains("id");  // refused until the space has read the drive
  })) << added.dump();
  std::string alpha;  // the folder's node at the service
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [path, bytes] : noreth::testing::drive_tree(*service_)) {
      if (path.ends_with("/Alpha/from-here.txt") && bytes == "written on this computer") {
        return true;
      }
    }
    return false;
  }));
  service_->with_drive([&](devserver::Drive& d) {
    for (const auto& device : d.children("root")) {
      for (const auto& child : d.children(device.id)) {
        if (child.name == "Alpha") alpha = child.id;
      }
    }
  });
  ASSERT_FALSE(alpha.empty());
  ASSERT_TRUE(service_->with_drive([&](devserver::Drive& d) {
    return d.create_file(alpha, "from-the-web.txt", std::string("made at the service")).has_value();
  }));
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(folder / "from-the-web.txt");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return text == "made at the service";
  }));

  // The tray's line, and its pause.
  wait_tray_line("Up to date \u00b7 1 folder");
  click_tray("Pause Syncing");
  EXPECT_TRUE(wait_until([&] { return agent("status").value("paused", false); }));
  wait_tray_line("Paused");
  click_tray("Pause Syncing");
  EXPECT_TRUE(wait_until([&] { return !agent("status").value("paused", true); }));
  wait_tray_line("Up to date \u00b7 1 folder");

  // The web bundle the start's check found is staged; the next start serves it.
  ASSERT_TRUE(wait_until([&] {
    return invoke("bundle_info", nlohmann::json::object())["value"].value("staged", "") == version;
  }));
  {
    auto [bundles, context] = next_start(signer.public_key());
    EXPECT_EQ(bundles->active, version);
    const auto page = context.assets->get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(std::string(page->begin(), page->end()).find("Updated page"), std::string::npos);
  }

  // The uninstall from the page, once everything is uploaded: the agent stopped, the data in the
  // Trash, both secret items and both autostart entries gone, the program ending.
  nlohmann::json report;
  ASSERT_TRUE(wait_until([&] {
    report = invoke("drive_uninstall", {{"force", false}});
    return !report.contains("error");
  })) << report.dump();
  EXPECT_EQ(report, (nlohmann::json{{"value",
                                     {{"kept", nlohmann::json::array()},
                                      {"app", nullptr},
                                      {"problems", nlohmann::json::array()},
                                      {"then", nullptr}}}}));
  EXPECT_TRUE(wait_until([&] { return pc::pids(processes_).empty(); }));
  EXPECT_FALSE(fs::exists(group));
  EXPECT_TRUE(fs::exists(desktop_->home() / ".local/share/Trash/files/group/drive"));
  EXPECT_FALSE(fs::exists(pc::entry_path(pc::kAgentEntryId)));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  const auto no_item = std::expected<std::optional<std::string>, std::string>(std::nullopt);
  EXPECT_EQ(keychain::read("app.noreth.drive.desktop", "127.0.0.1"), no_item);
  EXPECT_EQ(keychain::read("app.noreth.drive.agent", "session"), no_item);
  EXPECT_TRUE(wait_until([&] { return app_->exit_requested() == 0; }));
  // The folder's files stay where they are.
  EXPECT_TRUE(fs::exists(folder / "from-here.txt") && fs::exists(folder / "from-the-web.txt"));
}

// `make run` on a display signs in through the desktop application it starts, as a user does:
// "Sign in" in its window (the keyboard's Tab and space), the printed address in a browser, the
// return link handed over with `scripts/run --return`; the agent then has the session and the
// demo folder is added. A second run is signed in from the start.
class RunScriptDesktopTest : public AppWindowTest {
 protected:
  noreth::testing::RunningScript run_script(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/bin/bash", std::string(NORETH_SOURCE_DIR) + "/scripts/run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return noreth::testing::RunningScript(
        argv, {"NORETH_RUN_DIR=" + (dir_.path() / "run").string(), "NORETH_RUN_SKIP_BUILD=1",
               std::string("BUILD_DIR=") + NORETH_BUILD_DIR, "DISPLAY=" + desktop_->display()});
  }
  static void stop(noreth::testing::RunningScript& run) {
    run.interrupt();
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_TRUE(run.printed("make run: stopped")) << run.output();
  }

  noreth::testing::TempDir dir_;
};

TEST_F(RunScriptDesktopTest, SignsInThroughTheDesktopApplication) {
  using namespace std::chrono_literals;
  const std::string prefix = "Noreth Drive: sign in at ";
  {
    auto run = run_script();
    ASSERT_TRUE(run.wait_line("make run: desktop application started")) << run.output();
    ASSERT_TRUE(run.wait_line("make run: sign in: ")) << run.output();
    // The user presses the page's only button once the window shows; a press that came before
    // the page listened is made again.
    bool printed = false;
    for (int tries = 0; tries < 10 && !printed; ++tries) {
      ASSERT_TRUE(wait_until([&] {
        return frame::testing::type_keys(desktop_->display(), "Noreth Drive", {"Tab", "space"});
      }));
      printed = run.wait_line(prefix, 15s);
    }
    ASSERT_TRUE(printed) << run.output();
    EXPECT_FALSE(run.printed("make run: ready")) << run.output();
    // Signs in at the latest address printed (a late press begins a sign-in of its own) until
    // the agent has the session.
    for (std::string used;;) {
      const std::string line = run.last_with(prefix).value_or("");
      if (line == used) {  // nothing newer: that sign-in is on its way
        ASSERT_TRUE(run.wait_line("make run: the agent is signed in")) << run.output();
        break;
      }
      used = line;
      const std::string login = line.substr(line.find(prefix) + prefix.size());
      const std::string origin = login.substr(0, login.find("/login/"));
      const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
      const std::string link = shell::testing::sign_in_as_browser(origin, port, login, "/");
      ASSERT_TRUE(link.starts_with("noreth-drive://auth#")) << link;
      auto handed = run_script({"--return", link});
      EXPECT_EQ(handed.wait_exit(), 0) << handed.output();
      if (run.wait_line("make run: the agent is signed in", 60s)) break;
    }
    EXPECT_TRUE(run.wait_line("(two-way) added")) << run.output();
    EXPECT_TRUE(run.wait_line("make run: ready")) << run.output();
    stop(run);
  }
  // The second run finds the agent signed in.
  auto again = run_script();
  ASSERT_TRUE(again.wait_line("make run: the agent is signed in")) << again.output();
  EXPECT_TRUE(again.wait_line("(two-way), kept from the last run")) << again.output();
  EXPECT_TRUE(again.wait_line("make run: ready")) << again.output();
  EXPECT_FALSE(again.printed("make run: sign in: ")) << again.output();
  stop(again);
}

}  // namespace
}  // namespace noreth::app
