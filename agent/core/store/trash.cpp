#include "agent/core/store/trash.hpp"

#include "base/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>

#include "agent/core/store/files.hpp"
#include "agent/core/store/local_tree.hpp"
#include "base/url.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";

// The original path a .trashinfo names (its "Path=" line, %XX escapes read back; the trash
// mover escapes every "+", so none stands for a blank), "" when it names none.
std::string original_path(const fs::path& info) {
  std::ifstream in(info);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Path=")) return url::form_decode(std::string_view(line).substr(5));
  }
  return {};
}

// The .trashinfo of an entry of a trash folder's "files".
fs::path info_of(const fs::path& entry) {
  return entry.parent_path().parent_path() / "info" /
         (entry.filename().string() + std::string(kInfoSuffix));
}

}  // namespace

bool move_to_trash(const std::filesystem::path& path) {
  return trash::put(path).has_value();
}

std::optional<std::filesystem::path> home_trash_for(const std::filesystem::path& path) {
  struct stat entry {};
  struct stat home {};
  if (::lstat(path.c_str(), &entry) != 0 || ::stat(g_get_home_dir(), &home) != 0 ||
      entry.st_dev != home.st_dev) {
    return std::nullopt;
  }
  return std::filesystem::path(g_get_user_data_dir()) / "Trash";
}

std::optional<fs::path> latest_trashed(const fs::path& trash, const fs::path& original) {
  std::optional<fs::path> latest;
  Nanos latest_at = 0;
  std::error_code ec;
  for (fs::directory_iterator it(trash / "info", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kInfoSuffix)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const Nanos at = local_tree::modified_ns(st);
    if ((latest && at <= latest_at) || original_path(it->path()) != original.string()) continue;
    latest = trash / "files" / name.substr(0, name.size() - kInfoSuffix.size());
    latest_at = at;
  }
  return latest;
}

bool in_trash(const fs::path& entry) {
  std::error_code ec;
  return entry.parent_path().filename() == "files" && fs::is_regular_file(info_of(entry), ec);
}

Result<bool> take_from_trash(const fs::path& entry, const fs::path& to) {
  if (!NORETH_TRY(files::rename_no_replace(entry, to))) return false;
  std::error_code ec;
  fs::remove(info_of(entry), ec);  // an info file left behind names an entry no longer there
  return true;
}

}  // namespace noreth
