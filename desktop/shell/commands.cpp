/*
 * Answers the calls a page makes to the shell. The combined handler looks at the command's name
 * first and passes the call either to the application's table or to shell_command, which reads the
 * arguments, fetches the shared state it needs and resolves or rejects the call. A command that
 * fails on its arguments is rejected and still counts as handled; only an unknown name gives
 * false. Some answers come later, from callbacks that hold their own copy of the call.
 */
#include "desktop/shell/commands.hpp"

#include <algorithm>

#include "desktop/shell/app_update.hpp"
#include "desktop/shell/auth.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/notes.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::shell {

const std::vector<std::string>& shell_commands() {
  static const std::vector<std::string> names = {
      "notify",       "notify_permission", "notify_request", "set_badge",     "auth_begin",
      "auth_cancel",  "auth_set_token",    "auth_token",     "bundle_info",   "bundle_restart",
      "update_state", "open_external",     "autostart_get",  "autostart_set",
  };
  return names;
}

namespace {

// Rejects the call with the argument error and tells whether there was one.
template <class T>
bool bad(const frame::Invoke& call, const std::expected<T, std::string>& value) {
  // True means that the call has already been answered, so the caller must return without
  // answering again. Only after false may the value be dereferenced.
  if (value) return false;
  call.reject(value.error());
  return true;
}

// The shared state a command needs; the call is rejected with the framework's wording when it is
// not managed.
template <class T>
std::shared_ptr<T> managed(frame::App& app, const frame::Invoke& call, std::string_view field) {
  // A null result has already been rejected here; callers just return true.
  auto state = app.state<T>();
  if (!state) {
    call.reject("state not managed for field `" + std::string(field) + "` on command `" +
                call.command() + "`");
  }
  return state;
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
    auto notes = managed<Notes>(app, call, "notes");
    if (!notes) return true;
    // The callback captures the call by value, so it can still answer after this function has
    // returned.
    notify(app, *notes, *title, *body, *url, [call](std::expected<std::int32_t, std::string> id) {
      if (id) {
        call.resolve(*id);
      } else {
        call.reject(id.error());
      }
    });
  } else if (name == "notify_permission" || name == "notify_request") {
    // There is nothing to ask for: both the query and the request answer "granted".
    call.resolve("granted");
  } else if (name == "set_badge") {
    const auto count = call.integer("count");
    if (bad(call, count)) return true;
    // Without a main window the badge is skipped, yet the call still succeeds.
    if (app.window(kMainWindow) != nullptr) {
      // Zero and negative counts clear the badge: 3 shows 3, while 0 and -1 pass nullopt.
      app.set_badge(*count >= 1 ? std::optional<std::int64_t>(*count) : std::nullopt);
    }
    call.resolve(nullptr);
  } else if (name == "auth_begin") {
    const auto again = call.boolean("again");
    if (bad(call, again)) return true;
    auto auth = managed<Auth>(app, call, "auth");
    if (!auth) return true;
    if (auto error = auth::auth_begin(app, *auth, *again)) {
      call.reject(*error);
    } else {
      call.resolve(nullptr);
    }
  } else if (name == "auth_cancel") {
    // Unlike auth_begin, a missing Auth is no error here: there is nothing to cancel.
    if (auto auth = app.state<Auth>()) auth::auth_cancel(*auth);
    call.resolve(nullptr);
  } else if (name == "auth_set_token") {
    const auto token = call.optional_text("token");
    if (bad(call, token)) return true;
    if (auto auth = app.state<Auth>()) auth::auth_set_token(*auth, *token);
    call.resolve(nullptr);
  } else if (name == "auth_token") {
    auto auth = app.state<Auth>();
    if (!auth) {
      call.reject("channel closed");
      return true;
    }
    // Answers once the token state is loaded. No state at all rejects the call; a state of any
    // kind other than Token resolves with null, so the page can tell "no token" from a failure.
    auth->when_loaded([call](const std::optional<TokenState>& state) {
      if (!state) {
        call.reject("channel closed");
      } else if (state->kind == TokenState::Kind::Token) {
        call.resolve(state->token);
      } else {
        call.resolve(nullptr);
      }
    });
  } else if (name == "update_state") {
    auto bundles = managed<Bundles>(app, call, "bundles");
    if (!bundles) return true;
    call.resolve(app_update::update_state(*bundles));
  } else if (name == "bundle_info") {
    auto bundles = managed<Bundles>(app, call, "bundles");
    if (!bundles) return true;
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
    // An address that maps to a path of the application opens inside it; any other goes outside.
    if (auto path = links::app_path(*url)) {
      links::open_in_app(app, *path);
    } else {
      links::open_outside(app, *url);
    }
    call.resolve(nullptr);
  } else if (name == "autostart_get") {
    const auto on = app.autostart().is_enabled();
    // A failed query reads as off.
    call.resolve(on.value_or(false));
  } else if (name == "autostart_set") {
    const auto on = call.boolean("on");
    if (bad(call, on)) return true;
    const auto changed = *on ? app.autostart().enable() : app.autostart().disable();
    if (!changed) {
      call.reject(changed.error().message);
      return true;
    }
    // Asks the system again instead of trusting the request, so the menu and the page both show
    // the state actually in force.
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
    // The application's list is searched first, so a name in both tables goes to the application.
    // Its result is returned as it is: false from there does not fall through to the shell.
    if (std::find(app_names.begin(), app_names.end(), call.command()) != app_names.end()) {
      return app_table(app, call);
    }
    return shell_command(app, call);
  };
}

}  // namespace noreth::shell
