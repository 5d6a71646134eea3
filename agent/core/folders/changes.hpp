#pragma once
// The update intent of one local entry that corresponds to a remote node, and the names of
// conflict copies.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/folders/intents.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth::folders {

// The modify intent that carries a local entry to its remote node, with a new random op id.
// `parent` is the remote id of the folder that is to hold the item (the folder's own drive node
// at the top); `content` whether the local content differs from what was agreed.
// - a file whose content changed: upload flag set; the name of `sent_name`; the parent when the
//   node's parent is another;
// - anything else (a folder, or a rename or move only): name and parent always sent, no upload.
// The agreed hash and node come from the record's baseline entry under the node's id.
Intent local_change(const FolderRecord& record, const LocalEntry& entry, std::string parent,
                    const Node& node, bool content);

// The name that `local_change` sends for the same arguments (none: the node keeps its name).
// For a file whose content changed: the local name when it differs from the node's, unless the
// baseline already held a difference between the local and the agreed remote name (the local
// name did not change since): then the agreed remote name stands, sent only when the node goes
// into another folder under another name. Anything else: the local name.
std::optional<std::string> sent_name(const FolderRecord& record, const LocalEntry& entry,
                                     const std::string& parent, const Node& node, bool content);

// The label of a conflict copy made by `device` at `now`: "conflict, {device}, {day} {Mon}",
// with the UTC day of the month and the English month abbreviation; control characters and
// <>:"/\|?* in the device name become "_".
std::string conflict_label(std::string_view device, std::chrono::system_clock::time_point now);

// A free folder-relative path for a conflict copy of `path`: "name (label).ext", then
// "name (label, 1).ext", "name (label, 2).ext"... while something (a dangling link included)
// is at the candidate. Creates nothing; a candidate the tree refuses fails with its error.
Result<std::string> conflict_path(const LocalTree& tree, std::string_view path,
                                  std::string_view device,
                                  std::chrono::system_clock::time_point now);

}  // namespace noreth::folders
