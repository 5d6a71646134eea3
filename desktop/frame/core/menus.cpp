// The image, menu and tray areas: pictures, menus and tray items that pages make and hold by
// resource number. A page's menu shows as the application's menu bar, pops up in a window or
// serves as a tray item's menu; a click on one of its items reaches the pages as the event
// "trellis://menu" with the item's id, a tray item's primary activation as "trellis://tray".
#include <algorithm>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "desktop/frame/core/common.hpp"

namespace frame::core {
namespace {

constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;
constexpr std::string_view kMenuEvent = "trellis://menu";
constexpr std::string_view kTrayEvent = "trellis://tray";

using Kind = MenuNode::Kind;

// ---- images ----

std::expected<TrayImage, std::string> rgba_image(std::uint64_t width, std::uint64_t height,
                                                 std::vector<std::uint8_t> rgba) {
  // Both limits are tested before any multiplying: at the largest, 16384 x 16384 x 4 is 1073741824
  // bytes, so the products below cannot overflow and the narrowing to 32 bits loses nothing.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return std::unexpected("an image is 1 to 16384 pixels wide and high");
  }
  // Rows are packed without padding, so the length must fit exactly: 2 x 3 pixels need 24 bytes,
  // and 23 or 25 are refused. gicon relies on this when it takes width * 4 as the row length.
  if (rgba.size() != width * height * 4) {
    return std::unexpected("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels has " + std::to_string(width * height * 4) +
                           " RGBA bytes, not " + std::to_string(rgba.size()));
  }
  return TrayImage{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   std::move(rgba)};
}

// A decoded picture as straight-alpha RGBA rows.
std::expected<TrayImage, std::string> from_pixbuf(GdkPixbuf* decoded) {
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (pixbuf == nullptr) return std::unexpected("the image could not be read");
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Rows in a pixbuf may end in padding, so each is found by the stride but only width * 4 bytes
    // are copied. With width 3 and stride 16, 12 bytes are taken and 4 skipped; copying whole
    // strides would fail the length test in rgba_image.
    rgba.insert(rgba.end(), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                pixels + static_cast<std::ptrdiff_t>(y) * stride + width * 4);
  }
  g_object_unref(pixbuf);
  return rgba_image(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                    std::move(rgba));
}

std::expected<TrayImage, std::string> decode(const std::vector<std::uint8_t>& encoded) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that no more bytes will come, and a cut-off picture may show as an
  // error only then, so success needs both calls. The loader owns the pixbuf it gives, so
  // from_pixbuf must copy the pixels before the loader is released.
  const bool written = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  std::expected<TrayImage, std::string> out =
      std::unexpected(std::string("the image could not be read"));
  if (written) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) out = from_pixbuf(pixbuf);
  } else if (error != nullptr) {
    out = std::unexpected("the image could not be read: " + std::string(error->message));
  }
  if (error != nullptr) g_error_free(error);
  if (!written) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return out;
}

std::expected<TrayImage, std::string> load(const std::string& path) {
  std::error_code ec;
  // The error_code form keeps a missing path from throwing and turns it into a text for the page.
  // The size is looked at first, so that an oversized file is not read at all.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(path + ": " + ec.message());
  if (size > kMaxImageBytes) return std::unexpected(path + ": the file is too large for an image");
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    std::string text = error != nullptr ? error->message : "the image could not be read";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  auto out = from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return out;
}

// Returns a new reference that the caller must release, or nullptr when the PNG cannot be written.
// The pixbuf only borrows image.rgba; encoding it gives the icon bytes of its own, so it can
// outlive the image.
GIcon* gicon(const TrayImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return nullptr;
  GBytes* bytes = g_bytes_new_take(png, size);
  GIcon* icon = g_bytes_icon_new(bytes);
  g_bytes_unref(bytes);
  return icon;
}

// ---- menus ----

struct KindName {
  Kind kind;
  std::string_view name;
};
// Names as the pages write and read them: menu_new looks a kind up here and describe reports it.
// Kind::Item is "MenuItem" on the page's side. A new Kind needs a row, or kind_name answers with
// an empty text.
constexpr KindName kKinds[] = {
    {Kind::Menu, "Menu"},   {Kind::Submenu, "Submenu"},       {Kind::Item, "MenuItem"},
    {Kind::Check, "Check"}, {Kind::Predefined, "Predefined"}, {Kind::Icon, "Icon"},
};

std::string_view kind_name(Kind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "";
}

