/*
 * Shows a tray icon with a menu by serving two objects on the D-Bus session bus, one for the item
 * and one for its menu. StatusItem::Impl holds the menu as numbered nodes together with the bus
 * handles; the host reads that state through the property and method callbacks. Setters change the
 * state first and then emit a signal that tells the host what to read again. StatusItem::create
 * builds the menu before exporting it, and the item registers with the watcher once its bus name
 * is owned and the watcher is present. The callbacks hold a raw Impl pointer, so the destructor
 * withdraws them before the memory goes.
 */
#include "desktop/frame/status_item.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include <gio/gio.h>

namespace frame {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before it calls item_method, so the format
// strings used there must match the argument types given here.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// The same holds for the menu: changing a type here means changing the matching g_variant_get or
// g_variant_new format in menu_method.
constexpr const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/>"
    "<arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='eventId' direction='in'/><arg type='v' name='data' direction='in'/>"
    "<arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/>"
    "<arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/>"
    "<arg type='u' name='timestamp'/></signal>"
    "</interface></node>";

// One entry of the menu; number 0 is the root.
struct Node {
  std::int32_t parent = 0;
  MenuItem::Kind kind = MenuItem::Kind::Plain;
  // Empty for the root and for separators, which therefore have no entry in by_id.
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  // Keys into Impl::nodes, in the order in which the entries are shown.
  std::vector<std::int32_t> children;
};

// The pixels as the protocol carries them: ARGB32 in network byte order.
GVariant* pixmaps(const TrayImage& image) {
  // The order is set byte by byte, so it does not depend on the machine: the RGBA bytes 10, 20,
  // 30, 255 become 255, 10, 20, 30.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Widened before multiplying, so the product is not computed in a narrower type. A picture
  // without pixels, or with fewer bytes than its size calls for, yields an empty list.
  const std::size_t n = std::size_t{image.width} * image.height;
  if (n > 0 && image.rgba.size() >= n * 4) {
    std::vector<std::uint8_t> argb(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      argb[i * 4] = image.rgba[i * 4 + 3];
      argb[i * 4 + 1] = image.rgba[i * 4];
      argb[i * 4 + 2] = image.rgba[i * 4 + 1];
      argb[i * 4 + 3] = image.rgba[i * 4 + 2];
    }
    // GLib copies the bytes, so the local vector may end with this block.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width),
                          static_cast<gint32>(image.height), bytes);
  }
  return g_variant_builder_end(&list);
}

// The element type has to be spelled out because an empty array has no element to take it from.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// The state behind a StatusItem. Its address is handed to GLib as callback data, so an exported
// Impl must stay where it is; create puts it on the heap for that. An Impl that was never exported
// works as a plain menu tree, which set_menu uses for a trial run.
struct StatusItem::Impl {
  StatusItemOptions options;
  // Keyed by the number the host sees. Entry 0, the root, must be put in before add is called.
  std::map<std::int32_t, Node> nodes;
  std::map<std::string, std::int32_t> by_id;
  // Starts after the root's 0 and counts upward without reusing removed numbers, so a late click
  // on a removed entry does not hit a new one.
  std::int32_t next_number = 1;
  // Goes out with GetLayout replies and LayoutUpdated signals, so the host can tell whether its
  // copy of the menu is current.
  std::uint32_t revision = 1;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_object = 0;
  guint menu_object = 0;
  guint owner = 0;
  guint watcher = 0;
  // This flag and the next are set and cleared by the bus callbacks; try_register needs both.
  bool name_owned = false;
  bool watcher_present = false;
  std::string name;
  GCancellable* cancel = nullptr;
  bool visible = true;

