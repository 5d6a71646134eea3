#include "agent/core/store/trash.hpp"

#include "base/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

namespace noreth {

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

}  // namespace noreth
