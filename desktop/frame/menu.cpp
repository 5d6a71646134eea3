/*
 * Describes menus as plain values and translates accelerator texts into GTK's notation. The
 * factories fill in the fields their kind uses and leave the others at MenuItem's defaults;
 * submenu nests such values into a tree. The remaining functions are pure lookups and conversions
 * without shared state.
 */
#include "desktop/frame/menu.hpp"

#include <cctype>

namespace frame {

MenuItem MenuItem::plain(std::string id, std::string label, bool enabled, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::Plain;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked, bool enabled) {
  MenuItem item;
  item.kind = Kind::Check;
  item.id = std::move(id);
  item.label = std::move(label);
  item.checked = checked;
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

// The label is stored as given; predefined_label is not consulted here, so its default wording has
// to be applied by whoever wants it.
MenuItem MenuItem::standard(Predefined which, std::string label) {
  MenuItem item;
  item.kind = Kind::Predefined;
  item.predefined = which;
  item.label = std::move(label);
  return item;
}

// The children are taken by value, so a submenu owns its whole subtree.
MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.label = std::move(label);
  item.items = std::move(items);
  return item;
}

std::string predefined_label(Predefined which) {
  switch (which) {
    case Predefined::About:
      return "About";
    case Predefined::Services:
      return "";
    case Predefined::Hide:
      return "Hide";
    case Predefined::HideOthers:
      return "";
    case Predefined::ShowAll:
      return "";
    case Predefined::Quit:
      return "Quit";
    case Predefined::Undo:
      return "Undo";
    case Predefined::Redo:
      return "Redo";
    case Predefined::Cut:
      return "Cut";
    case Predefined::Copy:
      return "Copy";
    case Predefined::Paste:
      return "Paste";
    case Predefined::SelectAll:
      return "Select All";
    case Predefined::Fullscreen:
      return "Toggle Full Screen";
    case Predefined::Minimize:
      return "Minimize";
    case Predefined::Maximize:
      return "Maximize";
    case Predefined::CloseWindow:
      return "Close Window";
  }
  // Reached only for a value outside the cases above. Leaving out a default case lets compilers
  // warn when an enumerator is added without a label.
  return "";
}

// Walks from plus to plus: each part before the last must be a modifier, and the last is the key.
// "CmdOrCtrl+Shift+S" becomes "<Primary><Shift>s". Names are case-sensitive, and an unknown one
// yields nullopt for the whole text.
std::optional<std::string> toolkit_accelerator(const std::string& accelerator) {
  std::string out;
  std::size_t start = 0;
  std::optional<std::string> key;
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // A "+" as the key itself ("CmdOrCtrl++") ends the text.
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string::npos;
    // For "CmdOrCtrl++" the first part ends at 9 and start becomes 10, where the final plus is
    // taken as the key. "Ctrl+" leaves an empty last part, which is refused below.
    const std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const bool last = plus == std::string::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
          part == "Control") {
        out += "<Primary>";
      } else if (part == "Alt" || part == "Option") {
        out += "<Alt>";
      } else if (part == "Shift") {
        out += "<Shift>";
      } else if (part == "Super" || part == "Meta") {
        out += "<Super>";
      } else {
        return std::nullopt;
      }
      start = plus + 1;
      continue;
    }
    if (part.size() == 1) {
      // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
      // bytes.
      const unsigned char c = static_cast<unsigned char>(part[0]);
      if (std::isalnum(c)) {
        // An upper-case letter does not imply Shift: "S" and "s" give the same key.
        key = std::string(1, static_cast<char>(std::tolower(c)));
      } else {
        // GTK's accelerator notation names punctuation keys by word, not by character.
        switch (c) {
          case ',':
            key = "comma";
            break;
          case '.':
            key = "period";
            break;
          case '=':
            key = "equal";
            break;
          case '-':
            key = "minus";
            break;
          case '+':
            key = "plus";
            break;
          case '/':
            key = "slash";
            break;
          case ';':
            key = "semicolon";
            break;
          default:
            return std::nullopt;
        }
      }
    } else if (part.size() >= 2 && part[0] == 'F' &&
               part.find_first_not_of("0123456789", 1) == std::string::npos) {
      // Accepts "F5" or "F12" but not "F1a". A lone "F" has one character and was handled above as
      // a letter.
      key = part;
    } else {
      return std::nullopt;
    }
    break;
  }
  if (!key) return std::nullopt;
  return out + *key;
}

}  // namespace frame
