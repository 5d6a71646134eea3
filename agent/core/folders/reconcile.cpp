#include "agent/core/folders/reconcile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/changes.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/store/trash.hpp"
#include "base/pages.hpp"

namespace noreth::folders {

namespace fs = std::filesystem;

asio::awaitable<std::exception_ptr> download_into(Engine& engine, FolderRecord& record,
                                                  std::shared_ptr<const LocalTree> tree,
                                                  mirrored::Scanned& local,
                                                  std::vector<Download> downloads) {
  record.folder.downloading = downloads.size();
  emit_folder(engine, record.folder);
  std::exception_ptr stopped;
  // Each file is marked before its rename, so that it stays tied to its node until the save of
  // the folder after the downloads (which drops the marks) even when the agent stops between.
  Engine::BeforePlace mark = [&engine, id = record.folder.id](const Download& d,
                                                              const Engine::Placed& placed) {
    return mark_placed(engine, id, d.node.id, Agreed{d.node, placed.entry, placed.blake3});
  };
  auto downloading = engine.download_many(std::move(tree), record.folder.id, std::move(downloads),
                                          &stopped, std::move(mark));
  std::vector<Engine::Downloaded> outcomes = co_await std::move(downloading);
  for (auto& [d, outcome] : outcomes) {
    if (outcome) {
      local.insert_or_assign(d.path, outcome->entry);
      record.baseline.insert(d.node.id, d.node, outcome->entry, outcome->blake3);
    } else if (!stopped) {
      // (A download the stop cut short is no problem: the next pass plans it afresh.)
      record.folder.problems.push_back(mirrored::locked_problem(d.path, outcome.error(), d.fix));
    }
  }
  record.folder.downloading = 0;
  co_return stopped;
}

namespace {

constexpr std::uint64_t kCheckpoint = 256;

// Whether the directory at `path` holds any entry at all (skipped ones included).
Result<bool> holds_anything(const LocalTree& tree, std::string_view path) {
  const fs::path abs = NORETH_TRY(tree.path(path));
  std::error_code ec;
  fs::directory_iterator it(abs, ec);
  if (ec) return fail(Error::io(ec.value()));
  return it != fs::directory_iterator();
}

// Whether the file whose status is `st` is still as the scan found it (`found`).
bool as_scanned(const LocalEntry& found, const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == found.size &&
         local_tree::modified_ns(st) == found.modified_ns &&
         local_tree::identity_chars(st).view() == found.identity;
}

// A handle on a local entry for its status and place alone (O_PATH: not opened for reading),
// which stays on the entry wherever a rename takes it. The trash takes whatever a path holds
// when it moves it, and the user may save a file between the pass's last check and that move:
// taken before the check, the handle tells afterwards what became of the entry checked.
class Held {
 public:
  explicit Held(const Result<fs::path>& abs) {
    if (abs) fd_ = ::open(abs->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Its status now; none when nothing was there to hold.
  std::optional<struct stat> status() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return st;
  }
  // The entry of a trash folder it is now; none when it lies in none (or no name links it).
  std::optional<fs::path> trash_entry() const {
    if (fd_ < 0) return std::nullopt;
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
    if (ec || !in_trash(at)) return std::nullopt;
    return at;
  }

 private:
  int fd_ = -1;
};

// A file the service deleted, checked against the scan just before the trash moves it. The
// user may edit it after the scan, and then what was read no longer says it is unchanged.
class CheckedFile {
 public:
  CheckedFile(const LocalTree& tree, const LocalEntry& found)
      : held(tree.path(found.path)), found_(found), at_check_(held.status()) {}

  // Whether it is still as the scan found it; a path that no longer resolves is taken as found
  // (the trash then says what became of it).
  bool as_found() const { return !at_check_ || as_scanned(found_, *at_check_); }
  // Once the trash has taken its path: whether it took this file, still as the scan found it.
  // It did not when the file changed since the check (saved in place), when another file took
  // its place (saved over it: this one then lost that name), or when nothing was there to check.
  bool taken_as_found() const {
    const auto now = held.status();
    return at_check_ && now && now->st_nlink >= at_check_->st_nlink && as_scanned(found_, *now);
  }

  const Held held;

 private:
  const LocalEntry& found_;
  const std::optional<struct stat> at_check_;
};

// The working state of one reconciliation.
class Reconciler {
 public:
  Reconciler(Engine& engine, FolderRecord& record, const LocalTree& tree, Views& v,
             const std::set<std::string>& restored, std::chrono::system_clock::time_point now)
      : engine_(engine),
        record_(record),
        tree_(tree),
        v_(v),
        restored_(restored),
        now_(now),
        direction_(record.folder.options.direction),
        keep_deleted_(record.folder.options.keep_deleted) {}

  std::vector<Intent> intents;
  std::vector<Download> downloads;
  UnansweredCreates unanswered;

  void prepare() {
    held_.reserve(v_.local.size() + v_.journal.paths.size());  // most items end up held
    held_.insert(v_.journal.paths.begin(), v_.journal.paths.end());
    index_ = v_.indexed ? std::move(v_.index) : mirrored::identity_index(v_.local, v_.baseline);
    v_.index.clear();
    v_.indexed = false;
    map_id("", record_.folder.drive_node);
    for (const auto& [key, ref] : v_.baseline) {
      const SyncedTree::Ref::LocalView local = ref.local_view();
      if (local.kind == "folder") {
        const Agreed agreed = *ref;  // only folders are looked for: decoded for them alone
        if (const LocalEntry* at = mirrored::locate_local(agreed.local, v_.local, index_)) {
          map_id(at->path, key);
        }
      }
      baseline_ids_.emplace_back(local.identity, key);
    }
    std::sort(baseline_ids_.begin(), baseline_ids_.end());
  }

