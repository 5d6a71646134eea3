#pragma once
// What a folder's tree holds, folder by folder, in little space: for each folder a digest of its
// entries and the files and bytes it keeps, and the entries the skip rules leave out. A pass that
// compares only some places keeps the rest of the tree known through these.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/folders/glob.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth::folders {

// One folder of the tree as a scan reports it: the digest of its own entry and that of the
// entries directly in it that are not folders (a folder's own entry counts in its own summary),
// and the files and bytes of the entries directly in it that the folder keeps after the skip
// rules.
struct DirSummary {
  ScanDigest self;
  ScanDigest contents;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const DirSummary&, const DirSummary&) = default;
};

// An entry the skip rules left out, with the key of the folder's skipped map it counts under.
struct SkippedEntry {
  std::string key;
  LocalEntry entry;
  friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

// The summaries of every folder, and the skipped entries with their keys.
struct Summaries {
  std::map<std::string, DirSummary, std::less<>> dirs;
  std::map<std::string, SkippedEntry, std::less<>> skipped;
  friend bool operator==(const Summaries&, const Summaries&) = default;
};

// Adds an entry to a digest, as a scan's digest adds it.
void add_entry(ScanDigest& digest, const LocalEntry& e);
// The key an entry counts under in the skipped map when the skip rules leave it out.
std::optional<std::string> skip_key(const FolderOptions& options, const PatternSet& rules,
                                    const LocalEntry& e);

// The digests of a whole scan (`raw`, as the tree reported it; "" the root folder), without
// skipped entries or counts yet.
Summaries summarize(const std::vector<LocalEntry>& raw);
// Adds the entries the skip rules left out, each with its key.
void add_skipped(Summaries& summaries, const std::vector<LocalEntry>& skipped,
                 const FolderOptions& options, const PatternSet& rules);
// The same with every count, from a walk of the tree alone (no list of its entries is made): an
// entry the skip rules leave out is skipped, a link is neither skipped nor kept, every other
// entry is kept.
Result<Summaries> summarize_tree(const LocalTree& tree, const FolderOptions& options,
                                 const PatternSet& rules);
// Sets the files and bytes of each folder `summarized` tells from the kept entries directly in
// it, as the pass left them (a folder the pass made gets a summary).
void count_kept(Summaries& summaries, const mirrored::Scanned& local,
                const std::function<bool(std::string_view)>& summarized);
// The sum of the digests.
ScanDigest digest_of(const std::map<std::string, DirSummary, std::less<>>& dirs);
// The folder's files, bytes and skipped map from whole-tree summaries, as a full pass counts
// them.
void show_counts(Folder& folder, const std::map<std::string, DirSummary, std::less<>>& dirs,
                 const std::map<std::string, SkippedEntry, std::less<>>& skipped);

}  // namespace noreth::folders
