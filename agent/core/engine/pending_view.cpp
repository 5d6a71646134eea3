#include "agent/core/engine/pending_view.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/pages.hpp"

namespace noreth::engine::transfer {

namespace {
constexpr std::size_t kCompactAfter = 1024;  // dead entries kept at least before compacting
// Room for entries (and id slots) that a list keeps however little it holds: below it, giving
// room back is not worth the copy.
constexpr std::size_t kKeptRoom = 1024;

// Gives back the room of a list four times larger than what it holds: a queue that drained
// would otherwise keep the room of its longest length for good (a first sync of 100,000 files
// left some 35 MB of it in an idle agent).
template <class T>
void fit(std::vector<T>& list) {
  if (list.capacity() > kKeptRoom && list.capacity() / 4 > list.size()) list.shrink_to_fit();
}

// Makes room for `extra` more entries, growing by an eighth at least: a list grown by doubling
// holds up to twice the room a long queue needs, and three times it while its entries move.
template <class T>
void make_room(std::vector<T>& list, std::size_t extra) {
  const std::size_t need = list.size() + extra;
  if (need > list.capacity()) list.reserve(std::max(need, list.size() + list.size() / 8));
}

// The size of an id table that holds `ids` ids with at least half of its slots free.
std::size_t table_size(std::size_t ids) {
  std::size_t size = 16;
  while (size < ids * 2) size *= 2;
  return size;
}

// Empties the slot at `hole` of a table of (hash, ...) slots probed linearly from each hash:
// the slots after it that probing reaches only through it move into it, so that no probe stops
// short of its entry. `free(slot)` tells a free slot.
template <class Slot, class Free>
void empty_slot(std::vector<Slot>& slots, std::size_t hole, Free free) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = (hole + 1) & mask; !free(slots[i]); i = (i + 1) & mask) {
    const std::size_t home = slots[i].hash & mask;
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots[hole] = slots[i];
      hole = i;
    }
  }
  slots[hole] = Slot{};
}

// The hash of an id in the table of ids; never 0, which marks a free slot.
std::uint64_t id_hash(std::string_view id) {
  const std::uint64_t hash = std::hash<std::string_view>()(id);
  return hash != 0 ? hash : 1;
}
}  // namespace

std::size_t PendingView::HashCounts::slot(std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i].count == 0 || slots_[i].hash == hash) return i;
  }
}

void PendingView::HashCounts::add(std::uint64_t hash) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
    for (const Slot& s : old) {
      if (s.count != 0) slots_[slot(s.hash)] = s;
    }
  }
  Slot& s = slots_[slot(hash)];
  if (s.count++ == 0) {
    s.hash = hash;
    ++used_;
  }
}

void PendingView::HashCounts::remove(std::uint64_t hash) {
  if (used_ == 0) return;
  const std::size_t hole = slot(hash);
  if (slots_[hole].count == 0 || --slots_[hole].count > 0) return;
  --used_;
  empty_slot(slots_, hole, [](const Slot& s) { return s.count == 0; });
}

bool PendingView::HashCounts::has(std::uint64_t hash) const {
  return used_ != 0 && slots_[slot(hash)].count != 0;
}

void PendingView::HashCounts::clear() {
  if (used_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{});
  used_ = 0;
}

void PendingView::count_taken(const OpMeta& op, bool add) {
  const std::uint64_t node = walk_hash(op.node_id), parent = walk_hash(op.parent);
  if (add) {
    ++taken_;
    taken_stats_.add(op);
    taken_nodes_.add(node);
    taken_parents_.add(parent);
  } else {
    --taken_;
    taken_stats_.remove(op);
    taken_nodes_.remove(node);
    taken_parents_.remove(parent);
  }
}

std::optional<PendingView::Front> PendingView::taken_front() const {
  std::size_t left = taken_;
  for (std::size_t i = head_; left > 0 && i < ops_.size(); ++i) {
    if (!(state_[i] & kLive)) continue;
    if (!(state_[i] & kTaken)) return std::nullopt;
    if (--left == 0) return Front{i + 1, seqs_[i]};
  }
  return std::nullopt;
}

