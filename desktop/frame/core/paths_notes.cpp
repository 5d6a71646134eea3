// The path and notification areas: the user's and the application's folders and path texts,
// and desktop notifications through the framework's notifier. Notifications are shown at once:
// the desktop's notification service keeps no schedule, so nothing is ever pending.
#include <glib.h>

#include "desktop/frame/core/common.hpp"
#include "desktop/frame/path_text.hpp"

namespace frame::core {
namespace {

// Name of the event sent when a user picks an action on a notification. The callback set up by
// register_listener emits it with {id, action} as its payload.
constexpr std::string_view kActionEvent = "trellis://notification-action";

// GLib returns null for a special folder that isn't configured, and building a std::string from
// null is undefined, so null becomes "". The returned text belongs to GLib and must not be freed
// here.
std::string special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  return dir != nullptr ? dir : "";
}

// The folder a directory name stands for; empty when this desktop has none.
std::optional<std::string> directory(App& app, std::string_view name) {
  // Two kinds of failure leave this function: an empty string for a known name whose folder can't
  // be found, and nullopt for a name that matches no line below. path_area turns each into its own
  // error message, so keep them apart.
  const std::string id = app.context().config.identity.identifier;
  const std::string data = g_get_user_data_dir();
  const std::string config = g_get_user_config_dir();
  const std::string cache = g_get_user_cache_dir();
  const std::string home = g_get_home_dir();
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return cache;
  if (name == "config") return config;
  if (name == "data" || name == "localData") return data;
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "home") return home;
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "font") return data + "/fonts";
  if (name == "executable") return home + "/.local/bin";
  if (name == "appConfig") return config + "/" + id;
  if (name == "appData" || name == "appLocalData") return data + "/" + id;
  if (name == "appCache") return cache + "/" + id;
  // Application folders are the user's folder plus the identifier. With data
  // "/home/u/.local/share" and identifier "org.example.app", appLog gives
  // "/home/u/.local/share/org.example.app/logs".
  if (name == "appLog") return data + "/" + id + "/logs";
  // The resource folder is the one holding the running program: "/opt/demo/bin/demo" gives
  // "/opt/demo/bin". The error_code overload keeps a failed link read from throwing; it yields the
  // empty string instead.
  if (name == "resource") {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : program.parent_path().string();
  }
  return std::nullopt;
}

std::string current_dir() {
  // Unlike the folder getters above, g_get_current_dir hands over a newly allocated string, so it
  // is copied and then freed.
  gchar* cwd = g_get_current_dir();
  std::string out = cwd != nullptr ? cwd : "/";
  g_free(cwd);
  return out;
}

// One notification from its options: {title, body?, id?}; its id, or the error text.
void show_one(App& app, const Invoke& call, const json& options,
              std::function<void(std::expected<json, std::string>)> done) {
  // Every early exit calls done before returning, because the caller answers its call, or counts
  // down its batch, only from there. On these exits done runs before show_one returns.
  if (!options.is_object()) {
    done(std::unexpected("invalid args `options` for command `" + call.command() +
                         "`: expected an object"));
    return;
  }
  if (options.contains("schedule") && !options["schedule"].is_null()) {
    done(std::unexpected("Command " + call.command() +
                         " cannot schedule notifications on Linux: the desktop's notification "
                         "service shows them at once"));
    return;
  }
  // Wraps the options object as the arguments of a second Invoke, so optional_text looks up title
  // and body inside the options and not among the arguments of the outer call.
  const Invoke opts(call.command(), options, call.window(), call.webview(), call.origin(), nullptr);
  const auto title = opts.optional_text("title");
  const auto body = opts.optional_text("body");
  if (!title || !body) {
    done(std::unexpected(!title ? title.error() : body.error()));
    return;
  }
  State& s = state(app);
  // The counter moves on even when the options bring their own id. With the counter at 5 and an id
  // of 40, the notification is 40 and the next one without an id gets 6. An id that isn't an
  // integer is ignored, and the counter's number stands.
  std::int32_t id = s.next_notification++;
  if (options.contains("id") && options["id"].is_number_integer()) {
    id = options["id"].get<std::int32_t>();
  }
  json shown = {{"id", id}, {"title", title->value_or("")}, {"body", body->value_or("")}};
  App* a = &app;
  // The callback holds copies of the id and the shown record, so it needs neither options nor the
  // caller's locals when it runs. It does keep a plain pointer to the app, which must still exist
  // then.
  app.notifier().show(id, title->value_or(""), body->value_or(""),
                      [a, id, shown, done = std::move(done)](std::optional<std::string> error) {
                        if (error) {
                          done(std::unexpected(std::move(*error)));
                          return;
                        }
                        // Recorded only once the notifier reports no error, so get_active doesn't
                        // list a notification that failed to show. Showing an id again replaces
                        // its earlier record.
                        state(*a).active[id] = shown;
                        done(json(id));
                      });
}