  // Items gone from the remote side, deepest first; the folders that go whole first of all.
  Result<void> remote_deletions() {
    const std::vector<std::string> order = deletion_order(v_.baseline, v_.remote);
    NORETH_TRY(whole_folder_deletions(order));
    for (const std::string& key : order) {
      const Agreed& agreed = *v_.baseline.find(key)->second;
      const LocalEntry* found = mirrored::locate_local(agreed.local, v_.local, index_);
      if (found && covered(*found)) continue;
      if (!found || direction_ == Direction::Backup) {
        record_.baseline.remove(key);
        continue;
      }
      const LocalEntry local = *found;
      bool keep = false;
      if (local.kind == "folder") {
        keep = mirrored::has_under(v_.local, local.path + "/") ||
               NORETH_TRY(holds_anything(tree_, local.path));
      }
      if (!keep) keep = NORETH_TRY(mirrored::changed(tree_, agreed, local));
      std::optional<CheckedFile> checked;
      if (!keep && local.kind == "file") keep = !checked.emplace(tree_, local).as_found();
      if (keep && local.kind == "folder" && NORETH_TRY(awaits_queued_work(local.path))) continue;
      if (keep) {
        const std::string copy = NORETH_TRY(conflict_copy(local.path));
        if (auto moved = tree_.move_path(local.path, copy); moved) {
          mirrored::remap_local(v_.local, index_, local.path, copy);
          record_.baseline.remove(key);
          NORETH_TRY(counted());
        } else if (mirrored::is_locked(moved.error())) {
          problem(local.path, "waiting_for_close", "close_file");
          held_.insert(local.path);
        } else {
          return fail(std::move(moved).error());
        }
      } else if (auto trashed = trash(local.path, local.kind); trashed) {
        std::optional<std::string> back;
        if (checked && !checked->taken_as_found()) {
          back = NORETH_TRY(take_back(local.path, checked->held, *trashed));
        }
        if (back) {
          mirrored::remap_local(v_.local, index_, local.path, *back);
        } else {
          v_.local.erase(local.path);
        }
        record_.baseline.remove(key);
        NORETH_TRY(counted());
      } else {
        record_.folder.problems.push_back(
            mirrored::locked_problem(local.path, trashed.error(), "close_file"));
        held_.insert(local.path);
      }
    }
    return {};
  }

  // Folders deleted at the service whose whole local tree is as agreed: the folder and every
  // entry below it are agreed items that the service deleted too, unchanged here, with no
  // queued work, and nothing else (a skipped entry, a link, an entry the scan has not seen) lies
  // below on disk. The per-entry rules would trash each of them; instead the topmost such
  // folder goes to the trash as one entry, so that restoring it brings back the whole tree, and
  // its entries count as gone locally. A folder the trash refuses is left to those rules.
  Result<void> whole_folder_deletions(const std::vector<std::string>& order) {
    if (direction_ == Direction::Backup || order.empty()) return {};
    // The local path of every deleted item found here, and whether it is unchanged.
    std::unordered_map<std::string, bool> gone;
    std::vector<std::pair<std::size_t, std::string>> folders;
    for (const std::string& key : order) {
      const Agreed& agreed = *v_.baseline.find(key)->second;
      const LocalEntry* found = mirrored::locate_local(agreed.local, v_.local, index_);
      if (!found) continue;
      const bool unchanged =
          !held_.contains(found->path) && !NORETH_TRY(mirrored::changed(tree_, agreed, *found));
      // An entry that stands for two deleted items is unchanged only as both.
      if (auto [at, added] = gone.emplace(found->path, unchanged); !added) {
        at->second = at->second && unchanged;
      }
      if (unchanged && found->kind == "folder" && !found->path.empty()) {
        folders.emplace_back(depth(found->path), found->path);
      }
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> taken;
    for (const auto& [d, path] : folders) {
      const bool inside_taken = std::any_of(
          taken.begin(), taken.end(), [&](const auto& t) { return path.starts_with(t + "/"); });
      if (inside_taken) continue;
      const Held held(tree_.path(path));
      if (!NORETH_TRY(goes_whole(path, gone)) || !trash(path, "folder")) continue;
      if (!NORETH_TRY(taken_whole(path, held))) continue;
      taken.push_back(path);
      // Gone from the scan, the folder's items are found nowhere by the per-entry rules, which
      // then drop them from the baseline.
      v_.local.erase(v_.local.lower_bound(path + "/"), v_.local.lower_bound(path + "0"));
      v_.local.erase(path);
    }
    return {};
  }

  // Whether the local folder at `path` and everything below it are deleted, unchanged items
  // (`gone`) without queued work, with nothing else on disk below it, every file still as the
  // scan found it.
  Result<bool> goes_whole(const std::string& path,
                          const std::unordered_map<std::string, bool>& gone) {
    const std::string below = path + "/";
    for (const PendingEffect& effect : v_.effects) {
      if (effect.local && effect.local->path.starts_with(below)) return false;
    }
    std::size_t scanned = 0;
    for (auto it = v_.local.lower_bound(below);
         it != v_.local.end() && it->first.starts_with(below); ++it) {
      auto listed = gone.find(it->first);
      if (listed == gone.end() || !listed->second) return false;
      ++scanned;
    }
    return on_disk_as_scanned(NORETH_TRY(tree_.path(path)), path, scanned);
  }

  // Whether the folder at `abs` (the one at `path`, or where the trash put it) holds on disk
  // the `scanned` entries the scan found below `path` and nothing else, every file as found.
  bool on_disk_as_scanned(const fs::path& abs, const std::string& path, std::size_t scanned) const {
    const std::string below = path + "/";
    std::error_code ec;
    std::size_t on_disk = 0;
    for (fs::recursive_directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
      ++on_disk;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) return false;
      if (!S_ISREG(st.st_mode)) continue;
      const auto listed = v_.local.find(below + it->path().lexically_relative(abs).generic_string());
      if (listed == v_.local.end() || !as_scanned(listed->second, st)) return false;
    }
    return !ec && on_disk == scanned;
  }

  // Moves the local entry to the trash and says in the engine's log where it went: the trash
  // folder of the home folder (named), or that of its own disk (none).
  Result<std::optional<fs::path>> trash(const std::string& path, std::string_view kind) {
    const auto abs = tree_.path(path);
    auto where = abs ? home_trash_for(*abs) : std::nullopt;
    NORETH_TRY(tree_.trash(path));
    note("deleted at the service, so the " + std::string(kind) + " " +
         (abs ? abs->string() : path) + " went to the Trash in " +
         (where ? where->string() : std::string("the trash folder of its disk")));
    return where;
  }

  // The file the trash took from `path` in place of the one checked and held (a save of the
  // user landed in between) comes back out of the trash as a conflict copy, which goes up as a
  // new file, as an edit that meets a deletion at the service does. The trash took the file
  // held, changed, or the one saved over it, which is found in the trash folder `where` by its
  // place. The copy's path; none when the file stays in the trash (found in none).
  Result<std::optional<std::string>> take_back(const std::string& path, const Held& held,
                                               const std::optional<fs::path>& where) {
    const fs::path abs = NORETH_TRY(tree_.path(path));
    const std::string copy = NORETH_TRY(conflict_copy(path));
    const fs::path copy_abs = NORETH_TRY(tree_.path(copy));
    auto taken = held.trash_entry();
    if (!taken && where) taken = latest_trashed(*where, abs);
    const std::string saved = "the file " + abs.string() + " was saved as it went to the Trash";
    if (!taken || !NORETH_TRY(take_from_trash(*taken, copy_abs))) {
      note(saved + ", where it stays");
      return std::nullopt;
    }
    note(saved + ", and came back as " + copy_abs.string());
    return copy;
  }

