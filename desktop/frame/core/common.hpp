#pragma once
// What the framework's areas share: the call's command split off its key, argument readers,
// the answer for commands this platform has no counterpart of, and the resources the pages made
// (images, menus and their items, tray items), held by number until the page closes them.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/frame/app.hpp"
#include "desktop/frame/status_item.hpp"

namespace frame::core {

using json = nlohmann::json;

// "Command plugin:menu|set_as_help_menu_for_nsapp is not available on Linux".
std::string unavailable(const Invoke& call);

// The resource number in "rid", or the argument error.
std::expected<std::uint32_t, std::string> rid(const Invoke& call, std::string_view key = "rid");
// Optional members of other types; argument errors name the command and the key.
std::expected<std::optional<bool>, std::string> optional_boolean(const Invoke& call,
                                                                 std::string_view key);
std::expected<std::optional<double>, std::string> optional_number(const Invoke& call,
                                                                  std::string_view key);
std::expected<std::vector<std::string>, std::string> texts(const Invoke& call,
                                                           std::string_view key);
// Bytes given as an array of numbers 0..255.
std::expected<std::vector<std::uint8_t>, std::string> bytes(const Invoke& call,
                                                            std::string_view key);

// Rejects the call with the error of a failed reading and tells whether it failed.
template <class T>
bool failed(const Invoke& call, const std::expected<T, std::string>& value) {
  if (value) return false;
  call.reject(value.error());
  return true;
}

// A menu, submenu or item that a page made.
struct MenuNode {
  enum class Kind : std::uint8_t { Menu, Submenu, Item, Check, Predefined, Icon };
  Kind kind = Kind::Item;
  std::uint32_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  bool separator = false;  // a predefined separator
  Predefined predefined = Predefined::About;
  std::optional<TrayImage> icon;
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus
};

struct PageTray {
  std::uint32_t rid = 0;
  std::string id;
  std::unique_ptr<StatusItem> item;
  // The page menu the item shows, when it shows one.
  std::shared_ptr<MenuNode> menu;
  std::optional<std::string> temp_dir;
};

using Resource =
    std::variant<std::shared_ptr<TrayImage>, std::shared_ptr<MenuNode>, std::shared_ptr<PageTray>>;

// The areas' state, one per application (main thread only).
struct State {
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, Resource> resources;
  // The page menu shown as the application's menu bar, when one is.
  std::shared_ptr<MenuNode> app_menu;
  // Event listeners by number: the window that listens and the event.
  std::uint32_t next_listener = 1;
  std::map<std::uint32_t, std::pair<std::string, std::string>> listeners;
  // Notifications shown through the notification area, by id, and whether the page listens to
  // their actions.
  std::int32_t next_notification = 1 << 30;
  std::map<std::int32_t, json> active;
  bool action_listener = false;
  std::map<std::uint32_t, std::string> notification_listeners;

  std::uint32_t add(Resource resource);
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get(std::uint32_t number) const {
    const auto found = resources.find(number);
    if (found == resources.end()) return std::unexpected("no resource " + std::to_string(number));
    if (const auto* held = std::get_if<std::shared_ptr<T>>(&found->second)) return *held;
    return std::unexpected("resource " + std::to_string(number) + " is not " + kind_name<T>());
  }
  template <class T>
  static const char* kind_name();
};

template <>
const char* State::kind_name<TrayImage>();
template <>
const char* State::kind_name<MenuNode>();
template <>
const char* State::kind_name<PageTray>();

State& state(App& app);

// The areas, each answering the commands of its own (false: not one of them).
bool app_area(App& app, const Invoke& call, std::string_view command);
bool event_area(App& app, const Invoke& call, std::string_view command);
bool window_area(App& app, const Invoke& call, std::string_view command);
bool webview_area(App& app, const Invoke& call, std::string_view command);
bool image_area(App& app, const Invoke& call, std::string_view command);
bool resources_area(App& app, const Invoke& call, std::string_view command);
bool menu_area(App& app, const Invoke& call, std::string_view command);
bool tray_area(App& app, const Invoke& call, std::string_view command);
bool path_area(App& app, const Invoke& call, std::string_view command);
bool notification_area(App& app, const Invoke& call, std::string_view command);

// A menu as the tray's menu model (no predefined items there).
std::expected<std::vector<MenuItem>, std::string> tray_menu(const MenuNode& menu);
// The picture of an "icon" member: a resource number of an image, or null for none.
std::expected<std::optional<TrayImage>, std::string> icon_argument(App& app, const Invoke& call,
                                                                   std::string_view key);

}  // namespace frame::core
