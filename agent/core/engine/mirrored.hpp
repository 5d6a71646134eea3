#pragma once
// The part of the mirrored folders' model that the engine's downloads into a folder need: the
// record of one planned download, reading one local entry, time texts as nanoseconds and folder
// refusals. The rest of the model lives above the engine, in agent/core/folders.
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth::engine::mirrored {

// One remote item that a folder pass brings into its folder.
struct Download {
  // The entry at `path` as the pass saw it when it planned; none when it expected nothing there.
  std::optional<LocalEntry> expected;
  // The fix of the problem raised when the download fails: "retry" or "close_file".
  std::string fix = "retry";
  Node node;
  std::string path;  // folder-relative, '/'-separated
};

// The entry at a folder-relative path, read without following a final symbolic link: kind
// "folder" for a directory, "file" for anything else (size 0 unless a regular file), identity
// from the tree, no link target. The tree's path errors pass through; a missing entry is the Io
// kind (ENOENT); a symbolic link is Invalid "Refusing symlink".
Result<LocalEntry> local_entry(const LocalTree& tree, std::string_view path);

// Whether an error of local_entry says that nothing is at the path.
bool not_found(const Error& error);

// Nanoseconds since the Unix epoch of an RFC 3339 date-time; 0 when the text does not parse.
Nanos ns(std::string_view text);

// A refusal of the folder code: an Api error with that code and status 409.
Error folder_error(std::string code);

}  // namespace noreth::engine::mirrored