struct PredefinedName {
  std::string_view name;
  Predefined which;
};
constexpr PredefinedName kPredefined[] = {
    {"about", Predefined::About},
    {"services", Predefined::Services},
    {"hide", Predefined::Hide},
    {"hideOthers", Predefined::HideOthers},
    {"showAll", Predefined::ShowAll},
    {"quit", Predefined::Quit},
    {"undo", Predefined::Undo},
    {"redo", Predefined::Redo},
    {"cut", Predefined::Cut},
    {"copy", Predefined::Copy},
    {"paste", Predefined::Paste},
    {"selectAll", Predefined::SelectAll},
    {"fullscreen", Predefined::Fullscreen},
    {"minimize", Predefined::Minimize},
    {"maximize", Predefined::Maximize},
    {"closeWindow", Predefined::CloseWindow},
};

bool is_menu(const MenuNode& node) {
  return node.kind == Kind::Menu || node.kind == Kind::Submenu;
}

// Recurses through submenus. Members that do not apply are left out rather than set to null:
// checked is for check items, accelerator appears when set, and items is for menus, where an empty
// menu still gives []. The recursion ends because items_arg keeps a menu from holding itself.
json describe(const MenuNode& node) {
  json out = {{"rid", node.rid},
              {"id", node.id},
              {"kind", kind_name(node.kind)},
              {"text", node.text},
              {"enabled", node.enabled}};
  if (node.kind == Kind::Check) out["checked"] = node.checked;
  if (!node.accelerator.empty()) out["accelerator"] = node.accelerator;
  if (is_menu(node)) {
    json items = json::array();
    for (const auto& item : node.items) items.push_back(describe(*item));
    out["items"] = std::move(items);
  }
  return out;
}

// Searches depth first and the first match wins, so of two items with the same id, one inside an
// earlier submenu is found before a later top-level one. The starting node's own id is not tested.
const MenuNode* find_id(const MenuNode& node, const std::string& id) {
  for (const auto& item : node.items) {
    if (item->id == id) return item.get();
    if (const MenuNode* deeper = find_id(*item, id)) return deeper;
  }
  return nullptr;
}

// Compares nodes by address, as ids may repeat. items_arg asks this about each node to be added:
// if it already holds the target at any depth, adding it would close a circle, and describe and
// model would recurse without end.
bool contains(const MenuNode& node, const MenuNode* wanted) {
  for (const auto& item : node.items) {
    if (item.get() == wanted || contains(*item, wanted)) return true;
  }
  return false;
}

// Built from the resource number, since ids chosen by pages may repeat. Node 7 gives
// "trellis-menu-7", which the menu model refers to as "app.trellis-menu-7".
std::string action_name(const MenuNode& node) {
  return "trellis-menu-" + std::to_string(node.rid);
}

// Runs a page menu's item: a check item turns its mark, then the pages hear the click.
void activated(App& app, const std::shared_ptr<MenuNode>& node, GSimpleAction* action) {
  // With an activate handler connected, the toolkit does not turn a boolean action by itself, so
  // the mark is turned here. The node is what is_checked reads and what model copies from on the
  // next rebuild; the action only follows it.
  if (node->kind == Kind::Check) {
    node->checked = !node->checked;
    g_simple_action_set_state(action, g_variant_new_boolean(node->checked));
  }
  app.emit(std::string(kMenuEvent), json{{"id", node->id}});
}

// The action stays in the application's map after a page closes the item, so the node is held
// weakly: once its last owner is gone, lock gives nothing and a click does nothing. A shared
// pointer would keep the item alive as long as its action.
struct ActionData {
  App* app;
  std::weak_ptr<MenuNode> node;
};

// The item's action of the application, made on first use, with its current state.
void ensure_action(App& app, const std::shared_ptr<MenuNode>& node) {
  GActionMap* map = G_ACTION_MAP(app.gtk_app());
  const std::string name = action_name(*node);
  auto* action = G_SIMPLE_ACTION(g_action_map_lookup_action(map, name.c_str()));
  // model comes here on each rebuild, so the action often exists already. It is then reused, as
  // connecting a second handler would send each click twice.
  if (action == nullptr) {
    action = node->kind == Kind::Check
                 ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                g_variant_new_boolean(node->checked))
                 : g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
          auto* d = static_cast<ActionData*>(data);
          if (auto held = d->node.lock()) activated(*d->app, held, a);
        }),
        new ActionData{&app, node},
        [](gpointer data, GClosure*) { delete static_cast<ActionData*>(data); }, GConnectFlags{});
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
  }
  // Done for existing actions too: set_enabled and set_checked change only the node, and this
  // copies the new values to the toolkit. Setting the state does not run the activate handler, so
  // a page that sets a mark gets no click event from it.
  g_simple_action_set_enabled(action, node->enabled);
  if (node->kind == Kind::Check) {
    g_simple_action_set_state(action, g_variant_new_boolean(node->checked));
  }
}

