/*
 * Connects a program to the Linux desktop. Notifications and the file manager are reached over the
 * session D-Bus, addresses are opened through GIO, and launch at login and link schemes rest on
 * .desktop files. Those files and the saved window state are written by write_file_atomic, so a
 * reader finds the old or the new content and never half of it. The notifier's replies and signals
 * arrive through the GLib main context, which has to be running for them to be heard. Deep links
 * keep their addresses and listeners behind a mutex.
 */
#include "desktop/frame/addons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace frame {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyInterface = "org.freedesktop.Notifications";

// Takes over the error and frees it, so callers must not touch it afterwards. The fallback serves
// when GLib gave no message.
std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Quotes one argument of a desktop entry's Exec key, then escapes it as a string value.
std::string exec_argument(const std::string& argument) {
  // Two layers, in this order. Quoting puts a backslash before special characters, and the string
  // layer then doubles each backslash. A path a$b becomes "a\$b" and is stored as "a\\$b"; one
  // backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign would start a field code such as %u, so a literal one is doubled.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A desktop entry's value: one line, no control characters.
std::string entry_value(const std::string& text) {
  std::string out;
  // A newline in the value would start a new line of the entry and could add a key. The cast
  // matters where char is signed: bytes of UTF-8 letters would be negative there and turn into
  // blanks.
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  return out;
}

// An empty file gives an empty string; nullopt is kept for one that cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

}  // namespace

// Writes a temporary file, flushes it and renames it over the target. Missing parent folders are
// created. On failure the old file stays as it was.
Result<void> write_file_atomic(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  // Kept in the target's own folder because rename cannot cross file systems: state.json is
  // written as .state.json.tmp. The name is the same each time, so two writes to one path must not
  // overlap.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; a signal that
    // interrupts it just means another try.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink can overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("cannot write " + temp.string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail("cannot write " + temp.string() + ": " + why);
  }
  // Comes after fsync: renaming first could leave the new name on unwritten data after a crash.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail("cannot replace " + path.string() + ": " + why);
  }
  // Flushing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- notifications ----

struct BusNotifier::Shared {
  std::string app_name;
  // Null until connect succeeds; afterwards it holds a reference that the destructor gives back.
  GDBusConnection* bus = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint watch = 0;
  std::string owner;                          // unique name of the service's current owner
  std::map<std::uint32_t, std::int32_t> ids;  // the service's id -> ours
  std::vector<std::function<void(std::int32_t, const std::string&)>> handlers;

  // The signal callbacks and the name watch hold a plain pointer to this object, so they have to
  // be ended before it goes. An id of 0 means there is nothing to end.
  ~Shared() {
    if (bus != nullptr) {
      if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
      if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
      g_object_unref(bus);
    }
    if (watch != 0) g_bus_unwatch_name(watch);
  }

