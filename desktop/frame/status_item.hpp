#pragma once
// A tray item of the desktop's status notifier area: a StatusNotifierItem on the session bus
// with an RGBA picture, a tooltip and a menu served over the dbusmenu interface. The item
// registers with the desktop's StatusNotifierWatcher, and again whenever a watcher appears.
// Without a session bus the item exists but nobody sees it.
//
// Every member runs on the main thread; menu and icon events arrive there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/frame/error.hpp"
#include "desktop/frame/menu.hpp"

namespace frame {

// 8-bit RGBA, rows top to bottom, straight alpha.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const TrayImage&, const TrayImage&) = default;
};

// The item's bus objects and the interfaces a tray host reads.
inline constexpr const char* kStatusItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusItemMenuPath = "/MenuBar";
inline constexpr const char* kStatusWatcherName = "org.kde.StatusNotifierWatcher";

struct StatusItemOptions {
  std::string id;
  std::string title;
  std::string tooltip;
  TrayImage icon;
  // Plain, check and separator items and submenus (each submenu with an id of its own). A
  // check item toggles its mark when clicked, as a menu's check item does, before the event.
  std::vector<MenuItem> menu;
  // Hosts show the menu on a left click as well.
  bool menu_on_left_click = true;
  std::function<void(const std::string& id)> on_menu_event;
  // The host's primary activation (a left click where the menu does not open) at a screen point.
  std::function<void(int x, int y)> on_activate;
};

class StatusItem {
 public:
  // Fails for a menu whose ids are missing or given twice, or items of kinds a tray menu has not.
  static Result<std::unique_ptr<StatusItem>> create(StatusItemOptions options);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void set_icon(TrayImage icon);
  const TrayImage& icon() const;
  // Changes of one item by id; fail for an unknown id.
  Result<void> set_label(const std::string& id, std::string label);
  Result<void> set_checked(const std::string& id, bool checked);
  // Replaces every item of the submenu `id`.
  Result<void> set_submenu(const std::string& id, std::vector<MenuItem> items);
  // The whole menu, replaced; a refused menu leaves the one before.
  Result<void> set_menu(std::vector<MenuItem> items);
  void set_title(std::string title);
  void set_tooltip(std::string tooltip);
  // A hidden item stays registered with the status "Passive", which hosts do not show.
  void set_visible(bool visible);
  void set_menu_on_left_click(bool on);
  // An item as the menu shows it now (a submenu with its items).
  std::optional<MenuItem> item(const std::string& id) const;

  // The well-known name the item holds on the session bus; empty without a bus.
  std::string bus_name() const;

  struct Impl;

 private:
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace frame