// The menu as the toolkit's menu model; separators split it into sections.
GMenu* model(App& app, const MenuNode& menu) {
  GMenu* out = g_menu_new();
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    // An empty section is dropped, so separators at the start, at the end or in a row add nothing:
    // Cut, separator, separator, Copy gives two sections, [Cut] and [Copy]. A fresh section is
    // started either way, which is why one is left to release after the last call.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& item : menu.items) {
    switch (item->kind) {
      case Kind::Menu:
      case Kind::Submenu: {
        GMenu* sub = model(app, *item);
        g_menu_append_submenu(section, item->text.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case Kind::Predefined: {
        // The flag is tested before predefined, since a separator keeps that field's default,
        // About, and would otherwise appear as an About item.
        if (item->separator) {
          close_section();
          break;
        }
        const std::string label =
            item->text.empty() ? predefined_label(item->predefined) : item->text;
        if (label.empty()) break;
        g_menu_append(section, label.c_str(), app.predefined_action(item->predefined).c_str());
        break;
      }
      case Kind::Item:
      case Kind::Check:
      case Kind::Icon: {
        ensure_action(app, item);
        GMenuItem* entry =
            g_menu_item_new(item->text.c_str(), ("app." + action_name(*item)).c_str());
        if (!item->accelerator.empty()) {
          if (auto accel = toolkit_accelerator(item->accelerator)) {
            g_menu_item_set_attribute(entry, "accel", "s", accel->c_str());
          }
        }
        if (item->kind == Kind::Icon && item->icon) {
          if (GIcon* icon = gicon(*item->icon)) {
            g_menu_item_set_icon(entry, icon);
            g_object_unref(icon);
          }
        }
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        break;
      }
    }
  }
  close_section();
  g_object_unref(section);
  return out;
}

// After a change of any page menu: the menu bar and the tray menus made from page menus show it.
void refresh(App& app) {
  // Nothing is patched in place: the menus are built anew from the nodes, so callers change the
  // node first and refresh after. This happens even when the changed menu is not shown anywhere.
  State& s = state(app);
  if (s.app_menu) {
    GMenu* bar = model(app, *s.app_menu);
    gtk_application_set_menubar(app.gtk_app(), G_MENU_MODEL(bar));
    g_object_unref(bar);
  }
  for (auto& [number, resource] : s.resources) {
    auto* tray = std::get_if<std::shared_ptr<PageTray>>(&resource);
    if (tray == nullptr || !(*tray)->menu) continue;
    // The translation fails when the menu has come to hold a predefined item other than a
    // separator; the tray then keeps the menu it had.
    if (auto items = tray_menu(*(*tray)->menu)) (*tray)->item->set_menu(std::move(*items));
  }
}

std::expected<std::shared_ptr<MenuNode>, std::string> menu_arg(App& app, const Invoke& call,
                                                               std::string_view key = "rid") {
  const auto number = rid(call, key);
  if (!number) return std::unexpected(number.error());
  return state(app).get<MenuNode>(*number);
}

std::expected<std::shared_ptr<MenuNode>, std::string> container(App& app, const Invoke& call) {
  auto node = menu_arg(app, call);
  if (node && !is_menu(**node)) return std::unexpected("resource is not a menu or submenu");
  return node;
}

// The items to add, in order: menus may not be added anywhere, nor anything that holds the menu
// it goes into.
std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_arg(App& app,
                                                                             const Invoke& call,
                                                                             const MenuNode& into) {
  const auto found = call.args().find("items");
  if (found == call.args().end() || !found->is_array()) {
    return std::unexpected("invalid args `items` for command `" + call.command() +
                           "`: expected an array of resource numbers");
  }
  // One bad entry fails the whole list, and callers add nothing until it has been read to the end,
  // so the menu is then left as it was. The same item may appear twice or sit in several menus.
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const json& each : *found) {
    if (!each.is_number_unsigned()) {
      return std::unexpected("invalid args `items` for command `" + call.command() +
                             "`: expected an array of resource numbers");
    }
    auto node = state(app).get<MenuNode>(each.get<std::uint32_t>());
    if (!node) return std::unexpected(node.error());
    if ((*node)->kind == Kind::Menu) return std::unexpected("a menu cannot be an item of a menu");
    // With submenu B inside A, adding A to B is refused because A contains B, and adding A to A by
    // the first test. For menu_new the target is not registered yet and cannot be met; the test
    // matters for append, prepend and insert.
    if (node->get() == &into || contains(**node, &into)) {
      return std::unexpected("a submenu cannot hold itself");
    }
    out.push_back(*node);
  }
  return out;
}

std::shared_ptr<MenuNode> add_node(State& s, MenuNode node) {
  auto held = std::make_shared<MenuNode>(std::move(node));
  // The number exists only after add, and the store shares this one node, so what is written here
  // shows there too. An empty id becomes, say, "menu-5" for resource 5; an id the page chose is
  // kept without a test for repeats.
  held->rid = s.add(held);
  if (held->id.empty()) held->id = "menu-" + std::to_string(held->rid);
  return held;
}

