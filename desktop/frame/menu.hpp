#pragma once
// Application menus: plain items and check items with an id, predefined items whose actions
// are the framework's, separators and submenus. Accelerators use "CmdOrCtrl" for the key that
// is Control on this platform ("CmdOrCtrl+R", "Alt+Shift+CmdOrCtrl+V").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace frame {

enum class Predefined : std::uint8_t {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct MenuItem {
  enum class Kind : std::uint8_t { Plain, Check, Separator, Predefined, Submenu };
  Kind kind = Kind::Plain;
  std::string id;     // plain and check items
  std::string label;  // empty for a predefined item: the framework's label
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  Predefined predefined = Predefined::About;
  std::vector<MenuItem> items;  // submenus

  static MenuItem plain(std::string id, std::string label, bool enabled = true,
                        std::string accelerator = {});
  static MenuItem check(std::string id, std::string label, bool checked, bool enabled = true);
  static MenuItem separator();
  static MenuItem standard(Predefined which, std::string label = {});
  static MenuItem submenu(std::string label, std::vector<MenuItem> items);
};

// The menu bar: its submenus in order.
struct MenuBar {
  std::vector<MenuItem> submenus;
};

// The framework's label of a predefined item; empty for items this platform does not show
// (Services, Hide Others, Show All).
std::string predefined_label(Predefined which);

// "CmdOrCtrl+Shift+V" in the toolkit's accelerator form ("<Primary><Shift>v"); nothing when a
// part is not understood.
std::optional<std::string> toolkit_accelerator(const std::string& accelerator);

}  // namespace frame
