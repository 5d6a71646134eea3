#pragma once
// Planning: which pending operations may start now, grouped into jobs. Pure: no store, no
// locks, no clock; the executor passes in everything that persists between steps.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "agent/core/store/store.hpp"

namespace noreth::engine::transfer {

inline constexpr std::size_t kSlots = 8;
inline constexpr std::size_t kMinBatch = 16;
inline constexpr std::size_t kMaxBatch = 256;
inline constexpr std::size_t kMaxTreeEntries = 500;
inline constexpr std::uint64_t kSmallFile = 16 * 1024 * 1024;  // inclusive
inline constexpr std::size_t kMaxHeavy = 3;

// One operation.
struct One {
  std::string op_id;
  friend bool operator==(const One&, const One&) = default;
};
// Small new or changed files of mirrored folders, all of one priority.
struct Batch {
  std::vector<std::string> op_ids;
  friend bool operator==(const Batch&, const Batch&) = default;
};
// New folders created in one request: the folder they go under, and (op id, path below it)
// with parents before their children.
struct Tree {
  std::string key;
  std::vector<std::pair<std::string, std::string>> entries;
  friend bool operator==(const Tree&, const Tree&) = default;
};
using Job = std::variant<One, Batch, Tree>;

struct PlannedJob {
  Job job;
  bool heavy = false;  // a single upload of a spooled file over 16 MiB
  friend bool operator==(const PlannedJob&, const PlannedJob&) = default;
};

using IdSet = std::unordered_set<std::string>;

struct PlanInput {
  std::span<const OpMeta> pending;    // queue order
  std::optional<std::string> folder;  // a folder pass plans for its own folder
  const IdSet* in_flight = nullptr;   // op ids taken by running jobs
  const IdSet* failed = nullptr;      // op ids that failed in this run
  const IdSet* blocked_nodes = nullptr;
  const IdSet* held_folders = nullptr;  // paused or being removed
  std::size_t running = 0;
  std::size_t running_heavy = 0;
};

std::vector<PlannedJob> plan(const PlanInput& in);

// The pending operations that still have bytes to send, in queue order: spooled, uncommitted
// file creates and modifies whose folder is not held.
std::vector<const OpMeta*> to_send(std::span<const OpMeta> pending, const IdSet& held_folders);

}  // namespace noreth::engine::transfer