std::shared_ptr<MenuNode> predefined_node(State& s, Predefined which) {
  MenuNode node;
  node.kind = Kind::Predefined;
  node.predefined = which;
  return add_node(s, std::move(node));
}

std::shared_ptr<MenuNode> separator_node(State& s) {
  MenuNode node;
  node.kind = Kind::Predefined;
  node.separator = true;
  return add_node(s, std::move(node));
}

std::shared_ptr<MenuNode> submenu_node(State& s, std::string text,
                                       std::vector<std::shared_ptr<MenuNode>> items) {
  MenuNode node;
  node.kind = Kind::Submenu;
  node.text = std::move(text);
  node.items = std::move(items);
  return add_node(s, std::move(node));
}

// The framework's default menu: the application's, Edit, View and Window submenus.
std::shared_ptr<MenuNode> default_menu(App& app) {
  State& s = state(app);
  const std::string name =
      app.context().config.identity.product_name.value_or(app.context().package.name);
  MenuNode menu;
  menu.kind = Kind::Menu;
  // Each entry becomes a resource of its own, a submenu after its items: in a fresh state the
  // first submenu's items take 1 to 5, the submenu 6, and the whole menu ends up as 22. Nothing is
  // shown until a page uses that number, for example with set_as_app_menu or popup.
  menu.items = {
      submenu_node(s, name,
                   {predefined_node(s, Predefined::About), separator_node(s),
                    predefined_node(s, Predefined::Hide), separator_node(s),
                    predefined_node(s, Predefined::Quit)}),
      submenu_node(s, "Edit",
                   {predefined_node(s, Predefined::Undo), predefined_node(s, Predefined::Redo),
                    separator_node(s), predefined_node(s, Predefined::Cut),
                    predefined_node(s, Predefined::Copy), predefined_node(s, Predefined::Paste),
                    predefined_node(s, Predefined::SelectAll)}),
      submenu_node(s, "View", {predefined_node(s, Predefined::Fullscreen)}),
      submenu_node(
          s, "Window",
          {predefined_node(s, Predefined::Minimize), predefined_node(s, Predefined::Maximize),
           separator_node(s), predefined_node(s, Predefined::CloseWindow)}),
  };
  return add_node(s, std::move(menu));
}

