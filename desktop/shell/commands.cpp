#include "desktop/shell/commands.hpp"

#include <algorithm>

#include "desktop/shell/bundles.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/notes.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::shell {

const std::vector<std::string>& shell_commands() {
  static const std::vector<std::string> names = {
      "notify",         "notify_permission", "notify_request", "set_badge",     "bundle_info",
      "bundle_restart", "open_external",     "autostart_get",  "autostart_set",
  };
  return names;
}

namespace {

// Rejects the call with the argument error and tells whether there was one.
template <class T>
bool bad(const frame::Invoke& call, const std::expected<T, std::string>& value) {
  if (value) return false;
  call.reject(value.error());
  return true;
}

}  // namespace

bool shell_command(frame::App& app, const frame::Invoke& call) {
  const std::string& name = call.command();
  if (name == "notify") {
    const auto title = call.text("title");
    if (bad(call, title)) return true;
    const auto body = call.text("body");
    if (bad(call, body)) return true;
    const auto url = call.optional_text("url");
    if (bad(call, url)) return true;
    auto notes = app.state<Notes>();
    if (!notes) {
      call.reject("state not managed for field `notes` on command `notify`");
      return true;
    }
    notify(app, *notes, *title, *body, *url, [call](std::expected<std::int32_t, std::string> id) {
      if (id) {
        call.resolve(*id);
      } else {
        call.reject(id.error());
      }
    });
  } else if (name == "notify_permission" || name == "notify_request") {
    call.resolve("granted");
  } else if (name == "set_badge") {
    const auto count = call.integer("count");
    if (bad(call, count)) return true;
    if (app.window(kMainWindow) != nullptr) {
      app.set_badge(*count >= 1 ? std::optional<std::int64_t>(*count) : std::nullopt);
    }
    call.resolve(nullptr);
  } else if (name == "bundle_info") {
    auto bundles = app.state<Bundles>();
    if (!bundles) {
      call.reject("state not managed for field `bundles` on command `bundle_info`");
      return true;
    }
    call.resolve(bundle::bundle_info(*bundles));
  } else if (name == "bundle_restart") {
    app.restart();
    call.resolve(nullptr);
  } else if (name == "open_external") {
    const auto text = call.text("url");
    if (bad(call, text)) return true;
    AddressError error;
    const auto url = parse_address(*text, &error);
    if (!url) {
      call.reject(error.message);
      return true;
    }
    if (auto path = links::app_path(*url)) {
      links::open_in_app(app, *path);
    } else {
      links::open_outside(app, *url);
    }
    call.resolve(nullptr);
  } else if (name == "autostart_get") {
    const auto on = app.autostart().is_enabled();
    call.resolve(on.value_or(false));
  } else if (name == "autostart_set") {
    const auto on = call.boolean("on");
    if (bad(call, on)) return true;
    const auto changed = *on ? app.autostart().enable() : app.autostart().disable();
    if (!changed) {
      call.reject(changed.error().message);
      return true;
    }
    const bool now = app.autostart().is_enabled().value_or(false);
    menu::login_changed(app, now);
    call.resolve(now);
  } else {
    return false;
  }
  return true;
}

frame::InvokeHandler handler(std::vector<std::string> app_names, frame::InvokeHandler app_table) {
  return [app_names = std::move(app_names), app_table = std::move(app_table)](
             frame::App& app, const frame::Invoke& call) {
    if (std::find(app_names.begin(), app_names.end(), call.command()) != app_names.end()) {
      return app_table(app, call);
    }
    return shell_command(app, call);
  };
}

}  // namespace noreth::shell
