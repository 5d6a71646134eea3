/*
 * Plays the desktop's side of the StatusNotifierItem protocol over a bus connection of its own.
 * The constructor exports the watcher object, listens to signals and may then take the watcher's
 * name; registrations arriving there fill two lists that grow together, and the last sender is the
 * item that later calls address and whose signals are recorded. Replies and signals are handled in
 * callbacks on the main context, so state changes only while that context turns, which the waits
 * do through wait_until. Reads of the item go through one call helper and unpack the GVariant into
 * plain values.
 */
#include "desktop/frame/testing/tray_host.hpp"

#include <gio/gio.h>

#include "desktop/frame/testing/desktop.hpp"

namespace frame::testing {

namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// Turns one (ia{sv}av) node into an entry and calls itself for each child, which arrives boxed in
// a variant. A property that is absent or of another type leaves the field's default, so an entry
// without "enabled" counts as enabled.
HostMenuEntry read_entry(GVariant* layout) {
  HostMenuEntry entry;
  GVariant* props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &entry.number, &props, &children);
  const char* text = nullptr;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag != FALSE;
  if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
  if (g_variant_lookup(props, "children-display", "&s", &text))
    entry.submenu = std::string_view(text) == "submenu";
  g_variant_unref(props);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    entry.children.push_back(read_entry(child));
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  return entry;
}

}  // namespace

// With two equal labels the first wins. The pointer leads into this entry's children and ends with
// them, so the menu must be kept while it is used.
const HostMenuEntry* HostMenuEntry::child(const std::string& text) const {
  for (const HostMenuEntry& c : children) {
    if (c.label == text) return &c;
  }
  return nullptr;
}

// Suffixes come in a fixed order: a disabled, checked entry "Sound" with a submenu gives "Sound
// (disabled) [x] >". A separator gives "---" whatever else it carries.
std::vector<std::string> HostMenuEntry::rows() const {
  std::vector<std::string> out;
  for (const HostMenuEntry& c : children) {
    if (c.type == "separator") {
      out.emplace_back("---");
      continue;
    }
    std::string row = c.label + (c.enabled ? "" : " (disabled)");
    if (c.toggle_type == "checkmark") row += c.toggle_state != 0 ? " [x]" : " [ ]";
    if (c.submenu) row += " >";
    out.push_back(row);
  }
  return out;
}

// A failed connection leaves bus_ null; take_name then gives false and calls give null, as nothing
// can register. The name is taken last, so an item that sees it finds the object already there.
TrayHost::TrayHost(const std::string& bus_address, bool take) {
  bus_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus_ == nullptr) return;
  info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          self->registered_.emplace_back(service);
          // The text an item passes may differ from its bus name, so calls use the sender's unique
          // name.
          self->senders_.emplace_back(sender);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         gpointer data) -> GVariant* {
        auto* self = static_cast<TrayHost*>(data);
        const std::string n = name;
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        // The interface declares three properties, so what is left here is the item list; its
        // length is passed because the vector has no closing null.
        std::vector<const char*> items;
        for (const auto& s : self->registered_) items.push_back(s.c_str());
        return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
      },
      nullptr,
      {}};
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
  signals_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
         GVariant* params, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        // The subscription matches every sender, since the item's name is unknown until it
        // registers; signals from before that, or from an earlier sender, are dropped here.
        if (self->senders_.empty() || self->senders_.back() != sender) return;
        const std::string_view name = signal;
        if (name == "NewIcon") ++self->new_icons_;
        if (name == "LayoutUpdated") ++self->layouts_;
        if (name != "ItemsPropertiesUpdated") return;
        GVariantIter* updated = nullptr;
        g_variant_get(params, "(a(ia{sv})@a(ias))", &updated, nullptr);
        gint32 number = 0;
        GVariant* props = nullptr;
        while (g_variant_iter_next(updated, "(i@a{sv})", &number, &props)) {
          const char* label = nullptr;
          if (g_variant_lookup(props, "label", "&s", &label)) self->labels_.emplace_back(label);
          gint32 state = 0;
          if (g_variant_lookup(props, "toggle-state", "i", &state))
            self->marks_.emplace_back(number, state);
          g_variant_unref(props);
        }
        g_variant_iter_free(updated);
      },
      this, nullptr);
  if (take) take_name();
}