bool menu_new(App& app, const Invoke& call) {
  // Everything is read and checked before add_node, so a rejected call leaves no new resource
  // behind. The answer is the pair of number and id, which tells the page the id when it gave
  // none.
  const auto kind_text = call.text("kind");
  if (failed(call, kind_text)) return true;
  MenuNode node;
  bool known = false;
  for (const auto& k : kKinds) {
    if (k.name == *kind_text) {
      node.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    call.reject("unknown menu kind " + *kind_text);
    return true;
  }
  const auto found = call.args().find("options");
  const json options = found != call.args().end() && found->is_object() ? *found : json::object();
  // Wraps the options as a call of the same command, so that the argument readers work on them and
  // name the command in their errors. It serves for reading only; answers go through call.
  const Invoke opts(call.command(), options, call.window(), call.webview(), call.origin(), nullptr);
  const auto id = opts.optional_text("id");
  const auto text = opts.optional_text("text");
  const auto enabled = optional_boolean(opts, "enabled");
  const auto checked = optional_boolean(opts, "checked");
  const auto accelerator = opts.optional_text("accelerator");
  const auto predefined = opts.optional_text("item");
  // The chain stops at the first failure, and failed rejects the call there, so the page gets one
  // answer even when several options are wrong.
  if (failed(call, id) || failed(call, text) || failed(call, enabled) || failed(call, checked) ||
      failed(call, accelerator) || failed(call, predefined)) {
    return true;
  }
  node.id = id->value_or("");
  node.text = text->value_or("");
  node.enabled = enabled->value_or(true);
  node.checked = checked->value_or(false);
  node.accelerator = accelerator->value_or("");
  if (!node.accelerator.empty() && !toolkit_accelerator(node.accelerator)) {
    call.reject("unknown accelerator " + node.accelerator);
    return true;
  }
  if (node.kind == Kind::Predefined) {
    // A missing item reads as an empty text, which matches no name and is rejected like a misspelt
    // one.
    const std::string which = predefined->value_or("");
    bool matched = which == "separator";
    node.separator = matched;
    for (const auto& p : kPredefined) {
      if (p.name == which) {
        node.predefined = p.which;
        matched = true;
      }
    }
    if (!matched) {
      call.reject("unknown predefined menu item " + which);
      return true;
    }
  }
  if (node.kind == Kind::Icon) {
    auto icon = icon_argument(app, opts, "icon");
    if (!icon) {
      call.reject(icon.error());
      return true;
    }
    node.icon = std::move(*icon);
  }
  State& s = state(app);
  // A menu without the member starts empty, but items given as null or as anything other than an
  // array is rejected by items_arg. For other kinds the member is ignored.
  if (is_menu(node) && options.contains("items")) {
    auto items = items_arg(app, opts, node);
    if (failed(call, items)) return true;
    node.items = std::move(*items);
  }
  const auto held = add_node(s, std::move(node));
  call.resolve(json::array({held->rid, held->id}));
  return true;
}

bool menu_change(App& app, const Invoke& call, std::string_view command) {
  auto node = menu_arg(app, call);
  if (failed(call, node)) return true;
  MenuNode& n = **node;
  // The first three commands only read and answer at once. The setters fall through to the shared
  // end, which rebuilds the shown menus and resolves; one that fails returns before that with the
  // node unchanged.
  if (command == "text") {
    call.resolve(n.text);
    return true;
  }
  if (command == "is_enabled") {
    call.resolve(n.enabled);
    return true;
  }
  if (command == "is_checked") {
    if (n.kind != Kind::Check) {
      call.reject("resource is not a check menu item");
    } else {
      call.resolve(n.checked);
    }
    return true;
  }
  if (command == "set_text") {
    const auto text = call.text("text");
    if (failed(call, text)) return true;
    n.text = *text;
  } else if (command == "set_enabled") {
    const auto enabled = call.boolean("enabled");
    if (failed(call, enabled)) return true;
    n.enabled = *enabled;
  } else if (command == "set_checked") {
    const auto checked = call.boolean("checked");
    if (failed(call, checked)) return true;
    if (n.kind != Kind::Check) {
      call.reject("resource is not a check menu item");
      return true;
    }
    n.checked = *checked;
  } else if (command == "set_accelerator") {
    const auto accelerator = call.optional_text("accelerator");
    if (failed(call, accelerator)) return true;
    // An empty optional is no error: a missing or null accelerator clears the shortcut. Only a
    // given text has to be one the toolkit can take.
    if (*accelerator && !toolkit_accelerator(**accelerator)) {
      call.reject("unknown accelerator " + **accelerator);
      return true;
    }
    n.accelerator = accelerator->value_or("");
  } else if (command == "set_icon") {
    if (n.kind != Kind::Icon) {
      call.reject("resource is not an icon menu item");
      return true;
    }
    auto icon = icon_argument(app, call, "icon");
    if (failed(call, icon)) return true;
    n.icon = std::move(*icon);
  } else {
    return false;
  }
  refresh(app);
  call.resolve(nullptr);
  return true;
}

bool menu_items(App& app, const Invoke& call, std::string_view command) {
  auto menu = container(app, call);
  if (failed(call, menu)) return true;
  MenuNode& m = **menu;
  auto& items = m.items;
  if (command == "items") {
    json out = json::array();
    for (const auto& item : items) out.push_back(describe(*item));
    call.resolve(out);
    return true;
  }
  if (command == "get") {
    const auto id = call.text("id");
    if (failed(call, id)) return true;
    // Looks through submenus too, unlike remove, which sees direct items alone. An id that is not
    // there answers null, not an error.
    const MenuNode* found = find_id(m, *id);
    call.resolve(found != nullptr ? describe(*found) : json(nullptr));
    return true;
  }
  if (command == "append" || command == "prepend" || command == "insert") {
    auto added = items_arg(app, call, m);
    if (failed(call, added)) return true;
    // append starts at the end and the other two at 0, insert then moving to its position. Added
    // items keep their given order: prepending [X, Y] to [A] gives [X, Y, A].
    std::size_t at = command == "append" ? items.size() : 0;
    if (command == "insert") {
      const auto position = call.integer("position");
      if (failed(call, position)) return true;
      // A position equal to the size is allowed and appends: in a menu of 3 items, 0 to 3 are
      // valid and 4 is rejected. The sign is tested first, as the cast would turn a negative
      // number into a huge one.
      if (*position < 0 || static_cast<std::size_t>(*position) > items.size()) {
        call.reject("position " + std::to_string(*position) + " is outside the menu");
        return true;
      }
      at = static_cast<std::size_t>(*position);
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), added->begin(), added->end());
    refresh(app);
    call.resolve(nullptr);
  } else if (command == "remove") {
    auto item = menu_arg(app, call, "item");
    if (failed(call, item)) return true;
    // Compares shared pointers, so the very node counts, not its id. An item that is in the menu
    // twice loses its first place only. The node stays a resource and can be added again.
    const auto found = std::find(items.begin(), items.end(), *item);
    if (found == items.end()) {
      call.reject("the item is not in the menu");
      return true;
    }
    items.erase(found);
    refresh(app);
    call.resolve(nullptr);
  } else if (command == "remove_at") {
    const auto position = call.integer("position");
    if (failed(call, position)) return true;
    // There must be an item at the position, so with 3 items the last valid one is 2. Outside the
    // range the answer is null rather than an error.
    if (*position < 0 || static_cast<std::size_t>(*position) >= items.size()) {
      call.resolve(nullptr);
      return true;
    }
    // A copy of the shared pointer, not a reference into items: if the page has closed the item's
    // resource, the menu may be its last owner, and erase would destroy the node before describe
    // reads it.
    const auto removed = items[static_cast<std::size_t>(*position)];
    items.erase(items.begin() + *position);
    refresh(app);
    call.resolve(describe(*removed));
  } else {
    return false;
  }
  return true;
}

