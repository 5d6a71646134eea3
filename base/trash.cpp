/*
 * Hands one local path to GIO's trash call and returns either success or GIO's message as text.
 */
#include "base/trash.hpp"

#include <gio/gio.h>

namespace noreth::trash {

std::expected<void, std::string> put(const std::filesystem::path& path) {
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "the Trash refused it";
  // Freed only after `text` has taken its copy of the message.
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace noreth::trash
