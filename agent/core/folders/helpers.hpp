#pragma once
// Small routines of the folder pass and the folder life cycle: path texts, copy names, reading
// one local entry, finding moved entries between a scan and the baseline, change tests, remote
// ancestry, operation ids, folder errors and problems, and whether a failed operation is planned
// again. None keeps state. Folder-relative paths are names joined by "/", without a leading "/".
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/core/engine/mirrored.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/core/folders/state.hpp"
#include "agent/core/records/operation.hpp"

namespace noreth::mirrored {

// The engine's downloads read entries, times and refusals the same way.
using engine::mirrored::folder_error;
using engine::mirrored::local_entry;
using engine::mirrored::not_found;
using engine::mirrored::ns;

// A scan: folder-relative path to entry, in byte order of the path.
using Scanned = std::map<std::string, LocalEntry, std::less<>>;
// Node id to its parent's id (none at the top of the space): the ancestry of a remote subtree
// without the rest of each node.
using Parents = std::map<std::string, std::optional<std::string>, std::less<>>;
// Identity text to the scanned paths carrying it, each list in path order (looked up only,
// never walked: hashed).
using IdentityIndex = std::unordered_map<std::string, std::vector<std::string>>;

// Whether keys asked in ascending order are in a sorted map or set: one forward walk through it
// instead of a search per key.
template <class Sorted>
class InOrder {
 public:
  explicit InOrder(const Sorted& sorted) : at_(sorted.begin()), end_(sorted.end()) {}
  // True when `key` is there; every key asked must not be below the one asked before.
  bool contains(std::string_view key) {
    while (at_ != end_ && key_of(*at_) < key) ++at_;
    return at_ != end_ && key_of(*at_) == key;
  }

 private:
  template <class T>
  static std::string_view key_of(const T& item) {
    if constexpr (requires { item.first; }) {
      return item.first;
    } else if constexpr (requires { item.key(); }) {
      return item.key();
    } else {
      return item;
    }
  }
  typename Sorted::const_iterator at_;
  typename Sorted::const_iterator end_;
};

// The longest name a folder entry may have, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The text before the last "/" ("" when there is none): a/b/c gives a/b.
std::string parent_path(std::string_view path);
// The text after the last "/" (the whole path when there is none): a/b/c gives c.
std::string base_name(std::string_view path);
// The same text as a view into `path`.
std::string_view base_view(std::string_view path);
// The path of a copy beside the item: "{dir/}{stem} ({label}){extension}", the extension being
// the last "." and what follows when that "." is not the name's first character
// (docs/report.pdf, conflict -> docs/report (conflict).pdf). A copy name that would pass 255
// bytes is shortened at character boundaries, the stem first, then the extension, so that it
// stays a valid name; the label stays whole (or, longer than a name, keeps its end), so copies
// made with numbered labels stay distinct.
std::string named_copy(std::string_view path, std::string_view label);
// Whether any scanned path begins with the prefix.
bool has_under(const Scanned& entries, std::string_view prefix);

// Every scanned path under its entry's identity, in path order.
IdentityIndex identity_index(const Scanned& entries);
// The same without the paths at which an entry of the baseline view finds its own item (its
// agreed path still carrying its agreed identity): such an item stays that entry's, and is
// never taken for another agreed item moved there (a hard link of it that is gone, or a second
// node agreed with the same item), which would be renamed onto the name the first one holds.
IdentityIndex identity_index(const Scanned& entries, const SyncedTree::View& view);
// The scanned entry an agreed entry now corresponds to: the one at the agreed path when it still
// carries the agreed identity; else the one path the identity is listed under (a move or
// rename) when the entry there is plausibly the agreed item (the same kind and, for a file, the
// same size and modification time: a new file may have been given a deleted file's identity);
// else (the identity unknown, shared or taken by another item) whatever is at the agreed path.
const LocalEntry* locate_local(const LocalEntry& agreed, const Scanned& entries,
                               const IdentityIndex& index);
// Moves the entry at `from` and everything below it to the same places below `to`, in the scan
// and in the index (where a moved entry is listed under its identity from then on, whether it
// was listed before or not). An entry already at a target is replaced; from.txt beside from
// stays.
void remap_local(Scanned& entries, IdentityIndex& index, std::string_view from,
                 std::string_view to);
// Follows a folder move in the baseline: every agreed entry below `from` (not `from` itself)
// gets its local path under `to`, marked for saving. Keys do not change.
void remap_agreed(FolderRecord& record, std::string_view from, std::string_view to);

// Whether a scanned entry differs from what was agreed: another kind, or (for files) another
// size, time or identity whose content does not hash to the agreed hash. Hashing errors are
// returned.
Result<bool> changed(const LocalTree& tree, const Agreed& agreed, const LocalEntry& local);
// Whether the two states of a node hold the same bytes: the same head revision and content
// version (a rename or move keeps them).
bool same_bytes(const Node& was, const Node& node);
// Whether the node differs from the agreed one in head revision, content version, name, parent
// or kind (its version, size, times and digest are not compared).
bool remote_changed(const Agreed& agreed, const Node& node);
// Whether the node lies under the ancestor (the node itself counts); false on a missing node,
// a missing parent or a cycle.
bool descends_from(const Parents& parents, std::string_view id, std::string_view ancestor);

// The same id for the same parts: BLAKE3 of the parts joined by single NUL bytes, the first 16
// bytes written as a version-4 UUID text ("abc" gives 6437b3ac-3846-4133-bfb6-3b75273a8db5).
std::string op_id(std::span<const std::string> parts);
// A new random version-4 UUID text.
std::string new_op();

// Whether an error says the file is held by another program: an Io error of permission denied
// (EPERM, EACCES), would-block (EAGAIN) or the numbers 32 and 33.
bool is_locked(const Error& error);
// The error's display text when it says more than its client code (the system's own words,
// such as "No space left on device"); none otherwise.
std::optional<std::string> failure_message(const Error& error);
// The problem of a failure at `path`: the error's client code and the fix, with
// failure_message as its message.
FolderProblem failure_problem(std::string path, const Error& error,
                              std::optional<std::string> fix);
// ("waiting_for_close", fix "close_file") for a locked file, else (the error's client code, fix);
// either with the error's text as failure_problem gives it.
FolderProblem locked_problem(std::string path, const Error& error, std::string fix);
// Whether a pending folder operation that recorded an error is given up so that a later pass
// plans the change afresh: not for operations without origin; yes for "version_conflict" (the
// item changed at the service since the operation's base); not for other failed deletions;
// yes for "io", "gone", "not_found", "hash_mismatch", "verification_failed", "name_taken" on a
// create, and "invalid_parent" on a modify (a move into the item's own subtree at the service).
bool replan(std::string_view code, const Operation& operation);

}  // namespace noreth::mirrored
