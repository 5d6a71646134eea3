#pragma once
// The mass-delete guard of a folder pass: before reconciling, measure how many synced files
// would be deleted on each side, and stop when one side deletes too many, until the user
// confirms the deletions or restores the files. The answer carries a token computed from the
// situation, so a decision given for one situation is never applied to another, and it serves
// one pass.
//
// `decide_mass_delete` is the pure decision over the pass's working state; `guard_mass_delete`
// carries it out on the record (the step of the pass's planning).
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/remote_tree.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth::folders {

// The baseline entries a pass considers, by baseline key (the remote node id).
using BaselineView = SyncedTree::View;

// The files that would be deleted, by baseline key in key order.
struct DeleteSides {
  // Gone locally while their node is still remote: deletions at the service.
  std::vector<std::string> upload;
  // Still here locally while their node is no longer remote: deletions of local files.
  std::vector<std::string> download;
  std::size_t total = 0;  // files in the baseline view
};

// The sides of the view (files only; folders never count).
DeleteSides delete_sides(const BaselineView& view, const mirrored::Scanned& local,
                         const mirrored::IdentityIndex& index, const RemoteTree& remote);

// Whether `n` deletions out of `total` files are too many: more than 500, or more than a quarter
// of at least 40 files.
bool too_many(std::size_t n, std::size_t total);

// The token of a situation: mirrored::op_id of the folder id, the upload side ("key:version:
// Some(\"revision\")" or "...:None" per key, joined by ";"), the download side ("key:identity:
// size:modified_ns" of the local entry found) and the options' text.
std::string mass_delete_token(std::string_view folder_id, const DeleteSides& sides,
                              const BaselineView& view, const mirrored::Scanned& local,
                              const mirrored::IdentityIndex& index, const RemoteTree& remote,
                              const FolderOptions& options);

struct GuardDecision {
  enum class Outcome : std::uint8_t {
    Clear,    // no side too large: the approvals are cleared, planning goes on
    Delete,   // the user confirmed this situation: the deletions go ahead
    Restore,  // the user chose to restore: `restore` leaves the baseline, planning goes on
    Stop,     // too many and no matching answer: pause with `problem`
  };
  Outcome outcome = Outcome::Clear;
  std::vector<std::string> restore;      // baseline keys to drop, in key order
  std::optional<FolderProblem> problem;  // the "mass_delete" problem of a stop
};

// The guard's decision for the folder of `record` over the pass's view of it.
GuardDecision decide_mass_delete(const FolderRecord& record, const BaselineView& view,
                                 const mirrored::Scanned& local,
                                 const mirrored::IdentityIndex& index, const RemoteTree& remote);

// The guard step of a pass. Clear: both approvals cleared; Restore: the restored entries leave
// the view and the record's baseline (marked for the next save) and their keys are returned;
// Delete: nothing changes; Stop: the problem joins `problems`, which become the folder's
// problems, the folder is paused ("paused"), saved, announced and reported (a failed report is
// dropped). A failed save is returned.
struct GuardStep {
  bool stopped = false;
  std::set<std::string> restored;
};
asio::awaitable<Result<GuardStep>> guard_mass_delete(Engine& engine, FolderRecord& record,
                                                     BaselineView& view,
                                                     const mirrored::Scanned& local,
                                                     const mirrored::IdentityIndex& index,
                                                     const RemoteTree& remote,
                                                     std::vector<FolderProblem>& problems);

}  // namespace noreth::folders
