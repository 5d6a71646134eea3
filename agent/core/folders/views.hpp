#pragma once
// The three views of one mirrored folder that a pass compares, and the filters that decide what
// enters each: the scan after the skip rules (with the skip counts and the link problems), the
// remote subtree laid out as local paths without skipped nodes and nodes that queued work still
// covers, and the part of the baseline the pass considers.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/core/folders/glob.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/remote_tree.hpp"
#include "agent/core/folders/tree_summary.hpp"

namespace noreth {
class Engine;
}

namespace noreth::folders {

// What the journaled effects of a folder cover: node ids (every id, old_id and children key)
// and folder-relative paths (every non-empty path and the path of every local entry), and the
// identities of those local entries, each with the kind of the entry that carried it.
struct JournalSets {
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> paths;
  std::unordered_multimap<std::string, std::string> identities;
  // The paths cover_moved added: items held back for queued work that names another place.
  std::set<std::string, std::less<>> moved;
};
JournalSets journal_sets(const std::vector<PendingEffect>& effects);

// Adds to the journal's paths the path of every scanned entry that carries a journaled local
// identity with the kind journaled: an item whose queued change has not been answered yet,
// renamed or moved since, is left alone until that answer is folded (a later pass then sees the
// rename of the agreed item, never a second new item). An entry of another kind is another
// item that the system gave the freed identity of one replaced since (a folder made in the
// inode of a file saved anew, say): it is not held back, and neither is the drive item at its
// path. The paths added are also kept in `moved`.
void cover_moved(JournalSets& journal, const mirrored::Scanned& local);

// Adds to the journal what the drive moved into a folder whose deletion the folder queued:
// queuing it hid the folder in the store with everything below it, and a node the change feed
// shows again there lies outside the visible subtree the remote side is laid out from, as if
// deleted at the drive. The service refuses the deletion for it and shows the folder again;
// until then such an agreed item waits with the deletion: its key, its agreed path with every
// scanned entry below it, and its local identity are covered as queued work's are. Call it
// before cover_moved, which finds the item by that identity where the user moved it.
Result<void> cover_moved_into_deleted(Engine& engine, JournalSets& journal,
                                      const std::vector<PendingEffect>& effects,
                                      const SyncedTree& baseline, const mirrored::Scanned& local);

// Scan filter, in path order: an entry with a skip code is removed and counted in `folder`'s
// skipped map under the code without "skipped_" (files and bytes for files only; at most 10
// samples) and appended to `skipped`; a symbolic link without skip code is removed with the
// problem "symlink_not_supported" when it resolves under the root, else
// "skipped_external_link" (no fix). The skipped map is emptied first.
mirrored::Scanned skip_local(const LocalTree& tree, const PatternSet& rules, Folder& folder,
                             std::vector<LocalEntry> scanned, std::vector<FolderProblem>& problems,
                             std::vector<LocalEntry>& skipped);

// Removes every remote entry the skip rules refuse (path, node kind, size or 0); not counted.
void skip_remote(RemoteTree& remote, const FolderOptions& options, const PatternSet& rules);

// Removes every remote entry whose id or path the journal covers.
void drop_journaled(RemoteTree& remote, const JournalSets& journal);

// The baseline entries a pass considers, in key order, as references into the record's baseline
// (a pin on it keeps them as they are while the baseline changes). Left out: keys the journal
// covers, entries whose local side the skip rules refuse, entries whose node is missing from the
// remote entries while it still descends from the folder's node in `subtree` (skipped or refused
// there, not deleted), and entries whose local item is among the `skipped` scanned entries (by
// path or identity; a synced file that grew past the size limit is neither deleted nor
// uploaded). The keys of the last kind also leave `remote`, so the item is left alone on both
// sides.
SyncedTree::View baseline_view(const FolderRecord& record, const PatternSet& rules,
                               RemoteTree& remote, const mirrored::Parents& subtree,
                               const JournalSets& journal, const std::vector<LocalEntry>& skipped);

// The depth of a folder-relative path: its number of "/".
std::size_t depth(std::string_view path);

// The visiting orders of reconciliation (every sort stable, so each order is total):
// - remote deletions: the baseline view's keys missing from `remote`, deepest local path first,
//   ties in key order;
std::vector<std::string> deletion_order(const SyncedTree::View& view, const RemoteTree& remote);
// - remote entries: depth of the path, folders before other kinds, size (absent as 0), path,
//   ties in node id order;
std::vector<std::pair<std::string, Node>> remote_order(const RemoteTree& remote);
// The same order as the ids of the entries, read in place (valid while the entries stay
// stored: erase keeps them, erase_if does not).
std::vector<std::string_view> remote_order_ids(const RemoteTree& remote);
// - remaining local entries (those `left` accepts): folders first, shallowest first; then the
//   others by size alone; ties by path.
std::vector<const LocalEntry*> remaining_order(const mirrored::Scanned& local,
                                               const std::function<bool(const std::string&)>& left);

// The planning views of a folder, gathered in the order a pass builds them.
struct Views {
  ScanDigest scan;                  // of the scan as the tree reported it
  Summaries summaries;              // of the scan, folder by folder (counts still to set)
  mirrored::Scanned local;          // the scan after the skip rules
  std::vector<LocalEntry> skipped;  // scanned entries the skip rules left out
  mirrored::Parents subtree;        // parents of the visible nodes under the folder's drive node
  RemoteTree remote;                // the remote entries after the skip and journal filters
  std::vector<PendingEffect> effects;
  JournalSets journal;
  SyncedTree::Pin pin;        // on the record's baseline, for as long as the view lives
  SyncedTree::View baseline;  // the baseline view
  // The identity index of `local` when a pass built it for the guard (`indexed`; reconciliation
  // takes it over); otherwise reconciliation builds its own. An index built may be empty: every
  // item in place.
  mirrored::IdentityIndex index;
  bool indexed = false;
};

// Scans (summarizing it folder by folder), skips (filling the folder's skipped map, files and
// bytes), takes the files marked placed by downloads into the baseline where the scan finds
// them (saving the record with the marks dropped when there were any), lays out and filters the
// remote subtree, reads the journal and builds the baseline view. Problems of the scan and of
// the remote names are appended to `problems`.
Result<Views> gather(Engine& engine, FolderRecord& record, const LocalTree& tree,
                     std::vector<FolderProblem>& problems);

// The folder's files (kept entries of kind "file") and bytes (sizes of all kept entries).
void count_local(Folder& folder, const mirrored::Scanned& local);

}  // namespace noreth::folders
