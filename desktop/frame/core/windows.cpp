// The app, event, window and webview areas: the application's identity, events between pages,
// and what a page may read of windows, monitors and web views. Positions and sizes are physical
// pixels (the toolkit's pixels times the scale factor).
#include <algorithm>
#include <fstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/core/common.hpp"
#include "desktop/frame/name.hpp"

namespace frame::core {
namespace {

// Scales both coordinates here, so callers pass the toolkit's values unscaled: (100, 50) at scale
// 2 becomes x 200, y 100.
json point(int x, int y, int scale) {
  return json{{"x", x * scale}, {"y", y * scale}};
}
json extent(int width, int height, int scale) {
  return json{{"width", width * scale}, {"height", height * scale}};
}

// "deb" when the running program is the one the Debian package of this name installed.
json bundle_type(std::string_view package) {
  // Reads the link to the running binary through the error code overload, so a failure ends in
  // null rather than an exception.
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || package.empty()) return nullptr;
  // The package manager keeps one installed path per line in this list. A list that can't be
  // opened yields no lines, so the result is then null as well.
  std::ifstream list("/var/lib/dpkg/info/" + std::string(package) + ".list");
  std::string line;
  while (std::getline(list, line)) {
    // The whole line must equal the program's path; a program that merely sits under a listed
    // directory does not count.
    if (line == program.string()) return "deb";
  }
  return nullptr;
}

// The window named by `label`, else the calling one.
Window* target_window(App& app, const Invoke& call) {
  const auto label = call.optional_text("label");
  // An absent label is not an error: it arrives as an empty optional and falls back to the calling
  // window below. This branch is for a label that could not be read.
  if (!label) {
    call.reject(label.error());
    return nullptr;
  }
  const std::string& name = label->value_or(call.window());
  Window* window = app.window(name);
  if (window == nullptr) call.reject("no window labelled " + name);
  return window;
}

// Null in gives JSON null out, so callers can pass a toolkit lookup that found nothing straight
// through. Positions and sizes use the monitor's own scale factor, not that of a window: a 1920 by
// 1080 geometry at scale 2 is reported as 3840 by 2160.
json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // The model may be null, and a JSON string can't be built from a null pointer, so that case
  // becomes JSON null explicitly.
  return json{{"name", model != nullptr ? json(model) : json(nullptr)},
              {"position", point(geometry.x, geometry.y, scale)},
              {"size", extent(geometry.width, geometry.height, scale)},
              {"workArea",
               {{"position", point(work.x, work.y, scale)},
                {"size", extent(work.width, work.height, scale)}}},
              {"scaleFactor", scale}};
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Hands on the argument's own error when the text can't be read, and otherwise the name only if
// its characters are allowed. All four event commands go through here, so they accept the same
// names.
std::expected<std::string, std::string> event_name(const Invoke& call) {
  auto name = call.text("event");
  if (!name) return name;
  if (!valid_event_name(*name)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` "
        "and `_`");
  }
  return name;
}

// A missing payload is treated like an explicit null, so emitting without one is valid.
json payload_of(const Invoke& call) {
  const auto found = call.args().find("payload");
  return found == call.args().end() ? json(nullptr) : *found;
}

// The GDK window exists only once the widget is realized. Until then the state has no bits set, so
// the minimized and always-on-top queries answer false.
GdkWindowState gdk_state(Window& window) {
  GdkWindow* gdk = gtk_widget_get_window(window.gtk_window());
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

}  // namespace

// Returns false, with the call unanswered, for a command that is not one of this area's. True
// means the command was handled here, also when the answer was a rejection. The other areas below
// keep the same contract.
bool app_area(App& app, const Invoke& call, std::string_view command) {
  const PackageInfo& package = app.context().package;
  if (command == "version") {
    call.resolve(package.version.text());
  } else if (command == "name") {
    // The configured product name wins; the package name stands in when none is set.
    call.resolve(app.context().config.identity.product_name.value_or(package.name));
  } else if (command == std::string(kName) + "_version") {
    call.resolve(std::string(kVersion));
  } else if (command == "identifier") {
    call.resolve(app.context().config.identity.identifier);
  } else if (command == "bundle_type") {
    call.resolve(bundle_type(package.source_package));
  } else if (command == "supports_multiple_windows") {
    call.resolve(true);
  } else if (command == "register_listener" || command == "remove_listener") {
    // The application events these listen to (a system back button) do not exist here.
    call.reject(unavailable(call));
  } else {
    return false;
  }
  return true;
}

bool event_area(App& app, const Invoke& call, std::string_view command) {
  State& s = state(app);
  if (command == "listen") {
    const auto name = event_name(call);
    if (failed(call, name)) return true;
    const std::uint32_t id = s.next_listener++;
    // Each listener is stored under its id with the calling window's label and the event name. The
    // page gets the id back and needs it, together with the same event name, to unlisten.
    s.listeners.emplace(id, std::pair(call.window(), *name));
    call.resolve(id);
  } else if (command == "unlisten") {
    const auto name = event_name(call);
    if (failed(call, name)) return true;
    const auto id = call.integer("eventId");
    if (failed(call, id)) return true;
    const auto found = s.listeners.find(static_cast<std::uint32_t>(*id));
    // The entry goes only if it was registered for this event name, so an id paired with another
    // name removes nothing. An unknown id is no error either: the call resolves with null in each
    // case, and unlistening twice is harmless.
    if (found != s.listeners.end() && found->second.second == *name) s.listeners.erase(found);
    call.resolve(nullptr);
  } else if (command == "emit") {
    const auto name = event_name(call);
    if (failed(call, name)) return true;
    app.emit(*name, payload_of(call));
    call.resolve(nullptr);
  } else if (command == "emit_to") {
    const auto name = event_name(call);
    if (failed(call, name)) return true;
    const auto target = call.text("target");
    if (failed(call, target)) return true;
    // The target must be the label of an existing window. It is checked before emitting, so the
    // page gets a rejection instead of a success for an event nobody could receive.
    if (app.window(*target) == nullptr) {
      call.reject("no window labelled " + *target);
      return true;
    }
    app.emit_to(*target, *name, payload_of(call));
    call.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

bool window_area(App& app, const Invoke& call, std::string_view command) {
  // Answered before any window is looked up, since the list of labels does not depend on one.
  if (command == "get_all_windows") {
    json labels = json::array();
    for (Window* w : app.windows()) labels.push_back(w->label());
    call.resolve(labels);
    return true;
  }
  if (command == "activity_name" || command == "scene_identifier") {
    call.reject(unavailable(call));
    return true;
  }
  // Each name here needs a branch in the chain below, and each branch there needs its name here. A
  // name only in this list would return true without an answer; a branch missing from it would
  // never be reached.
  static constexpr std::string_view kKnown[] = {"scale_factor",
                                                "inner_position",
                                                "outer_position",
                                                "inner_size",
                                                "outer_size",
                                                "is_fullscreen",
                                                "is_minimized",
                                                "is_maximized",
                                                "is_focused",
                                                "is_decorated",
                                                "is_resizable",
                                                "is_maximizable",
                                                "is_minimizable",
                                                "is_closable",
                                                "is_visible",
                                                "is_enabled",
                                                "title",
                                                "current_monitor",
                                                "primary_monitor",
                                                "monitor_from_point",
                                                "available_monitors",
                                                "cursor_position",
                                                "theme",
                                                "is_always_on_top",
                                                "internal_toggle_maximize"};
  // Unknown commands leave before the window lookup, because that lookup rejects the call on a bad
  // label, and a command that is not ours must stay unanswered.
  if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) return false;
  Window* window = target_window(app, call);
  if (window == nullptr) return true;
  GtkWindow* gw = GTK_WINDOW(window->gtk_window());
  // Null while the window is not realized, so the branches that use it have a fallback.
  GdkWindow* gdk = gtk_widget_get_window(window->gtk_window());
  const int scale = gtk_widget_get_scale_factor(window->gtk_window());
  GdkDisplay* display = gtk_widget_get_display(window->gtk_window());

  if (command == "scale_factor") {
    call.resolve(scale);
  } else if (command == "inner_position") {
    int x = 0, y = 0;
    // The origin is where the content starts on the screen. Without a GDK window the toolkit's own
    // idea of the position has to do.
    if (gdk != nullptr) {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(gw, &x, &y);
    }
    call.resolve(point(x, y, scale));
  } else if (command == "outer_position" || command == "outer_size") {
    GdkRectangle frame{};
    // The frame extents include the window manager's title bar and borders, which the inner
    // position and size leave out. Before realization there is no frame to measure, so the plain
    // position and size are used.
    if (gdk != nullptr) {
      gdk_window_get_frame_extents(gdk, &frame);
    } else {
      gtk_window_get_position(gw, &frame.x, &frame.y);
      gtk_window_get_size(gw, &frame.width, &frame.height);
    }
    call.resolve(command == "outer_position" ? point(frame.x, frame.y, scale)
                                             : extent(frame.width, frame.height, scale));
  } else if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    call.resolve(extent(width, height, scale));
  } else if (command == "is_fullscreen") {
    call.resolve(window->is_fullscreen());
  } else if (command == "is_minimized") {
    // Minimized is a bit in the window state, tested by mask because several bits can be set
    // together.
    call.resolve((gdk_state(*window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (command == "is_maximized") {
    call.resolve(window->is_maximized());
  } else if (command == "is_focused") {
    call.resolve(gtk_window_is_active(gw) != FALSE);
  } else if (command == "is_decorated") {
    call.resolve(gtk_window_get_decorated(gw) != FALSE);
  } else if (command == "is_resizable" || command == "is_maximizable") {
    // The toolkit has no switch of its own for maximising: a window that keeps its size keeps
    // it also there.
    call.resolve(gtk_window_get_resizable(gw) != FALSE);
  } else if (command == "is_minimizable") {
    call.resolve(true);
  } else if (command == "is_closable") {
    call.resolve(gtk_window_get_deletable(gw) != FALSE);
  } else if (command == "is_visible") {
    call.resolve(window->is_visible());
  } else if (command == "is_enabled") {
    call.resolve(gtk_widget_get_sensitive(window->gtk_window()) != FALSE);
  } else if (command == "is_always_on_top") {
    call.resolve((gdk_state(*window) & GDK_WINDOW_STATE_ABOVE) != 0);
  } else if (command == "title") {
    const char* title = gtk_window_get_title(gw);
    // The title is null when none was set; the page gets an empty string instead.
    call.resolve(title != nullptr ? title : "");
  } else if (command == "current_monitor") {
    call.resolve(gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, gdk))
                                : json(nullptr));
  } else if (command == "primary_monitor") {
    // A display may have no primary monitor, in which case the page receives null.
    call.resolve(monitor_json(gdk_display_get_primary_monitor(display)));
  } else if (command == "monitor_from_point") {
    const auto x = optional_number(call, "x");
    if (failed(call, x)) return true;
    const auto y = optional_number(call, "y");
    if (failed(call, y)) return true;
    // The numbers are optional to the parser but required here, so a missing one is rejected with
    // a message naming both.
    if (!*x || !*y) {
      call.reject("invalid args for command `" + call.command() + "`: expected numbers x and y");
      return true;
    }
    // The page sends physical pixels while monitor geometry is in toolkit pixels, so the point is
    // divided by the window's scale first: x 3000 at scale 2 is looked up as 1500.
    const int lx = static_cast<int>(**x / scale), ly = static_cast<int>(**y / scale);
    // The toolkit answers the nearest monitor for a point outside all of them.
    GdkMonitor* monitor = nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* each = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(each, &r);
      // The right and bottom edges are exclusive, so neighbours don't share a column: a monitor at
      // 0 with width 1920 holds 0 to 1919, and the next begins at 1920. If monitors overlap, the
      // last match wins; with no match the answer is null.
      if (lx >= r.x && ly >= r.y && lx < r.x + r.width && ly < r.y + r.height) monitor = each;
    }
    call.resolve(monitor_json(monitor));
  } else if (command == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    call.resolve(all);
  } else if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // These zeros are the answer when the seat has no pointer.
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    call.resolve(point(x, y, scale));
  } else if (command == "theme") {
    // Must be a gboolean, since the variadic getter writes through the pointer by the property's
    // type and a C++ bool is smaller.
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    // The getter returns a string that the caller owns, so it is copied before being freed.
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    // Either the preference or the theme's name can make it dark: "Adwaita-dark" counts even with
    // the preference off.
    const bool is_dark = dark || name.ends_with("-dark") || name.ends_with(":dark");
    call.resolve(is_dark ? "dark" : "light");
  } else if (command == "internal_toggle_maximize") {
    // A window of fixed size is left as it is, and the call still resolves with null.
    if (gtk_window_get_resizable(gw)) window->toggle_maximize();
    call.resolve(nullptr);
  }
  return true;
}

bool webview_area(App& app, const Invoke& call, std::string_view command) {
  if (command == "get_all_webviews") {
    json all = json::array();
    for (Window* w : app.windows()) {
      // A window holds one web view here, which goes by its window's label, so both fields carry
      // the same text.
      all.push_back(json{{"label", w->label()}, {"windowLabel", w->label()}});
    }
    call.resolve(all);
    return true;
  }
  // Checked before the lookup for the same reason as in the window area: finding the window may
  // reject the call.
  if (command != "webview_position" && command != "webview_size" &&
      command != "internal_toggle_devtools") {
    return false;
  }
  Window* window = target_window(app, call);
  if (window == nullptr) return true;
  GtkWidget* view = GTK_WIDGET(window->web_view());
  const int scale = gtk_widget_get_scale_factor(view);
  if (command == "webview_position") {
    int x = 0, y = 0;
    // Translates the view's top left corner into the window's coordinates, so the position is
    // relative to the window and not to the screen.
    gtk_widget_translate_coordinates(view, window->gtk_window(), 0, 0, &x, &y);
    call.resolve(point(x, y, scale));
  } else if (command == "webview_size") {
    call.resolve(
        extent(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale));
  } else {
    WebKitWebView* web = window->web_view();
    // The inspector is available only with developer extras enabled, so this comes before showing
    // it.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(web), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(web);
    // The open flag is kept on the inspector object itself and so lasts across calls. Null means
    // this is the first toggle for this inspector. The key must be the same wherever the flag is
    // read or set.
    auto* open = static_cast<bool*>(g_object_get_data(G_OBJECT(inspector), "trellis-open"));
    if (open == nullptr) {
      open = new bool(false);
      // The inspector now owns the flag and deletes it through this callback when it is destroyed.
      g_object_set_data_full(G_OBJECT(inspector), "trellis-open", open,
                             [](gpointer p) { delete static_cast<bool*>(p); });
      // Connected once, along with creating the flag. It clears the flag when the user closes the
      // inspector by hand; otherwise the next toggle would try to close it instead of opening it.
      g_signal_connect(
          inspector, "closed", G_CALLBACK(+[](WebKitWebInspector* i, gpointer) {
            if (auto* flag = static_cast<bool*>(g_object_get_data(G_OBJECT(i), "trellis-open"))) {
              *flag = false;
            }
          }),
          nullptr);
    }
    if (*open) {
      webkit_web_inspector_close(inspector);
      *open = false;
    } else {
      webkit_web_inspector_show(inspector);
      *open = true;
    }
    // The answer is the new state: true after showing, false after closing.
    call.resolve(*open);
  }
  return true;
}

}  // namespace frame::core