bool menu_popup(App& app, const Invoke& call) {
  auto menu = container(app, call);
  if (failed(call, menu)) return true;
  const auto label = call.optional_text("window");
  if (failed(call, label)) return true;
  // Without a window argument the menu opens in the window the call came from. A hidden window is
  // refused like an unknown label, since the popup is placed against a window on screen.
  Window* window = app.window(label->value_or(call.window()));
  if (window == nullptr || !window->is_visible()) {
    call.reject("no visible window labelled " + label->value_or(call.window()));
    return true;
  }
  GMenu* built = model(app, **menu);
  GtkWidget* popup = gtk_menu_new_from_model(G_MENU_MODEL(built));
  g_object_unref(built);
  // Attaching does more than place the menu: its entries name actions that start with "app.", and
  // the toolkit finds those through the widget the menu is attached to. Unattached, the entries
  // would have nothing to run.
  gtk_menu_attach_to_widget(GTK_MENU(popup), window->gtk_window(), nullptr);
  // The menu goes away once it closes, after the chosen item's action has run.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer widget) {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  const auto at = call.args().find("at");
  if (at != call.args().end() && at->is_object() && (*at)["x"].is_number() &&
      (*at)["y"].is_number()) {
    // The page's position is divided by the window's scale to get the toolkit's units: x 300 at
    // scale 2 becomes 150, with fractions cut off. The menu's top left corner is then aligned with
    // that point.
    const int scale = gtk_widget_get_scale_factor(window->gtk_window());
    const GdkRectangle rect{static_cast<int>((*at)["x"].get<double>() / scale),
                            static_cast<int>((*at)["y"].get<double>() / scale), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), gtk_widget_get_window(window->gtk_window()), &rect,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }
  // Answers as soon as the menu has been asked to open; the user's choice comes later as a menu
  // event.
  call.resolve(nullptr);
  return true;
}

}  // namespace

std::expected<std::optional<TrayImage>, std::string> icon_argument(App& app, const Invoke& call,
                                                                   std::string_view key) {
  const auto found = call.args().find(key);
  // No icon is a success with an empty optional, which callers take as no picture. A bad number,
  // or one of another kind of resource, is an error.
  if (found == call.args().end() || found->is_null()) return std::optional<TrayImage>();
  const auto number = rid(call, key);
  if (!number) return std::unexpected(number.error());
  auto image = state(app).get<TrayImage>(*number);
  if (!image) return std::unexpected(image.error());
  // Copies the image, so the page may close its resource afterwards without changing the item that
  // uses it.
  return std::optional<TrayImage>(**image);
}

std::expected<std::vector<MenuItem>, std::string> tray_menu(const MenuNode& menu) {
  // Makes no toolkit actions: a click in the tray comes back by id through on_menu_event. Icons
  // and accelerators are not carried over, so an icon item becomes a plain one. One refused item,
  // however deep, fails the whole menu.
  std::vector<MenuItem> out;
  for (const auto& item : menu.items) {
    switch (item->kind) {
      case Kind::Item:
      case Kind::Icon:
        out.push_back(MenuItem::plain(item->id, item->text, item->enabled));
        break;
      case Kind::Check:
        out.push_back(MenuItem::check(item->id, item->text, item->checked, item->enabled));
        break;
      case Kind::Menu:
      case Kind::Submenu: {
        auto items = tray_menu(*item);
        if (!items) return items;
        MenuItem sub = MenuItem::submenu(item->text, std::move(*items));
        sub.id = item->id;
        sub.enabled = item->enabled;
        out.push_back(std::move(sub));
        break;
      }
      case Kind::Predefined:
        if (!item->separator) return std::unexpected("a tray menu has no predefined items");
        out.push_back(MenuItem::separator());
        break;
    }
  }
  return out;
}