  // The session bus, connected on first use; the error text when there is none.
  std::optional<std::string> connect() {
    // Later calls return here. After a failure the pointer is still null, so the next call tries
    // again.
    if (bus != nullptr) return std::nullopt;
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return gerror_text(error, "no session bus");
    // The callbacks keep `owner` up to date as the service starts, stops or is replaced. Until the
    // first one runs the name is empty and from_service turns signals away.
    watch = g_bus_watch_name_on_connection(
        bus, kNotifyName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* owner, gpointer data) {
          static_cast<Shared*>(data)->owner = owner;
        },
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<Shared*>(data)->owner.clear();
        },
        this, nullptr);
    action_subscription = g_dbus_connection_signal_subscribe(
        bus, kNotifyName, kNotifyInterface, "ActionInvoked", kNotifyPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Shared::on_action_signal, this, nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(
        bus, kNotifyName, kNotifyInterface, "NotificationClosed", kNotifyPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Shared::on_closed_signal, this, nullptr);
    return std::nullopt;
  }

  // A signal carries its sender's unique name, such as :1.42, and not the well-known one, so it is
  // compared with the owner last seen.
  bool from_service(const char* sender) const {
    return sender != nullptr && !owner.empty() && owner == sender;
  }

  static void on_action_signal(GDBusConnection*, const char* sender, const char*, const char*,
                               const char*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Shared*>(data);
    // The type is checked before unpacking, as g_variant_get needs a format that matches the
    // value.
    if (!self->from_service(sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      return;
    }
    guint32 server_id = 0;
    const char* key = nullptr;
    // With & the string is borrowed from `parameters` and must not be freed.
    g_variant_get(parameters, "(u&s)", &server_id, &key);
    const auto found = self->ids.find(server_id);
    // The service may announce actions on other programs' notifications too; ids not recorded by
    // show are ignored.
    if (found == self->ids.end()) return;
    // The click on the notification itself is passed on as "tap"; other keys keep their name.
    const std::string action = std::string(key) == "default" ? "tap" : std::string(key);
    // A handler may add another; those hear the next action.
    const auto handlers = self->handlers;
    for (const auto& handler : handlers) handler(found->second, action);
  }

  static void on_closed_signal(GDBusConnection*, const char* sender, const char*, const char*,
                               const char*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Shared*>(data);
    if (!self->from_service(sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      return;
    }
    guint32 server_id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    // Forgets the pair so the map does not grow and a late action on this id finds nothing. An
    // unknown id is harmless. The reason is unpacked because the format requires it.
    self->ids.erase(server_id);
  }
};

BusNotifier::BusNotifier(std::string app_name) : shared_(std::make_shared<Shared>()) {
  shared_->app_name = std::move(app_name);
}

BusNotifier::~BusNotifier() = default;

// Connects right away so that actions can be heard. An error is dropped here, and show will try
// again and report it.
void BusNotifier::on_action(std::function<void(std::int32_t, const std::string&)> handler) {
  shared_->handlers.push_back(std::move(handler));
  shared_->connect();
}

// The map runs from the service's id to ours, so this searches by value. Nothing happens for an id
// that was not shown or has already closed.
void BusNotifier::close(std::int32_t id) {
  if (shared_->bus == nullptr) return;
  for (const auto& [server_id, ours] : shared_->ids) {
    if (ours != id) continue;
    // Sent without waiting for an answer. The pair stays in the map until the service signals that
    // the notification closed.
    g_dbus_connection_call(shared_->bus, kNotifyName, kNotifyPath, kNotifyInterface,
                           "CloseNotification", g_variant_new("(u)", server_id), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr, nullptr);
    return;
  }
}

// `done` gets nullopt on success or an error text. Without a bus it is called before show returns,
// otherwise later from the main context.
void BusNotifier::show(std::int32_t id, std::string title, std::string body,
                       std::function<void(std::optional<std::string>)> done) {
  if (auto error = shared_->connect()) {
    done(std::move(error));
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The default action is what a click on the notification invokes.
  g_variant_builder_add(&actions, "s", "default");
  // Actions are a flat list of key and label in turn, so "Open" is the label of "default".
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // 0 means no earlier notification is replaced, the empty string means no icon, and -1 leaves the
  // display time to the service. Building the tuple uses up both builders, and the call takes over
  // the tuple.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", shared_->app_name.c_str(), 0u, "",
                                       title.c_str(), body.c_str(), &actions, &hints, -1);
  // Carries what the reply needs. The weak pointer lets the notifier be destroyed while a call is
  // still under way.
  struct Call {
    std::weak_ptr<Shared> shared;
    std::int32_t id;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* call = new Call{shared_, id, std::move(done)};
  g_dbus_connection_call(
      shared_->bus, kNotifyName, kNotifyPath, kNotifyInterface, "Notify", parameters,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the raw pointer, so the record is freed on both ways out.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          call->done(gerror_text(error, "the notification service did not answer"));
          return;
        }
        guint32 server_id = 0;
        g_variant_get(reply, "(u)", &server_id);
        g_variant_unref(reply);
        // If the service answers 17 for our id 3, this stores 17 -> 3, which on_action_signal
        // later uses to find 3. With the notifier gone the pair is dropped, but `done` still runs.
        if (auto shared = call->shared.lock()) shared->ids[server_id] = call->id;
        call->done(std::nullopt);
      },
      call);
}

// ---- opener ----

void DesktopOpener::open_url(const std::string& url) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> DesktopOpener::launch_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error != nullptr ? error->message : "the address could not be opened";
  if (error != nullptr) g_error_free(error);
  return text;
}

