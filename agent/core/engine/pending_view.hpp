#pragma once
// The pending queue as one executor run sees it: read whole once, then kept in step with the
// store by the changes since the last read (Store::pending_changes) and by the run's own word
// for the operations it finished (drop), so a planning step costs what changed, not the length
// of the queue. Not thread-safe: one run owns it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/core/engine/transfer_plan.hpp"
#include "agent/core/store/store.hpp"

namespace noreth::engine::transfer {

class PendingView {
 public:
  // What one apply changed, by op id; after a reload, walk the view instead.
  struct Applied {
    bool reload = false;               // the view was rebuilt from the whole queue
    std::vector<std::string> changed;  // pending now, new or rewritten (none after a reload)
    std::vector<std::string> gone;     // no longer pending (none after a reload)
  };

  const QueueCursor& cursor() const { return cursor_; }
  // Takes in the store's answer for `cursor()`.
  Applied apply(QueueChanges changes);
  // Moves the cursor past positions whose changes the view already holds
  // (QueueFeed::past_known).
  void skip_to(const QueueCursor& cursor) { cursor_ = cursor; }
  // Takes out the pending operation at `seq` (its run finished it); false when none is there.
  bool drop(std::int64_t seq);
  // Marks the pending operation at `seq` as taken by a job of the run, or no longer; false
  // when none is there. The run keeps every marked operation's id in the in-flight set it
  // plans with, so planning passes marked operations by without looking their ids up. A
  // mark goes with its operation: a rewrite or a reload of the view clears it.
  bool mark_taken(std::int64_t seq, bool taken);
  // The same for an operation `find` gave (which saves the search by position).
  void mark_taken(const OpMeta& op, bool taken);

  // Calls f(op) for every pending operation in queue order while it answers true.
  template <class F>
  void each(F&& f) const {
    each_marked([&](const OpMeta& op, bool) { return f(op); });
  }
  // The same with each operation's mark: f(op, taken).
  template <class F>
  void each_marked(F&& f) const {
    each_marked_from(head_, f);
  }
  // The same from the entry at index `from` (taken_front) on.
  template <class F>
  void each_marked_from(std::size_t from, F&& f) const {
    for (std::size_t i = std::max(from, head_); i < ops_.size(); ++i) {
      if ((state_[i] & kLive) && !f(ops_[i], (state_[i] & kTaken) != 0)) return;
    }
  }
  const OpMeta* find(std::string_view op_id) const;
  // Whether an operation of the view (from `find` or a walk) is marked.
  bool marked(const OpMeta& op) const {
    return (state_[static_cast<std::size_t>(&op - ops_.data())] & kTaken) != 0;
  }
  // The number of marked operations.
  std::size_t taken() const { return taken_; }
  // Where the marked operations end when they are the first live ones, none unmarked among
  // them: the index of the entry after the last of them (a walk goes on from there,
  // each_marked_from) and its queue position. None when no operation is marked or an unmarked
  // one comes first.
  struct Front {
    std::size_t end = 0;
    std::int64_t last_seq = 0;
  };
  std::optional<Front> taken_front() const;
  // The counts of the marked operations.
  const PendingStats& taken_stats() const { return taken_stats_; }
  // Whether a marked operation may have the id of hash `hash` (walk_hash) as its node, or as
  // its parent. False answers are sure; true ones may come of another id with the same hash.
  bool taken_may_have_node(std::uint64_t hash) const { return taken_nodes_.has(hash); }
  bool taken_may_have_parent(std::uint64_t hash) const { return taken_parents_.has(hash); }
  // Whether no two pending operations have the same id (taken in from the queue, where ids
  // are unique, they do not; a view told a new position of an id before the old one went could
  // hold both for a while). False from the first such id until the next reload.
  bool ids_unique() const { return !shared_ids_; }
  std::size_t size() const { return ops_.size() - dead_; }
  // The entries and id slots the view keeps room for: after a long queue drained, a few times
  // what it holds.
  std::size_t room() const { return ops_.capacity() + ids_.size(); }
  const PendingStats& stats() const { return stats_; }
  // The node counts of one mirrored folder's operations (null when it has none). Counted on
  // the first question about the folder, then kept with the view's changes.
  const NodeCounts* folder_nodes(const std::string& folder) const;
  // Every pending operation in queue order (for tests and the meter).
  std::vector<OpMeta> list() const;

