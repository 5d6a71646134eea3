#include "agent/core/store/trash.hpp"

#include <gio/gio.h>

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

}  // namespace noreth
