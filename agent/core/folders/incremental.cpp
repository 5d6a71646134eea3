#include "agent/core/folders/incremental.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/guard.hpp"
#include "agent/core/folders/loop.hpp"
#include "agent/core/folders/skip.hpp"
#include "agent/core/records/json_value.hpp"

namespace noreth::folders {

namespace {

using Paths = std::set<std::string, std::less<>>;

// What makes an incremental pass give way to a full one, inside gather_changed.
Error widened() {
  return Error::invalid("the changes reach beyond what an incremental pass compares");
}
bool is_widened(const Error& e) {
  return e == widened();
}

// Whether `path` is `root` or lies below it ("" is above everything).
bool at_or_below(std::string_view path, std::string_view root) {
  if (root.empty()) return true;
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Every folder above `path`, the folder itself excluded and "" included, nearest first.
std::vector<std::string> folders_above(std::string_view path) {
  std::vector<std::string> out;
  std::string at(path);
  while (!at.empty()) {
    at = mirrored::parent_path(at);
    out.push_back(at);
  }
  return out;
}

// The last node change logged.
Result<std::int64_t> last_change(Store& store) {
  auto st = NORETH_TRY(store.conn.cached("SELECT COALESCE(MAX(seq),0) FROM changes"));
  NORETH_TRY(st.step());
  return st.int64(0);
}

// ---- the remote side, one folder at a time ----

// The remote subtree of a folder laid out folder by folder from the state database, as
// folder_remote lays out the whole of it at once: the visible children of each folder, "local:"
// ids left out, in node id order, each at its parent's path and its own name. A name the tree
// refuses, two names under one name key or a node listed under another parent than its own
// widen the pass (folder_remote alone decides those).
class Layout {
 public:
  struct Placed {
    std::string path;
    Node node;
  };

  Layout(Engine& engine, const LocalTree& tree, std::string drive_node)
      : engine_(engine), tree_(tree), drive_node_(std::move(drive_node)) {}

  // Every visible node read, with its parent: the ancestry a pass's view needs.
  mirrored::Parents parents;
  // Every node laid out so far, by id.
  std::map<std::string, Placed, std::less<>> placed;

  // The folder's drive node must be there and visible, as for folder_remote.
  Result<void> start() {
    auto rec = NORETH_TRY(engine_.db()->record(drive_node_));
    if (!rec || !rec->visible) return fail(widened());
    parents.insert_or_assign(drive_node_, rec->remote.parent_id);
    return {};
  }

  // The children of the folder node `id` laid out at `path` (memoized).
  Result<const std::vector<std::string>*> children(const std::string& id, const std::string& path) {
    if (auto it = laid_.find(id); it != laid_.end()) return &it->second;
    std::vector<Node> nodes;
    {
      auto store = engine_.db();
      auto st =
          NORETH_TRY(store->conn.cached("SELECT remote FROM nodes WHERE parent=?1 AND visible=1"));
      NORETH_TRY(st.bind(1, id));
      while (NORETH_TRY(st.step())) {
        nodes.push_back(NORETH_TRY(Node::from_text(NORETH_TRY(st.text_view(0)))));
      }
    }
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
    std::vector<std::string> out;
    std::unordered_set<std::string> keys;
    for (Node& node : nodes) {
      if (!node.parent_id || *node.parent_id != id) return fail(widened());
      parents.insert_or_assign(node.id, node.parent_id);
      if (node.id.starts_with("local:") || node.id == drive_node_) continue;
      if (!tree_.valid_name(node.name)) return fail(widened());
      std::string at = path.empty() ? node.name : path + "/" + node.name;
      if (!keys.insert(tree_.name_key(at)).second) return fail(widened());
      out.push_back(node.id);
      std::string key = node.id;
      placed.insert_or_assign(std::move(key), Placed{std::move(at), std::move(node)});
    }
    return &laid_.emplace(id, std::move(out)).first->second;
  }

  // The node laid out at `path` ("" the folder's own node, which is not in `placed`), walking
  // down from the folder's node; none when nothing is laid out there.
  Result<std::optional<std::string>> at(std::string_view path) {
    if (path.empty()) return std::optional<std::string>(drive_node_);
    auto above = NORETH_TRY(at(mirrored::parent_path(path)));
    if (!above) return std::optional<std::string>();
    if (*above != drive_node_) {
      const Placed& parent = placed.at(*above);
      if (parent.node.kind != "folder") return std::optional<std::string>();
    }
    const std::string above_path = mirrored::parent_path(path);
    const auto* kids = NORETH_TRY(children(*above, above_path));
    for (const std::string& kid : *kids) {
      if (placed.at(kid).path == path) return std::optional<std::string>(kid);
    }
    return std::optional<std::string>();
  }

  // Lays out everything below the node laid out at `path` (a folder).
  Result<void> below(const std::string& id, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> pending{{id, path}};
    while (!pending.empty()) {
      auto [folder, at_path] = std::move(pending.back());
      pending.pop_back();
      const auto* kids = NORETH_TRY(children(folder, at_path));
      for (const std::string& kid : *kids) {
        const Placed& p = placed.at(kid);
        if (p.node.kind == "folder") pending.emplace_back(kid, p.path);
      }
    }
    return {};
  }

  // Where the node is laid out; none when it is not in the folder's visible subtree.
  Result<std::optional<std::string>> path_of(const std::string& id) {
    if (auto it = placed.find(id); it != placed.end()) {
      return std::optional<std::string>(it->second.path);
    }
    std::vector<std::string> chain;
    std::string current = id;
    for (std::size_t depth = 0;; ++depth) {
      if (depth > 4096) return fail(widened());
      if (current == drive_node_) break;
      auto rec = NORETH_TRY(engine_.db()->record(current));
      if (!rec || !rec->visible || !rec->remote.parent_id) return std::optional<std::string>();
      chain.push_back(rec->remote.id);
      current = *rec->remote.parent_id;
    }
    // Down from the folder's node along the chain.
    std::string folder = drive_node_;
    std::string folder_path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const auto* kids = NORETH_TRY(children(folder, folder_path));
      if (std::find(kids->begin(), kids->end(), *it) == kids->end()) {
        // A "local:" id, or one listed under another parent than its own.
        if (it->starts_with("local:")) return std::optional<std::string>();
        return fail(widened());
      }
      folder = *it;
      folder_path = placed.at(*it).path;
    }
    return std::optional<std::string>(folder_path);
  }

 private:
  Engine& engine_;
  const LocalTree& tree_;
  std::string drive_node_;
  std::map<std::string, std::vector<std::string>, std::less<>> laid_;
};

// ---- the baseline, row by row ----

// The expressions the baseline's indexes are on (store_open.cpp): none for a payload that is
// not JSON.
#define NORETH_BASELINE_PATH \
  "CASE WHEN json_valid(payload) THEN json_extract(payload,'$.local.path') END"
#define NORETH_BASELINE_IDENTITY \
  "CASE WHEN json_valid(payload) THEN json_extract(payload,'$.local.identity') END"
constexpr std::string_view kRowsAtPath =
    "SELECT node_id,payload FROM folder_baseline WHERE folder_id=?1 AND " NORETH_BASELINE_PATH
    "=?2";
constexpr std::string_view kRowsBelow =
    "SELECT node_id,payload FROM folder_baseline WHERE folder_id=?1 AND " NORETH_BASELINE_PATH
    ">?2 AND " NORETH_BASELINE_PATH "<?3";
constexpr std::string_view kRowsWithIdentity =
    "SELECT node_id,payload FROM folder_baseline WHERE folder_id=?1 AND " NORETH_BASELINE_IDENTITY
    "=?2";
// A row without a path: one the load of the whole baseline fails on.
constexpr std::string_view kUnreadableRow =
    "SELECT 1 FROM folder_baseline WHERE folder_id=?1 AND " NORETH_BASELINE_PATH " IS NULL LIMIT 1";
#undef NORETH_BASELINE_PATH
#undef NORETH_BASELINE_IDENTITY
constexpr std::string_view kRowOfKey =
    "SELECT node_id,payload FROM folder_baseline WHERE folder_id=?1 AND node_id=?2";

// Loads baseline rows into the record (each once), by path, below a path, by identity or by key.
class Rows {
 public:
  explicit Rows(Engine& engine, FolderRecord& record) : engine_(engine), record_(record) {}

