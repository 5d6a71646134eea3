/*
 * Takes a page's call to the handler of its area and supplies what the handlers share: readers
 * that check one argument each, and the numbered store of what pages make. run splits the key and
 * passes the command on; the handler reads its arguments, and failed rejects the call with the
 * error text of a reader. state makes the store on first use and hangs it on the application, so
 * the handlers see the same numbers.
 */
#include "desktop/frame/core/common.hpp"
#include "desktop/frame/core/areas.hpp"
#include "desktop/frame/name.hpp"

namespace frame::core {

template <>
const char* State::kind_name<TrayImage>() {
  return "an image";
}
template <>
const char* State::kind_name<MenuNode>() {
  return "a menu or menu item";
}
template <>
const char* State::kind_name<PageTray>() {
  return "a tray item";
}

// Counts upward and does not fill gaps: with 1 and 2 given out and 2 closed, the next resource is
// 3, so an old number does not come to mean something new.
std::uint32_t State::add(Resource resource) {
  const std::uint32_t number = next_rid++;
  resources.emplace(number, std::move(resource));
  return number;
}

State& state(App& app) {
  auto held = app.state<State>();
  if (!held) {
    held = std::make_shared<State>();
    app.manage(held);
  }
  return *held;
}

std::string unavailable(const Invoke& call) {
  return "Command " + call.command() + " is not available on Linux";
}

namespace {

std::string arg_error(const Invoke& call, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command() +
         "`: " + std::string(why);
}

// A missing member and a null one both give nullptr. The pointer reaches into the call's arguments
// and must not outlive them.
const json* member(const Invoke& call, std::string_view key) {
  const auto found = call.args().find(key);
  if (found == call.args().end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

std::expected<std::uint32_t, std::string> rid(const Invoke& call, std::string_view key) {
  const auto number = call.integer(key);
  if (!number) return std::unexpected(number.error());
  // Tested before the narrowing, which would turn 4294967296 into 0. Numbers start at 1, so 0 is
  // refused too.
  if (*number <= 0 || *number > UINT32_MAX) {
    return std::unexpected(arg_error(call, key, "not a resource number"));
  }
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::optional<bool>, std::string> optional_boolean(const Invoke& call,
                                                                 std::string_view key) {
  const json* value = member(call, key);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return std::unexpected(arg_error(call, key, "expected a boolean"));
  return std::optional<bool>(value->get<bool>());
}

std::expected<std::optional<double>, std::string> optional_number(const Invoke& call,
                                                                  std::string_view key) {
  const json* value = member(call, key);
  if (value == nullptr) return std::optional<double>();
  if (!value->is_number()) return std::unexpected(arg_error(call, key, "expected a number"));
  return std::optional<double>(value->get<double>());
}

std::expected<std::vector<std::string>, std::string> texts(const Invoke& call,
                                                           std::string_view key) {
  const json* value = member(call, key);
  // Unlike the optional readers, a missing or null list is an error here; an empty array is fine
  // and gives an empty vector.
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(arg_error(call, key, "expected an array of strings"));
  }
  std::vector<std::string> out;
  for (const json& each : *value) {
    if (!each.is_string()) return std::unexpected(arg_error(call, key, "expected a string"));
    out.push_back(each.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes(const Invoke& call,
                                                            std::string_view key) {
  const json* value = member(call, key);
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(arg_error(call, key, "expected an array of bytes"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(value->size());
  for (const json& each : *value) {
    // -1 and 1.5 are not unsigned numbers and fail the first test; 256 fails the second.
    if (!each.is_number_unsigned() || each.get<std::uint64_t>() > 255) {
      return std::unexpected(arg_error(call, key, "expected numbers from 0 to 255"));
    }
    out.push_back(static_cast<std::uint8_t>(each.get<std::uint64_t>()));
  }
  return out;
}

bool run(App& app, const Invoke& call) {
  std::string_view key = call.command();
  key.remove_prefix(kPluginPrefix.size());
  const std::size_t bar = key.find('|');
  // The first bar splits the key: "plugin:menu|popup" gives the area "menu" and the command
  // "popup".
  if (bar == std::string_view::npos) return false;
  const std::string_view area = key.substr(0, bar);
  const std::string_view command = key.substr(bar + 1);
  using Area = bool (*)(App&, const Invoke&, std::string_view);
  static constexpr std::pair<std::string_view, Area> kAreas[] = {
      {"app", app_area},
      {"event", event_area},
      {"image", image_area},
      {"menu", menu_area},
      {"notification", notification_area},
      {"path", path_area},
      {"resources", resources_area},
      {"tray", tray_area},
      {"webview", webview_area},
      {"window", window_area},
  };
  for (const auto& [name, handler] : kAreas) {
    if (name == area) return handler(app, call, command);
  }
  return false;
}

bool resources_area(App& app, const Invoke& call, std::string_view command) {
  if (command != "close") return false;
  const auto number = rid(call);
  if (failed(call, number)) return true;
  State& s = state(app);
  const auto found = s.resources.find(*number);
  if (found == s.resources.end()) {
    call.reject("no resource " + std::to_string(*number));
    return true;
  }
  // The menu bar is still showing this node, so its number has to stay usable for as long as it
  // does.
  if (const auto* menu = std::get_if<std::shared_ptr<MenuNode>>(&found->second);
      menu != nullptr && *menu == s.app_menu) {
    call.reject("resource " + std::to_string(*number) + " is the application's menu");
    return true;
  }
  // Drops only the store's hold. A menu item that also sits in a menu's items lives on there.
  s.resources.erase(found);
  call.resolve(nullptr);
  return true;
}

}  // namespace frame::core