std::expected<std::vector<std::int32_t>, std::string> ids(const Invoke& call) {
  const auto found = call.args().find("notifications");
  if (found == call.args().end() || !found->is_array()) {
    return std::unexpected("invalid args `notifications` for command `" + call.command() +
                           "`: expected an array");
  }
  std::vector<std::int32_t> out;
  for (const json& each : *found) {
    // Accepts plain ids and objects carrying one, so [3, {"id": 4}] gives 3 and 4. The contains
    // check must come first: operator[] on a const json object requires the key to exist.
    const json& id = each.is_object() && each.contains("id") ? each["id"] : each;
    if (!id.is_number_integer()) {
      return std::unexpected("invalid args `notifications` for command `" + call.command() +
                             "`: expected notification ids");
    }
    out.push_back(id.get<std::int32_t>());
  }
  return out;
}

}  // namespace

// Returns true when the command belongs to this area, even if its arguments were bad, and false,
// with the call left unanswered, when it doesn't.
bool path_area(App& app, const Invoke& call, std::string_view command) {
  if (command == "resolve_directory") {
    const auto name = call.text("directory");
    if (failed(call, name)) return true;
    const auto sub = call.optional_text("path");
    if (failed(call, sub)) return true;
    const auto dir = directory(app, *name);
    if (!dir) {
      call.reject("unknown directory " + *name);
    } else if (dir->empty()) {
      call.reject("this desktop has no " + *name + " directory");
    } else {
      call.resolve(sub->has_value() ? path_text::join({*dir, **sub}) : path_text::normalize(*dir));
    }
  } else if (command == "resolve" || command == "join") {
    const auto parts = texts(call, "paths");
    if (failed(call, parts)) return true;
    // Only resolve is given the current directory; join works from the listed parts alone.
    call.resolve(command == "join" ? path_text::join(*parts)
                                   : path_text::resolve(*parts, current_dir()));
  } else if (command == "normalize" || command == "dirname" || command == "extname" ||
             command == "basename" || command == "is_absolute") {
    // These commands share the path argument, so it is read once. basename is the final else
    // below: a command added to the condition above without its own branch would be handled as
    // basename.
    const auto path = call.text("path");
    if (failed(call, path)) return true;
    if (command == "normalize") {
      call.resolve(path_text::normalize(*path));
    } else if (command == "dirname") {
      call.resolve(path_text::dirname(*path));
    } else if (command == "extname") {
      call.resolve(path_text::extname(*path));
    } else if (command == "is_absolute") {
      call.resolve(path_text::is_absolute(*path));
    } else {
      const auto ext = call.optional_text("ext");
      if (failed(call, ext)) return true;
      call.resolve(path_text::basename(*path, ext->value_or("")));
    }
  } else {
    return false;
  }
  return true;
}

