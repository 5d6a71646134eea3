#pragma once
// The application's menu bar: the application submenu (updates, settings, launch at login), Edit,
// View (reload and nine page zoom steps), Window and Help; and the actions of its own items.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/frame/app.hpp"
#include "desktop/frame/menu.hpp"

namespace noreth::shell {

inline constexpr std::array<double, 9> kZoomSteps = {0.67, 0.75, 0.8, 0.9, 1.0,
                                                     1.1,  1.25, 1.5, 1.75};

struct MenuState {
  std::mutex zoom_mutex;
  std::size_t zoom = 4;
};

namespace menu {

// The menu bar; registers MenuState. `extra` items follow "Open at Login".
frame::Result<frame::MenuBar> build(frame::App& app, std::vector<frame::MenuItem> extra = {});
// Carries out the action of one of the shell's items; false for an id it does not know.
bool on_event(frame::App& app, const std::string& id);
void login_changed(frame::App& app, bool on);
void update_ready(frame::App& app);

}  // namespace menu
}  // namespace noreth::shell