  // A row the lookups by path cannot find (its payload is no record) widens the pass: the full
  // pass's load of the baseline fails on it.
  Result<void> check_readable() {
    auto store = engine_.db();
    auto st = NORETH_TRY(store->conn.cached(kUnreadableRow));
    NORETH_TRY(st.bind(1, record_.folder.id));
    if (NORETH_TRY(st.step())) return fail(widened());
    return {};
  }
  Result<void> at_paths(const Paths& paths) { return each(kRowsAtPath, paths, asked_paths_); }
  Result<void> with_identities(const Paths& ids) {
    return each(kRowsWithIdentity, ids, asked_identities_);
  }
  Result<void> of_keys(const Paths& keys) { return each(kRowOfKey, keys, asked_keys_); }
  Result<void> below(const Paths& roots) {
    auto store = engine_.db();
    for (const std::string& root : roots) {
      if (!asked_below_.insert(root).second) continue;
      auto st = NORETH_TRY(store->conn.cached(kRowsBelow));
      NORETH_TRY(st.bind(1, record_.folder.id));
      const std::string from = root + "/";
      const std::string to = root + "0";  // "0" follows "/"
      NORETH_TRY(st.bind(2, from));
      NORETH_TRY(st.bind(3, to));
      NORETH_TRY(read(st));
    }
    return {};
  }