bool notification_area(App& app, const Invoke& call, std::string_view command) {
  State& s = state(app);
  if (command == "is_permission_granted") {
    call.resolve(true);
  } else if (command == "request_permission" || command == "permission_state" ||
             command == "check_permissions") {
    // The desktop asks nobody before a notification shows.
    call.resolve("granted");
  } else if (command == "notify" || command == "show") {
    const auto found = call.args().find("options");
    // Missing options are passed as null, which show_one turns down as not being an object, so
    // that error text is written in one place.
    show_one(app, call, found != call.args().end() ? *found : json(nullptr),
             [call](std::expected<json, std::string> id) {
               if (id) {
                 call.resolve(*id);
               } else {
                 call.reject(id.error());
               }
             });
  } else if (command == "batch") {
    const auto found = call.args().find("notifications");
    if (found == call.args().end() || !found->is_array()) {
      call.reject("invalid args `notifications` for command `" + call.command() +
                  "`: expected an array");
      return true;
    }
    // Shared by the callbacks of one batch, which may finish in any order or after this function
    // has returned.
    struct Batch {
      json ids;
      std::size_t left;
      bool failed = false;
    };
    auto batch = std::make_shared<Batch>(Batch{json::array(), found->size()});
    // An empty batch must be answered here, since the loops below don't run and no callback would
    // ever do it.
    if (found->empty()) call.resolve(json::array());
    // Every slot exists before the first notification is shown, so a callback can store its id at
    // its own index and the answer keeps the order of the request.
    for (std::size_t i = 0; i < found->size(); ++i) batch->ids.push_back(nullptr);
    for (std::size_t i = 0; i < found->size(); ++i) {
      show_one(app, call, (*found)[i], [call, batch, i](std::expected<json, std::string> id) {
        if (!id) {
          // Only the first failure rejects the call; the flag then blocks further rejections and
          // the final resolve. The other notifications are still shown. If the second of three
          // fails, the call is rejected once, and left still counts from 3 to 0.
          if (!batch->failed) call.reject(id.error());
          batch->failed = true;
        } else {
          batch->ids[i] = *id;
        }
        if (--batch->left == 0 && !batch->failed) call.resolve(batch->ids);
      });
    }
  } else if (command == "get_pending") {
    call.resolve(json::array());
  } else if (command == "cancel") {
    // The ids are checked for form only; with nothing ever pending, there is nothing to cancel.
    const auto list = ids(call);
    if (failed(call, list)) return true;
    call.resolve(nullptr);
  } else if (command == "get_active") {
    json out = json::array();
    for (const auto& [id, shown] : s.active) out.push_back(shown);
    call.resolve(out);
  } else if (command == "remove_active") {
    const auto list = ids(call);
    if (failed(call, list)) return true;
    for (const std::int32_t id : *list) {
      // Closes just the ids that were on record. With only 7 active, [7, 7, 9] closes 7 once and
      // passes over the rest without an error.
      if (s.active.erase(id) > 0) app.notifier().close(id);
    }
    call.resolve(nullptr);
  } else if (command == "register_listener") {
    const auto event = call.text("event");
    if (failed(call, event)) return true;
    if (*event != "actionPerformed") {
      call.reject("Command " + call.command() + " knows no event " + *event +
                  " on Linux (only actionPerformed)");
      return true;
    }
    // The notifier is hooked once, at the first registration, and stays hooked after listeners are
    // removed. A second hook could emit the same action twice.
    if (!s.action_listener) {
      s.action_listener = true;
      App* a = &app;
      app.notifier().on_action([a](std::int32_t id, const std::string& action) {
        State& st = state(*a);
        // Drops actions when nobody listens any more, or when the notification isn't on record,
        // for example after remove_active.
        if (st.notification_listeners.empty() || !st.active.contains(id)) return;
        // One event goes out per action, however many listeners are registered.
        a->emit(std::string(kActionEvent), json{{"id", id}, {"action", action}});
      });
    }
    const std::uint32_t number = s.next_listener++;
    s.notification_listeners.emplace(number, *event);
    // The number is the handle that remove_listener expects back as id.
    call.resolve(number);
  } else if (command == "remove_listener") {
    const auto id = call.integer("id");
    if (failed(call, id)) return true;
    // Erasing a number that isn't registered changes nothing, and the call still resolves.
    s.notification_listeners.erase(static_cast<std::uint32_t>(*id));
    call.resolve(nullptr);
  } else if (command == "register_action_types" || command == "list_channels" ||
             command == "create_channel" || command == "delete_channel") {
    // Channels and action types declared ahead are the mobile platforms'; the desktop's
    // notification service takes each notification's actions with it.
    call.reject(unavailable(call));
  } else {
    return false;
  }
  return true;
}

}  // namespace frame::core