namespace {

// Asks the file manager to show the file: ShowItems([uri], "") on the session bus. With `wait`,
// blocks for its answer and gives the error text of a failure.
std::optional<std::string> show_items(const std::string& path, bool wait) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return gerror_text(error, "no session bus");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_object_unref(bus);
    return gerror_text(error, "not a local path");
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  // The builder has made its own copy of the string.
  g_free(uri);
  GVariant* arguments = g_variant_new("(ass)", &items, "");
  std::optional<std::string> failure;
  if (wait) {
    // Blocks the calling thread for up to 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
        10'000, nullptr, &error);
    if (reply == nullptr) {
      failure = gerror_text(error, "the file manager did not answer");
    } else {
      g_variant_unref(reply);
    }
  } else {
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", arguments, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr, nullptr);
  }
  // Fine even with a call still under way, since GIO keeps its own reference until that ends.
  g_object_unref(bus);
  return failure;
}

}  // namespace

// For callers that need no result: errors, even a missing session bus, are dropped.
void DesktopOpener::reveal(const std::string& path) {
  show_items(path, false);
}

std::optional<std::string> DesktopOpener::show_item(const std::string& path) {
  return show_items(path, true);
}

// ---- launch at login ----

Autostart::Autostart(std::string identifier, std::string name, fs::path program)
    : identifier_(std::move(identifier)), name_(std::move(name)), program_(std::move(program)) {}

// Named after the display name when there is one, otherwise after the identifier. In the second
// case this equals old_entry_path, which is why the methods below compare the two before removing
// the old file.
fs::path Autostart::entry_path() const {
  const std::string& stem = name_.empty() ? identifier_ : name_;
  return fs::path(g_get_user_config_dir()) / "autostart" / (stem + ".desktop");
}

fs::path Autostart::old_entry_path() const {
  return fs::path(g_get_user_config_dir()) / "autostart" / (identifier_ + ".desktop");
}

namespace {

// A file that does not exist counts as removed: fs::remove reports no error for it.
Result<void> remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<void> Autostart::enable() {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_value(name_) +
                            "\nExec=" + exec_argument(program_.string()) +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // The new entry is written before the old one goes, so a failed write leaves the old entry
  // working.
  if (auto written = write_file_atomic(entry_path(), entry); !written) return written;
  // With equal paths, going on would delete the entry just written.
  if (old_entry_path() == entry_path()) return {};
  return remove_entry(old_entry_path());
}

// Both names are removed, since either file would start the program at login.
Result<void> Autostart::disable() {
  if (auto removed = remove_entry(entry_path()); !removed) return removed;
  if (old_entry_path() == entry_path()) return {};
  return remove_entry(old_entry_path());
}

// Moves an entry from the old name to the new without turning the feature on: with no old file
// nothing happens. With just the old one, enable writes the new and removes the old; with both,
// the old one goes.
Result<void> Autostart::replace_old_entry() {
  if (old_entry_path() == entry_path()) return {};
  std::error_code ec;
  if (!fs::exists(old_entry_path(), ec)) return {};
  if (!fs::exists(entry_path(), ec)) return enable();
  return remove_entry(old_entry_path());
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  const auto status = fs::status(entry_path(), ec);
  // A missing entry means "off" and is not an error; other failures are passed on, as the answer
  // is then unknown.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("cannot read " + entry_path().string() + ": " + ec.message());
  }
  return fs::is_regular_file(status);
}

// ---- deep links ----

DeepLink::DeepLink(std::vector<std::string> schemes, std::string identifier, std::string name)
    : schemes_(std::move(schemes)), identifier_(std::move(identifier)), name_(std::move(name)) {}

