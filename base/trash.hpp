#pragma once
// Moving files and folders to the user's desktop Trash, following the freedesktop.org Trash
// layout through GIO's local file implementation (no GIO module or session service involved):
// the entry goes to the Trash of its disk with a .trashinfo that names its place and the time.
#include <expected>
#include <filesystem>
#include <string>

namespace noreth::trash {

// Moves the entry at `path` to the Trash. On refusal (for example a file on a system-internal
// mount such as tmpfs) the trash mover's error text; the entry is then left alone, never deleted.
std::expected<void, std::string> put(const std::filesystem::path& path);

}  // namespace noreth::trash
