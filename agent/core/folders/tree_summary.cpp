/*
 * Boils a folder's tree down to one small record per directory, then adds the records up into
 * digests and totals. Starting from a list of entries, the work goes in steps on one Summaries:
 * summarize fills the digests, add_skipped the entries left out, count_kept the files and bytes.
 * Starting from a tree, summarize_tree does all of it in a single walk, each scan part filling its
 * own summaries before they are merged. digest_of and show_counts read the finished maps.
 */
#include "agent/core/folders/tree_summary.hpp"

#include <algorithm>

#include "agent/core/folders/skip.hpp"

namespace noreth::folders {

void add_entry(ScanDigest& digest, const LocalEntry& e) {
  std::optional<std::string_view> target;
  if (e.link_target) target = *e.link_target;
  local_tree::digest_add(digest, e.path, e.kind, e.size, e.modified_ns, e.identity, target);
}

namespace {

// The key an entry counts under in the skipped map, from its path, size and kind.
std::optional<std::string> key_at(const FolderOptions& options, const PatternSet& rules,
                                  std::string_view path, std::uint64_t size,
                                  std::string_view kind) {
  auto code = mirrored::skip_reason(options, rules, path, size, kind);
  if (!code) return std::nullopt;
  // The prefix is eight characters long, so a code "skipped_size" counts under "size"; a code
  // without the prefix is the key as it stands.
  return code->starts_with("skipped_") ? code->substr(8) : *code;
}

}  // namespace

std::optional<std::string> skip_key(const FolderOptions& options, const PatternSet& rules,
                                    const LocalEntry& e) {
  return key_at(options, rules, e.path, e.size, e.kind);
}

Summaries summarize(const std::vector<LocalEntry>& raw) {
  Summaries out;
  // The root gets a summary even from an empty scan, as it does in summarize_tree, so the two
  // results compare equal.
  out.dirs[""];
  for (const LocalEntry& e : raw) {
    // Each entry goes into exactly one digest: folder "a/b" into the `self` of "a/b", file "a/b/c"
    // into the `contents` of "a/b".
    if (e.kind == "folder") {
      add_entry(out.dirs[e.path].self, e);
    } else {
      add_entry(out.dirs[mirrored::parent_path(e.path)].contents, e);
    }
  }
  return out;
}

void add_skipped(Summaries& summaries, const std::vector<LocalEntry>& skipped,
                 const FolderOptions& options, const PatternSet& rules) {
  for (const LocalEntry& e : skipped) {
    if (auto key = skip_key(options, rules, e)) summaries.skipped[e.path] = SkippedEntry{*key, e};
  }
}

void count_kept(Summaries& summaries, const mirrored::Scanned& local,
                const std::function<bool(std::string_view)>& summarized) {
  // Every directory is reset, also those `summarized` turns down, which therefore end at zero.
  for (auto& [path, summary] : summaries.dirs) {
    summary.files = 0;
    summary.bytes = 0;
  }
  for (const auto& [path, e] : local) {
    const std::string folder = mirrored::parent_path(path);
    if (!summarized(folder)) continue;
    DirSummary& summary = summaries.dirs[folder];
    if (e.kind == "file") summary.files += 1;
    summary.bytes += e.size;
  }
}

void show_counts(Folder& folder, const std::map<std::string, DirSummary, std::less<>>& dirs,
                 const std::map<std::string, SkippedEntry, std::less<>>& skipped) {
  constexpr std::size_t kSamples = 10;
  folder.files = 0;
  folder.bytes = 0;
  for (const auto& [path, summary] : dirs) {
    folder.files += summary.files;
    folder.bytes += summary.bytes;
  }
  folder.skipped.clear();
  for (const auto& [path, s] : skipped) {
    SkippedCount& count = folder.skipped[s.key];
    // A skipped folder still makes its key appear and can be a sample, but adds no files or bytes.
    if (s.entry.kind == "file") {
      count.files += 1;
      count.bytes += s.entry.size;
    }
    if (count.samples.size() < kSamples) count.samples.push_back(path);
  }
}

namespace {

// The summary of the folder at `path`, made when missing.
DirSummary& summary_at(std::map<std::string, DirSummary, std::less<>>& dirs,
                       std::string_view path) {
  // The map's transparent comparison finds a string_view directly; a std::string is made only for
  // a new directory.
  if (auto it = dirs.find(path); it != dirs.end()) return it->second;
  return dirs.emplace(std::string(path), DirSummary{}).first->second;
}

void add_view(ScanDigest& digest, const EntryView& e) {
  local_tree::digest_add(digest, e.path, e.kind, e.size, e.modified_ns, e.identity, e.link_target);
}

// What one part of a walk has summarized, and the folder its last entry was in (a walker
// reports a folder's entries one after another).
struct PartSummaries {
  Summaries sums;
  std::string folder;
  // Points into `sums.dirs`; std::map never moves its elements on insertion, so it stays valid as
  // directories are added.
  DirSummary* in = nullptr;
};

}  // namespace

Result<Summaries> summarize_tree(const LocalTree& tree, const FolderOptions& options,
                                 const PatternSet& rules) {
  // One slot per part, so parts share no state while walking; at least one, so that front() below
  // exists.
  std::vector<PartSummaries> parts(std::max<std::size_t>(tree.scan_parts(), 1));
  NORETH_TRY(tree.scan_each([&](std::size_t i, const EntryView& e) {
    PartSummaries& part = parts[i];
    const std::size_t slash = e.path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : e.path.substr(0, slash);
    // The null test matters for the root: its name is empty, just like the initial `folder`, so
    // the comparison alone would leave `in` unset.
    if (part.in == nullptr || part.folder != folder) {
      part.in = &summary_at(part.sums.dirs, folder);
      part.folder.assign(folder);
    }
    DirSummary& parent = *part.in;
    if (e.kind == "folder") {
      add_view(summary_at(part.sums.dirs, e.path).self, e);
    } else {
      add_view(parent.contents, e);
    }
    // The digest has the entry by now, so skipped entries change digests but not the kept counts.
    if (auto key = key_at(options, rules, e.path, e.size, e.kind)) {
      std::optional<std::string> target;
      if (e.link_target) target.emplace(*e.link_target);
      part.sums.skipped.insert_or_assign(
          std::string(e.path),
          SkippedEntry{std::move(*key),
                       LocalEntry{std::string(e.path), std::string(e.kind), e.size, e.modified_ns,
                                  std::string(e.identity), std::move(target)}});
    } else if (e.kind != "symlink") {
      if (e.kind == "file") parent.files += 1;
      parent.bytes += e.size;
    }
  }));
  Summaries out = std::move(parts.front().sums);
  out.dirs[""];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // A directory can turn up in several parts, its own entry in one and its contents in another,
    // so values are added together, not replaced.
    for (auto& [path, d] : parts[i].sums.dirs) {
      DirSummary& into = summary_at(out.dirs, path);
      local_tree::digest_merge(into.self, d.self);
      local_tree::digest_merge(into.contents, d.contents);
      into.files += d.files;
      into.bytes += d.bytes;
    }
    out.skipped.merge(parts[i].sums.skipped);
  }
  return out;
}

ScanDigest digest_of(const std::map<std::string, DirSummary, std::less<>>& dirs) {
  ScanDigest out;
  for (const auto& [path, summary] : dirs) {
    local_tree::digest_merge(out, summary.self);
    local_tree::digest_merge(out, summary.contents);
  }
  return out;
}

}  // namespace noreth::folders