  // Once the trash has taken the folder at `path`, held before its check: whether it took it as
  // checked, every entry below as the scan found it. If not (a save of the user landed in
  // between), it comes back to its place (or, taken meanwhile, to a conflict copy), and the
  // per-entry rules decide on what lies below it.
  Result<bool> taken_whole(const std::string& path, const Held& held) {
    const auto taken = held.trash_entry();
    const auto scanned = static_cast<std::size_t>(
        std::distance(v_.local.lower_bound(path + "/"), v_.local.lower_bound(path + "0")));
    if (!taken || on_disk_as_scanned(*taken, path, scanned)) return true;
    const fs::path abs = NORETH_TRY(tree_.path(path));
    fs::path back_abs = abs;
    if (!NORETH_TRY(take_from_trash(*taken, abs))) {
      const std::string copy = NORETH_TRY(conflict_copy(path));
      back_abs = NORETH_TRY(tree_.path(copy));
      if (!NORETH_TRY(take_from_trash(*taken, back_abs))) return true;
      mirrored::remap_local(v_.local, index_, path, copy);
    }
    note("a file below the folder " + abs.string() +
         " was saved as it went to the Trash, and the folder came back as " + back_abs.string());
    return false;
  }

  // A line in the engine's log about the folder.
  void note(const std::string& what) const {
    if (const auto& log = engine_.config().log) log("folder " + record_.folder.id + ": " + what);
  }

  // Whether queued work of the folder's own still covers an item below the folder at `path`,
  // which the service deleted: then the folder stays where it is for this pass, with everything
  // below it held and its baseline entry kept. Such an item (an upload on its way, perhaps
  // already made at the service) is no new item to carry up from the folder's conflict copy;
  // once its work has finished, a later pass decides with it settled, deepest first as always.
  // Unless that work has failed, the folder loop is woken for that pass.
  Result<bool> awaits_queued_work(const std::string& path) {
    const std::string below = path + "/";
    const bool waits = NORETH_TRY(waits_for_effects([&](const PendingEffect& effect) {
      return effect.local && effect.local->path.starts_with(below);
    }));
    if (!waits) return false;
    held_.insert(path);
    hold_below(path);
    return true;
  }

  // Whether a journaled effect that `covers` still waits for its operation; unless such an
  // operation has failed, the folder loop is woken for the pass that sees it settled.
  template <class Covers>
  Result<bool> waits_for_effects(Covers covers) {
    bool covered = false;
    bool failed = false;
    for (const PendingEffect& effect : v_.effects) {
      if (!covers(effect)) continue;
      covered = true;
      const auto queued = NORETH_TRY(engine_.db()->operation(effect.op_id));
      if (queued && queued->pending && queued->error) failed = true;
    }
    if (covered && !failed) engine_.folder_wake.notify();
    return covered;
  }

  // New local folders, shallowest first; their children find them by provisional id.
  void new_local_folders() {
    if (direction_ == Direction::Download) return;
    std::vector<const LocalEntry*> made;
    for (const auto& [path, entry] : v_.local) {
      if (entry.kind != "folder" || held_.contains(path) ||
          !agreed_as(entry.identity).empty()) {
        continue;
      }
      if (remote_paths_.empty()) {  // needed only once a folder is new to the baseline
        for (const RemoteTree::Ref item : v_.remote) remote_paths_.emplace(item.path());
      }
      if (remote_paths_.contains(path)) continue;
      made.push_back(&entry);
    }
    std::stable_sort(made.begin(), made.end(),
                     [](const auto* a, const auto* b) { return depth(a->path) < depth(b->path); });
    for (const LocalEntry* entry : made) {
      auto parent = ids_by_path_.find(mirrored::parent_path(entry->path));
      if (parent == ids_by_path_.end()) continue;  // reported with the remaining items
      if (name_held_in_backup(*entry, parent->second)) continue;
      const std::string op = mirrored::new_op();
      std::string parent_id = parent->second;
      map_id(entry->path, "local:" + op);
      held_.insert(entry->path);
      intents.push_back(Intent{Intent::Create{*entry, std::move(parent_id), op}});
    }
  }

  // Remote items, shallow before deep, folders before files, small before large. False when the
  // engine was paused meanwhile (the record is then saved and nothing more is done).
  Result<bool> remote_items() {
    const std::vector<std::string_view> ids = remote_order_ids(v_.remote);
    for (const std::string_view id : ids) {
      // An entry that a folder deletion took meanwhile is passed over. The others stay in place
      // while they are handled (only a deletion erases, and only entries below its folder).
      const RemoteTree::Ref listed_at = v_.remote.find(id);
      if (!listed_at) continue;
      const Node node = listed_at.node();
      std::string path(listed_at.path());
      if (node.parent_id) {
        if (auto parent = paths_by_id_.find(*node.parent_id); parent != paths_by_id_.end()) {
          path = parent->second.empty() ? mirrored::base_name(path)
                                        : parent->second + "/" + mirrored::base_name(path);
        }
      }
      if (engine_.paused()) {
        NORETH_TRY(save_folder(engine_, record_));
        return false;
      }
      std::optional<Agreed> agreed_entry;
      if (auto it = v_.baseline.find(node.id); it != v_.baseline.end()) agreed_entry = *it->second;
      const Agreed* agreed = agreed_entry ? &*agreed_entry : nullptr;
      const LocalEntry* local =
          agreed ? mirrored::locate_local(agreed->local, v_.local, index_) : nullptr;
      if (local && covered(*local)) continue;
      if (!local) {
        if (auto it = v_.local.find(path); it != v_.local.end()) local = &it->second;
      }
      if (local && agreed && moved_onto_deleted_file(node, *agreed, *local)) local = nullptr;
      if (local && agreed && another_agreed_folder(node, *agreed, *local)) local = nullptr;
      if (local && local->kind == "folder" && node.kind == "folder") map_id(local->path, node.id);
      if (local && agreed && NORETH_TRY(in_step(path, node, *agreed, *local))) continue;
      if (!local) {
        NORETH_TRY(without_local(path, node, agreed));
      } else {
        NORETH_TRY(with_local(path, node, agreed, *local));  // a copy: the scan may change
      }
    }
    return true;
  }