  // The index of the operations that may join a folder tree (creates_tree_folder), which lets
  // planning jump to them instead of walking the whole queue.
  // Calls f(op) for each of them after queue position `after`, in queue order, while it
  // answers true.
  template <class F>
  void each_tree_folder_after(std::int64_t after, F&& f) const {
    for (auto it = tree_seqs_.upper_bound(after); it != tree_seqs_.end(); ++it) {
      if (!f(*find_seq(*it))) return;
    }
  }
  // Whether a pending operation before queue position `seq`, of no folder in `held`, has `id`
  // as its node (or with `as_parent`, as its parent). Answers only for the ids the indexed
  // operations name: their node ids and parents, and as parents their node ids.
  bool names_before(const std::string& id, bool as_parent, std::int64_t seq,
                    const IdSet& held) const;

 private:
  // The bits of an entry's state.
  static constexpr std::uint8_t kLive = 1, kTaken = 2;

  // How many times each hash was added and not yet removed: open addressing over (hash,
  // count) pairs, no allocation per hash. A slot with count 0 is free.
  class HashCounts {
   public:
    void add(std::uint64_t hash);
    void remove(std::uint64_t hash);
    bool has(std::uint64_t hash) const;
    void clear();

   private:
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t count = 0;
    };
    std::size_t slot(std::uint64_t hash) const;  // its slot, or the free one probing ends at
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };
  // Counts a marked operation in (or out of) taken_stats_ and the tables of its ids.
  void count_taken(const OpMeta& op, bool add);

  // The positions of the operations that name one id, kept for the ids that the indexed
  // operations name: `nodes` while any of them names it (as node or parent), `parents` while
  // one of them has it as its node.
  struct Named {
    std::uint32_t node_refs = 0, parent_refs = 0;
    std::set<std::int64_t> nodes, parents;
  };

  void count(const OpMeta& op, bool add);
  static void count_nodes(NodeCounts& nodes, const OpMeta& op, bool add);
  void index(const OpMeta& op, bool add);
  void name(const std::string& id, bool as_parent, bool add);
  void fill_named();
  const OpMeta* find_seq(std::int64_t seq) const;
  std::size_t at_seq(std::int64_t seq) const;  // the first entry at or after `seq`
  bool live_at(std::size_t i, std::int64_t seq) const;
  void kill(std::size_t i);
  void compact();
  // The table of live ids (ids_).
  std::size_t id_slot(std::string_view id, std::uint64_t hash) const;
  void id_put(const std::string& id, std::int64_t seq);
  void id_erase(const std::string& id);
  void ids_reserve(std::size_t ids);
  void ids_rebuild(std::size_t size);  // the table with `size` slots (a power of two)

  // The entries, in ascending seq: the operations, their positions and their states (kLive,
  // kTaken) side by side. Dead entries wait for the next compaction.
  std::vector<OpMeta> ops_;
  std::vector<std::int64_t> seqs_;
  std::vector<std::uint8_t> state_;
  std::size_t dead_ = 0;
  std::size_t head_ = 0;  // every entry before it is dead (walks start there)
  // The live ids with their positions: open addressing with linear probing over (hash,
  // position) pairs, the id itself read from the entry at the position, so that an id costs
  // neither a copy nor an allocation. A slot with hash 0 is free (ids never hash to 0). Each
  // id has at most one slot, that of the entry added last with it, and loses it when any entry
  // with it goes.
  struct IdSlot {
    std::uint64_t hash = 0;
    std::int64_t seq = 0;
  };
  std::vector<IdSlot> ids_;
  std::size_t id_count_ = 0;
  bool shared_ids_ = false;  // an id was put while another live entry had it (ids_unique)
  std::size_t taken_ = 0;    // marked entries
  // The counts of the marked entries, and the hashes of their nodes and parents.
  PendingStats taken_stats_;
  HashCounts taken_nodes_, taken_parents_;
  PendingStats stats_;
  // The node counts of the folders asked about (folder_nodes), by origin.
  mutable std::unordered_map<std::string, NodeCounts> folders_;
  std::set<std::int64_t> tree_seqs_;  // the indexed operations
  std::unordered_map<std::string, Named> named_;
  bool unfilled_ = false;  // an id became named: its positions are still to be read (fill_named)
  QueueCursor cursor_;
};

}  // namespace noreth::engine::transfer
