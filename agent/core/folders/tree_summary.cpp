#include "agent/core/folders/tree_summary.hpp"

#include "agent/core/folders/skip.hpp"

namespace noreth::folders {

void add_entry(ScanDigest& digest, const LocalEntry& e) {
  std::optional<std::string_view> target;
  if (e.link_target) target = *e.link_target;
  local_tree::digest_add(digest, e.path, e.kind, e.size, e.modified_ns, e.identity, target);
}

std::optional<std::string> skip_key(const FolderOptions& options, const PatternSet& rules,
                                    const LocalEntry& e) {
  auto code = mirrored::skip_reason(options, rules, e.path, e.size, e.kind);
  if (!code) return std::nullopt;
  return code->starts_with("skipped_") ? code->substr(8) : *code;
}

Summaries summarize(const std::vector<LocalEntry>& raw) {
  Summaries out;
  out.dirs[""];
  for (const LocalEntry& e : raw) {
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
    if (s.entry.kind == "file") {
      count.files += 1;
      count.bytes += s.entry.size;
    }
    if (count.samples.size() < kSamples) count.samples.push_back(path);
  }
}

Summaries summarize_scan(const std::vector<LocalEntry>& raw, const FolderOptions& options,
                         const PatternSet& rules) {
  Summaries out;
  out.dirs[""];
  for (const LocalEntry& e : raw) {
    DirSummary& parent = out.dirs[mirrored::parent_path(e.path)];
    if (e.kind == "folder") {
      add_entry(out.dirs[e.path].self, e);
    } else {
      add_entry(parent.contents, e);
    }
    if (auto key = skip_key(options, rules, e)) {
      out.skipped[e.path] = SkippedEntry{*key, e};
    } else if (e.kind != "symlink") {
      if (e.kind == "file") parent.files += 1;
      parent.bytes += e.size;
    }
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