void PendingView::count(const OpMeta& op, bool add) {
  if (add) {
    stats_.add(op);
    id_put(op.op_id, op.seq);
  } else {
    stats_.remove(op);
    id_erase(op.op_id);
  }
  index(op, add);
  if (!op.origin || folders_.empty()) return;
  auto folder = folders_.find(*op.origin);
  if (folder != folders_.end()) count_nodes(folder->second, op, add);
}

void PendingView::count_nodes(NodeCounts& nodes, const OpMeta& op, bool add) {
  for (const std::string* id : {&op.node_id, &op.parent}) {
    if (add) {
      ++nodes[*id];
    } else if (auto it = nodes.find(*id); it != nodes.end() && --it->second == 0) {
      nodes.erase(it);
    }
  }
}

void PendingView::index(const OpMeta& op, bool add) {
  const bool tree = creates_tree_folder(op);
  if (add && tree) {
    tree_seqs_.insert(op.seq);
    name(op.node_id, /*as_parent=*/false, true);
    name(op.node_id, /*as_parent=*/true, true);
    name(op.parent, /*as_parent=*/false, true);
  }
  if (!named_.empty()) {
    if (auto it = named_.find(op.node_id); it != named_.end() && it->second.node_refs > 0) {
      if (add) {
        it->second.nodes.insert(op.seq);
      } else {
        it->second.nodes.erase(op.seq);
      }
    }
    if (auto it = named_.find(op.parent); it != named_.end() && it->second.parent_refs > 0) {
      if (add) {
        it->second.parents.insert(op.seq);
      } else {
        it->second.parents.erase(op.seq);
      }
    }
  }
  if (!add && tree) {
    tree_seqs_.erase(op.seq);
    name(op.node_id, /*as_parent=*/false, false);
    name(op.node_id, /*as_parent=*/true, false);
    name(op.parent, /*as_parent=*/false, false);
  }
}

void PendingView::name(const std::string& id, bool as_parent, bool add) {
  if (add) {
    Named& named = named_[id];
    std::uint32_t& refs = as_parent ? named.parent_refs : named.node_refs;
    if (refs++ == 0) unfilled_ = true;
    return;
  }
  auto it = named_.find(id);
  if (it == named_.end()) return;
  Named& named = it->second;
  if (as_parent) {
    if (--named.parent_refs == 0) named.parents.clear();
  } else if (--named.node_refs == 0) {
    named.nodes.clear();
  }
  if (named.node_refs == 0 && named.parent_refs == 0) named_.erase(it);
}

// Reads the positions of ids that became named since the last fill (the operations that name
// them may come after operations that were already taken in).
void PendingView::fill_named() {
  if (!unfilled_) return;
  unfilled_ = false;
  each([&](const OpMeta& op) {
    if (auto n = named_.find(op.node_id); n != named_.end() && n->second.node_refs > 0)
      n->second.nodes.insert(op.seq);
    if (auto n = named_.find(op.parent); n != named_.end() && n->second.parent_refs > 0)
      n->second.parents.insert(op.seq);
    return true;
  });
}

std::size_t PendingView::at_seq(std::int64_t seq) const {
  // Queue positions mostly follow one another without gaps: the entry is then where its
  // distance from the first one says. Otherwise the positions are searched (kept apart from
  // the entries, so the search stays in a few cache lines).
  if (!seqs_.empty() && seq >= seqs_.front()) {
    const std::uint64_t guess =
        static_cast<std::uint64_t>(seq) - static_cast<std::uint64_t>(seqs_.front());
    if (guess < seqs_.size() && seqs_[guess] == seq) return guess;
  }
  return static_cast<std::size_t>(std::lower_bound(seqs_.begin(), seqs_.end(), seq) -
                                  seqs_.begin());
}

bool PendingView::live_at(std::size_t i, std::int64_t seq) const {
  return i < seqs_.size() && seqs_[i] == seq && (state_[i] & kLive);
}

const OpMeta* PendingView::find_seq(std::int64_t seq) const {
  const std::size_t i = at_seq(seq);
  return live_at(i, seq) ? &ops_[i] : nullptr;
}

