// The desktop application in a real window on a private desktop: the stand-in page with its
// bootstrap object, page commands and who may call them, closing and second starts, deep links,
// notifications through a stand-in notification service, downloads, outside links, dialogs.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/base64.hpp"
#include "base/secret_store.hpp"
#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/app/context/context.hpp"
#include "desktop/app/context/web_assets.hpp"
#include "desktop/app/descriptor.hpp"
#include "desktop/app/start.hpp"
#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/testing/signing.hpp"
#include "desktop/shell/bundle_check.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/testing/bundle_maker.hpp"
#include "devserver/server.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using frame::testing::Desktop;
using frame::testing::wait_until;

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

// A stand-in for the desktop's notification service, on a bus connection of its own.
class FakeNotifications {
 public:
  struct Shown {
    std::string app_name, summary, body;
    std::vector<std::string> actions;
  };

  explicit FakeNotifications(const std::string& address) {
    connection_ = connect(address);
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' "
        "direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotifications*>(data);
          const char *app, *icon, *summary, *body;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          GVariant* hints = nullptr;
          gint32 timeout = 0;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                        &actions, &hints, &timeout);
          Shown shown{app, summary, body, {}};
          const char* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          self->shown.push_back(shown);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", kServerId));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<FakeNotifications*>(data)->owned = true;
        },
        nullptr, this, nullptr);
    EXPECT_TRUE(wait_until([&] { return owned; }));
  }
  ~FakeNotifications() { g_object_unref(connection_); }

  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // The service reports a click (the default action) on the notification.
  void click() { emit_click(connection_); }
  static void emit_click(GDBusConnection* from) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", kServerId, "default"), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  static constexpr guint32 kServerId = 77;
  std::vector<Shown> shown;
  bool owned = false;

 private:
  GDBusConnection* connection_ = nullptr;
};

// A page on a loopback web server: another origin than the application's.
class ForeignSite {
 public:
  ForeignSite() {
    server_.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      served_.fetch_add(1);
      res.set_content(std::string("<!doctype html><script>") + kAttack + "</script>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int served() const { return served_.load(); }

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
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NORETH_API", "NORETH_AUTH", "NORETH_UPDATES"}) ::unsetenv(name);
    // No test asks the maker's update service.
    ::setenv("NORETH_NO_WEB_UPDATE", "1", 1);
    ::setenv("NORETH_NO_APP_UPDATE", "1", 1);
    std::string error;
    desktop_ = Desktop::start(&error);
    ASSERT_TRUE(desktop_) << error;
  }

  void start(std::vector<std::string> argv = {"noreth-drive"}) {
    opener_ = std::make_shared<RecordingOpener>();
    StartOptions options = options_;
    options.opener = opener_;
    app_ = make_app(std::move(options));
    auto started = app_->start(argv);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_NE(app_->window("main"), nullptr);
    ASSERT_TRUE(wait_until([&] {
      return main().committed_url() == "trellis://localhost/index.html" &&
             !webkit_web_view_is_loading(main().web_view());
    }));
  }

  frame::Window& main() { return *app_->window("main"); }

  std::string eval(const std::string& script) {
    std::optional<std::string> result;
    main().evaluate(script,
                    [&](bool ok, std::string text) { result = (ok ? "" : "error: ") + text; });
    EXPECT_TRUE(wait_until([&] { return result.has_value(); })) << script;
    return result.value_or("no result");
  }

  // Calls a command from the page: {"value": ...} or {"error": ...}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    eval("window.__out = undefined; window.__TRELLIS__.invoke(" + nlohmann::json(command).dump() +
         ", " + args.dump() +
         ").then(v => window.__out = {value: v}, e => window.__out = {error: e}); 0");
    std::string out;
    EXPECT_TRUE(wait_until([&] {
      out = eval("window.__out === undefined ? 'pending' : window.__out");
      return out != "\"pending\"";
    })) << command;
    return nlohmann::json::parse(out, nullptr, false);
  }

  // Collects the payloads of an event in the page.
  void listen(const std::string& event) {
    eval("window.__events = window.__events || {}; window.__events[" +
         nlohmann::json(event).dump() + "] = []; window.__TRELLIS__.listen(" +
         nlohmann::json(event).dump() + ", m => window.__events[" + nlohmann::json(event).dump() +
         "].push(m.payload)); 0");
  }
  nlohmann::json heard(const std::string& event) {
    return nlohmann::json::parse(eval("window.__events[" + nlohmann::json(event).dump() + "]"),
                                 nullptr, false);
  }
  bool wait_heard(const std::string& event, std::size_t count) {
    return wait_until([&] {
      const auto got = heard(event);
      return got.is_array() && got.size() >= count;
    });
  }

  fs::path autostart_entry() const {
    return desktop_->home() / ".config/autostart/app.noreth.drive.desktop.desktop";
  }

  std::unique_ptr<Desktop> desktop_;
  std::shared_ptr<RecordingOpener> opener_;
  StartOptions options_;
  std::unique_ptr<frame::App> app_;
};

TEST_F(AppWindowTest, TheWindowShowsTheStandInPageWithItsBootstrapObject) {
  start();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main().gtk_window())), "Noreth Drive");
  EXPECT_TRUE(main().is_visible());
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

  // A data page in the window.
  main().navigate(std::string("data:text/html,<title>x</title><script>") + ForeignSite::kAttack +
                  "</script>");
  std::string title;
  ASSERT_TRUE(wait_until([&] {
    const char* t = webkit_web_view_get_title(main().web_view());
    title = t != nullptr ? t : "";
    return title.starts_with("failed:") || title.starts_with("answered:");
  }));
  EXPECT_TRUE(title.starts_with("failed:")) << title;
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
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://example.org/x"}));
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

  // Shrinking it below the minimum leaves the page at least 760 x 520.
  gtk_window_resize(GTK_WINDOW(main().gtk_window()), 300, 200);
  GtkAllocation page{};
  ASSERT_TRUE(wait_until([&] {
    gtk_window_get_size(GTK_WINDOW(main().gtk_window()), &width, &height);
    gtk_widget_get_allocation(GTK_WIDGET(main().web_view()), &page);
    return width < 900 && page.width >= 760;
  }));
  EXPECT_GE(page.width, 760);
  EXPECT_GE(page.height, 520);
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
    const std::string origin = service_->origin();
    EXPECT_TRUE(login_url.starts_with(origin + "/login/?")) << login_url;
    httplib::Client browser("127.0.0.1", service_->port());
    auto page = browser.Get(login_url.substr(origin.size()));
    EXPECT_TRUE(page && page->status == 200);
    const std::string challenge = login_url.substr(login_url.find("challenge=") + 10);
    auto posted = browser.Post(
        "/login", httplib::Params{{"app", "drive"}, {"challenge", challenge}, {"to", to}});
    EXPECT_TRUE(posted && posted->status == 303);
    if (!posted) return "";
    const std::string& body = posted->body;
    const auto from = body.find("href=\"") + 6;
    std::string link = body.substr(from, body.find('"', from) - from);
    for (auto at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;")) {
      link.replace(at, 5, "&");
    }
    return link;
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
  void second_start(const std::string& argument) {
    std::string output;
    EXPECT_EQ(frame::testing::run_program({NORETH_DRIVE_PROGRAM, argument}, desktop_->environment(),
                                          &output),
              0)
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

}  // namespace
}  // namespace noreth::app