  // New local items that are not in step yet: folders shallowest first, then files by size.
  void remaining_local_items() {
    if (direction_ == Direction::Download) return;
    const std::vector<const LocalEntry*> rest =
        remaining_order(v_.local, [&](const std::string& path) { return !held_.contains(path); });
    if (rest.empty()) return;
    std::unordered_set<std::string> agreed_paths;
    for (const SyncedTree::Ref agreed : record_.baseline.refs())
      agreed_paths.emplace(agreed.local_path());
    // A new item at the agreed place of one whose move away waits for the user is no agreed
    // item in step: it goes up, or waits too while the drive holds its name.
    for (const std::string& path : waiting_away_) agreed_paths.erase(path);
    // Room for every entry that may become an intent, faulted in by one call: a folder of new
    // files otherwise grows the list by copies into fresh memory, faulted in page by page.
    const std::size_t at_most = static_cast<std::size_t>(std::count_if(
        rest.begin(), rest.end(),
        [&](const LocalEntry* entry) { return !agreed_paths.contains(entry->path); }));
    intents.reserve(intents.size() + at_most);
    memory::fault_in(intents.data() + intents.size(), at_most * sizeof(Intent),
                     memory::kFilledAtOnce);
    for (const LocalEntry* entry : rest) {
      if (agreed_paths.contains(entry->path) || held_.contains(entry->path)) continue;
      auto parent = ids_by_path_.find(mirrored::parent_path(entry->path));
      if (parent == ids_by_path_.end()) {
        problem(entry->path, "parent_pending", "retry");
        continue;
      }
      if (name_held_in_backup(*entry, parent->second)) continue;
      const std::string op = mirrored::new_op();
      std::string parent_id = parent->second;
      if (entry->kind == "folder") ids_by_path_[entry->path] = "local:" + op;
      intents.push_back(Intent{Intent::Create{*entry, std::move(parent_id), op}});
    }
  }

  void reindex() { index_ = mirrored::identity_index(v_.local, v_.baseline); }

 private:
  // The (identity, key) pairs of the baseline entries agreed with this local identity.
  std::span<const std::pair<std::string_view, std::string_view>> agreed_as(
      std::string_view identity) const {
    const auto first = std::lower_bound(
        baseline_ids_.begin(), baseline_ids_.end(), identity,
        [](const auto& pair, std::string_view id) { return pair.first < id; });
    auto last = first;
    while (last != baseline_ids_.end() && last->first == identity) ++last;
    return {first, last};
  }
  // Backup: a new local item whose name a drive item this folder does not take holds in the
  // drive folder it goes to (the drive moved one there, say): its create is refused with
  // "name_taken" on every pass, and a backup folder never brings that item down to set the two
  // apart. It waits with "name_conflict" for the user to rename one of them, with what lies
  // below it.
  bool name_held_in_backup(const LocalEntry& entry, const std::string& parent_id) {
    if (direction_ != Direction::Backup ||
        !taken_by_other(parent_id, mirrored::base_name(entry.path), {})) {
      return false;
    }
    problem(entry.path, "name_conflict", "rename");
    held_.insert(entry.path);
    hold_below(entry.path);
    return true;
  }
  // Whether a listed drive item other than `except` has the name `name` in the drive folder
  // `parent`.
  bool taken_by_other(const std::string& parent, const std::string& name,
                      const std::string& except) {
    if (names_.empty()) {
      for (const RemoteTree::Ref item : v_.remote)
        names_.emplace(
            std::pair{std::string(item.parent_id().value_or("")), std::string(item.name())},
            std::string(item.key()));
    }
    const auto [first, last] = names_.equal_range(std::pair{parent, name});
    return std::any_of(first, last, [&](const auto& named) { return named.second != except; });
  }
  // Whether a listed drive item other than `except` holds the name `name` in the drive folder
  // `parent` that the drive gave it: an item this folder has not agreed on, or one agreed under
  // another name or in another folder. An agreed item that keeps its agreed name there is left
  // out (a local change may be moving it away, as when two names are swapped) unless it is gone
  // here and comes back from the drive: it then keeps the name at the drive and takes its place
  // here again.
  bool named_there_by_drive(const std::string& parent, const std::string& name,
                            const std::string& except) {
    if (!taken_by_other(parent, name, except)) return false;
    const auto [first, last] = names_.equal_range(std::pair{parent, name});
    return std::any_of(first, last, [&](const auto& named) {
      if (named.second == except) return false;
      const std::optional<Agreed> agreed = record_.baseline.find(named.second);
      return !agreed || agreed->node.name != name ||
             agreed->node.parent_id.value_or("") != parent || comes_back(named.second, *agreed);
    });
  }
  // Two-way: whether the agreed item `key`, listed at the drive, is gone here (found nowhere, or
  // only by its path where another agreed item now stands) and is fetched back rather than
  // deleted at the drive.
  bool comes_back(const std::string& key, const Agreed& agreed) {
    if (direction_ != Direction::TwoWay || keep_deleted_) return false;
    const RemoteTree::Ref listed = v_.remote.find(key);
    if (!listed) return false;
    const LocalEntry* found = mirrored::locate_local(agreed.local, v_.local, index_);
    if (found && (found->identity == agreed.local.identity || !agreed_elsewhere(*found, key))) {
      return false;
    }
    return fetched_back(listed.node(), agreed);
  }
  // Two-way: whether an agreed item gone here is fetched back rather than deleted at the drive:
  // the drive changed it since (the remote edit wins over the local deletion), or it is a folder
  // that holds more than agreed items gone here (it comes back; its children follow their own
  // rules).
  bool fetched_back(const Node& node, const Agreed& agreed) {
    return mirrored::remote_changed(agreed, node) ||
           (node.kind == "folder" && !only_agreed_below(node, agreed));
  }
  // Whether the local item is an agreed item (other than `except`) found at a new place: one
  // whose identity it carries and that `mirrored::locate_local` finds there. A new file given the
  // identity of a deleted one is not (locate_local asks a moved file to keep its size and time);
  // taking it for one held it back for as long as that agreed entry stayed.
  bool agreed_elsewhere(const LocalEntry& local, std::string_view except) const {
    for (const auto& [identity, key] : agreed_as(local.identity)) {
      if (key == except) continue;
      const auto agreed = v_.baseline.find(std::string(key));
      if (agreed == v_.baseline.end()) continue;
      const LocalEntry* found = mirrored::locate_local((*agreed->second).local, v_.local, index_);
      if (found && found->path == local.path) return true;
    }
    return false;
  }
  // Whether the local item is an agreed item (other than `except`) at its agreed path that
  // `mirrored::locate_local` finds there, with whatever identity it has now: a file saved anew
  // (a new inode, as editors save) is found by its path alone. A backup file agreed with the
  // service's conflict copy of it keeps the path of the drive's own file of that name, which
  // took it too: the edit went into both.
  bool agreed_in_place(const LocalEntry& local, std::string_view except) {
    if (agreed_paths_.empty()) {
      for (const auto& [key, ref] : v_.baseline) agreed_paths_.emplace(ref.local_path(), key);
    }
    const auto [first, last] = agreed_paths_.equal_range(local.path);
    return std::any_of(first, last, [&](const auto& at) {
      if (at.second == except) return false;
      const auto agreed = v_.baseline.find(std::string(at.second));
      if (agreed == v_.baseline.end()) return false;
      const LocalEntry* found = mirrored::locate_local((*agreed->second).local, v_.local, index_);
      return found && found->path == local.path;
    });
  }
  // Whether the local item was moved into a folder that the drive holds below the item itself
  // (the drive moved that folder into it meanwhile). Such a move can never be made at the drive,
  // and the folder below could never follow the drive here, since it holds the item: the folder
  // waited with "name_conflict" for ever. The drive's move is already made, so it wins: the item
  // gives up its local move, place and name, and follows the drive's place as an item changed on
  // both sides does; what lies below it comes along, and the folder below then follows it.
  bool into_itself_at_drive(const Node& node, const std::optional<std::string>& local_parent) {
    return local_parent && *local_parent != node.parent_id.value_or("") &&
           mirrored::descends_from(v_.subtree, *local_parent, node.id);
  }
  // Whether the agreed item, moved here below a new folder that stands at the item's own place
  // at the drive (`path`), is what keeps that folder from going up: the node holds its name
  // there, and the item cannot move into it before it exists. Neither could be carried up, and
  // the item waited with "parent_pending" for ever. The item then goes up first under its new
  // name at its old place, which frees the folder's name, when no drive item holds that name
  // there; the folder follows, and the item moves into it on the next pass.
  bool frees_place_of_new_folder(const std::string& path, const Node& node,
                                 const std::string& local_path) {
    if (!node.parent_id || !local_path.starts_with(path + "/") || ids_by_path_.contains(path)) {
      return false;
    }
    const std::string name = mirrored::base_name(local_path);
    return name != node.name && !taken_by_other(*node.parent_id, name, node.id);
  }

