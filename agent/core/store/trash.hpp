#pragma once
#include <filesystem>
#include <optional>

#include "agent/core/records/error.hpp"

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

// The entry of the trash folder `trash` (as home_trash_for names it) that the latest move of the
// absolute path `original` put there: the one whose .trashinfo names that path and was written
// last. None when it holds none.
std::optional<std::filesystem::path> latest_trashed(const std::filesystem::path& trash,
                                                    const std::filesystem::path& original);

// Whether the path is an entry of a trash folder: in its "files", its .trashinfo beside them.
bool in_trash(const std::filesystem::path& entry);

// Moves an entry of a trash folder's "files" out to `to` and drops its .trashinfo, as restoring it
// in a file manager does, but to a place of the caller's choosing. Never replaces an entry at
// `to`: false then, and nothing changes.
Result<bool> take_from_trash(const std::filesystem::path& entry, const std::filesystem::path& to);

}  // namespace noreth
