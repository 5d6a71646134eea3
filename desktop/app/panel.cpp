/*
 * Shows and hides the panel window and turns GDK's monitor data into the physical pixels that
 * place works in. toggle passes a visible window to hide; otherwise it collects the monitors,
 * moves the window beside the icon, shows it and starts a refresh. The two functions share the
 * Panel state: hide stores the time and toggle compares it, both under the mutex.
 */
#include <gtk/gtk.h>

#include "desktop/app/drive.hpp"
#include "desktop/app/panel.hpp"

namespace noreth::app::panel {

namespace {

Area area(const GdkRectangle& r, double scale) {
  return Area{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// GDK gives both rectangles in logical pixels, so a monitor 1920 wide at scale 2 becomes 3840
// here.
Monitor monitor(GdkMonitor* m) {
  GdkRectangle full{}, work{};
  gdk_monitor_get_geometry(m, &full);
  gdk_monitor_get_workarea(m, &work);
  const double scale = gdk_monitor_get_scale_factor(m);
  return Monitor{area(full, scale), area(work, scale), scale};
}

}  // namespace

void hide(frame::App& app) {
  frame::Window* window = app.window(kWindow);
  // A window that is already hidden keeps its old hidden_at, so repeated calls don't prolong the
  // re-open guard.
  if (window == nullptr || !window->is_visible()) return;
  window->hide();
  if (auto state = app.state<Panel>()) {
    std::lock_guard lock(state->mutex);
    state->hidden_at = std::chrono::steady_clock::now();
  }
  app.emit(std::string(kEvent), nlohmann::json{{"open", false}});
}

void toggle(frame::App& app, const IconRect& icon) {
  frame::Window* window = app.window(kWindow);
  if (window == nullptr) return;
  if (window->is_visible()) {
    hide(app);
    return;
  }
  if (auto state = app.state<Panel>()) {
    std::lock_guard lock(state->mutex);
    // Hidden at 1000 ms, a toggle at 1200 ms is ignored and one at 1300 ms shows the window.
    if (state->hidden_at && std::chrono::steady_clock::now() - *state->hidden_at < kReopenGuard)
      return;
  }
  std::vector<Monitor> monitors;
  std::optional<Monitor> primary;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) monitors.push_back(monitor(m));
    }
    if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) primary = monitor(m);
  }
  const Point at = place(icon, monitors, primary);
  // The toolkit places windows in logical pixels.
  const int scale = std::max(1, gtk_widget_get_scale_factor(window->gtk_window()));
  gtk_window_move(GTK_WINDOW(window->gtk_window()), at.x / scale, at.y / scale);
  window->show();
  window->focus();
  app.emit(std::string(kEvent), nlohmann::json{{"open", true}});
  if (auto drive = app.state<Drive>()) start_refresh(drive);
}

}  // namespace noreth::app::panel