bool image_area(App& app, const Invoke& call, std::string_view command) {
  State& s = state(app);
  if (command == "new" || command == "from_bytes" || command == "from_path") {
    std::expected<TrayImage, std::string> image = std::unexpected(std::string());
    if (command == "new") {
      auto rgba = bytes(call, "rgba");
      if (failed(call, rgba)) return true;
      const auto width = call.integer("width");
      if (failed(call, width)) return true;
      const auto height = call.integer("height");
      if (failed(call, height)) return true;
      if (*width <= 0 || *height <= 0) {
        call.reject("an image is 1 to 16384 pixels wide and high");
        return true;
      }
      image = rgba_image(static_cast<std::uint64_t>(*width), static_cast<std::uint64_t>(*height),
                         std::move(*rgba));
    } else if (command == "from_bytes") {
      auto encoded = bytes(call, "bytes");
      if (failed(call, encoded)) return true;
      image = decode(*encoded);
    } else {
      const auto path = call.text("path");
      if (failed(call, path)) return true;
      image = load(*path);
    }
    if (failed(call, image)) return true;
    call.resolve(s.add(std::make_shared<TrayImage>(std::move(*image))));
  } else if (command == "rgba" || command == "size") {
    const auto number = rid(call);
    if (failed(call, number)) return true;
    const auto image = s.get<TrayImage>(*number);
    if (failed(call, image)) return true;
    if (command == "rgba") {
      call.resolve((*image)->rgba);
    } else {
      call.resolve(json{{"width", (*image)->width}, {"height", (*image)->height}});
    }
  } else {
    return false;
  }
  return true;
}

bool menu_area(App& app, const Invoke& call, std::string_view command) {
  if (command == "new") return menu_new(app, call);
  if (command == "create_default") {
    const auto menu = default_menu(app);
    call.resolve(json::array({menu->rid, menu->id}));
    return true;
  }
  if (command == "set_as_app_menu") {
    auto menu = container(app, call);
    if (failed(call, menu)) return true;
    State& s = state(app);
    // Taken before app_menu is replaced, so the answer is the number of the menu shown until now,
    // or null when there was none. refresh reads app_menu, so it has to come after the assignment.
    const json before = s.app_menu ? json(s.app_menu->rid) : json(nullptr);
    s.app_menu = *menu;
    refresh(app);
    call.resolve(before);
    return true;
  }
  if (command == "set_as_window_menu" || command == "set_as_windows_menu_for_nsapp" ||
      command == "set_as_help_menu_for_nsapp") {
    // The toolkit shows the application's menu bar in each of its windows; there is no menu of
    // one window alone, nor the other platform's Window and Help menus.
    call.reject(unavailable(call));
    return true;
  }
  if (command == "popup") return menu_popup(app, call);
  if (command == "items" || command == "get" || command == "append" || command == "prepend" ||
      command == "insert" || command == "remove" || command == "remove_at") {
    return menu_items(app, call, command);
  }
  return menu_change(app, call, command);
}

