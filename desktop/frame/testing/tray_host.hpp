#pragma once
// A tray host of the test's own on the private desktop's bus: it owns the StatusNotifierWatcher
// name, records the items that register, reads an item's menu (labels, enabled, check marks,
// submenus) and picture over the bus as a desktop's tray does, and sends clicks.
//
// Its calls go out asynchronously and the main context turns while they wait, so an item of
// the same process (whose handlers run on that context) answers them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/frame/status_item.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusNodeInfo GDBusNodeInfo;
typedef struct _GVariant GVariant;

namespace frame::testing {

// One entry of an item's menu as the host reads it.
struct HostMenuEntry {
  std::int32_t number = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
  std::string toggle_type;  // "checkmark" or empty
  int toggle_state = 0;
  bool submenu = false;
  std::vector<HostMenuEntry> children;

  // The entry labelled `label` among the children (not searched deeper).
  const HostMenuEntry* child(const std::string& label) const;
  // "label|enabled|check" lines of the children, for comparisons.
  std::vector<std::string> rows() const;
};

class TrayHost {
 public:
  // Connects to the bus and takes the watcher's name; `take_name` false leaves that for later.
  explicit TrayHost(const std::string& bus_address, bool take_name = true);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Takes the watcher's name (waits until it is held).
  bool take_name();
  // The services that registered, in order.
  const std::vector<std::string>& registered() const { return registered_; }
  // Waits until `count` registrations have arrived.
  bool wait_registered(std::size_t count = 1);

  // Of the latest registered item: its menu's root, its picture, a text property.
  std::optional<HostMenuEntry> menu();
  std::optional<TrayImage> icon();
  std::optional<std::string> text_property(const std::string& name);
  std::optional<bool> item_is_menu();
  // Clicks a menu entry; the primary activation at a point.
  bool click(std::int32_t number);
  bool activate(int x, int y);

  // How many of these signals the latest item sent since the host started.
  int new_icon_signals() const { return new_icons_; }
  int layout_signals() const { return layouts_; }
  // Every label and check mark the latest item announced as changed, in order: the host sees
  // each change, also one that a later change replaces at once.
  const std::vector<std::string>& labels_seen() const { return labels_; }
  const std::vector<std::pair<std::int32_t, int>>& marks_seen() const { return marks_; }

 private:
  GVariant* call(const std::string& path, const std::string& interface, const std::string& method,
                 GVariant* params, const char* reply_type);
  GVariant* property(const std::string& path, const std::string& interface,
                     const std::string& name);

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned object_ = 0;
  unsigned owner_ = 0;
  unsigned signals_ = 0;
  bool owned_ = false;
  std::vector<std::string> registered_;
  std::vector<std::string> senders_;
  int new_icons_ = 0;
  int layouts_ = 0;
  std::vector<std::string> labels_;
  std::vector<std::pair<std::int32_t, int>> marks_;
};

}  // namespace frame::testing
