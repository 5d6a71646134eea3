#include "agent/core/store/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

namespace noreth {

bool move_to_trash(const std::filesystem::path& path) {
  // The local implementation directly: no GIO module or session service is involved.
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(file);
  return moved;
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