  // Undoes export_on_bus from whatever point it reached: a null pointer or a zero id marks a step
  // that was not taken. The name and the objects are given up while the connection is still open.
  ~Impl() {
    if (cancel != nullptr) {
      // Stops a registration call still under way. Its reply handler uses no Impl pointer, so it
      // may run after this object is gone.
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watcher != 0) g_bus_unwatch_name(watcher);
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) {
      if (item_object != 0) g_dbus_connection_unregister_object(bus, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(bus, menu_object);
      // Closing is possible because the connection belongs to this item alone.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (item_info != nullptr) g_dbus_node_info_unref(item_info);
    if (menu_info != nullptr) g_dbus_node_info_unref(menu_info);
  }

  // ---- the menu's entries ----

  Result<void> add(std::int32_t parent, const MenuItem& item) {
    // Adds the item and then its children, depth first. An error deep in the tree leaves the
    // entries added before it in place, so callers must discard the tree, try the menu elsewhere
    // first, or accept a partial one.
    Node node;
    node.parent = parent;
    node.kind = item.kind;
    node.label = item.label;
    node.enabled = item.enabled;
    node.checked = item.checked;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        // An id given to a separator is not stored, so it cannot clash with another or be looked
        // up.
        break;
      case MenuItem::Kind::Plain:
      case MenuItem::Kind::Check:
      case MenuItem::Kind::Submenu:
        if (item.id.empty()) return fail("a tray menu item needs an id");
        if (by_id.contains(item.id)) return fail("the tray menu id " + item.id + " is given twice");
        node.id = item.id;
        break;
      case MenuItem::Kind::Predefined:
        return fail("a tray menu has no predefined items");
    }
    // A number is taken after the checks, so a refused item uses none up.
    const std::int32_t number = next_number++;
    // Entered before the children are added, so a child that repeats its parent's id is refused as
    // well.
    if (!node.id.empty()) by_id.emplace(node.id, number);
    nodes.emplace(number, std::move(node));
    // The parent must exist already, since operator[] would silently create an entry for an
    // unknown number.
    nodes[parent].children.push_back(number);
    for (const MenuItem& child : item.items) {
      if (auto added = add(number, child); !added) return added;
    }
    return {};
  }

  // Removes everything below an entry but keeps the entry itself.
  void remove_children(std::int32_t number) {
    // The list is taken out first, so the loop runs over a local copy while nodes are being
    // erased.
    std::vector<std::int32_t> children = std::move(nodes[number].children);
    nodes[number].children.clear();
    for (const std::int32_t child : children) {
      remove_children(child);
      // The id is read from the node, so by_id has to be cleaned before the node is erased.
      if (!nodes[child].id.empty()) by_id.erase(nodes[child].id);
      nodes.erase(child);
    }
  }

  // Replaces one field of an entry and tells the host when it changed.
  template <class T>
  Result<void> change(const std::string& id, T Node::*field, T value) {
    // The member pointer selects the field, so labels and check marks share this lookup and
    // signal.
    const auto found = by_id.find(id);
    if (found == by_id.end()) return fail("no tray menu item " + id);
    Node& node = nodes.at(found->second);
    // An equal value counts as success and sends nothing to the host.
    if (node.*field == value) return {};
    node.*field = std::move(value);
    properties_changed(found->second);
    return {};
  }

  // The pointer leads into the map and holds until that entry is removed.
  Node* find(const std::string& id) {
    const auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : &nodes[found->second];
  }

  // Rebuilds the item and its descendants from the nodes, so the result carries current labels and
  // check marks, including those toggled by a click.
  MenuItem item_of(std::int32_t number) const {
    const Node& node = nodes.at(number);
    MenuItem item;
    item.kind = node.kind;
    item.id = node.id;
    item.label = node.label;
    item.enabled = node.enabled;
    item.checked = node.checked;
    for (const std::int32_t child : node.children) item.items.push_back(item_of(child));
    return item;
  }

  // ---- what the menu interface says of an entry ----

