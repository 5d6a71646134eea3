#include "agent/core/engine/transfer_plan.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace noreth::engine::transfer {

namespace {

const IdSet kEmpty;

bool contains(const IdSet* set, const std::string& id) {
  return set && set->contains(id);
}

bool batchable(const OpMeta& op) {
  return op.origin && op.kind == "file" && (op.action == "create" || op.action == "modify") &&
         op.fresh && op.spooled && op.size <= kSmallFile;
}

bool heavy(const OpMeta& op) {
  return op.kind == "file" && op.spooled && op.size > kSmallFile;
}

}  // namespace

std::vector<PlannedJob> plan(const PlanInput& in) {
  std::vector<PlannedJob> jobs;
  if (in.running >= kSlots) return jobs;
  std::size_t slots = kSlots - in.running;
  const IdSet& held = in.held_folders ? *in.held_folders : kEmpty;

  IdSet folder_nodes;
  if (in.folder) {
    for (const auto& op : in.pending) {
      if (op.origin == in.folder) {
        folder_nodes.insert(op.node_id);
        folder_nodes.insert(op.parent);
      }
    }
  }

  IdSet seen_nodes, seen_parents;
  std::unordered_map<std::string, std::pair<std::string, std::string>> tree_entries;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> trees;
  std::vector<const OpMeta*> candidates;
  bool waiting = false;

  for (const auto& op : in.pending) {
    if (!held.empty() && op.origin && held.contains(*op.origin)) continue;
    bool blocked = contains(in.in_flight, op.op_id) ||
                   (in.folder && op.origin != in.folder && !folder_nodes.contains(op.node_id)) ||
                   contains(in.failed, op.op_id) || contains(in.blocked_nodes, op.node_id) ||
                   contains(in.blocked_nodes, op.parent) || seen_nodes.contains(op.node_id) ||
                   seen_parents.contains(op.node_id);
    bool eligible = !blocked;
    if (op.action == "delete" && op.kind == "folder" && waiting) eligible = false;
    bool parent_free = !seen_nodes.contains(op.parent);

    if (op.origin && op.action == "create" && op.kind == "folder") {
      if (eligible) {
        std::optional<std::pair<std::string, std::string>> at;
        if (parent_free) {
          at.emplace(op.parent, op.name);
        } else if (auto it = tree_entries.find(op.parent); it != tree_entries.end()) {
          at.emplace(it->second.first, it->second.second + "/" + op.name);
        }
        if (at) {
          trees[at->first].emplace_back(op.op_id, at->second);
          tree_entries[op.node_id] = std::move(*at);
        }
      }
    } else if (eligible && parent_free) {
      candidates.push_back(&op);
    }

    seen_nodes.insert(op.node_id);
    seen_parents.insert(op.parent);
    if (!contains(in.failed, op.op_id)) waiting = true;
  }

  for (auto& [key, entries] : trees) {
    for (std::size_t i = 0; i < entries.size(); i += kMaxTreeEntries) {
      if (slots == 0) return jobs;
      auto end = entries.begin() +
                 static_cast<std::ptrdiff_t>(std::min(entries.size(), i + kMaxTreeEntries));
      Tree tree{key, {entries.begin() + static_cast<std::ptrdiff_t>(i), end}};
      jobs.push_back({std::move(tree), false});
      --slots;
    }
  }
  if (slots == 0) return jobs;

  std::stable_sort(candidates.begin(), candidates.end(), [](const OpMeta* a, const OpMeta* b) {
    return std::tie(a->priority, a->seq) < std::tie(b->priority, b->seq);
  });
  std::size_t n = static_cast<std::size_t>(
      std::count_if(candidates.begin(), candidates.end(), [](auto* op) { return batchable(*op); }));
  std::size_t batch_size = std::clamp((n + slots - 1) / slots, kMinBatch, kMaxBatch);

  std::vector<std::string> open;
  std::uint8_t open_priority = 0;
  std::size_t heavy_count = in.running_heavy;
  for (const OpMeta* op : candidates) {
    if (slots == 0) break;
    if (batchable(*op)) {
      if (!open.empty() && (open_priority != op->priority || open.size() >= batch_size)) {
        jobs.push_back({Batch{std::exchange(open, {})}, false});
        if (--slots == 0) return jobs;
      }
      open.push_back(op->op_id);
      open_priority = op->priority;
      continue;
    }
    bool is_heavy = heavy(*op);
    if (is_heavy) {
      if (heavy_count >= kMaxHeavy) continue;
      ++heavy_count;
    }
    jobs.push_back({One{op->op_id}, is_heavy});
    if (--slots == 0) return jobs;
  }
  if (!open.empty() && slots > 0) jobs.push_back({Batch{std::move(open)}, false});
  return jobs;
}

std::vector<const OpMeta*> to_send(std::span<const OpMeta> pending, const IdSet& held_folders) {
  std::vector<const OpMeta*> out;
  for (const auto& op : pending) {
    if (op.kind == "file" && (op.action == "create" || op.action == "modify") && op.spooled &&
        !op.committed && !(op.origin && held_folders.contains(*op.origin))) {
      out.push_back(&op);
    }
  }
  return out;
}

}  // namespace noreth::engine::transfer