  // Whether the local file found at an agreed file's place (the agreed path, or that path below
  // its parent's new place) is another agreed file that the user moved there after deleting
  // this one, while the drive left this one's bytes alone (it may have moved or renamed it). This
  // file is then gone locally, and the deletion meets the drive's rename as any deletion does:
  // taken for an edit of it, its node got the moved file's bytes while the moved file's own node
  // went there too, and the bytes ended up twice on both sides. (Edited at the drive too, the two
  // meet as a conflict, which moves the local file aside under a conflict name.)
  bool moved_onto_deleted_file(const Node& node, const Agreed& agreed,
                               const LocalEntry& local) const {
    return node.kind == "file" && agreed.node.kind == "file" &&
           local.identity != agreed.local.identity && mirrored::same_bytes(agreed.node, node) &&
           agreed_elsewhere(local, node.id);
  }
  // Whether the local folder found at an agreed item's place only by its path (the item's own
  // identity is found nowhere here) is another agreed folder, found there by its identity: one
  // moved there, by the user or by this pass after the drive. The agreed item is gone here
  // then. Taken for it, the other folder was to follow it to its drive place (below itself, when
  // the drive had moved this one into the other), a move that failed on every pass with
  // "name_conflict" while this item never came down.
  bool another_agreed_folder(const Node& node, const Agreed& agreed,
                             const LocalEntry& local) const {
    return local.kind == "folder" && local.identity != agreed.local.identity &&
           agreed_elsewhere(local, node.id);
  }
  // Holds every local entry below the folder at `path`.
  void hold_below(const std::string& path) {
    const std::string below = path + "/";
    for (auto it = v_.local.lower_bound(below);
         it != v_.local.end() && it->first.starts_with(below); ++it) {
      held_.insert(it->first);
    }
  }
  // Whether queued work covers the local item (its path, or an identity it was journaled
  // with): the item is left to that work until its answer is folded, whichever agreed entry
  // finds it.
  bool covered(const LocalEntry& local) const { return v_.journal.paths.contains(local.path); }
  void map_id(const std::string& path, const std::string& id) {
    ids_by_path_[path] = id;
    paths_by_id_[id] = path;
  }
  void problem(std::string path, std::string code, std::string fix) {
    record_.folder.problems.push_back(
        FolderProblem::make(std::move(path), std::move(code), std::move(fix)));
  }
  Result<std::string> conflict_copy(std::string_view path) {
    return conflict_path(tree_, path, engine_.config().device_name, now_);
  }
  // One counted baseline change; every 256th saves the record.
  Result<void> counted() {
    if (++changes_ % kCheckpoint == 0) NORETH_TRY(save_folder(engine_, record_));
    return {};
  }
  void download(std::optional<LocalEntry> expected, std::string fix, const Node& node,
                const std::string& path) {
    downloads.push_back(Download{std::move(expected), std::move(fix), node, path});
  }

  // Whether every remote descendant of a folder is an agreed, unchanged item below the folder's
  // agreed place that is gone locally: only then may the folder be deleted remotely as a whole.
  bool only_agreed_below(const Node& folder, const Agreed& agreed) {
    if (children_.empty()) {
      for (const auto& [id, parent] : v_.subtree) {
        if (parent) children_[*parent].push_back(id);
      }
    }
    const std::string below = agreed.local.path + "/";
    std::vector<std::string> pending{folder.id};
    std::unordered_set<std::string> seen{folder.id};
    while (!pending.empty()) {
      const std::string id = std::move(pending.back());
      pending.pop_back();
      auto kids = children_.find(id);
      if (kids == children_.end()) continue;
      for (const std::string& child : kids->second) {
        if (!seen.insert(child).second) return false;
        auto in_view = v_.baseline.find(child);
        const RemoteTree::Ref remote = v_.remote.find(child);
        if (in_view == v_.baseline.end() || !remote) return false;
        const Agreed& a = *in_view->second;
        if (mirrored::remote_changed(a, remote.node())) return false;
        if (!a.local.path.starts_with(below)) return false;
        if (mirrored::locate_local(a.local, v_.local, index_)) return false;
        pending.push_back(child);
      }
    }
    return true;
  }