// Callbacks hold this object's address, so they are withdrawn before the connection closes;
// without a connection nothing else was made.
TrayHost::~TrayHost() {
  if (bus_ == nullptr) return;
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signals_);
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  g_dbus_node_info_unref(info_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// The bus reports ownership through a callback, so owned_ turns true only while the wait turns the
// context. If another connection keeps the name, the wait runs to its limit and gives false.
bool TrayHost::take_name() {
  if (bus_ == nullptr) return false;
  owner_ = g_bus_own_name_on_connection(
      bus_, kStatusWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<TrayHost*>(data)->owned_ = true;
      },
      nullptr, this, nullptr);
  return wait_until([&] { return owned_; });
}

// Counts registrations since the start, not since the call: after one item, a count of 2 waits for
// the next.
bool TrayHost::wait_registered(std::size_t count) {
  return wait_until([&] { return registered_.size() >= count; });
}

// Sends to the latest registered item and hands the reply to the caller, who must unref it; null
// means no item, an error, a timeout or a reply of another type than reply_type.
GVariant* TrayHost::call(const std::string& path, const std::string& interface,
                         const std::string& method, GVariant* params, const char* reply_type) {
  if (registered_.empty()) {
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  // The callback writes into this stack frame, so the call's 10-second timeout must stay below the
  // wait's limit of 120 seconds.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
  } pending;
  g_dbus_connection_call(
      bus_, senders_.back().c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p->done = true;
      },
      &pending);
  wait_until([&] { return pending.done; });
  return pending.reply;
}

GVariant* TrayHost::property(const std::string& path, const std::string& interface,
                             const std::string& name) {
  GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface.c_str(), name.c_str()), "(v)");
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unboxing gives a reference of its own, so the value outlives the reply and the caller must
  // unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<HostMenuEntry> TrayHost::menu() {
  GVariant* path = property(kStatusItemPath, "org.kde.StatusNotifierItem", "Menu");
  if (path == nullptr) return std::nullopt;
  const std::string menu_path = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  const char* all[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
  // properties.
  GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, all), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  HostMenuEntry root = read_entry(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return root;
}

std::optional<TrayImage> TrayHost::icon() {
  GVariant* value = property(kStatusItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  if (value == nullptr) return std::nullopt;
  std::optional<TrayImage> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // The first (largest-first order is not needed: the item gives one size) picture.
  if (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
    TrayImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    image.rgba.resize(size);
    // Pixels come as A, R, G, B and leave as R, G, B, A: FF 10 20 30 becomes 10 20 30 FF. The
    // bound leaves out an incomplete last pixel.
    for (gsize i = 0; i + 3 < size; i += 4) {
      image.rgba[i] = argb[i + 1];
      image.rgba[i + 1] = argb[i + 2];
      image.rgba[i + 2] = argb[i + 3];
      image.rgba[i + 3] = argb[i];
    }
    g_variant_unref(bytes);
    out = std::move(image);
  }
  g_variant_unref(value);
  return out;
}

std::optional<std::string> TrayHost::text_property(const std::string& name) {
  GVariant* value = property(kStatusItemPath, "org.kde.StatusNotifierItem", name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(value, nullptr);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    // A tooltip is (icon name, pictures, title, text); child 2 is its title.
    const char* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    out = title;
  }
  g_variant_unref(value);
  return out;
}

std::optional<bool> TrayHost::item_is_menu() {
  GVariant* value = property(kStatusItemPath, "org.kde.StatusNotifierItem", "ItemIsMenu");
  if (value == nullptr) return std::nullopt;
  const bool out = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return out;
}

// The number is the one menu() read for the entry. True tells that the item answered the event,
// not that the entry did anything.
bool TrayHost::click(std::int32_t number) {
  GVariant* reply =
      call(kStatusItemMenuPath, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", number, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool TrayHost::activate(int x, int y) {
  GVariant* reply = call(kStatusItemPath, "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", x, y), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace frame::testing
