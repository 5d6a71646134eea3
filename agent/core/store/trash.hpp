#pragma once
#include <filesystem>
#include <optional>

namespace noreth {

// Moves the entry at an absolute path to the user's desktop trash (the freedesktop.org Trash
// layout, through GIO's local file implementation). False when the trash refuses it
// (for example a file on a system-internal mount such as tmpfs); the entry is then left alone,
// never deleted.
bool move_to_trash(const std::filesystem::path& path);

// The trash folder move_to_trash puts the entry at an absolute path in when it lies on the
// same device as the home folder: "Trash" in the user's data folder (XDG_DATA_HOME, else
// ~/.local/share). None for an entry on another device (it goes to the trash folder at the top
// of its own disk) or one that cannot be looked at.
std::optional<std::filesystem::path> home_trash_for(const std::filesystem::path& path);

}  // namespace noreth