  void fetch(const std::string& path, const Node& node) {
    held_.insert(path);
    if (node.kind != "folder") {
      download(std::nullopt, "retry", node, path);
      return;
    }
    auto made = [&]() -> Result<LocalEntry> {
      NORETH_TRY(tree_.create_dir(path));
      return mirrored::local_entry(tree_, path);
    }();
    if (!made) {
      record_.folder.problems.push_back(mirrored::locked_problem(path, made.error(), "retry"));
      return;
    }
    map_id(path, node.id);
    v_.local.insert_or_assign(path, *made);
    record_.baseline.insert(node.id, node, *made, std::nullopt);
  }

  Result<void> delete_remote(const Node& listed, const Agreed& agreed) {
    // Until the engine's run has read the drive's changes, an item that looks unchanged may
    // have been edited at the service (and a folder's trash takes everything below it): the
    // deletion waits for a pass that sees the drive as it is.
    if (engine_.pull_owed.load()) return {};
    const Node node = listed;  // kept whatever the erasures below take
    std::vector<std::string> children;
    if (node.kind == "folder") children = agreed_below(node.id, agreed);
    // The folder's trash takes every item below it at the service, also one whose own queued
    // work (its deletion, refused for an edit made there, say) is not answered yet: the folder
    // waits, with everything below it, for a pass that sees that work settled.
    bool waits = false;
    if (!children.empty() && !v_.effects.empty()) {
      const std::unordered_set<std::string_view> below(children.begin(), children.end());
      waits = NORETH_TRY(waits_for_effects(
          [&](const PendingEffect& effect) { return below.contains(effect.id); }));
    }
    for (const std::string& key : children) v_.remote.erase(key);
    if (waits) return {};
    intents.push_back(Intent{Intent::Delete{node, std::move(children), mirrored::new_op()}});
    return {};
  }
  // The keys of the baseline entries agreed below the agreed folder `folder`, less those the
  // drive now holds outside it (moved out of it there): the folder's deletion neither takes them
  // nor ends their agreement, and each is decided at its new place. Taken with the folder, such
  // an item was passed over and its agreement dropped; a local move of it then went up as a new
  // file while the drive's item came down again, and its bytes were twice on both sides.
  std::vector<std::string> agreed_below(const std::string& folder, const Agreed& agreed) const {
    std::vector<std::string> keys;
    const std::string below = agreed.local.path + "/";
    for (const SyncedTree::Ref a : record_.baseline.refs()) {
      if (!a.local_path().starts_with(below)) continue;
      const std::string key(a.key());
      if (v_.subtree.contains(key) && !mirrored::descends_from(v_.subtree, key, folder)) continue;
      keys.push_back(key);
    }
    return keys;
  }

  Result<void> without_local(const std::string& path, const Node& node, const Agreed* agreed) {
    if (!agreed) {
      if (unanswered.may_have_made(node)) {
        held_.insert(path);  // perhaps our own create's node: its answer tells
        return {};
      }
      if (direction_ != Direction::Backup || restored_.contains(node.id)) fetch(path, node);
      return {};
    }
    if (keep_deleted_) return {};
    const bool changed_remotely = mirrored::remote_changed(*agreed, node);
    switch (direction_) {
      case Direction::Download:
        fetch(path, node);
        break;
      case Direction::TwoWay:
        if (fetched_back(node, *agreed)) {
          fetch(path, node);
        } else {
          NORETH_TRY(delete_remote(node, *agreed));
        }
        break;
      case Direction::Backup:
        if (!changed_remotely && (node.kind != "folder" || only_agreed_below(node, *agreed))) {
          NORETH_TRY(delete_remote(node, *agreed));
        }
        break;
    }
    return {};
  }

  // An item at its agreed place, unchanged on both sides since the agreement (the common case of
  // a pass): held, its agreed entry brought up to the listed node when that differs in anything
  // else. False, with nothing done, for any other item, which `with_local` decides.
  Result<bool> in_step(const std::string& path, const Node& node, const Agreed& agreed,
                       const LocalEntry& local) {
    if (direction_ == Direction::Backup || local.path != path || local.kind != node.kind ||
        agreed.local.kind != local.kind || mirrored::remote_changed(agreed, node) ||
        mirrored::base_view(local.path) != mirrored::base_view(agreed.local.path)) {
      return false;
    }
    if (local.kind != "folder" &&
        (local.size != agreed.local.size || local.modified_ns != agreed.local.modified_ns ||
         local.identity != agreed.local.identity)) {
      return false;
    }
    if (auto it = ids_by_path_.find(mirrored::parent_path(path)); it != ids_by_path_.end()) {
      if (!agreed.node.parent_id || it->second != *agreed.node.parent_id) return false;
    }
    held_.insert(path);
    const bool folder = local.kind == "folder";
    // Stored again only when it differs.
    record_.baseline.insert(node.id, node, local, folder ? std::nullopt : agreed.hash);
    NORETH_TRY(counted());
    return true;
  }

  // Backup: the local item at a node's place is of another kind (a file replaced by a folder or
  // back, or each made so on one side). The node cannot take it in place, and an update would be
  // refused for ever. When the agreed node is unchanged at the service (a folder with nothing
  // else below it), it is deleted there as the local item it was, and a later pass, once the
  // name is free, carries the local item up as new. Otherwise the service's item stays and the
  // local one waits for the user to rename one of them.
  // What lies below such a local folder waits with it.
  Result<void> other_kind_in_backup(const std::string& local_path, const Node& node,
                                    const Agreed* agreed) {
    hold_below(local_path);
    if (agreed && !mirrored::remote_changed(*agreed, node) &&
        (node.kind != "folder" || only_agreed_below(node, *agreed))) {
      return delete_remote(node, *agreed);
    }
    problem(local_path, "name_conflict", "rename");
    held_.insert(local_path);
    return {};
  }

