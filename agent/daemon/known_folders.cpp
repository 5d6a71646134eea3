/*
 * Works out where the desktop, documents, downloads and pictures folders are and whether OneDrive
 * holds them. known_folders() reads user-dirs.dirs once, asks user_dir() for each key, falls back
 * to a default name under HOME, and passes the resolved path to managed_by(). Paths are compared
 * by whole components, so spelling differences such as a trailing slash do not matter.
 */
#include "agent/daemon/known_folders.hpp"

#include <stdlib.h>

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/daemon/text.hpp"
#include "base/utf8.hpp"

namespace noreth {

namespace fs = std::filesystem;

nlohmann::json KnownFolder::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  // JSON text must be UTF-8, and nlohmann's dump() throws on bad bytes by default, while a Linux
  // path may hold any bytes.
  out["path"] = utf8::lossy(path.native());
  if (managed_by) out["managed_by"] = *managed_by;
  return out;
}

namespace folders {

namespace {

struct Known {
  std::string_view id;
  std::string_view key;
  std::string_view default_name;
};

// The order here is the order of the result.
constexpr std::array<Known, 4> kKnown = {{
    {"desktop", "XDG_DESKTOP_DIR", "Desktop"},
    {"documents", "XDG_DOCUMENTS_DIR", "Documents"},
    {"downloads", "XDG_DOWNLOAD_DIR", "Downloads"},
    {"pictures", "XDG_PICTURES_DIR", "Pictures"},
}};

constexpr std::array<std::string_view, 3> kOneDriveVariables = {"OneDrive", "OneDriveConsumer",
                                                                "OneDriveCommercial"};

// The components of a path, ignoring repeated and trailing separators and "." components
// other than a leading one.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& s = path.native();
  // The root becomes a component of its own, so "/a" and "a" differ. "/a//b/" gives "/", "a", "b".
  if (s.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view part = std::string_view(s).substr(start, end - start);
    if (!part.empty() && (part != "." || (out.empty() && start == 0))) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The canonical absolute form, following links; the path itself when that fails.
fs::path resolved(const fs::path& path) {
  // With a null buffer realpath allocates the result, which must go back through free(). It fails
  // for a folder that does not exist, and the path is then compared as written.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return path;
  return fs::path(real.get());
}

// Comparing whole components keeps "/x/bus" from counting as a parent of "/x/business". Equal
// paths do count.
bool starts_with_components(const std::vector<std::string>& whole,
                            const std::vector<std::string>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

// Expects `folder` with links already resolved, or a link into OneDrive would be missed. Names are
// tried first: "OneDrive-Contoso" matches, "OneDriveX" does not.
std::optional<std::string> managed_by(const fs::path& folder, const Environment& env) {
  const auto parts = components(folder);
  for (const auto& part : parts) {
    if (part == "OneDrive" || part.starts_with("OneDrive-")) return "onedrive";
  }
  for (auto name : kOneDriveVariables) {
    const auto value = env.raw(name);
    if (!value || !fs::path(*value).is_absolute()) continue;
    if (starts_with_components(parts, components(resolved(*value)))) return "onedrive";
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_dir(std::string_view user_dirs, std::string_view key,
                                 const fs::path& home) {
  for (auto raw_line : text::lines(user_dirs)) {
    const std::string_view line = text::trim(raw_line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = text::trim(line.substr(eq + 1));
    // A lone quote both starts and ends with one, so only the length test rejects it. A value
    // without its quotes ends the whole lookup, unlike the unusable values below.
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::nullopt;
    const std::string_view quoted = value.substr(1, value.size() - 2);
    fs::path path;
    if (quoted == "$HOME") {
      path = home;
    } else if (quoted.starts_with("$HOME/")) {
      // Six is the length of "$HOME/". "$HOMEX/docs" takes the last branch instead, stays relative
      // and is passed over.
      path = home / quoted.substr(6);
    } else {
      path = quoted;
    }
    // Values that a shell would expand are passed over; a later line may still serve.
    const bool expands =
        quoted.find('`') != std::string_view::npos || quoted.find("$(") != std::string_view::npos;
    if (path.is_absolute() && !expands) return path;
  }
  return std::nullopt;
}

std::vector<KnownFolder> known_folders(const Environment& env) {
  const fs::path home = env.raw("HOME").value_or(".");
  const auto xdg = env.raw("XDG_CONFIG_HOME");
  const fs::path config_dir =
      xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : home / ".config";
  // A file that cannot be read counts as empty, so every folder gets its default.
  const std::string user_dirs = text::read_file(config_dir / "user-dirs.dirs").value_or("");

  std::vector<KnownFolder> out;
  for (const auto& known : kKnown) {
    fs::path path = user_dir(user_dirs, known.key, home).value_or(home / known.default_name);
    // Comparing components lets "$HOME/" count as HOME too.
    if (components(path) == components(home)) continue;  // switched off
    // Only the check for a manager sees the resolved path; the reported one stays as configured.
    out.push_back(KnownFolder{
        .id = std::string(known.id),
        .path = path,
        .managed_by = managed_by(resolved(path), env),
    });
  }
  return out;
}

std::vector<KnownFolder> known_folders() {
  return known_folders(Environment::process());
}

void defaults_for_null_options(nlohmann::json& params) {
  if (!params.is_object()) return;
  auto it = params.find("options");
  // The object test above has to come first, since indexing an array or a string by key throws.
  if (it == params.end() || it->is_null()) params["options"] = nlohmann::json::object();
}

}  // namespace folders
}  // namespace noreth