bool PendingView::names_before(const std::string& id, bool as_parent, std::int64_t seq,
                               const IdSet& held) const {
  auto it = named_.find(id);
  if (it == named_.end()) return false;
  for (const std::int64_t at : as_parent ? it->second.parents : it->second.nodes) {
    if (at >= seq) return false;
    if (held.empty()) return true;
    const OpMeta* op = find_seq(at);
    if (!(op->origin && held.contains(*op->origin))) return true;
  }
  return false;
}

// The slot that holds `id`, or else the free slot where probing for it ends. The table must
// have slots.
std::size_t PendingView::id_slot(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = ids_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const IdSlot& slot = ids_[i];
    if (slot.hash == 0) return i;
    if (slot.hash == hash) {
      const std::size_t at = at_seq(slot.seq);
      if (at < ops_.size() && ops_[at].op_id == id) return i;
    }
  }
}

// The entry at `seq` becomes the one found by `id` (it need not be in the entries yet).
void PendingView::id_put(const std::string& id, std::int64_t seq) {
  ids_reserve(id_count_ + 1);
  const std::uint64_t hash = id_hash(id);
  IdSlot& slot = ids_[id_slot(id, hash)];
  if (slot.hash == 0) {
    slot.hash = hash;
    ++id_count_;
  } else if (slot.seq != seq) {
    shared_ids_ = true;  // another live entry has the id
  }
  slot.seq = seq;
}

void PendingView::id_erase(const std::string& id) {
  if (id_count_ == 0) return;
  const std::size_t hole = id_slot(id, id_hash(id));
  if (ids_[hole].hash == 0) return;
  --id_count_;
  empty_slot(ids_, hole, [](const IdSlot& s) { return s.hash == 0; });
}

// Grows the table, when needed, to hold `ids` ids with at least half of its slots free.
void PendingView::ids_reserve(std::size_t ids) {
  if (ids * 2 <= ids_.size()) return;
  ids_rebuild(table_size(ids));
}

void PendingView::ids_rebuild(std::size_t size) {
  std::vector<IdSlot> table;
  table.reserve(size);
  memory::fault_in(table.data(), size * sizeof(IdSlot));  // a whole queue's table is large
  table.resize(size);
  std::vector<IdSlot> old = std::exchange(ids_, std::move(table));
  const std::size_t mask = size - 1;
  for (const IdSlot& slot : old) {
    if (slot.hash == 0) continue;
    std::size_t i = slot.hash & mask;
    while (ids_[i].hash != 0) i = (i + 1) & mask;
    ids_[i] = slot;
  }
}

void PendingView::kill(std::size_t i) {
  count(ops_[i], false);
  if (state_[i] & kTaken) count_taken(ops_[i], false);
  state_[i] = 0;
  ++dead_;
  // Operations mostly leave from the front of the queue: walks skip the dead ones there.
  if (i == head_) {
    while (head_ < ops_.size() && !(state_[head_] & kLive)) ++head_;
  }
}

void PendingView::compact() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    if (!(state_[i] & kLive)) continue;
    if (kept != i) {
      ops_[kept] = std::move(ops_[i]);
      seqs_[kept] = seqs_[i];
      state_[kept] = state_[i];
    }
    ++kept;
  }
  ops_.resize(kept);
  seqs_.resize(kept);
  state_.resize(kept);
  fit(ops_);
  fit(seqs_);
  fit(state_);
  if (ids_.size() > kKeptRoom && id_count_ * 8 < ids_.size()) ids_rebuild(table_size(id_count_));
  dead_ = 0;
  head_ = 0;
}

bool PendingView::drop(std::int64_t seq) {
  const std::size_t i = at_seq(seq);
  if (!live_at(i, seq)) return false;
  kill(i);
  if (dead_ >= kCompactAfter && dead_ * 2 >= ops_.size()) compact();
  return true;
}

bool PendingView::mark_taken(std::int64_t seq, bool taken) {
  const std::size_t i = at_seq(seq);
  if (!live_at(i, seq)) return false;
  mark_taken(ops_[i], taken);
  return true;
}

