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
    auto by_seq = [](const OpMeta& a, const OpMeta& b) { return a.seq < b.seq; };
    if (!std::is_sorted(changes.changed.begin(), changes.changed.end(), by_seq))
      std::sort(changes.changed.begin(), changes.changed.end(), by_seq);
    entries_.reserve(changes.changed.size());
    seq_of_.reserve(changes.changed.size());
    for (OpMeta& op : changes.changed) {
      count(op, true);
      entries_.push_back(Entry{std::move(op), true});
    }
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
  return out;
}

const OpMeta* PendingView::find(std::string_view op_id) const {
  auto seq = seq_of_.find(std::string(op_id));
  if (seq == seq_of_.end()) return nullptr;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq->second,
                             [](const Entry& e, std::int64_t s) { return e.op.seq < s; });
  return it != entries_.end() && it->live && it->op.seq == seq->second ? &it->op : nullptr;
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