bool tray_area(App& app, const Invoke& call, std::string_view command) {
  State& s = state(app);
  auto find_tray = [&](const std::string& id) -> std::shared_ptr<PageTray> {
    for (auto& [number, resource] : s.resources) {
      if (auto* tray = std::get_if<std::shared_ptr<PageTray>>(&resource);
          tray != nullptr && (*tray)->id == id) {
        return *tray;
      }
    }
    return nullptr;
  };
  if (command == "new") {
    const auto found = call.args().find("options");
    const json options = found != call.args().end() && found->is_object() ? *found : json::object();
    const Invoke opts(call.command(), options, call.window(), call.webview(), call.origin(),
                      nullptr);
    const auto id = opts.optional_text("id");
    if (failed(call, id)) return true;
    const auto title = opts.optional_text("title");
    if (failed(call, title)) return true;
    const auto tooltip = opts.optional_text("tooltip");
    if (failed(call, tooltip)) return true;
    const auto on_left = optional_boolean(opts, "showMenuOnLeftClick");
    if (failed(call, on_left)) return true;
    auto icon = icon_argument(app, opts, "icon");
    if (failed(call, icon)) return true;
    std::shared_ptr<MenuNode> menu;
    if (options.contains("menu") && !options["menu"].is_null()) {
      auto node = menu_arg(app, opts, "menu");
      if (failed(call, node)) return true;
      menu = *node;
    }
    auto tray = std::make_shared<PageTray>();
    // next_rid is the number add hands out at the end of this branch, as no other resource is
    // added on the way: with next_rid at 5, a tray without an id becomes "tray-5" and resource 5.
    tray->id = id->value_or("tray-" + std::to_string(s.next_rid));
    if (find_tray(tray->id) != nullptr) {
      call.reject("a tray item with the id " + tray->id + " exists");
      return true;
    }
    StatusItemOptions o;
    o.id = tray->id;
    o.title = title->value_or("");
    o.tooltip = tooltip->value_or("");
    if (*icon) o.icon = std::move(**icon);
    o.menu_on_left_click = on_left->value_or(true);
    if (menu) {
      // Translated before the status item is created, so a menu that a tray cannot show fails the
      // call without a tray item having appeared.
      auto items = tray_menu(*menu);
      if (failed(call, items)) return true;
      o.menu = std::move(*items);
    }
    App* a = &app;
    o.on_menu_event = [a](const std::string& item) {
      a->emit(std::string(kMenuEvent), json{{"id", item}});
    };
    // Captures a copy of the id rather than the tray: the tray owns the item these options go to,
    // and a shared pointer in here could keep both alive in a circle.
    o.on_activate = [a, tray_id = tray->id](int x, int y) {
      a->emit(std::string(kTrayEvent), json{{"id", tray_id}, {"x", x}, {"y", y}});
    };
    auto item = StatusItem::create(std::move(o));
    if (!item) {
      call.reject(item.error().message);
      return true;
    }
    tray->item = std::move(*item);
    // The node is kept beside the translated items, so that refresh can translate it again after a
    // page changes it.
    tray->menu = menu;
    tray->rid = s.add(tray);
    call.resolve(json::array({tray->rid, tray->id}));
    return true;
  }
  if (command == "get_by_id" || command == "remove_by_id") {
    const auto id = call.text("id");
    if (failed(call, id)) return true;
    const auto tray = find_tray(*id);
    if (command == "get_by_id") {
      call.resolve(tray ? json(tray->rid) : json(nullptr));
    } else {
      // Erasing drops the store's hold. The local pointer keeps the tray alive until this function
      // returns, and its status item goes with it.
      if (tray) s.resources.erase(tray->rid);
      call.resolve(tray != nullptr);
    }
    return true;
  }
  if (command == "set_icon_as_template" || command == "set_icon_with_as_template") {
    // Template pictures (drawn in the menu bar's own colour) are the other platform's.
    call.reject(unavailable(call));
    return true;
  }
  static constexpr std::string_view kSetters[] = {"set_icon",
                                                  "set_menu",
                                                  "set_tooltip",
                                                  "set_title",
                                                  "set_visible",
                                                  "set_temp_dir_path",
                                                  "set_show_menu_on_left_click"};
  // Names are checked before the resource number is read, so an unknown command gives false
  // instead of an argument error. The last branch below has no test and takes whatever is left, so
  // a new name in the list needs a branch of its own.
  if (std::find(std::begin(kSetters), std::end(kSetters), command) == std::end(kSetters)) {
    return false;
  }
  const auto number = rid(call);
  if (failed(call, number)) return true;
  const auto tray = s.get<PageTray>(*number);
  if (failed(call, tray)) return true;
  StatusItem& item = *(*tray)->item;
  if (command == "set_icon") {
    auto icon = icon_argument(app, call, "icon");
    if (failed(call, icon)) return true;
    item.set_icon(icon->value_or(TrayImage{}));
  } else if (command == "set_menu") {
    std::shared_ptr<MenuNode> menu;
    if (call.args().contains("menu") && !call.args()["menu"].is_null()) {
      auto node = menu_arg(app, call, "menu");
      if (failed(call, node)) return true;
      menu = *node;
    }
    // Without a menu an empty list is set, which takes the old entries away.
    auto items = menu ? tray_menu(*menu) : std::vector<MenuItem>{};
    if (failed(call, items)) return true;
    // The node is recorded only after the item took the new menu. On failure the old node stays,
    // and later refreshes go on translating that one.
    if (auto set = item.set_menu(std::move(*items)); !set) {
      call.reject(set.error().message);
      return true;
    }
    (*tray)->menu = menu;
  } else if (command == "set_tooltip" || command == "set_title") {
    const auto text = call.optional_text(command == "set_title" ? "title" : "tooltip");
    if (failed(call, text)) return true;
    if (command == "set_title") {
      item.set_title(text->value_or(""));
    } else {
      item.set_tooltip(text->value_or(""));
    }
  } else if (command == "set_visible") {
    const auto visible = call.boolean("visible");
    if (failed(call, visible)) return true;
    item.set_visible(*visible);
  } else if (command == "set_temp_dir_path") {
    // Kept, though nothing is written there: pictures go to the tray over the bus as pixels.
    const auto path = call.optional_text("path");
    if (failed(call, path)) return true;
    (*tray)->temp_dir = *path;
  } else {
    const auto on = call.boolean("onLeft");
    if (failed(call, on)) return true;
    item.set_menu_on_left_click(*on);
  }
  call.resolve(nullptr);
  return true;
}

}  // namespace frame::core