  // One property of an entry; none when the entry has no such property.
  GVariant* property(std::int32_t number, const std::string& name) const {
    // at() throws for an unknown number, so menu_method checks the number before it comes here.
    const Node& node = nodes.at(number);
    const bool root = number == 0;
    const bool separator = node.kind == MenuItem::Kind::Separator;
    if (name == "type" && separator) return g_variant_new_string("separator");
    if (name == "label" && !root && !separator) return g_variant_new_string(node.label.c_str());
    if (name == "enabled" && !root) return g_variant_new_boolean(node.enabled);
    if (name == "visible" && !root) return g_variant_new_boolean(TRUE);
    if (name == "toggle-type" && node.kind == MenuItem::Kind::Check)
      return g_variant_new_string("checkmark");
    if (name == "toggle-state" && node.kind == MenuItem::Kind::Check)
      return g_variant_new_int32(node.checked ? 1 : 0);
    if (name == "children-display" && (root || node.kind == MenuItem::Kind::Submenu))
      return g_variant_new_string("submenu");
    // Null means that the entry has no such property: properties() leaves it out, while
    // GetProperty answers with an error.
    return nullptr;
  }

  // An empty set of wanted names stands for all of them, which is also how properties_changed asks
  // for the full list.
  GVariant* properties(std::int32_t number, const std::set<std::string>& wanted) const {
    static const char* const kNames[] = {
        "type", "label", "enabled", "visible", "toggle-type", "toggle-state", "children-display"};
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : kNames) {
      if (!wanted.empty() && !wanted.contains(name)) continue;
      if (GVariant* value = property(number, name))
        g_variant_builder_add(&dict, "{sv}", name, value);
    }
    return g_variant_builder_end(&dict);
  }

  GVariant* layout(std::int32_t number, int depth, const std::set<std::string>& wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth counts the levels below this entry: 0 gives no children, 1 the direct ones, and a
    // negative depth the whole tree. With depth 1 at the root, a submenu appears but its own child
    // list is empty.
    if (depth != 0) {
      for (const std::int32_t child : nodes.at(number).children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, wanted));
      }
    }
    // The "@" forms take over values already built, including their floating references.
    return g_variant_new("(i@a{sv}@av)", number, properties(number, wanted),
                         g_variant_builder_end(&children));
  }

  // ---- signals ----

  void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
    // Without an exported item there is nobody to tell. The arguments arrive as a floating
    // reference, so taking it and dropping it frees them.
    if (bus == nullptr || item_object == 0) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    // The null destination makes it a broadcast, and null arguments suit signals such as NewIcon
    // that carry none.
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
  }

  void properties_changed(std::int32_t number) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Sends the entry's full set of properties, not just the changed one; the list of removed
    // properties stays empty.
    g_variant_builder_add(&updated, "(i@a{sv})", number, properties(number, {}));
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    emit(kStatusItemMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                       g_variant_builder_end(&removed)));
  }

  void layout_changed(std::int32_t number) {
    // Raised before sending, so the signal carries the same revision that the following GetLayout
    // will report.
    ++revision;
    emit(kStatusItemMenuPath, kMenuInterface, "LayoutUpdated",
         g_variant_new("(ui)", revision, number));
  }

  // ---- events from the host ----

  void clicked(std::int32_t number) {
    const auto found = nodes.find(number);
    // The host may send a click for an entry that is gone or disabled; both are ignored.
    if (found == nodes.end() || !found->second.enabled) return;
    Node& node = found->second;
    // A click on the root, a separator or a submenu does not reach the application.
    if (node.kind != MenuItem::Kind::Plain && node.kind != MenuItem::Kind::Check) return;
    if (node.kind == MenuItem::Kind::Check) {
      // The mark flips before the handler runs, so the handler already reads the new state through
      // item().
      node.checked = !node.checked;
      properties_changed(number);
    }
    // Copied because the handler may replace the menu, which would erase this node and its id.
    const std::string id = node.id;
    if (options.on_menu_event) options.on_menu_event(id);
  }

  // ---- the bus ----

  void try_register() {
    // Called when the name is acquired and when the watcher appears, in whichever order these
    // happen; the later of the two gets through. A watcher that restarts triggers it again, which
    // registers the item anew.
    if (!name_owned || !watcher_present || bus == nullptr) return;
    g_dbus_connection_call(
        bus, kStatusWatcherName, "/StatusNotifierWatcher", kStatusWatcherName,
        "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* source, GAsyncResult* result, gpointer) {
          // A watcher that refuses the item is not ours to mend.
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) g_variant_unref(reply);
        },
        nullptr);
  }

  void export_on_bus();
};

