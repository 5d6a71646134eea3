#pragma once
// The journal of pending effects of a mirrored folder and its completion: what the operations
// that a pass queued did is folded back into the folder's baseline once they have run.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/core/folders/state.hpp"
#include "agent/core/records/operation.hpp"

namespace noreth {
class Engine;
class Store;
}  // namespace noreth

namespace noreth::folders {

// Every journaled effect of the folder, in the database's order. A payload that does not read
// fails the whole call with its Json error.
Result<std::vector<PendingEffect>> folder_effects(Engine& engine, std::string_view folder_id);

// The folder's journal as a pass watches it, read in one hold of the store without reading the
// effects themselves: how many effects there are, and of those whose operations are pending,
// how many a running job holds (`claimed`) and how many wait without an error.
struct JournalCounts {
  std::size_t effects = 0;
  std::size_t running = 0;
  std::size_t waiting = 0;
};
Result<JournalCounts> journal_counts(Engine& engine, std::string_view folder_id,
                                     const std::function<bool(std::string_view)>& claimed);

// The folder's effects whose operations are pending with an error, in journal order, each with
// that error (the operation's client code).
Result<std::vector<std::pair<PendingEffect, std::string>>> failing_effects(
    Engine& engine, std::string_view folder_id);

// The files that journaled creates may have made at the service without the agent having read
// the answer yet: a create the service carried out just before the agent stopped is answered
// only when it is sent again, and someone may have renamed or moved its node meanwhile, where
// the journal's paths no longer cover it. Such a node must not be taken for someone else's new
// file (a second local copy, then a clash of names once the create's answer renames the local
// file); it waits for that answer.
struct UnansweredCreates {
  std::unordered_set<std::string> ids;     // nodes of creates that finished, not folded yet
  std::unordered_set<std::string> sha256;  // content of the files of pending creates
  // Whether the remote node may be one of these.
  bool may_have_made(const Node& node) const;
};
Result<UnansweredCreates> unanswered_creates(Engine& engine,
                                             const std::vector<PendingEffect>& effects);

// Folds the journaled effects whose operations have ended into the record's baseline and
// returns how many were finished:
// - an operation still pending without error, or with an error that is not planned again,
//   keeps its effect; one with an error planned again (mirrored::replan, and a rename refused
//   with "name_taken" for a name that another node of the folder's baseline holds) is cancelled
//   and its effect dropped, and the engine's main loop woken to pull, so that a later pass
//   plans the change afresh against the drive as it is;
// - an operation that is gone, cancelled or ended with an error drops its effect without
//   touching the baseline: what it was to do stays a difference the next pass sees;
// - an operation that completed: its node (the id the service gave, for an item created under
//   a provisional id), as the operation left it, replaces `old_id` and `children` in the
//   baseline with the effect's local entry and hash, unless the node is dirty (another change
//   queued: the effect waits). Changes made at the service since (an edit, a rename, a move, a
//   trash) stay differences that the next pass sees. When the service gave another name to a
//   node still shown and the direction is not backup, the local item is renamed to it; a
//   failed rename adds a problem ("waiting_for_close" or "name_conflict", fix "rename") to
//   `problems` and keeps the local name.
// The finished journal rows are deleted in the same transaction that saves the baseline, so a
// failure leaves both as they were.
// This form reads every effect of the folder on the store itself, and cancels the operations
// planned again: the completion after an executor run, which also folds what ended by other
// paths (another run, a cancel, a remote sync). It reads, decides and saves the effects a
// chunk of a few thousand at a time, in journal order, so that its memory does not grow with
// the journal; a failure leaves the chunks before saved.
Result<std::uint64_t> complete_effects(Engine& engine, FolderRecord& record,
                                       const std::shared_ptr<const LocalTree>& tree,
                                       std::vector<FolderProblem>& problems);

// The operations an executor run has ended (finished or failed), gathered as the run records
// them for the completions beside it. Safe to fill on one thread while a completion takes from
// it on another.
class EndedOperations {
 public:
  void add(std::string op_id);
  // The ids gathered so far, leaving none.
  std::vector<std::string> take();
  // Ids taken that a completion left for the next one.
  void put_back(std::vector<std::string> op_ids);

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

// The completion beside a running executor: the same rules, for the effects of the operations
// in `ended` alone (an id whose operation has not ended yet, or without an effect of the
// folder, is harmless), in journal order. It stops before the first effect whose operation is
// to be planned again: the executor may still hold it, so its cancellation and the effects
// after it are left to the completion after the run. The ids of effects kept, and of those
// from that stop on, are put back into `ended` for the next completion; all of them when the
// call fails. It reads the last committed state on the store's reader, and takes the store's
// lock only to save.
Result<std::uint64_t> complete_effects(Engine& engine, FolderRecord& record,
                                       const std::shared_ptr<const LocalTree>& tree,
                                       std::vector<FolderProblem>& problems,
                                       EndedOperations& ended);

}  // namespace noreth::folders
