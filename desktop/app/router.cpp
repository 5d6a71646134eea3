#include "desktop/app/router.hpp"

#include "desktop/shell/commands.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::app {

const std::vector<std::string>& app_commands() {
  static const std::vector<std::string> names = {"drive_panel_hide", "drive_open_window",
                                                 "drive_quit"};
  return names;
}

void panel_hide(frame::App& app) {
  frame::Window* panel = app.window(kPanelWindow);
  if (panel == nullptr || !panel->is_visible()) return;
  panel->hide();
  app.emit(std::string(kPanelEvent), nlohmann::json{{"open", false}});
}

namespace {

void open_window(frame::App& app, const frame::Invoke& call) {
  const auto path = call.optional_text("path");
  if (!path) {
    call.reject(path.error());
    return;
  }
  panel_hide(app);
  shell::focus_main(app);
  if (!*path) {
    call.resolve(nullptr);
    return;
  }
  const std::string& p = **path;
  if (p.empty() || !p.starts_with('/') || p.starts_with("//")) {
    call.reject("Not a page in Noreth Drive.");
    return;
  }
  app.emit(std::string(shell::kOpenEvent), nlohmann::json{{"path", p}});
  call.resolve(nullptr);
}

}  // namespace

bool dispatch(frame::App& app, const frame::Invoke& call) {
  const std::string& name = call.command();
  if (name == "drive_quit") {
    app.exit(0);
    call.resolve(nullptr);
  } else if (name == "drive_panel_hide") {
    panel_hide(app);
    call.resolve(nullptr);
  } else if (name == "drive_open_window") {
    open_window(app, call);
  } else {
    return false;
  }
  return true;
}

frame::InvokeHandler router() {
  return shell::handler(app_commands(), [](frame::App& app, const frame::Invoke& call) {
    return dispatch(app, call);
  });
}

}  // namespace noreth::app