namespace {

// Answers the host's property reads from the current options, so a setter has to do no more than
// store the value and signal. GDBus passes the Impl pointer given at registration as data.
GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GError**, gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  const StatusItemOptions& o = impl->options;
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(o.id.c_str());
  if (n == "Title") return g_variant_new_string(o.title.c_str());
  // Hiding the item changes this status; the item stays registered on the bus.
  if (n == "Status") return g_variant_new_string(impl->visible ? "Active" : "Passive");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return pixmaps(o.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") {
    // The four places are icon name, pictures, title and text. The tooltip goes in as the title.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), o.tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(o.menu_on_left_click);
  if (n == "Menu") return g_variant_new_object_path(kStatusItemMenuPath);
  return g_variant_new_string("");  // the icon names: pictures are given as pixels
}

// Activate is passed on to the application. The other methods get an empty reply and have no
// effect, but they must still be answered, or the caller would wait until its timeout.
void item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  if (std::string_view(method) == "Activate") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // Answered first: the handler may run for a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (impl->options.on_activate) impl->options.on_activate(x, y);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GError**, gpointer) {
  const std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  // What remains of the declared properties is IconThemePath, a list of texts, given here as
  // empty.
  return g_variant_new_strv(nullptr, 0);
}

std::set<std::string> names_of(GVariantIter* iter) {
  std::set<std::string> out;
  // "&s" lends the text out of the message without copying; the set makes its own copy.
  const char* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) out.insert(name);
  // Frees the iterator that the caller got from g_variant_get, so the caller must not use it
  // afterwards.
  g_variant_iter_free(iter);
  return out;
}