  // The local folder at `from` follows the drive to `to` after the pass has decided items below
  // it (items whose drive places come before the folder's new one: one moved into it here, a
  // drive item fetched into that one). What the pass holds for them moves along: left at `from`,
  // a download went into a folder no longer there, and the items themselves, no longer held,
  // went up again at their new places as new ones beside their planned moves.
  void decided_below_moved(const std::string& from, const std::string& to) {
    const std::string below = from + "/";
    const auto moved = [&](const std::string& p) { return to + p.substr(from.size()); };
    const auto remap = [&](std::string& p) {
      if (!p.starts_with(below)) return false;
      p = moved(p);
      return true;
    };
    // Items below it on disk, and the folders the pass made there: their holds and folder ids.
    for (auto it = v_.local.lower_bound(below);
         it != v_.local.end() && it->first.starts_with(below); ++it) {
      if (held_.erase(it->first) != 0) held_.insert(moved(it->first));
      if (auto id = ids_by_path_.find(it->first); id != ids_by_path_.end()) {
        const std::string node = std::move(id->second);
        ids_by_path_.erase(id);
        map_id(moved(it->first), node);
      }
    }
    // Files still to come down there.
    for (Download& d : downloads) {
      const std::string was = d.path;
      if (!remap(d.path)) continue;
      if (d.expected) d.expected->path = d.path;
      if (held_.erase(was) != 0) held_.insert(d.path);
    }
    for (Intent& intent : intents) {
      if (auto* c = intent.get_if<Intent::Create>()) remap(c->entry.path);
      if (auto* m = intent.get_if<Intent::Modify>()) remap(m->entry.path);
    }
    for (FolderProblem& p : record_.folder.problems) remap(p.path);
  }

  // A new local item at the place the drive moved an agreed item to (made there meanwhile and
  // agreed with nothing) is moved aside as a conflict copy, as when both sides made an item at
  // one path, so that the agreed item can take its place; otherwise the move failed on every pass
  // and the folder stayed in error. Anything else there (an agreed item, one that queued work
  // covers) stays, and the move fails as before.
  Result<void> clear_place(const std::string& path) {
    const auto at = v_.local.find(path);
    if (at == v_.local.end() || held_.contains(path) || agreed_elsewhere(at->second, {})) return {};
    const std::string copy = NORETH_TRY(conflict_copy(path));
    if (tree_.move_path(path, copy)) {
      mirrored::remap_local(v_.local, index_, path, copy);
      if (direction_ == Direction::Download) held_.insert(copy);
    }
    return {};
  }

  Result<void> with_local(const std::string& path, const Node& node, const Agreed* agreed,
                          LocalEntry local) {
    std::string local_path = local.path;
    std::optional<std::string> local_parent;
    if (auto it = ids_by_path_.find(mirrored::parent_path(local_path)); it != ids_by_path_.end()) {
      local_parent = it->second;
    }
    bool content_changed = true;
    bool local_changed = true;
    bool changed_remotely = true;
    if (agreed) {
      content_changed = NORETH_TRY(mirrored::changed(tree_, *agreed, local));
      local_changed =
          content_changed ||
          mirrored::base_view(local_path) != mirrored::base_view(agreed->local.path) ||
          (local_parent && (!agreed->node.parent_id || *local_parent != *agreed->node.parent_id));
      changed_remotely = mirrored::remote_changed(*agreed, node);
    }

    if (direction_ == Direction::Backup) {
      if (!agreed) {
        // Another agreed item, moved here or saved anew at its own place.
        if (agreed_elsewhere(local, node.id) || agreed_in_place(local, node.id)) return {};
      }
      if (local.kind != node.kind) return other_kind_in_backup(local_path, node, agreed);
      const std::string parent = local_parent.value_or(record_.folder.drive_node);
      // The name the node is to carry: a file kept under the name of its conflict copy keeps it.
      const std::string name =
          sent_name(record_, local, parent, node, content_changed).value_or(node.name);
      if (!local_changed) {
        // Changed only when it differs: an entry marked changed is compared again next pass.
        if (const std::optional<Agreed> a = record_.baseline.find(node.id);
            a && a->local != local) {
          record_.baseline.update(node.id, [&](Agreed& entry) { entry.local = local; });
        }
      } else if ((name != node.name || parent != node.parent_id.value_or("")) &&
                 taken_by_other(parent, name, node.id)) {
        // Renamed or moved onto the name of a drive item this folder does not take: the
        // service refuses it for ever ("name_taken"), and a backup folder never brings that
        // item down to set the two apart. The user renames one of them.
        problem(local_path, "name_conflict", "rename");
        if (agreed && agreed->local.path != local_path) waiting_away_.insert(agreed->local.path);
      } else {
        // Moved into a folder that the drive holds below the item: the service refuses the move
        // for as long as it keeps that folder there, and the agreed place stays left here.
        if (agreed && agreed->local.path != local_path && into_itself_at_drive(node, local_parent))
          waiting_away_.insert(agreed->local.path);
        intents.push_back(local_change(record_, local, parent, node, content_changed));
      }
      held_.insert(local_path);
      return {};
    }

    // The same content at the same place on both sides, new on both or changed on both (as
    // when the agent stopped after writing a download or a rename and before agreeing on it):
    // adopted without transfer, never made a conflict copy of itself.
    const bool both_changed = agreed && local_changed && changed_remotely && local_path == path;
    if ((!agreed || both_changed) && local.kind == "file" && node.kind == "file" && node.size &&
        *node.size == local.size) {
      const fs::path abs = NORETH_TRY(tree_.path(local_path));
      const files::Digests digests = NORETH_TRY(files::hash_both(abs));
      if (node.sha256 && *node.sha256 == digests.sha256) {
        record_.baseline.insert(node.id, node, local, digests.blake3);
        held_.insert(local_path);
        return {};
      }
    }

    if ((local_changed && changed_remotely && local.kind == "file") || local.kind != node.kind) {
      const std::string copy = NORETH_TRY(conflict_copy(local_path));
      auto moved = tree_.move_path(local_path, copy);
      if (moved) {
        mirrored::remap_local(v_.local, index_, local_path, copy);
        record_.baseline.remove(node.id);
        held_.insert(path);
        download(std::nullopt, "retry", node, path);
        return {};
      }
      if (!mirrored::is_locked(moved.error())) return fail(std::move(moved).error());
      problem(local_path, "waiting_for_close", "close_file");
      held_.insert(local_path);
      return {};
    }

    if (direction_ != Direction::Download && local_changed && !changed_remotely &&
        !into_itself_at_drive(node, local_parent)) {
      // A parent without a remote id yet (its own work still queued or refused) holds back this
      // item alone, as it does a new item: ending the whole comparison here held back every
      // item of the folder for as long as that parent waited.
      if (!local_parent) {
        if (frees_place_of_new_folder(path, node, local_path)) {
          // Renamed in place first: its new name goes up without its move.
          intents.push_back(local_change(record_, local, *node.parent_id, node, content_changed));
          held_.insert(local_path);
          return {};
        }
        problem(local_path, "parent_pending", "retry");
        held_.insert(local_path);
        return {};
      }
      const std::string name = mirrored::base_name(local_path);
      if ((name != node.name || *local_parent != node.parent_id.value_or("")) &&
          named_there_by_drive(*local_parent, name, node.id)) {
        // Renamed or moved here onto a name the drive has given another item meanwhile: the
        // service refuses the move for as long as that item keeps it, and that item cannot
        // come down here. This item moves aside as a conflict copy, as when both sides made an
        // item at one path, and goes up under that name.
        const std::string copy = NORETH_TRY(conflict_copy(local_path));
        auto moved = tree_.move_path(local_path, copy);
        if (!moved) {
          if (!mirrored::is_locked(moved.error())) return fail(std::move(moved).error());
          problem(local_path, "waiting_for_close", "close_file");
          held_.insert(local_path);
          return {};
        }
        // A folder takes along what lies below it, which finds it there by its id.
        if (local.kind == "folder") decided_below_moved(local_path, copy);
        mirrored::remap_local(v_.local, index_, local_path, copy);
        if (local.kind == "folder") {
          ids_by_path_.erase(local_path);
          map_id(copy, node.id);
        }
        local.path = copy;
        local_path = copy;
      }
      intents.push_back(local_change(record_, local, *local_parent, node, content_changed));
      held_.insert(local_path);
      return {};
    }

    if (direction_ == Direction::Download && local_changed && local.kind == "file" &&
        node.kind == "file") {
      const std::string copy = NORETH_TRY(conflict_copy(local_path));
      auto moved = tree_.move_path(local_path, copy);
      if (!moved) {
        record_.folder.problems.push_back(
            mirrored::locked_problem(local_path, moved.error(), "close_file"));
        held_.insert(local_path);
        return {};
      }
      mirrored::remap_local(v_.local, index_, local_path, copy);
      // The copy is no longer the agreed item: were the download to fail, a later pass would
      // otherwise take it for the agreed file renamed and move it aside again.
      record_.baseline.remove(node.id);
      held_.insert(copy);  // never uploaded from a download folder
      held_.insert(path);
      download(std::nullopt, "retry", node, path);
      return {};
    }

    if (local_path != path) {
      NORETH_TRY(clear_place(path));
      auto moved = tree_.move_path(local_path, path);
      if (!moved) {
        problem(local_path,
                mirrored::is_locked(moved.error()) ? "waiting_for_close" : "name_conflict",
                "rename");
        held_.insert(local_path);
        return {};
      }
      if (local.kind == "folder") decided_below_moved(local_path, path);
      mirrored::remap_local(v_.local, index_, local_path, path);
      if (local.kind == "folder") {
        mirrored::remap_agreed(record_, local_path, path);
        ids_by_path_.erase(local_path);
        map_id(path, node.id);
      }
      LocalEntry scanned = std::move(local);
      scanned.path = path;
      local = NORETH_TRY(mirrored::local_entry(tree_, path));
      // A file saved since the scan went along with the move: it keeps the scanned entry, so a
      // download finds it changed and leaves it, and the next pass sees the user's save.
      if (local.kind == "file" && local != scanned) local = std::move(scanned);
      local_path = path;
    }
    held_.insert(local_path);

    if (changed_remotely && node.kind == "file") {
      download(local, "close_file", node, path);
      return {};
    }

    std::optional<std::string> hash;
    if (local.kind != "folder") {
      if (agreed && !changed_remotely && !local_changed) {
        hash = agreed->hash;
      } else {
        hash = NORETH_TRY(tree_.hash(local_path));
      }
    }
    // An item in step, as it mostly is, leaves the scan and the baseline as they are: compared
    // in place rather than copied in again.
    auto scanned = v_.local.find(local_path);
    if (scanned == v_.local.end() || !(scanned->second == local)) {
      v_.local.insert_or_assign(local_path, local);
    }
    record_.baseline.insert(node.id, node, local, hash);  // stored again only when it differs
    return counted();
  }

