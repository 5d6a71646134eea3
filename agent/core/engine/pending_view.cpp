#include "agent/core/engine/pending_view.hpp"

#include <algorithm>

namespace noreth::engine::transfer {

namespace {
constexpr std::size_t kCompactAfter = 1024;  // dead entries kept at least before compacting
}

void PendingView::count(const OpMeta& op, bool add) {
  if (add) {
    stats_.add(op);
    seq_of_[op.op_id] = op.seq;
  } else {
    stats_.remove(op);
    seq_of_.erase(op.op_id);
  }
  index(op, add);
  if (!op.origin) return;
  NodeCounts& nodes = folders_[*op.origin];
  for (const std::string* id : {&op.node_id, &op.parent}) {
    if (add) {
      ++nodes[*id];
    } else if (auto it = nodes.find(*id); it != nodes.end() && --it->second == 0) {
      nodes.erase(it);
    }
  }
  if (nodes.empty()) folders_.erase(*op.origin);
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
  for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(head_); it != entries_.end(); ++it) {
    if (!it->live) continue;
    if (auto n = named_.find(it->op.node_id); n != named_.end() && n->second.node_refs > 0)
      n->second.nodes.insert(it->op.seq);
    if (auto n = named_.find(it->op.parent); n != named_.end() && n->second.parent_refs > 0)
      n->second.parents.insert(it->op.seq);
  }
}

const OpMeta* PendingView::find_seq(std::int64_t seq) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::int64_t s) { return e.op.seq < s; });
  return it != entries_.end() && it->live && it->op.seq == seq ? &it->op : nullptr;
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

std::vector<PendingView::Entry>::iterator PendingView::at_seq(std::int64_t seq) {
  return std::lower_bound(entries_.begin(), entries_.end(), seq,
                          [](const Entry& e, std::int64_t s) { return e.op.seq < s; });
}

void PendingView::kill(std::vector<Entry>::iterator it) {
  count(it->op, false);
  it->live = false;
  ++dead_;
  // Operations mostly leave from the front of the queue: walks skip the dead ones there.
  if (static_cast<std::size_t>(it - entries_.begin()) == head_) {
    while (head_ < entries_.size() && !entries_[head_].live) ++head_;
  }
}

void PendingView::compact() {
  std::erase_if(entries_, [](const Entry& e) { return !e.live; });
  dead_ = 0;
  head_ = 0;
}

bool PendingView::drop(std::int64_t seq) {
  auto it = at_seq(seq);
  if (it == entries_.end() || it->op.seq != seq || !it->live) return false;
  kill(it);
  if (dead_ >= kCompactAfter && dead_ * 2 >= entries_.size()) compact();
  return true;
}

PendingView::Applied PendingView::apply(QueueChanges changes) {
  Applied out;
  cursor_ = changes.cursor;
  if (changes.reload) {
    out.reload = true;
    entries_.clear();
    dead_ = 0;
    head_ = 0;
    seq_of_.clear();
    stats_ = {};
    folders_.clear();
    tree_seqs_.clear();
    named_.clear();
    auto by_seq = [](const OpMeta& a, const OpMeta& b) { return a.seq < b.seq; };
    if (!std::is_sorted(changes.changed.begin(), changes.changed.end(), by_seq))
      std::sort(changes.changed.begin(), changes.changed.end(), by_seq);
    entries_.reserve(changes.changed.size());
    seq_of_.reserve(changes.changed.size());
    for (OpMeta& op : changes.changed) {
      count(op, true);
      entries_.push_back(Entry{std::move(op), true});
    }
    fill_named();
    return out;
  }
  for (const std::int64_t seq : changes.gone) {
    auto it = at_seq(seq);
    if (it == entries_.end() || it->op.seq != seq || !it->live) continue;
    out.gone.push_back(it->op.op_id);
    kill(it);
  }
  for (OpMeta& op : changes.changed) {
    out.changed.push_back(op.op_id);
    auto it = at_seq(op.seq);
    if (it != entries_.end() && it->op.seq == op.seq) {
      if (it->live) {
        count(it->op, false);
      } else {
        --dead_;
      }
      count(op, true);
      *it = Entry{std::move(op), true};
    } else {
      count(op, true);
      it = entries_.insert(it, Entry{std::move(op), true});
    }
    head_ = std::min(head_, static_cast<std::size_t>(it - entries_.begin()));
  }
  if (dead_ >= kCompactAfter && dead_ * 2 >= entries_.size()) compact();
  fill_named();
  return out;
}

const OpMeta* PendingView::find(std::string_view op_id) const {
  auto seq = seq_of_.find(std::string(op_id));
  return seq == seq_of_.end() ? nullptr : find_seq(seq->second);
}

const NodeCounts* PendingView::folder_nodes(const std::string& folder) const {
  auto it = folders_.find(folder);
  return it == folders_.end() ? nullptr : &it->second;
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