// Serves the menu to the host. Each path answers the invocation exactly once, because answering
// hands it back to GDBus. Numbers come from the host and are checked against nodes before use.
void menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  const std::string m = method;
  const auto unknown = [&](std::int32_t number) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.UnknownId",
                                               ("no menu item " + std::to_string(number)).c_str());
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariantIter* names = nullptr;
    // "as" yields a newly allocated iterator, which names_of frees.
    g_variant_get(params, "(iias)", &parent, &depth, &names);
    const std::set<std::string> wanted = names_of(names);
    if (!impl->nodes.contains(parent)) return unknown(parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", impl->revision, impl->layout(parent, depth, wanted)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    GVariantIter* names = nullptr;
    g_variant_get(params, "(aias)", &ids, &names);
    const std::set<std::string> wanted = names_of(names);
    std::vector<std::int32_t> numbers;
    gint32 number = 0;
    while (g_variant_iter_next(ids, "i", &number)) numbers.push_back(number);
    g_variant_iter_free(ids);
    // An empty list of ids asks for every entry, the root included.
    if (numbers.empty()) {
      for (const auto& [n, node] : impl->nodes) numbers.push_back(n);
    }
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (const std::int32_t n : numbers) {
      // Unknown numbers are left out of the reply instead of failing the whole request.
      if (impl->nodes.contains(n))
        g_variant_builder_add(&out, "(i@a{sv})", n, impl->properties(n, wanted));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 number = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &number, &name);
    if (!impl->nodes.contains(number)) return unknown(number);
    GVariant* value = impl->property(number, name);
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "com.canonical.dbusmenu.UnknownProperty", name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (m == "Event") {
    gint32 number = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    g_variant_get(params, "(i&svu)", &number, &event, &payload, &stamp);
    // "v" hands out a reference of its own. The payload is not needed, so it is released at once,
    // ahead of the early return below.
    g_variant_unref(payload);
    const bool click = std::string_view(event) == "clicked";
    if (!impl->nodes.contains(number)) return unknown(number);
    // Answered before the click is handled, so a slow handler does not keep the host waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) impl->clicked(number);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    // Clicks are collected and run after the reply, for the same reason as in Event.
    std::vector<std::int32_t> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 number = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    // Unlike g_variant_iter_loop, this call does not free values from the round before, so the
    // payload is released by hand in each round.
    while (g_variant_iter_next(events, "(i&svu)", &number, &event, &payload, &stamp)) {
      if (!impl->nodes.contains(number)) {
        // An unknown number is reported back while the other events of the group still count.
        g_variant_builder_add(&errors, "i", number);
      } else if (std::string_view(event) == "clicked") {
        clicks.push_back(number);
      }
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // clicked() looks the number up again, so a click whose entry was removed by an earlier
    // handler of this group is dropped.
    for (const std::int32_t n : clicks) impl->clicked(n);
  } else if (m == "AboutToShow") {
    // Nothing is filled in when a menu opens: changes are signalled as they happen, so no update
    // is pending here.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The third place is the property setter, null because both descriptions declare their properties
// as read-only.
const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_property, nullptr, {}};

// Counts across the process to keep bus names apart; atomic, so items may be created on different
// threads.
std::atomic<unsigned> item_count{0};

}  // namespace

// Every early return leaves an item that works in memory but is not shown. No error is reported,
// so create succeeds even without a session bus.
void StatusItem::Impl::export_on_bus() {
  // A connection of the item's own: every item serves the same object paths, so two items of
  // one process (the application's and one a page made) cannot share a connection.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  // The bus flag makes GDBus perform the greeting that gives the connection its unique name, which
  // owning a name requires.
  bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return;
  item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  item_object = g_dbus_connection_register_object(bus, kStatusItemPath, item_info->interfaces[0],
                                                  &kItemVtable, this, nullptr, nullptr);
  menu_object = g_dbus_connection_register_object(
      bus, kStatusItemMenuPath, menu_info->interfaces[0], &kMenuVtable, this, nullptr, nullptr);
  // Both objects have to stand before the name is requested, since the host starts reading them
  // once the item is registered.
  if (item_object == 0 || menu_object == 0) return;
  cancel = g_cancellable_new();
  // fetch_add returns the old count, so the first item of process 4711 is
  // "org.kde.StatusNotifierItem-4711-1" and the second ends in "-2".
  name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
         std::to_string(item_count.fetch_add(1) + 1);
  owner = g_bus_own_name_on_connection(
      bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->try_register();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<Impl*>(data)->name_owned = false;
      },
      this, nullptr);
  // GDBus also reports a watcher that is already running, so it does not matter which side starts
  // first.
  watcher = g_bus_watch_name_on_connection(
      bus, kStatusWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->try_register();
      },
      [](GDBusConnection*, const char*, gpointer data) {
        // Clearing the flag stops registration calls until a watcher appears again.
        static_cast<Impl*>(data)->watcher_present = false;
      },
      this, nullptr);
}

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because deleting through the unique_ptr requires
// it.
StatusItem::~StatusItem() = default;

Result<std::unique_ptr<StatusItem>> StatusItem::create(StatusItemOptions options) {
  auto impl = std::make_unique<Impl>();
  // The menu is taken out of the options, so the nodes are its one record and no stale copy stays
  // behind.
  std::vector<MenuItem> menu = std::move(options.menu);
  impl->options = std::move(options);
  // The root must exist before add(0, ...) hangs entries under it.
  impl->nodes.emplace(0, Node{});
  for (const MenuItem& item : menu) {
    if (auto added = impl->add(0, item); !added) return std::unexpected(added.error());
  }
  // Comes after the whole menu is in place, so the host's first GetLayout sees it complete. A
  // refused menu returns earlier and does not touch the bus.
  impl->export_on_bus();
  return std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
}

