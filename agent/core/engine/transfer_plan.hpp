#pragma once
// Planning: which pending operations may start now, grouped into jobs. Pure: no store, no
// locks, no clock; the executor passes in everything that persists between steps.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// A bundle of a batch's bytes carries at most this many files, and of this many bytes.
inline constexpr std::size_t kBundleFiles = 256;
inline constexpr std::uint64_t kBundleBytes = 8'388'608;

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
// How many pending operations of one mirrored folder name each id as their node or parent.
using NodeCounts = std::unordered_map<std::string, std::uint32_t>;

// Whether the operation creates a folder for a mirrored folder (such creates form trees).
bool creates_tree_folder(const OpMeta& op);

// The hash the planning walk works out for an id.
std::uint64_t walk_hash(std::string_view id);

// Counts over a pending list that let planning stop its walk once the rest of the list can
// no longer change the answer.
struct PendingStats {
  std::array<std::uint32_t, 256> by_priority{};
  std::uint32_t tree_folders = 0;  // operations for which creates_tree_folder holds

  void add(const OpMeta& op);
  void remove(const OpMeta& op);
  // Takes out the counts of a part of the list.
  void remove(const PendingStats& part);
  friend bool operator==(const PendingStats&, const PendingStats&) = default;
};

// The lookup tables of a planning walk. A caller that plans again and again keeps one and
// passes it in: each walk then clears and reuses the tables instead of growing new ones.
class PlanScratch {
 public:
  struct Tables;
  PlanScratch();
  ~PlanScratch();
  PlanScratch(const PlanScratch&) = delete;
  PlanScratch& operator=(const PlanScratch&) = delete;
  Tables& tables() { return *tables_; }

 private:
  std::unique_ptr<Tables> tables_;
};

struct PlanInput {
  std::span<const OpMeta> pending;    // queue order
  std::optional<std::string> folder;  // a folder pass plans for its own folder
  const IdSet* in_flight = nullptr;   // op ids taken by running jobs
  const IdSet* failed = nullptr;      // op ids that failed in this run
  const IdSet* blocked_nodes = nullptr;
  const IdSet* held_folders = nullptr;  // paused or being removed
  std::size_t running = 0;
  std::size_t running_heavy = 0;
  // A batch's size is the batchable candidates shared out over the free slots, or over
  // `spread_over` slots when more (the slots about to free as well), and at most `batch_cap`.
  std::size_t spread_over = 0;
  std::size_t batch_cap = kMaxBatch;
  // When set, receives the batch size of the answer (what its batches were cut at).
  std::size_t* batch_size = nullptr;
  // Kept by the caller alongside `pending` (computed here when absent): the counts of the
  // whole list, and for a folder pass the node counts of its folder's operations.
  const PendingStats* stats = nullptr;
  const NodeCounts* folder_nodes = nullptr;
  PlanScratch* scratch = nullptr;  // the caller's tables to reuse (own ones when absent)
  // When set, receives the operation of every id the planned jobs carry, job after job, each
  // job's ids in their order (a tree's in the order of its entries). The pointers are into
  // `pending` (or the view) and valid while it is unchanged.
  std::vector<const OpMeta*>* job_ops = nullptr;
};

// The planned jobs. The walk over the pending list ends as soon as the operations not yet
// seen can no longer change the answer (none of them can join a folder tree, none can sort
// before the jobs already made, and the batch size is settled); otherwise it reads the list
// to its end. Either way the answer is the one a walk over the whole list gives.
std::vector<PlannedJob> plan(const PlanInput& in);

class PendingView;
// The same over a view (`in.pending`, `in.stats` and `in.folder_nodes` are taken from it).
// Its index of the new folders lets the walk end before the last of them: once the rest of
// the answer is settled, the folders after the walked part are taken in directly. The ids of
// the operations the view marks as taken must be in `in.in_flight`: the walk passes those
// operations by without looking their ids up. When the set holds no other id (and no two of
// the view's operations share an id), the walk looks up no id in it at all: the marks tell.
// When moreover the marked operations are the first of the view and nothing failed or is
// held, the walk starts after them: what they hold back is asked of the view's counts of
// their ids' hashes, and should a later operation it reaches have an id whose hash is among
// those (a true meet or a chance one), the walk starts again from the first operation.
std::vector<PlannedJob> plan(const PlanInput& in, const PendingView& view);

// The pending operations that still have bytes to send, in queue order: spooled, uncommitted
// file creates and modifies whose folder is not held.
std::vector<const OpMeta*> to_send(std::span<const OpMeta> pending, const IdSet& held_folders);
// Whether one pending operation is among them.
bool sends_bytes(const OpMeta& op, const IdSet& held_folders);

// Whether files of `bytes` in all, `files` of them, fill a bundle's bytes with fewer files than
// a batch holds: their sending, not the work per file, is what a batch's length is made of.
bool bytes_bound(std::size_t files, std::uint64_t bytes);

}  // namespace noreth::engine::transfer
