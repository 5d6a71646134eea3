/*
 * Decides whether an item of a mirrored folder is left out, and why. A path is cut at its slashes
 * and each component goes through the enabled presets, which look at the name as written, at a
 * lowercase copy, or at both. If no preset hits, the size limit and then the folder's compiled
 * patterns are tried, and the first hit gives the code. FolderOptions compiles and checks those
 * patterns here too, so the set handed to skip_reason has to come from a rules() call that
 * succeeded.
 */
#include "agent/core/folders/skip.hpp"

#include <array>
#include <vector>

namespace noreth {

namespace {

constexpr std::size_t kMaxPattern = 1024;
constexpr std::size_t kMaxPatterns = 256;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
// The size test has to come first: for a name shorter than the suffix the subtraction would wrap
// and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The component in lowercase, as far as the preset tests can tell. Every name and ending they
// compare with is ASCII, and a UTF-8 sequence of a character other than ASCII holds no ASCII
// byte, so only the characters whose lowercase is ASCII need mapping: A to Z, and the Kelvin
// sign (U+212A), whose lowercase is k. (U+0130 lowercases to "i" and a combining dot, which
// still holds a character other than ASCII.) Other characters are kept as written.
std::string lower(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (component.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // With the loop's own ++i this steps over all three bytes of the sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The listed names are compared in lowercase and must match whole, while "._" is a prefix, so "._"
// alone is a hit too.
bool system_name(std::string_view name, std::string_view low) {
  static constexpr std::array<std::string_view, 7> kNames = {
      ".trashes", ".ds_store", "thumbs.db", "desktop.ini", "$recycle.bin", ".spotlight-v100",
      "system volume information"};
  for (auto n : kNames) {
    if (low.size() == n.size() && low == n) return true;
  }
  return name.size() >= 2 && starts_with(name, "._");
}

// Endings ignore case through `low`, so "notes.TMP" is a hit; the prefixes are tested on the name
// as written.
bool temp_name(std::string_view name, std::string_view low) {
  if (name.size() >= 2 && starts_with(name, "~$")) return true;
  if (ends_with(low, ".tmp") || ends_with(low, ".swp")) return true;
  if (ends_with(low, "~")) return true;
  if (name.size() >= 7 && starts_with(name, ".~lock.") && ends_with(name, "#")) return true;
  return name.size() >= 8 && starts_with(name, ".noreth-");
}

// Case counts here: "Node_Modules" is not a hit.
bool developer_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      ".git", "dist", "venv", "build", ".venv", ".next", ".nuxt", "target", ".cache", ".gradle",
      "__pycache__", ".mypy_cache", "node_modules", ".pytest_cache"};
  for (auto n : kNames) {
    if (name.size() == n.size() && name == n) return true;
  }
  return false;
}

bool package_name(std::string_view low) {
  static constexpr std::array<std::string_view, 5> kEndings = {".app", ".photoslibrary", ".band",
                                                               ".bundle", ".framework"};
  for (auto e : kEndings) {
    if (ends_with(low, e)) return true;
  }
  return false;
}

// Empty components are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty
// component. The views point into `path` and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// Stops at the first bad pattern in list order, and tests its length before compiling it. The
// number of patterns is limited in validate(), not here.
Result<PatternSet> FolderOptions::rules() const {
  std::vector<GlobPattern> compiled;
  compiled.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (p.size() > kMaxPattern) return fail(Error::invalid("Skip pattern is too long"));
    auto g = GlobPattern::compile(p);
    if (!g) return fail(Error::invalid("Invalid skip pattern"));
    compiled.push_back(std::move(*g));
  }
  return PatternSet(std::move(compiled));
}

Result<void> FolderOptions::validate() const {
  const bool notify_ok = notify == "errors" || notify == "off" || notify == "all";
  if (!notify_ok || patterns.size() > kMaxPatterns) {
    return fail(Error::invalid("Folder notification or patterns"));
  }
  // Compiled only for its error; the set itself is dropped.
  NORETH_TRY(rules());
  return {};
}

namespace mirrored {

std::optional<std::string> skip_reason(const FolderOptions& options, const PatternSet& rules,
                                       std::string_view path, std::uint64_t size,
                                       std::string_view kind) {
  const std::vector<std::string_view> parts = components(path);
  const SkipPresets& on = options.skip;
  // The component order outranks the preset order: "build/.DS_Store" gives "skipped_developer",
  // since "build" is done with before ".DS_Store" is seen.
  for (std::string_view name : parts) {
    const std::string low = lower(name);
    if (on.system && system_name(name, low)) return "skipped_system";
    if (on.temp && temp_name(name, low)) return "skipped_temp";
    if (on.developer && developer_name(name)) return "skipped_developer";
    if (on.packages && package_name(low)) return "skipped_package";
  }
  // The optional is tested for presence, so a limit of 0 is a real limit that skips every file of
  // at least one byte.
  if (kind == "file" && options.max_file_bytes && size > *options.max_file_bytes) {
    return "skipped_size";
  }
  if (!rules.empty()) {
    // `end` is the length of the leading part up to the current component: for "a/x/b" it is 1, 3
    // and 5, giving "a", "a/x" and "a/x/b".
    std::size_t end = 0;
    for (std::string_view name : parts) {
      end += name.size();
      if (rules.matches(path.substr(0, end)) || rules.matches(name)) return "skipped_pattern";
      ++end;  // the "/" after it
    }
  }
  return std::nullopt;
}

bool in_virtual_drive(std::string_view path) {
  for (std::string_view part : components(path)) {
    if (part == "CloudStorage") return true;
  }
  return false;
}

}  // namespace mirrored
}  // namespace noreth