bool DeepLink::is_link(const std::string& text) const {
  for (const std::string& scheme : schemes_) {
    // The colon must follow the scheme directly, so with scheme "abc" the text ABC:x is a link and
    // abcd:x is not. The length test comes first to keep the index in range.
    if (text.size() > scheme.size() && text[scheme.size()] == ':' &&
        g_ascii_strncasecmp(text.c_str(), scheme.c_str(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Writes an entry that names this program as handler for the schemes, then makes it the default
// for each one. With no schemes it does nothing.
Result<void> DeepLink::register_schemes(const fs::path& program) const {
  if (schemes_.empty()) return {};
  const fs::path entry_file =
      fs::path(g_get_user_data_dir()) / "applications" / (identifier_ + ".desktop");
  std::string mime;
  for (const std::string& scheme : schemes_) mime += "x-scheme-handler/" + scheme + ";";
  // %u stands outside exec_argument, which would double its percent sign; the desktop puts the
  // address there.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_value(name_) +
                            "\nExec=" + exec_argument(program.string()) +
                            " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
  // Rewritten just when the text differs. A file that cannot be read gives nullopt, which also
  // differs.
  if (read_file(entry_file) != entry) {
    if (auto written = write_file_atomic(entry_file, entry); !written) return written;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file.c_str());
  if (info == nullptr) return fail("the desktop does not read " + entry_file.string());
  std::optional<std::string> problem;
  for (const std::string& scheme : schemes_) {
    GError* error = nullptr;
    const std::string type = "x-scheme-handler/" + scheme;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      // The loop goes on, so one refused scheme does not keep the others from being registered.
      // The last failure is the one returned.
      problem = gerror_text(error, "cannot register " + scheme);
    }
  }
  g_object_unref(info);
  if (problem) return fail(*problem);
  return {};
}

// Replaces the addresses held so far. Element 0 is the program's name, and arguments that are not
// links are passed over.
void DeepLink::set_start_arguments(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  current_.clear();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (is_link(argv[i])) current_.push_back(argv[i]);
  }
}

std::vector<std::string> DeepLink::start_addresses() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLink::handle_second_start(const std::vector<std::string>& argv) {
  // Accepts exactly one argument, and it must be a link, unlike set_start_arguments, which picks
  // links out of any number.
  if (argv.size() != 2 || !is_link(argv[1])) return;
  std::vector<std::function<void(const std::vector<std::string>&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = {argv[1]};
    // Copied so that the lock is released before the calls; a listener may then call listen or
    // start_addresses without blocking on it.
    listeners = listeners_;
  }
  const std::vector<std::string> urls{argv[1]};
  for (const auto& listener : listeners) listener(urls);
}

// Hears later starts only. Addresses that came before have to be fetched with start_addresses.
void DeepLink::listen(std::function<void(const std::vector<std::string>&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

// ---- window state ----

std::map<std::string, WindowState> WindowStateStore::load() const {
  std::map<std::string, WindowState> states;
  const auto text = read_file(file_);
  // A missing file, broken JSON and a top level that is not an object all give an empty map, so
  // the caller sees no error.
  if (!text) return states;
  // The false turns exceptions off; text that does not parse gives a discarded value, which is not
  // an object.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    // Starts from the type's defaults, and a key that is missing or of the wrong type leaves its
    // default in place.
    WindowState state;
    auto number = [&](const char* key, int& out) {
      const auto found = entry.find(key);
      if (found != entry.end() && found->is_number_integer()) {
        const auto v = found->get<std::int64_t>();
        // The limits are checked before narrowing to int. A width of 1200 is taken, while 1000000
        // is ignored and not cut down.
        if (v > -1'000'000 && v < 1'000'000) out = static_cast<int>(v);
      }
    };
    auto flag = [&](const char* key, bool& out) {
      const auto found = entry.find(key);
      if (found != entry.end() && found->is_boolean()) out = found->get<bool>();
    };
    number("width", state.width);
    number("height", state.height);
    number("x", state.x);
    number("y", state.y);
    flag("maximized", state.maximized);
    flag("visible", state.visible);
    flag("decorated", state.decorated);
    flag("fullscreen", state.fullscreen);
    states.emplace(label, state);
  }
  return states;
}

// Writes the whole map, so a window missing from `states` disappears from the file.
Result<void> WindowStateStore::save(const std::map<std::string, WindowState>& states) const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    json[label] = {{"width", s.width},
                   {"height", s.height},
                   {"x", s.x},
                   {"y", s.y},
                   {"maximized", s.maximized},
                   {"visible", s.visible},
                   {"decorated", s.decorated},
                   {"fullscreen", s.fullscreen}};
  }
  // With `replace`, bytes in a label that are not UTF-8 become the replacement character; by
  // default dump would throw.
  return write_file_atomic(file_,
                           json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace frame