void StatusItem::set_icon(TrayImage icon) {
  if (icon == impl_->options.icon) return;
  impl_->options.icon = std::move(icon);
  // The signal carries no picture; the host reads IconPixmap again, so the new icon must be stored
  // first.
  impl_->emit(kStatusItemPath, kItemInterface, "NewIcon", nullptr);
}

const TrayImage& StatusItem::icon() const {
  return impl_->options.icon;
}

Result<void> StatusItem::set_label(const std::string& id, std::string label) {
  return impl_->change(id, &Node::label, std::move(label));
}

// Sets the mark without calling on_menu_event, unlike a click from the host.
Result<void> StatusItem::set_checked(const std::string& id, bool checked) {
  return impl_->change(id, &Node::checked, checked);
}

Result<void> StatusItem::set_submenu(const std::string& id, std::vector<MenuItem> items) {
  Node* node = impl_->find(id);
  if (node == nullptr || node->kind != MenuItem::Kind::Submenu)
    return fail("no tray submenu " + id);
  const std::int32_t number = impl_->by_id.at(id);
  // Clearing first frees the old ids, so the new items may use them again.
  impl_->remove_children(number);
  Result<void> added;
  for (const MenuItem& item : items) {
    added = impl_->add(number, item);
    if (!added) break;
  }
  // Sent after a refused item too: the old children are gone by then, and the host has to learn
  // what the submenu now holds.
  impl_->layout_changed(number);
  return added;
}

void StatusItem::set_title(std::string title) {
  if (title == impl_->options.title) return;
  impl_->options.title = std::move(title);
  impl_->emit(kStatusItemPath, kItemInterface, "NewTitle", nullptr);
}

void StatusItem::set_tooltip(std::string tooltip) {
  if (tooltip == impl_->options.tooltip) return;
  impl_->options.tooltip = std::move(tooltip);
  impl_->emit(kStatusItemPath, kItemInterface, "NewToolTip", nullptr);
}

void StatusItem::set_visible(bool visible) {
  if (visible == impl_->visible) return;
  impl_->visible = visible;
  impl_->emit(kStatusItemPath, kItemInterface, "NewStatus",
              g_variant_new("(s)", visible ? "Active" : "Passive"));
}

void StatusItem::set_menu_on_left_click(bool on) {
  // Stored without a signal; the host gets the new value when it next reads ItemIsMenu.
  impl_->options.menu_on_left_click = on;
}

Result<void> StatusItem::set_menu(std::vector<MenuItem> items) {
  // Checked first, so a refused menu leaves the one before in place.
  Impl probe;
  // The trial tree needs its own root. It is not put on the bus, so its destructor has nothing to
  // release.
  probe.nodes.emplace(0, Node{});
  for (const MenuItem& item : items) {
    if (auto added = probe.add(0, item); !added) return added;
  }
  impl_->remove_children(0);
  // Meets the same conditions as the trial run, an otherwise empty tree and the same items, so the
  // checks come out the same.
  for (const MenuItem& item : items) {
    if (auto added = impl_->add(0, item); !added) return added;
  }
  // Naming the root as the parent tells the host to read the whole menu again.
  impl_->layout_changed(0);
  return {};
}

std::optional<MenuItem> StatusItem::item(const std::string& id) const {
  const auto found = impl_->by_id.find(id);
  if (found == impl_->by_id.end()) return std::nullopt;
  // A copy of the entry and what lies below it; later changes to the menu do not show in it.
  return impl_->item_of(found->second);
}

std::string StatusItem::bus_name() const {
  // The name is requested asynchronously, so it can be returned here before the bus has granted
  // it.
  return impl_->bus != nullptr ? impl_->name : std::string();
}

}  // namespace frame
