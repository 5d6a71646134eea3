#pragma once
#include <filesystem>

namespace noreth {

// Moves the entry at an absolute path to the user's desktop trash (the freedesktop.org Trash
// layout, through GIO's local file implementation). False when the trash refuses it
// (for example a file on a system-internal mount such as tmpfs); the entry is then left alone,
// never deleted.
bool move_to_trash(const std::filesystem::path& path);

}  // namespace noreth
