/*
 * Builds the views of one folder that a comparison works from: local entries, remote entries, the
 * agreed baseline and the journal of pending effects. gather runs the steps in order, scanning and
 * filtering the local side, listing and filtering the remote side, then taking out whatever a
 * pending effect covers, by id, path or identity. The order matters, since later steps read what
 * earlier ones filled or erased. The other functions put results in order: deletions deepest
 * first, remote entries by depth, remaining local entries with folders first.
 */
#include "agent/core/folders/views.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/skip.hpp"

namespace noreth::folders {

namespace fs = std::filesystem;

namespace {

// Whether a link's target, every link followed, lies under the tree's root.
bool resolves_inside(const LocalTree& tree, std::string_view path) {
  auto abs = tree.path(path);
  if (!abs) return false;
  std::error_code ec;
  const fs::path target = fs::canonical(*abs, ec);
  // A link whose target is missing cannot be resolved and counts as outside.
  if (ec) return false;
  const fs::path& root = tree.root();
  auto r = root.begin();
  auto t = target.begin();
  // Compares whole path components, so with root "/data/docs" the target "/data/docs2/x" is
  // outside, which a plain text prefix would let in. The root itself counts as inside. root() is
  // used as given and must already be in canonical form to match.
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// Takes in the files that downloads put in place before their pass could save its agreement
// on them (the agent stopped between): each one the scan finds, where it was put or wherever
// it was moved since (found as the baseline finds an agreed item), is agreed as its download
// left it, at the path it was put at, so that the comparison sees what was done to it since
// rather than a new file beside the node's; one no longer found is forgotten (the node is
// compared as it would have been before its download). Saved, the marks dropped, at once.
Result<void> take_placed(Engine& engine, FolderRecord& record, const mirrored::Scanned& local) {
  const auto marks = NORETH_TRY(placed_marks(engine, record.folder.id));
  if (marks.empty()) return {};
  // Holds views into the strings of `marks`, which therefore has to outlive it.
  std::unordered_set<std::string_view> identities;
  for (const auto& [key, agreed] : marks) identities.insert(agreed.local.identity);
  mirrored::IdentityIndex index;
  for (const auto& [path, entry] : local) {
    // Only identities that a mark names are indexed, which keeps the index small however large the
    // scan is.
    if (identities.contains(entry.identity)) index[entry.identity].push_back(path);
  }
  for (const auto& [key, agreed] : marks) {
    const LocalEntry* found = mirrored::locate_local(agreed.local, local, index);
    // An entry that merely sits at the marked path is not enough: it must be a file with the
    // identity the download left, or the mark is passed over.
    if (found && found->kind == "file" && found->identity == agreed.local.identity) {
      record.baseline.insert(key, agreed);
    }
  }
  // The marks are dropped within the save of the baseline, also when none was found, so they are
  // not examined again on the next pass.
  return save_folder(engine, record,
                     [&](Store& store) { return drop_placed(store, record.folder.id); });
}

// The visible nodes of the drive subtree of `drive_node`, each by its id without a path, read
// row by row: no decoded copy of the whole subtree is held.
Result<RemoteTree> visible_nodes(Engine& engine, std::string_view drive_node) {
  RemoteTree::Builder nodes;
  NORETH_TRY(engine.db()->visible_subtree_each(
      drive_node, [&](const Node& node) { nodes.add(node.id, "", node); }));
  return std::move(nodes).done();
}

}  // namespace

std::size_t depth(std::string_view path) {
  // Counts separators: "a/b/c" has depth 2, a top-level name and the empty root path have 0.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

JournalSets journal_sets(const std::vector<PendingEffect>& effects) {
  JournalSets out;
  for (const PendingEffect& e : effects) {
    out.ids.insert(e.id);
    // An effect can know its node under two ids, and an entry listed under either one must be held
    // back.
    if (e.old_id) out.ids.insert(*e.old_id);
    out.ids.insert(e.children.begin(), e.children.end());
    if (!e.path.empty()) out.paths.insert(e.path);
    if (e.local) {
      out.paths.insert(e.local->path);
      // An empty identity is left out because it would match every scanned entry that has none.
      if (!e.local->identity.empty()) out.identities.emplace(e.local->identity, e.local->kind);
    }
  }
  return out;
}

void cover_moved(JournalSets& journal, const mirrored::Scanned& local) {
  if (journal.identities.empty()) return;
  for (const auto& [path, entry] : local) {
    const auto [first, last] = journal.identities.equal_range(entry.identity);
    // The kind has to match as well as the identity, so a folder that carries a journaled file's
    // identity is not taken for that file. The path is inserted only after a match, and only one
    // that was not journaled yet goes into `moved`: if an effect names file "a.txt" and the scan
    // has the same identity at "b/a.txt", then "b/a.txt" enters both sets.
    if (std::any_of(first, last,
                    [&](const auto& journaled) { return journaled.second == entry.kind; }) &&
        journal.paths.insert(path).second) {
      journal.moved.insert(path);
    }
  }
}

// Holds back nodes that are still visible below a node whose deletion is pending. Each one known
// to the baseline has its id, agreed path, identity and all local paths below it journaled. Must
// run before cover_moved, which then also finds these items where they have been moved locally.
Result<void> cover_moved_into_deleted(Engine& engine, JournalSets& journal,
                                      const std::vector<PendingEffect>& effects,
                                      const SyncedTree& baseline, const mirrored::Scanned& local) {
  std::vector<std::string> shown;
  {
    // The ids are collected in a block of their own, so the store handle is released before the
    // local entries are walked.
    auto store = engine.db();
    for (const PendingEffect& e : effects) {
      if (e.local || !e.path.empty()) continue;  // a deletion's effect has neither
      for (std::string& id : NORETH_TRY(store->visible_below_hidden(e.id)))
        shown.push_back(std::move(id));
    }
  }
  for (std::string& id : shown) {
    const SyncedTree::Ref ref = baseline.ref(id);
    // A node without an agreed state has no known local place, so nothing is journaled for it.
    if (!ref) continue;
    const Agreed agreed = *ref;
    const std::string& path = agreed.local.path;
    journal.paths.insert(path);
    const std::string below = path + "/";
    // Paths are sorted, so everything under "docs/" lies in one run that starts at the lower
    // bound. The trailing slash keeps neighbours such as "docs.txt" out.
    for (auto it = local.lower_bound(below); it != local.end() && it->first.starts_with(below);
         ++it) {
      journal.paths.insert(it->first);
    }
    if (!agreed.local.identity.empty())
      journal.identities.emplace(agreed.local.identity, agreed.local.kind);
    journal.ids.insert(std::move(id));
  }
  return {};
}

mirrored::Scanned skip_local(const LocalTree& tree, const PatternSet& rules, Folder& folder,
                             std::vector<LocalEntry> scanned, std::vector<FolderProblem>& problems,
                             std::vector<LocalEntry>& skipped) {
  folder.skipped.clear();
  mirrored::Scanned entries;
  for (LocalEntry& e : scanned) {
    // Copied first, because moving the entry empties its own path.
    std::string path = e.path;
    // A scan comes in path order, so each entry goes at the end; the later of two wins.
    entries.insert_or_assign(entries.end(), std::move(path), std::move(e));
  }
  for (auto it = entries.begin(); it != entries.end();) {
    const LocalEntry& e = it->second;
    // Skip rules are asked before the link test, so a link they match is recorded as skipped and
    // raises no problem.
    if (auto code = mirrored::skip_reason(folder.options, rules, e.path, e.size, e.kind)) {
      const std::string key = code->starts_with("skipped_") ? code->substr(8) : *code;
      SkippedCount& count = folder.skipped[key];
      if (e.kind == "file") {
        count.files += 1;
        count.bytes += e.size;
      }
      if (count.samples.size() < SkippedCount::kSamples) count.samples.push_back(e.path);
      // `e` refers to this element, so its path and size are used above, before the move and the
      // erase.
      skipped.push_back(std::move(it->second));
      it = entries.erase(it);
    } else if (e.kind == "symlink") {
      problems.push_back(FolderProblem::make(e.path, resolves_inside(tree, e.path)
                                                         ? "symlink_not_supported"
                                                         : "skipped_external_link"));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return entries;
}

void skip_remote(RemoteTree& remote, const FolderOptions& options, const PatternSet& rules) {
  remote.erase_if([&](const RemoteTree::Ref item) {
    // A node without a size is tested as 0 bytes.
    return mirrored::skip_reason(options, rules, item.path(), item.size().value_or(0), item.kind())
        .has_value();
  });
}

void drop_journaled(RemoteTree& remote, const JournalSets& journal) {
  remote.erase_if([&](const RemoteTree::Ref item) {
    // Either match is enough: the id finds a node wherever it is now, the path finds a different
    // node at a place an effect is working on.
    return journal.ids.contains(item.key()) || journal.paths.contains(item.path());
  });
}

// Picks the agreed items that take part in this comparison. It also erases from `remote` those
// whose local file is skipped, so `remote` must already be through skip_remote and drop_journaled.
SyncedTree::View baseline_view(const FolderRecord& record, const PatternSet& rules,
                               RemoteTree& remote, const mirrored::Parents& subtree,
                               const JournalSets& journal, const std::vector<LocalEntry>& skipped) {
  std::unordered_set<std::string> skipped_paths;
  std::unordered_set<std::string> skipped_ids;
  for (const LocalEntry& e : skipped) {
    skipped_paths.insert(e.path);
    if (!e.identity.empty()) skipped_ids.insert(e.identity);
  }
  const FolderOptions& options = record.folder.options;
  SyncedTree::View view;
  mirrored::InOrder journaled(journal.ids);
  // Both in key order: one walk through the remote entries. Only the key at hand is ever erased
  // meanwhile, and it is not asked for again.
  mirrored::InOrder listed(remote);
  for (const SyncedTree::Ref ref : record.baseline.refs()) {
    const std::string_view key = ref.key();
    if (journaled.contains(key)) continue;
    const SyncedTree::Ref::LocalView local = ref.local_view();
    // Tests the agreed path and size, not the present ones.
    if (mirrored::skip_reason(options, rules, local.path, local.size, local.kind)) continue;
    // Catches items that became skipped since they were agreed. With a limit of 200 bytes, a file
    // agreed at 100 and grown to 300 passes the test above but is in `skipped`; kept here, it
    // would look deleted locally. The identity does the same for a file renamed to a skipped name.
    // The remote entry goes too, or it would look new.
    if ((!skipped_paths.empty() && skipped_paths.contains(std::string(local.path))) ||
        (!local.identity.empty() && !skipped_ids.empty() &&
         skipped_ids.contains(std::string(local.identity)))) {
      remote.erase(key);
      continue;
    }
    // The node is still in the drive subtree but has no usable remote entry, which is no deletion,
    // so it is left out. One that has left the subtree stays in the view, and deletion_order then
    // lists it as gone.
    if (!listed.contains(key) && mirrored::descends_from(subtree, key, record.folder.drive_node)) {
      continue;
    }
    view.emplace_hint(view.end(), std::string(key), ref);  // in key order: each goes at the end
  }
  return view;
}

std::vector<std::string> deletion_order(const SyncedTree::View& view, const RemoteTree& remote) {
  std::vector<std::pair<std::size_t, std::string>> gone;
  mirrored::InOrder listed(remote);
  for (const auto& [key, agreed] : view) {
    if (!listed.contains(key)) gone.emplace_back(depth(agreed.local_path()), key);
  }
  // Deepest first, so "a/b/c" (depth 2) comes before "a" (depth 0) and a folder is reached after
  // its contents. Equal depths keep key order.
  std::stable_sort(gone.begin(), gone.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(gone.size());
  for (auto& [d, key] : gone) out.push_back(std::move(key));
  return out;
}

namespace {

// The entries of `remote` in the visiting order, each key worked out once.
std::vector<RemoteTree::Ref> ordered(const RemoteTree& remote) {
  using Key = std::tuple<std::size_t, bool, std::uint64_t, std::string_view>;
  std::vector<std::pair<Key, RemoteTree::Ref>> keyed;
  keyed.reserve(remote.size());
  for (const RemoteTree::Ref entry : remote) {
    const std::string_view path = entry.path();
    // Sorts by depth, then folders before the rest, then smaller sizes, then path to settle ties.
    // Folder "a", "z.txt" of 5 bytes, "b.txt" of 9 bytes and "a/x" come in just that order, so a
    // parent always precedes its children.
    keyed.emplace_back(
        Key(depth(path), entry.kind() != "folder", entry.size().value_or(0), path), entry);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RemoteTree::Ref> out;
  out.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) out.push_back(entry);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, Node>> remote_order(const RemoteTree& remote) {
  std::vector<std::pair<std::string, Node>> items;
  items.reserve(remote.size());
  for (const RemoteTree::Ref entry : ordered(remote))
    items.emplace_back(std::string(entry.path()), entry.node());
  return items;
}

// The same order as remote_order without copying nodes; the ids are views into `remote` and last
// only while it is unchanged.
std::vector<std::string_view> remote_order_ids(const RemoteTree& remote) {
  std::vector<std::string_view> ids;
  ids.reserve(remote.size());
  for (const RemoteTree::Ref entry : ordered(remote)) ids.push_back(entry.key());
  return ids;
}

std::vector<const LocalEntry*> remaining_order(
    const mirrored::Scanned& local, const std::function<bool(const std::string&)>& left) {
  std::vector<const LocalEntry*> rest;
  for (const auto& [path, entry] : local) {
    if (left(path)) rest.push_back(&entry);
  }
  using Key = std::tuple<bool, std::size_t, std::uint64_t, std::string_view>;
  std::vector<std::pair<Key, const LocalEntry*>> keyed;
  keyed.reserve(rest.size());
  for (const LocalEntry* e : rest) {
    const bool folder = e->kind == "folder";
    // Folders come first, parents before children. Files get depth 0 so that size alone ranks
    // them: a 1-byte "a/b/x" precedes a 9-byte "top".
    keyed.emplace_back(Key(!folder, folder ? depth(e->path) : 0, e->size, e->path), e);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // `keyed` has one element for each one in `rest`, so the list is overwritten in place.
  for (std::size_t i = 0; i < keyed.size(); ++i) rest[i] = keyed[i].second;
  return rest;
}

void count_local(Folder& folder, const mirrored::Scanned& local) {
  folder.files = 0;
  folder.bytes = 0;
  for (const auto& [path, e] : local) {
    if (e.kind == "file") folder.files += 1;
    folder.bytes += e.size;
  }
}

Result<Views> gather(Engine& engine, FolderRecord& record, const LocalTree& tree,
                     std::vector<FolderProblem>& problems) {
  Views v;
  auto step = std::chrono::steady_clock::now();
  const auto timed = [&](std::string_view label) {
    engine.timed(label, step);
    step = std::chrono::steady_clock::now();
  };
  std::vector<LocalEntry> scanned = NORETH_TRY(tree.scan());
  // Has to come before skip_local, which takes the scanned entries over; the digests thus cover
  // skipped entries and links too. The per-directory file and byte counts stay at zero here.
  v.summaries = summarize(scanned);
  v.scan = digest_of(v.summaries.dirs);
  const PatternSet rules = NORETH_TRY(record.folder.options.rules());
  v.local = skip_local(tree, rules, record.folder, std::move(scanned), problems, v.skipped);
  add_skipped(v.summaries, v.skipped, record.folder.options, rules);
  count_local(record.folder, v.local);
  timed("folder.scan");
  // Can add to the baseline, so it runs before anything below reads it.
  NORETH_TRY(take_placed(engine, record, v.local));

  RemoteTree nodes = NORETH_TRY(visible_nodes(engine, record.folder.drive_node));
  // Parent links are copied out before folder_remote takes the nodes over; baseline_view needs
  // them to tell a node without a remote entry from one that has left.
  for (const RemoteTree::Ref node : nodes) {
    const auto parent = node.parent_id();
    v.subtree.emplace_hint(v.subtree.end(), node.key(),
                           parent ? std::optional<std::string>(*parent) : std::nullopt);
  }
  v.remote = NORETH_TRY(folder_remote(record.folder.drive_node, tree, problems, std::move(nodes)));
  skip_remote(v.remote, record.folder.options, rules);
  timed("folder.remote");

  v.effects = NORETH_TRY(folder_effects(engine, record.folder.id));
  v.journal = journal_sets(v.effects);
  NORETH_TRY(cover_moved_into_deleted(engine, v.journal, v.effects, record.baseline, v.local));
  cover_moved(v.journal, v.local);
  drop_journaled(v.remote, v.journal);
  // Taken after the last change to the baseline and before the view, whose values are references
  // into it.
  v.pin = SyncedTree::Pin(record.baseline);
  v.baseline = baseline_view(record, rules, v.remote, v.subtree, v.journal, v.skipped);
  timed("folder.view");
  return v;
}

}  // namespace noreth::folders
