#include "agent/core/engine/transfer_plan.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>

#include "agent/core/engine/pending_view.hpp"

namespace noreth::engine::transfer {

namespace {

const IdSet kEmpty;

// Whether a text field holds `word`; the lengths are compared first, which settles most
// questions the walk asks without comparing any characters.
bool is(const std::string& field, std::string_view word) {
  return std::string_view(field) == word;
}

bool contains(const IdSet* set, const std::string& id) {
  return set && set->contains(id);
}

bool batchable(const OpMeta& op) {
  return op.origin && is(op.kind, "file") && (is(op.action, "create") || is(op.action, "modify")) &&
         op.fresh && op.spooled && op.size <= kSmallFile;
}

bool heavy(const OpMeta& op) {
  return is(op.kind, "file") && op.spooled && op.size > kSmallFile;
}

// A set of ids borrowed from the pending list (open addressing, no allocation per id): the
// walk inserts and looks up one or two ids per operation, each with the hash it worked out
// once (walk_hash). Clearing only moves the stamp, so a set kept between walks costs nothing to
// empty and keeps the size it grew to.
class ViewSet {
 public:
  bool contains(std::string_view id, std::uint64_t hash) const {
    if (used_ == 0) return false;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.stamp != stamp_) return false;
      if (slot.hash == hash && slot.id == id) return true;
    }
  }
  void insert(std::string_view id, std::uint64_t hash) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.stamp != stamp_) {
        slot = {id, hash, stamp_};
        ++used_;
        return;
      }
      if (slot.hash == hash && slot.id == id) return;
    }
  }
  void clear() {
    used_ = 0;
    if (++stamp_ == 0) {  // the stamp wrapped: old stamps could match again
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    std::string_view id;
    std::uint64_t hash = 0;
    std::uint32_t stamp = 0;  // the slot is taken when its stamp is the current one
  };

  void grow() {
    std::vector<Slot> old;
    old.reserve(used_);
    for (const Slot& slot : slots_) {
      if (slot.stamp == stamp_) old.push_back(slot);
    }
    const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(size, Slot{});
    stamp_ = 1;
    mask_ = size - 1;
    used_ = 0;
    for (const Slot& slot : old) insert(slot.id, slot.hash);
  }

  std::vector<Slot> slots_;
  std::uint32_t stamp_ = 1;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace

struct PlanScratch::Tables {
  ViewSet seen_nodes, seen_parents;
};

PlanScratch::PlanScratch() : tables_(std::make_unique<Tables>()) {}
PlanScratch::~PlanScratch() = default;

namespace {

// A new folder in a tree: its operation and its path below the tree's folder.
struct TreeEntry {
  const OpMeta* op;
  std::string path;
};

// Jobs, with the operation of each of their ids in the order the jobs carry the ids.
struct Planned {
  std::vector<PlannedJob> jobs;
  std::vector<const OpMeta*> ops;
};

// The walk over the pending list and the jobs made from it.
class Planner {
 public:
  // With `view`, the walk may jump over the rest of the queue to the operations that may join
  // a folder tree (the view's index of them).
  Planner(const PlanInput& in, const PendingStats& stats,
          std::function<bool(const std::string&)> folder_node, ViewSet& seen_nodes,
          ViewSet& seen_parents, const PendingView* view)
      : in_(in),
        view_(view),
        held_(in.held_folders ? *in.held_folders : kEmpty),
        marks_tell_(marks_all_in_flight(in, view)),
        rest_(stats),
        folder_node_(std::move(folder_node)),
        slots_(kSlots - in.running),
        spread_(std::max(slots_, in.spread_over)),
        cap_(std::clamp<std::size_t>(in.batch_cap, 1, kMaxBatch)),
        seen_nodes_(seen_nodes),
        seen_parents_(seen_parents) {
    seen_nodes_.clear();
    seen_parents_.clear();
  }

  // One operation in queue order; false when the answer is settled and the walk may stop.
  // `taken` tells that its id is in the in-flight set (a mark of the view).
  bool visit(const OpMeta& op, bool taken = false) {
    rest_.remove(op);
    walked_to_ = op.seq;
    if (held(op)) return true;
    const std::uint64_t node_hash = walk_hash(op.node_id), parent_hash = walk_hash(op.parent);
    if (taken) {  // blocked: it only holds back what comes after it
      seen_nodes_.insert(op.node_id, node_hash);
      seen_parents_.insert(op.parent, parent_hash);
      if (!contains(in_.failed, op.op_id)) waiting_ = true;
      return true;
    }
    if (past_taken_ &&
        (view_->taken_may_have_node(node_hash) || view_->taken_may_have_parent(node_hash) ||
         view_->taken_may_have_node(parent_hash))) {
      unsure_ = true;  // the marked operations it started after may hold this one back
      return false;
    }
    const bool blocked = blocked_by_input(op) || seen_nodes_.contains(op.node_id, node_hash) ||
                         seen_parents_.contains(op.node_id, node_hash);
    bool eligible = !blocked;
    if (waiting_ && is(op.kind, "folder") && is(op.action, "delete")) eligible = false;
    const bool parent_free = !seen_nodes_.contains(op.parent, parent_hash);

    bool candidate = false;
    if (creates_tree_folder(op)) {
      // After a jump the tree folders ahead are in the trees already.
      if (eligible && !jumped_) join_tree(op, parent_free);
    } else if (eligible && parent_free) {
      candidates_.push_back(&op);
      if (batchable(op)) ++batchable_;
      candidate = true;
    }

    seen_nodes_.insert(op.node_id, node_hash);
    seen_parents_.insert(op.parent, parent_hash);
    if (!contains(in_.failed, op.op_id)) waiting_ = true;

    if (candidate && candidates_.size() >= next_check_) {
      next_check_ = candidates_.size() * 2;
      return !settled();
    }
    return true;
  }

  // The answer after the whole list was walked (or the walk stopped with it settled).
  Planned answer() {
    if (done_) return std::move(planned_);
    std::size_t slots = slots_;
    Planned jobs = tree_jobs(slots);
    if (slots == 0) return jobs;
    std::vector<const OpMeta*> sorted = candidates_;
    sort(sorted);
    const std::size_t n = static_cast<std::size_t>(std::count_if(
        candidates_.begin(), candidates_.end(), [](const OpMeta* op) { return batchable(*op); }));
    size_used_ = batch_size(n);
    make_jobs(sorted, slots, size_used_, &jobs, /*final=*/true);
    return jobs;
  }

  // The batch size the answer used (the cap when the walk stopped early, or when no batch was
  // made).
  std::size_t size_used() const { return size_used_; }

  // Takes the view's marked operations in at once when they are its first ones, nothing
  // failed and no folder is held: the index of the view's entry the walk goes on from (0
  // when it walks them). Each of them would only be counted out of the rest, hold back what
  // names its ids, and make the walk wait.
  std::size_t pass_taken_front() {
    if (!view_ || !marks_tell_ || !held_.empty() || (in_.failed && !in_.failed->empty())) return 0;
    const auto front = view_->taken_front();
    if (!front) return 0;
    rest_.remove(view_->taken_stats());
    walked_to_ = front->last_seq;  // where a walk over them would have left it
    waiting_ = true;
    past_taken_ = true;
    return front->end;
  }
  // Whether the walk stopped on an operation whose ids may meet those of the marked
  // operations passed at once: its answer is then to be had from a walk from the first.
  bool unsure() const { return unsure_; }

 private:
  // Whether the in-flight set holds only ids of operations the view marks: their ids are in
  // it, and as many as it holds when no two operations share an id. Whether an operation is in
  // flight is then its mark, and its id needs no looking up.
  static bool marks_all_in_flight(const PlanInput& in, const PendingView* view) {
    return view && in.in_flight && view->ids_unique() && in.in_flight->size() == view->taken();
  }

  bool held(const OpMeta& op) const {
    return !held_.empty() && op.origin && held_.contains(*op.origin);
  }

  // Whether the input keeps the operation from starting, whatever came before it.
  bool blocked_by_input(const OpMeta& op) const {
    return (marks_tell_ ? view_->marked(op) : contains(in_.in_flight, op.op_id)) ||
           (in_.folder && op.origin != in_.folder && !folder_node_(op.node_id)) ||
           contains(in_.failed, op.op_id) || contains(in_.blocked_nodes, op.node_id) ||
           contains(in_.blocked_nodes, op.parent);
  }

  // An eligible new folder joins the tree of its parent when that is free (no earlier
  // operation on it), or the tree its parent joined.
  void join_tree(const OpMeta& op, bool parent_free) {
    std::optional<std::pair<std::string, std::string>> at;
    if (parent_free) {
      at.emplace(op.parent, op.name);
    } else if (auto it = tree_entries_.find(op.parent); it != tree_entries_.end()) {
      at.emplace(it->second.first, it->second.second + "/" + op.name);
    }
    if (at) {
      trees_[at->first].push_back({&op, at->second});
      tree_entries_[op.node_id] = std::move(*at);
    }
  }

  // Takes every tree folder after the walked part into the trees, in queue order, as the walk
  // would: what came before each of them is asked of the view's index.
  void jump() {
    jumped_ = true;
    view_->each_tree_folder_after(walked_to_, [&](const OpMeta& op) {
      if (held(op)) return true;
      const bool blocked = blocked_by_input(op) ||
                           view_->names_before(op.node_id, /*as_parent=*/false, op.seq, held_) ||
                           view_->names_before(op.node_id, /*as_parent=*/true, op.seq, held_);
      if (!blocked) {
        join_tree(op, !view_->names_before(op.parent, /*as_parent=*/false, op.seq, held_));
      }
      return true;
    });
  }

  static void sort(std::vector<const OpMeta*>& list) {
    const auto before = [](const OpMeta* a, const OpMeta* b) {
      return std::tie(a->priority, a->seq) < std::tie(b->priority, b->seq);
    };
    // Mostly in order already (the walk's order, all of one priority): nothing moves then.
    if (std::is_sorted(list.begin(), list.end(), before)) return;
    std::stable_sort(list.begin(), list.end(), before);
  }

  std::size_t batch_size(std::size_t n) const {
    return std::min(std::clamp((n + spread_ - 1) / spread_, kMinBatch, kMaxBatch), cap_);
  }

  // Tree jobs first, in key order, while slots last.
  Planned tree_jobs(std::size_t& slots) const {
    Planned jobs;
    for (const auto& [key, entries] : trees_) {
      for (std::size_t i = 0; i < entries.size(); i += kMaxTreeEntries) {
        if (slots == 0) return jobs;
        Tree tree{key, {}};
        for (std::size_t e = i; e < std::min(entries.size(), i + kMaxTreeEntries); ++e) {
          tree.entries.emplace_back(entries[e].op->op_id, entries[e].path);
          jobs.ops.push_back(entries[e].op);
        }
        jobs.jobs.push_back({std::move(tree), false});
        --slots;
      }
    }
    return jobs;
  }

  // Makes jobs of the sorted candidates while slots last. True when the slots ran out (the
  // answer ends there); `used_batch` tells whether an open batch took part. With `final` the
  // open batch becomes a job at the end when a slot is left. Without `jobs` it only answers.
  bool make_jobs(const std::vector<const OpMeta*>& sorted, std::size_t slots,
                 std::size_t batch_size, Planned* jobs, bool final,
                 bool* used_batch = nullptr) const {
    std::vector<const OpMeta*> open;
    std::uint8_t open_priority = 0;
    std::size_t heavy_count = in_.running_heavy;
    const auto close = [&] {
      if (jobs) {
        Batch batch;
        batch.op_ids.reserve(open.size());
        for (const OpMeta* op : open) batch.op_ids.push_back(op->op_id);
        jobs->jobs.push_back({std::move(batch), false});
        jobs->ops.insert(jobs->ops.end(), open.begin(), open.end());
      }
      open.clear();
    };
    for (const OpMeta* op : sorted) {
      if (batchable(*op)) {
        if (used_batch) *used_batch = true;
        if (!open.empty() && (open_priority != op->priority || open.size() >= batch_size)) {
          close();
          if (--slots == 0) return true;
        }
        open.push_back(op);
        open_priority = op->priority;
        continue;
      }
      const bool is_heavy = heavy(*op);
      if (is_heavy) {
        if (heavy_count >= kMaxHeavy) continue;
        ++heavy_count;
      }
      if (jobs) {
        jobs->jobs.push_back({One{op->op_id}, is_heavy});
        jobs->ops.push_back(op);
      }
      if (--slots == 0) return true;
    }
    if (final && !open.empty()) close();
    return false;
  }

  // Whether the operations not walked yet can no longer change the answer; when so, the
  // answer is made. They cannot when the trees are complete (none of them creates a tree
  // folder, or the view's index took those in), every candidate that sorts before all of them
  // fills the slots by itself, and the batch size is settled (enough batchable candidates
  // already, or no batch involved). More tree jobs leave fewer slots, so a check that holds
  // before tree folders are taken in holds after.
  bool settled() {
    const bool trees_open = rest_.tree_folders > 0 && !jumped_;
    if (trees_open && !view_) return false;
    std::size_t lowest = 0;
    while (lowest < rest_.by_priority.size() && rest_.by_priority[lowest] == 0) ++lowest;
    if (lowest == rest_.by_priority.size()) return false;  // nothing left: the walk ends anyway
    std::size_t slots = slots_;
    Planned jobs = tree_jobs(slots);
    if (slots > 0) {
      first_.clear();
      for (const OpMeta* op : candidates_) {
        if (op->priority <= lowest) first_.push_back(op);
      }
      sort(first_);
      // With more batchable candidates than that, the size is the cap whatever follows.
      const bool size_settled = batchable_ > (cap_ - 1) * spread_;
      bool used_batch = false;
      // Asked without making the jobs: they are made once, when the answer is settled.
      if (!make_jobs(first_, slots, cap_, nullptr, /*final=*/false, &used_batch)) return false;
      if (used_batch && !size_settled) return false;
    }
    if (trees_open) {
      jump();
      return settled();
    }
    if (slots > 0) make_jobs(first_, slots, cap_, &jobs, /*final=*/false);
    return finish(std::move(jobs));
  }

  bool finish(Planned jobs) {
    size_used_ = cap_;
    planned_ = std::move(jobs);
    done_ = true;
    return true;
  }

  const PlanInput& in_;
  const PendingView* view_;
  const IdSet& held_;
  const bool marks_tell_;  // the view's marks tell which operations are in flight
  PendingStats rest_;      // of the operations not walked yet
  std::function<bool(const std::string&)> folder_node_;
  const std::size_t slots_;
  const std::size_t spread_;  // the slots a batch size is worked out over
  const std::size_t cap_;     // the largest batch size
  std::size_t size_used_ = 0;

  ViewSet& seen_nodes_;
  ViewSet& seen_parents_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> tree_entries_;
  std::map<std::string, std::vector<TreeEntry>> trees_;
  std::vector<const OpMeta*> candidates_;
  std::vector<const OpMeta*> first_;  // the candidates a check of settled() orders
  std::size_t batchable_ = 0;
  bool waiting_ = false;
  std::size_t next_check_ = kSlots;
  bool done_ = false;
  Planned planned_;
  std::int64_t walked_to_ = 0;  // the queue position of the last operation walked
  bool jumped_ = false;         // the tree folders after walked_to_ are in the trees
  bool past_taken_ = false;     // the marked operations were passed at once (pass_taken_front)
  bool unsure_ = false;
};

template <class Each>
std::vector<PlannedJob> run_plan(const PlanInput& in, const PendingStats& stats,
                                 const NodeCounts* folder_nodes, const PendingView* view,
                                 Each&& each) {
  if (in.job_ops) in.job_ops->clear();
  if (in.batch_size) *in.batch_size = 0;
  if (in.running >= kSlots) return {};
  NodeCounts own_nodes;
  if (in.folder && !folder_nodes) {
    each(0, [&](const OpMeta& op, bool = false) {
      if (op.origin == in.folder) {
        ++own_nodes[op.node_id];
        ++own_nodes[op.parent];
      }
      return true;
    });
    folder_nodes = &own_nodes;
  }
  auto folder_node = [folder_nodes](const std::string& id) {
    return folder_nodes && folder_nodes->contains(id);
  };
  std::optional<PlanScratch> own;
  PlanScratch::Tables& tables = (in.scratch ? *in.scratch : own.emplace()).tables();
  std::optional<Planner> planner(std::in_place, in, stats, folder_node, tables.seen_nodes,
                                 tables.seen_parents, view);
  auto visit = [&](const OpMeta& op, bool taken = false) { return planner->visit(op, taken); };
  each(planner->pass_taken_front(), visit);
  if (planner->unsure()) {
    planner.emplace(in, stats, folder_node, tables.seen_nodes, tables.seen_parents, view);
    each(0, visit);
  }
  Planned planned = planner->answer();
  if (in.job_ops) *in.job_ops = std::move(planned.ops);
  if (in.batch_size) *in.batch_size = planner->size_used();
  return std::move(planned.jobs);
}

}  // namespace

// The hash of an id for the walk's sets, worked out once per id and operation: eight bytes at a
// time, each word mixed in by a multiplication, the whole mixed again so that the low bits (the
// sets' slots) depend on every byte.
std::uint64_t walk_hash(std::string_view id) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = id.size() * kMul;
  std::size_t at = 0;
  for (; at + 8 <= id.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, id.data() + at, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (at < id.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, id.data() + at, id.size() - at);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

bool creates_tree_folder(const OpMeta& op) {
  return op.origin && is(op.kind, "folder") && is(op.action, "create");
}

void PendingStats::add(const OpMeta& op) {
  ++by_priority[op.priority];
  if (creates_tree_folder(op)) ++tree_folders;
}

void PendingStats::remove(const OpMeta& op) {
  --by_priority[op.priority];
  if (creates_tree_folder(op)) --tree_folders;
}

void PendingStats::remove(const PendingStats& part) {
  for (std::size_t i = 0; i < by_priority.size(); ++i) by_priority[i] -= part.by_priority[i];
  tree_folders -= part.tree_folders;
}

std::vector<PlannedJob> plan(const PlanInput& in) {
  PendingStats own;
  if (!in.stats) {
    for (const OpMeta& op : in.pending) own.add(op);
  }
  return run_plan(in, in.stats ? *in.stats : own, in.folder_nodes, nullptr,
                  [&](std::size_t, auto&& f) {
                    for (const OpMeta& op : in.pending) {
                      if (!f(op)) return;
                    }
                  });
}

std::vector<PlannedJob> plan(const PlanInput& in, const PendingView& view) {
  const NodeCounts* nodes = in.folder ? view.folder_nodes(*in.folder) : nullptr;
  static const NodeCounts kNoNodes;
  if (in.folder && !nodes) nodes = &kNoNodes;
  return run_plan(in, view.stats(), nodes, &view,
                  [&](std::size_t from, auto&& f) { view.each_marked_from(from, f); });
}

std::vector<const OpMeta*> to_send(std::span<const OpMeta> pending, const IdSet& held_folders) {
  std::vector<const OpMeta*> out;
  for (const auto& op : pending) {
    if (sends_bytes(op, held_folders)) out.push_back(&op);
  }
  return out;
}

bool sends_bytes(const OpMeta& op, const IdSet& held_folders) {
  return is(op.kind, "file") && (is(op.action, "create") || is(op.action, "modify")) &&
         op.spooled && !op.committed && !(op.origin && held_folders.contains(*op.origin));
}

bool bytes_bound(std::size_t files, std::uint64_t bytes) {
  return files > 0 && bytes / files > kBundleBytes / kBundleFiles;
}

}  // namespace noreth::engine::transfer