 private:
  Result<void> each(std::string_view sql, const Paths& values, Paths& asked) {
    auto store = engine_.db();
    for (const std::string& value : values) {
      if (!asked.insert(value).second) continue;
      auto st = NORETH_TRY(store->conn.cached(sql));
      NORETH_TRY(st.bind(1, record_.folder.id));
      NORETH_TRY(st.bind(2, value));
      NORETH_TRY(read(st));
    }
    return {};
  }
  Result<void> read(sqlite::Statement& st) {
    while (NORETH_TRY(st.step())) {
      const std::string_view key = NORETH_TRY(st.text_view(0));
      if (record_.baseline.contains(key)) continue;
      record_.baseline.load(key, NORETH_TRY(Agreed::from_text(NORETH_TRY(st.text_view(1)))));
    }
    return {};
  }

  Engine& engine_;
  FolderRecord& record_;
  Paths asked_paths_, asked_identities_, asked_keys_, asked_below_;
};

// The region the places make: each place's folder listed, each place compared with everything
// below it; places below another place and folders below a place are left out (covered).
Region region_of(const Paths& places) {
  Region r;
  r.places = places;
  for (const std::string& p : places) r.deep.insert(p);
  for (auto it = r.deep.begin(); it != r.deep.end();) {
    const bool inner = std::any_of(r.deep.begin(), r.deep.end(), [&](const std::string& other) {
      return other != *it && at_or_below(*it, other);
    });
    it = inner ? r.deep.erase(it) : std::next(it);
  }
  for (const std::string& p : places) {
    const std::string folder = mirrored::parent_path(p);
    const bool covered = std::any_of(r.deep.begin(), r.deep.end(),
                                     [&](const std::string& d) { return at_or_below(folder, d); });
    if (!covered) r.shallow.insert(folder);
  }
  return r;
}

// The folders whose own entries a region's views hold without listing them: each listed folder
// and every folder above it (the folder's root left out).
Paths ancestors_of(const Region& region) {
  Paths out;
  for (const std::string& folder : region.shallow) {
    if (!folder.empty()) out.insert(folder);
    for (const std::string& above : folders_above(folder)) {
      if (!above.empty()) out.insert(above);
    }
  }
  return out;
}

// Whether `path` is at or below one of the region's deep paths: compared with everything below.
bool compared_whole(const Region& region, std::string_view path) {
  return std::any_of(region.deep.begin(), region.deep.end(),
                     [&](const std::string& d) { return at_or_below(path, d); });
}

// The paths of the folders a region's views hold without what lies below them (entries of a
// listed folder, the folders above) that are not in step: a folder on one side, and not the
// same agreed folder, unchanged at the service, at its agreed place on both sides. A drive
// folder a backup folder never took, with nothing here at its place, is left alone by every
// rule and stays. Entries the skip rules refuse count as absent, as in the views.
Paths unsettled_folders(const FolderRecord& record, const PatternSet& rules, const Region& region,
                        const Paths& above,
                        const std::map<std::string, std::vector<LocalEntry>, std::less<>>& listed,
                        const std::map<std::string, std::optional<LocalEntry>, std::less<>>& own,
                        const std::map<std::string, Layout::Placed, std::less<>>& placed) {
  const FolderOptions& options = record.folder.options;
  std::map<std::string_view, const LocalEntry*> local_at;
  const auto add_local = [&](const LocalEntry& e) {
    if (!mirrored::skip_reason(options, rules, e.path, e.size, e.kind)) {
      local_at.emplace(e.path, &e);
    }
  };
  for (const std::string& folder : region.shallow) {
    for (const LocalEntry& e : listed.at(folder)) add_local(e);
  }
  for (const std::string& folder : above) {
    if (const auto& e = own.at(folder)) add_local(*e);
  }
  std::map<std::string_view, const Node*> remote_at;
  for (const auto& [id, p] : placed) {
    if ((region.covers(p.path) || above.contains(p.path)) &&
        !mirrored::skip_reason(options, rules, p.path, p.node.size.value_or(0), p.node.kind)) {
      remote_at.emplace(p.path, &p.node);
    }
  }
  Paths paths;
  for (const auto& [path, e] : local_at) paths.emplace(path);
  for (const auto& [path, node] : remote_at) paths.emplace(path);
  Paths out;
  for (const std::string& path : paths) {
    if (path.empty() || compared_whole(region, path)) continue;
    const auto l = local_at.find(path);
    const auto r = remote_at.find(path);
    const LocalEntry* local = l == local_at.end() ? nullptr : l->second;
    const Node* node = r == remote_at.end() ? nullptr : r->second;
    const bool local_folder = local && local->kind == "folder";
    const bool remote_folder = node && node->kind == "folder";
    if (!local_folder && !remote_folder) continue;
    const std::optional<Agreed> agreed = node ? record.baseline.find(node->id) : std::nullopt;
    if (!local && remote_folder && !agreed && options.direction == Direction::Backup) continue;
    const bool in_step = local_folder && remote_folder && agreed &&
                         agreed->local.kind == "folder" && agreed->local.path == path &&
                         agreed->local.identity == local->identity &&
                         !mirrored::remote_changed(*agreed, *node);
    if (!in_step) out.insert(path);
  }
  return out;
}

}  // namespace

// ---- the memo ----

Tracked::Tracked()
    : watch([] {
        static std::atomic<std::uint64_t> started{0};
        return started.fetch_add(1) + 1;
      }()) {}

ScanDigest Model::digest() const {
  return digest_of(dirs);
}

ScanDigest digest_outside(const std::map<std::string, DirSummary, std::less<>>& dirs,
                          const std::set<std::string, std::less<>>& places) {
  if (places.empty()) return digest_of(dirs);
  std::set<std::string, std::less<>> holding;
  for (const std::string& place : places) holding.insert(mirrored::parent_path(place));
  // A folder at or below a place: the place itself or one of the folders above it.
  const auto below_place = [&](std::string_view folder) {
    if (places.contains(folder)) return true;
    for (const std::string& above : folders_above(folder)) {
      if (places.contains(above)) return true;
    }
    return false;
  };
  ScanDigest out;
  for (const auto& [path, summary] : dirs) {
    if (holding.contains(path) || below_place(path)) continue;
    local_tree::digest_merge(out, summary.self);
    local_tree::digest_merge(out, summary.contents);
  }
  return out;
}

std::shared_ptr<Memo> memo_of(Engine& engine, std::string_view id) {
  std::lock_guard lock(engine.folder_memos.mu);
  auto& memos = engine.folder_memos.by_folder;
  auto it = memos.find(id);
  if (it == memos.end()) it = memos.emplace(std::string(id), std::make_shared<Memo>()).first;
  return std::static_pointer_cast<Memo>(it->second);
}

void drop_memo(Engine& engine, std::string_view id) {
  std::lock_guard lock(engine.folder_memos.mu);
  auto& memos = engine.folder_memos.by_folder;
  if (auto it = memos.find(id); it != memos.end()) memos.erase(it);
}

WatchCallback tracking_callback(std::weak_ptr<Engine> engine, std::shared_ptr<Tracked> tracked,
                                std::filesystem::path root) {
  WatchCallback counting = watcher_callback(engine);
  return [tracked = std::move(tracked), root = std::move(root),
          counting = std::move(counting)](const WatchReport& report) {
    {
      std::lock_guard lock(tracked->mu);
      std::string rel;
      if (report) {
        const auto relative = report->path.lexically_relative(root);
        rel = relative.empty() || relative == "." ? std::string() : relative.generic_string();
      }
      if (!report || rel.empty() || rel.starts_with("..")) {
        if (report) tracked->lost = true;  // the root itself: its watch may be gone
        ++tracked->breaks;
        tracked->noted.clear();
      } else if (tracked->noted.size() >= kMaxNoted && !tracked->noted.contains(rel)) {
        ++tracked->breaks;
        tracked->noted.clear();
      } else {
        tracked->noted.insert(std::move(rel));
      }
    }
    counting(report);
  };
}

Result<Begun> begin_pass(Engine& engine, std::string_view id) {
  Begun out;
  out.at = engine.config().steady_clock();
  const std::shared_ptr<Memo> memo = memo_of(engine, id);
  std::shared_ptr<Tracked> tracked;
  {
    std::lock_guard lock(engine.folder_memos.mu);
    tracked = memo->tracked;
  }
  if (tracked) {
    std::lock_guard lock(tracked->mu);
    out.noted.swap(tracked->noted);
    if (!tracked->lost) out.watch = WatchMark{tracked->watch, tracked->breaks};
  }
  out.seq = NORETH_TRY(last_change(*engine.db()));
  return out;
}

// ---- the region's views ----

bool Region::covers(std::string_view path) const {
  if (shallow.contains(mirrored::parent_path(path))) return true;
  return std::any_of(deep.begin(), deep.end(),
                     [&](const std::string& d) { return at_or_below(path, d); });
}

bool Region::summarizes(std::string_view folder) const {
  if (shallow.contains(folder)) return true;
  return std::any_of(deep.begin(), deep.end(),
                     [&](const std::string& d) { return at_or_below(folder, d); });
}

Result<std::optional<Changed>> gather_changed(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, const Model& model,
                                              const Begun& begun,
                                              std::vector<FolderProblem>& problems) {
  const std::string& drive_node = record.folder.drive_node;
  const PatternSet rules = NORETH_TRY(record.folder.options.rules());
  Layout layout(engine, tree, drive_node);
  Rows rows(engine, record);
  auto attempt = [&]() -> Result<Changed> {
    NORETH_TRY(layout.start());
    NORETH_TRY(rows.check_readable());
    Paths places = model.carried;
    places.insert(begun.noted.begin(), begun.noted.end());

    // The nodes written since the model: where each was agreed and where it is now.
    Paths changed_nodes;
    {
      auto store = engine.db();
      auto st = NORETH_TRY(
          store->conn.cached("SELECT DISTINCT id FROM changes WHERE seq>?1 AND seq<=?2 LIMIT ?3"));
      NORETH_TRY(st.bind(1, model.seq));
      NORETH_TRY(st.bind(2, begun.seq));
      NORETH_TRY(st.bind(3, static_cast<std::int64_t>(kMaxNodeChanges + 1)));
      while (NORETH_TRY(st.step())) changed_nodes.insert(NORETH_TRY(st.text(0)));
    }
    if (changed_nodes.size() > kMaxNodeChanges || changed_nodes.contains(drive_node)) {
      return fail(widened());
    }
    NORETH_TRY(rows.of_keys(changed_nodes));
    for (const std::string& id : changed_nodes) {
      if (const SyncedTree::Ref agreed = record.baseline.ref(id)) {
        places.emplace(agreed.local_path());
      }
      if (auto at = NORETH_TRY(layout.path_of(id))) places.insert(*at);
    }

    // Widened until every entry, node and agreement met lies inside.
    Changed out;
    std::map<std::string, std::vector<LocalEntry>, std::less<>> listed;  // by listed folder
    std::map<std::string, std::vector<LocalEntry>, std::less<>> whole;   // by place
    std::map<std::string, std::optional<LocalEntry>, std::less<>> own;   // by folder above
    for (int round = 0;; ++round) {
      if (round > 16 || places.size() > kMaxPlaces || places.contains("")) return fail(widened());
      Region region = region_of(places);
      const Paths above = ancestors_of(region);

      for (const std::string& folder : above) {
        if (!own.contains(folder)) own.emplace(folder, NORETH_TRY(tree.entry_at(folder)));
      }
      for (const std::string& folder : region.shallow) {
        if (!listed.contains(folder))
          listed.emplace(folder, NORETH_TRY(tree.scan_below(folder, false)));
      }
      for (const std::string& place : region.deep) {
        if (!whole.contains(place)) whole.emplace(place, NORETH_TRY(tree.scan_below(place, true)));
      }

      // The remote nodes: those above, those in each listed folder, all below each place.
      for (const std::string& folder : above) (void)NORETH_TRY(layout.at(folder));
      Paths names;  // every covered path something is at, on either side
      for (const std::string& folder : region.shallow) {
        if (auto id = NORETH_TRY(layout.at(folder))) {
          const bool is_folder = *id == drive_node || layout.placed.at(*id).node.kind == "folder";
          if (is_folder) {
            for (const std::string& kid : *NORETH_TRY(layout.children(*id, folder))) {
              names.insert(layout.placed.at(kid).path);
            }
          }
        }
        for (const LocalEntry& e : listed.at(folder)) names.insert(e.path);
      }
      for (const std::string& place : region.deep) {
        if (auto id = NORETH_TRY(layout.at(place))) {
          if (layout.placed.at(*id).node.kind == "folder") NORETH_TRY(layout.below(*id, place));
        }
      }
      for (const std::string& p : places) names.insert(p);

      // The agreements: at each covered name, below each place, at each folder above, under
      // each node laid out inside, and with each local identity met.
      NORETH_TRY(rows.at_paths(names));
      NORETH_TRY(rows.at_paths(above));
      NORETH_TRY(rows.below(region.deep));
      Paths inside_ids;
      for (const auto& [id, placed] : layout.placed) {
        if (region.covers(placed.path) || above.contains(placed.path)) inside_ids.insert(id);
      }
      NORETH_TRY(rows.of_keys(inside_ids));
      Paths identities;
      const auto identity_of = [&](const LocalEntry& e) {
        if (!e.identity.empty()) identities.insert(e.identity);
      };
      for (const auto& [folder, entries] : listed) {
        if (region.shallow.contains(folder))
          std::for_each(entries.begin(), entries.end(), identity_of);
      }
      for (const auto& [place, entries] : whole) {
        if (region.deep.contains(place)) std::for_each(entries.begin(), entries.end(), identity_of);
      }
      NORETH_TRY(rows.with_identities(identities));

      // What lies outside joins the places.
      Paths more;
      // So does every folder the views hold without what lies below it, unless it is in step
      // where it was agreed: the rules for any other (whether everything below it is agreed,
      // what comes or goes with it) read below it, as they do in a full pass.
      for (const std::string& path :
           unsettled_folders(record, rules, region, above, listed, own, layout.placed)) {
        more.insert(path);
      }
      for (const SyncedTree::Ref agreed : record.baseline.refs()) {
        const std::string key(agreed.key());
        const std::string path(agreed.local_path());
        if (!region.covers(path) && !above.contains(path)) more.insert(path);
        if (inside_ids.contains(key)) continue;
        if (auto at = NORETH_TRY(layout.path_of(key))) {
          if (region.covers(*at) || above.contains(*at)) {
            if (!layout.placed.contains(key) || !inside_ids.contains(key)) return fail(widened());
          } else {
            more.insert(*at);
          }
        }
      }
      std::erase_if(more, [&](const std::string& p) { return places.contains(p); });
      if (!more.empty()) {
        places.insert(more.begin(), more.end());
        continue;
      }

      // The views.
      std::vector<LocalEntry> raw;
      for (const std::string& folder : above) {
        if (const auto& e = own.at(folder)) raw.push_back(*e);
      }
      for (const std::string& folder : region.shallow) {
        for (const LocalEntry& e : listed.at(folder)) raw.push_back(e);
      }
      for (const std::string& place : region.deep) {
        for (const LocalEntry& e : whole.at(place)) raw.push_back(e);
      }
      std::sort(raw.begin(), raw.end(),
                [](const LocalEntry& a, const LocalEntry& b) { return a.path < b.path; });
      raw.erase(
          std::unique(raw.begin(), raw.end(),
                      [](const LocalEntry& a, const LocalEntry& b) { return a.path == b.path; }),
          raw.end());

      // The summaries of the folders the region summarizes, and the own entry of each other
      // folder met inside (what such a folder holds stays as the model has it).
      for (const std::string& folder : region.shallow) out.summaries.dirs[folder];
      for (const LocalEntry& e : raw) {
        if (e.kind == "folder") {
          if (region.covers(e.path) || region.summarizes(e.path)) {
            add_entry(out.summaries.dirs[e.path].self, e);
          }
        } else if (region.covers(e.path)) {
          add_entry(out.summaries.dirs[mirrored::parent_path(e.path)].contents, e);
        }
      }

      Views& v = out.views;
      Folder scratch = record.folder;
      v.local = skip_local(tree, rules, scratch, std::move(raw), problems, v.skipped);
      std::vector<LocalEntry> inside_skipped;
      for (const LocalEntry& e : v.skipped) {
        if (region.covers(e.path)) inside_skipped.push_back(e);
      }
      add_skipped(out.summaries, inside_skipped, record.folder.options, rules);
      v.subtree = std::move(layout.parents);
      for (const auto& [id, placed] : layout.placed) {
        if (region.covers(placed.path) || above.contains(placed.path)) {
          v.remote.emplace(id, placed.path, placed.node);
        }
      }
      skip_remote(v.remote, record.folder.options, rules);
      v.effects = NORETH_TRY(folder_effects(engine, record.folder.id));
      v.journal = journal_sets(v.effects);
      NORETH_TRY(cover_moved_into_deleted(engine, v.journal, v.effects, record.baseline, v.local));
      cover_moved(v.journal, v.local);
      drop_journaled(v.remote, v.journal);
      v.pin = SyncedTree::Pin(record.baseline);
      v.baseline = baseline_view(record, rules, v.remote, v.subtree, v.journal, v.skipped);
      out.region = std::move(region);
      return out;
    }
  };
  auto gathered = attempt();
  if (!gathered) {
    if (is_widened(gathered.error())) return std::optional<Changed>();
    return fail(std::move(gathered).error());
  }
  return std::optional<Changed>(std::move(*gathered));
}

Result<void> load_effect_rows(Engine& engine, FolderRecord& record,
                              const std::vector<PendingEffect>& effects) {
  Paths keys;
  for (const PendingEffect& e : effects) {
    keys.insert(e.id);
    if (e.old_id) keys.insert(*e.old_id);
    keys.insert(e.children.begin(), e.children.end());
  }
  Rows rows(engine, record);
  return rows.of_keys(keys);
}

bool may_mass_delete(const FolderRecord& record, const Views& views) {
  if (record.delete_approved || record.restore_approved) return true;
  mirrored::IdentityIndex built;
  if (!views.indexed) built = mirrored::identity_index(views.local, views.baseline);
  const DeleteSides sides =
      delete_sides(views.baseline, views.local, views.indexed ? views.index : built, views.remote);
  return sides.upload.size() > kMaxRegionDeletions || sides.download.size() > kMaxRegionDeletions;
}

// ---- after a pass ----

void take_made_folders(Changed& changed, const Model& model) {
  for (const auto& [path, e] : changed.views.local) {
    if (e.kind == "folder" && !changed.region.summarizes(path) &&
        !changed.summaries.dirs.contains(path) && !model.dirs.contains(path)) {
      changed.region.deep.insert(path);
    }
  }
}

void patch(Model& m, const Changed& changed) {
  const Region& region = changed.region;
  std::erase_if(m.dirs, [&](const auto& item) { return region.summarizes(item.first); });
  for (const auto& [path, summary] : changed.summaries.dirs) {
    if (region.summarizes(path)) {
      m.dirs[path] = summary;
    } else {
      m.dirs[path].self = summary.self;  // a folder directly in a listed one: its own entry
    }
  }
  std::erase_if(m.skipped, [&](const auto& item) { return region.covers(item.first); });
  for (const auto& [path, s] : changed.summaries.skipped) m.skipped[path] = s;
}

std::optional<std::set<std::string, std::less<>>> left_places(
    const FolderRecord& record, const std::vector<PendingEffect>& effects) {
  const SyncedTree& baseline = record.baseline;
  const SyncedTree::Noted& noted = baseline.noted();
  if (!noted.on || noted.overflow) return std::nullopt;
  std::set<std::string, std::less<>> out;
  for (const FolderProblem& p : record.folder.problems) {
    if (p.path.empty() || p.code == "invalid_name" || p.code == "mass_delete") return std::nullopt;
    out.insert(p.path);
  }
  const auto agreed_path = [&](const std::string& key) {
    if (const SyncedTree::Ref a = baseline.ref(key)) out.emplace(a.local_path());
  };
  for (const PendingEffect& e : effects) {
    if (!e.path.empty()) out.insert(e.path);
    if (e.local) out.insert(e.local->path);
    agreed_path(e.id);
    if (e.old_id) agreed_path(*e.old_id);
    for (const std::string& child : e.children) agreed_path(child);
  }
  for (const auto& [key, before] : noted.keys) {
    if (before) out.insert(*before);
    agreed_path(key);
  }
  if (out.contains("") || out.size() > kMaxPlaces) return std::nullopt;
  return out;
}

// ---- the model kept for the next run ----

Result<std::optional<StoredModel>> stored_model(Engine& engine, std::string_view id) {
  std::string text;
  {
    auto store = engine.db();
    auto st =
        NORETH_TRY(store->conn.cached("SELECT payload FROM folder_models WHERE folder_id=?1"));
    NORETH_TRY(st.bind(1, id));
    if (!NORETH_TRY(st.step())) return std::optional<StoredModel>();
    text = NORETH_TRY(st.text(0));
  }
  const auto value = nlohmann::json::parse(text, nullptr, false);
  StoredModel out;
  try {
    out.record = value.at("record").get<std::string>();
    out.seq = value.at("seq").get<std::int64_t>();
    out.digest.entries = value.at("entries").get<std::uint64_t>();
    const auto& sum = value.at("sum");
    for (std::size_t i = 0; i < out.digest.sum.size(); ++i) {
      out.digest.sum[i] = sum.at(i).get<std::uint64_t>();
    }
    // Absent from a model kept by an earlier version, which kept none with places left.
    if (const auto carried = value.find("carried"); carried != value.end()) {
      if (!carried->is_array()) return std::optional<StoredModel>();
      for (const auto& place : *carried) out.carried.insert(place.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return std::optional<StoredModel>();  // an unreadable one is as none: a full pass follows
  }
  return std::optional<StoredModel>(std::move(out));
}

Result<void> store_model(Store& store, std::string_view id,
                         const std::optional<StoredModel>& kept) {
  if (!kept) return store.conn.execute_cached("DELETE FROM folder_models WHERE folder_id=?1", id);
  nlohmann::json sum = nlohmann::json::array();
  for (const std::uint64_t word : kept->digest.sum) sum.push_back(word);
  const nlohmann::json value{{"record", kept->record},
                             {"seq", kept->seq},
                             {"entries", kept->digest.entries},
                             {"sum", std::move(sum)},
                             {"carried", kept->carried}};
  const std::string text = value.dump();
  return store.conn.execute_cached(
      "INSERT INTO folder_models VALUES (?1,?2) ON CONFLICT(folder_id) DO UPDATE SET "
      "payload=excluded.payload",
      id, text);
}

}  // namespace noreth::folders