void PendingView::mark_taken(const OpMeta& op, bool taken) {
  std::uint8_t& state = state_[static_cast<std::size_t>(&op - ops_.data())];
  if (taken != ((state & kTaken) != 0)) count_taken(op, taken);
  state = taken ? (kLive | kTaken) : kLive;
}

PendingView::Applied PendingView::apply(QueueChanges changes) {
  Applied out;
  cursor_ = changes.cursor;
  if (changes.reload) {
    out.reload = true;
    dead_ = 0;
    head_ = 0;
    ids_.clear();
    id_count_ = 0;
    taken_ = 0;
    taken_stats_ = {};
    taken_nodes_.clear();
    taken_parents_.clear();
    shared_ids_ = false;
    stats_ = {};
    folders_.clear();
    tree_seqs_.clear();
    named_.clear();
    auto by_seq = [](const OpMeta& a, const OpMeta& b) { return a.seq < b.seq; };
    if (!std::is_sorted(changes.changed.begin(), changes.changed.end(), by_seq))
      std::sort(changes.changed.begin(), changes.changed.end(), by_seq);
    // The list becomes the entries as it is, without moving its operations one by one.
    ops_ = std::move(changes.changed);
    state_.assign(ops_.size(), kLive);
    seqs_.clear();
    seqs_.reserve(ops_.size());
    memory::fault_in(seqs_.data(), seqs_.capacity() * sizeof(std::int64_t), memory::kFilledAtOnce);
    seqs_.resize(ops_.size());
    for (std::size_t i = 0; i < ops_.size(); ++i) seqs_[i] = ops_[i].seq;
    ids_reserve(ops_.size());
    for (const OpMeta& op : ops_) count(op, true);
    fill_named();
    return out;
  }
  for (const std::int64_t seq : changes.gone) {
    const std::size_t i = at_seq(seq);
    if (!live_at(i, seq)) continue;
    out.gone.push_back(ops_[i].op_id);
    kill(i);
  }
  // New operations (most of the changes of a growing queue) are inserted one by one.
  make_room(ops_, changes.changed.size());
  make_room(seqs_, changes.changed.size());
  make_room(state_, changes.changed.size());
  for (OpMeta& op : changes.changed) {
    out.changed.push_back(op.op_id);
    std::size_t i = at_seq(op.seq);
    if (i < seqs_.size() && seqs_[i] == op.seq) {
      if (state_[i] & kTaken) count_taken(ops_[i], false);
      if (state_[i] & kLive) {
        count(ops_[i], false);
      } else {
        --dead_;
      }
      count(op, true);
      ops_[i] = std::move(op);
    } else {
      count(op, true);
      ops_.insert(ops_.begin() + static_cast<std::ptrdiff_t>(i), std::move(op));
      seqs_.insert(seqs_.begin() + static_cast<std::ptrdiff_t>(i), ops_[i].seq);
      state_.insert(state_.begin() + static_cast<std::ptrdiff_t>(i), kLive);
    }
    state_[i] = kLive;
    head_ = std::min(head_, i);
  }
  if (dead_ >= kCompactAfter && dead_ * 2 >= ops_.size()) compact();
  fill_named();
  return out;
}

const OpMeta* PendingView::find(std::string_view op_id) const {
  if (id_count_ == 0) return nullptr;
  const IdSlot& slot = ids_[id_slot(op_id, id_hash(op_id))];
  return slot.hash == 0 ? nullptr : find_seq(slot.seq);
}

const NodeCounts* PendingView::folder_nodes(const std::string& folder) const {
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    it = folders_.emplace(folder, NodeCounts()).first;
    each([&](const OpMeta& op) {
      if (op.origin == folder) count_nodes(it->second, op, true);
      return true;
    });
  }
  return it->second.empty() ? nullptr : &it->second;
}

std::vector<OpMeta> PendingView::list() const {
  std::vector<OpMeta> out;
  out.reserve(size());
  each([&](const OpMeta& op) {
    out.push_back(op);
    return true;
  });
  return out;
}

}  // namespace noreth::engine::transfer