  Engine& engine_;
  FolderRecord& record_;
  const LocalTree& tree_;
  Views& v_;
  const std::set<std::string>& restored_;
  const std::chrono::system_clock::time_point now_;
  const Direction direction_;
  const bool keep_deleted_;

  std::unordered_set<std::string> held_;
  mirrored::IdentityIndex index_;
  std::unordered_map<std::string, std::string> ids_by_path_;
  std::unordered_map<std::string, std::string> paths_by_id_;
  // (identity, key) of every baseline entry, sorted; both read in the view (whose entries stay
  // put while it lives).
  std::vector<std::pair<std::string_view, std::string_view>> baseline_ids_;
  // (agreed local path, key) of every baseline entry, read in the view, made when first asked.
  std::unordered_multimap<std::string_view, std::string_view> agreed_paths_;
  std::unordered_set<std::string> remote_paths_;
  // Backup: agreed local paths of items whose move or rename waits with "name_conflict".
  std::unordered_set<std::string> waiting_away_;
  std::unordered_map<std::string, std::vector<std::string>> children_;
  // Listed drive items by (parent id, name), made when first asked.
  std::multimap<std::pair<std::string, std::string>, std::string> names_;
  std::uint64_t changes_ = 0;
};

}  // namespace

asio::awaitable<Result<std::vector<Intent>>> reconcile_folder(Engine& engine, FolderRecord& record,
                                                              std::shared_ptr<const LocalTree> tree,
                                                              Views& views,
                                                              const std::set<std::string>& restored,
                                                              Clock now) {
  Reconciler r(engine, record, *tree, views, restored, now());
  r.unanswered = NORETH_CO_TRY(unanswered_creates(engine, views.effects));
  r.prepare();
  NORETH_CO_TRY(r.remote_deletions());
  r.new_local_folders();
  if (!NORETH_CO_TRY(r.remote_items())) co_return std::move(r.intents);
  std::exception_ptr stopped;
  if (!r.downloads.empty()) {
    auto downloading = download_into(engine, record, tree, views.local, std::move(r.downloads));
    stopped = co_await std::move(downloading);
    r.reindex();
  }
  NORETH_CO_TRY(save_folder(engine, record,
                            [&](Store& store) { return drop_placed(store, record.folder.id); }));
  // Stopped during its downloads, the pass ends once what it did so far is saved: the files
  // already put in place are agreed items then, whatever the user does with them before the
  // next pass.
  if (stopped) std::rethrow_exception(stopped);
  r.remaining_local_items();
  co_return std::move(r.intents);
}

}  // namespace noreth::folders
