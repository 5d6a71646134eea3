#pragma once
// One pass over one mirrored folder: check that the folder may be synced (removal, pause, access,
// the root's identity), register it and fetch its remote subtree once, fold finished work into
// the baseline, plan (the views, the mass-delete guard, reconciliation), journal the upward
// changes, drive the executor until the folder's work is done or the pass must give way, and
// record the outcome on the folder. The journaling runs on the blocking pool beside the
// executor: each batch of changes is spooled and flushed, then committed, and the executor
// takes it up while the next batches are spooled; a halt of the executor journals no further
// batch, and the pass ends only once the journaling has.
//
// The pass holds the engine's folders lock from start to end, so the folder operations wait for
// it and it waits for them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/intents.hpp"
#include "agent/core/folders/state.hpp"
#include "agent/core/folders/tree_summary.hpp"

namespace noreth::folders {

// How a pass ended when it did not end with the folder.
struct Pass {
  enum class Kind : std::uint8_t {
    Failed,    // stopped before the failure was written to the folder: the loop records it
    Reported,  // the failure is on the folder already (state, problems), saved and announced
  };
  Kind kind;
  Error error;

  static Pass failed(Error e) { return Pass{Kind::Failed, std::move(e)}; }
  static Pass reported(Error e) { return Pass{Kind::Reported, std::move(e)}; }
};
// The folder as the pass left it, or how the pass failed.
using PassResult = std::expected<Folder, Pass>;

// Time rules of the execute step.
inline constexpr std::chrono::milliseconds kYieldAfter{1500};      // then new local changes win
inline constexpr std::chrono::milliseconds kProgressWindow{1500};  // no progress this long: stop
inline constexpr std::chrono::milliseconds kProgressStep{200};     // longest wait for progress
inline constexpr std::chrono::milliseconds kEmitEvery{250};        // progress events at most

// The planning half of a pass, with the record loaded and checked: scan and skip, the remote
// subtree, the baseline view, the mass-delete guard, then (unless the guard stopped) the folder
// announced as "syncing" with the pass's problems and reconciliation. `stopped` when the guard
// paused the folder (it saved, announced and reported it); otherwise the intents to journal.
struct Planned {
  bool stopped = false;
  std::vector<Intent> intents;
  ScanDigest scan;  // of the scan the plan compared
  // Items the plan left to queued work that names another place (moved since it was queued):
  // places for the pass after that work to compare again.
  std::set<std::string, std::less<>> covered;
  // The summaries of that scan, folder by folder, with the files and bytes the plan left.
  std::optional<Summaries> summaries;
};
asio::awaitable<Result<Planned>> plan_folder(Engine& engine, FolderRecord& record,
                                             std::shared_ptr<const LocalTree> tree,
                                             std::vector<FolderProblem> problems);

// One pass over the folder `id`, whose root `tree` is opened on (two when the first settles the
// folder but changes more than it can name as places to look at again: the second compares the
// folder again, so that the pass after it goes by the changes). When the pass before left the
// folder known (its model, see incremental.hpp) and its watcher runs, the pass compares only
// the places that changed since ("folder.changed" is timed, and the baseline is read only
// there); when that pass also found the folder in step and nothing changed since (the record as
// it saved it, no node written, no effect journaled, nothing noted by the watcher, or the same
// scan when the watcher could not tell, or after an hour), the pass only records that, as a full
// one would that found nothing to do: "folder.quiet" is timed then, and the baseline is never
// loaded. A walk of the whole tree that tells it (no watcher, a restart) is timed as
// "folder.walk". Ends with the folder as saved,
// or with Pass::Failed (nothing of the failure recorded: a missing folder, a tree on another
// root, a revoked space, a replaced root ("root_replaced"), a failed registration, snapshot,
// completion, journaling or executor run) or Pass::Reported (a planning failure, an operation
// of this pass that failed, an executor halted by the network or the service).
asio::awaitable<PassResult> folder_pass(Engine& engine, std::string id,
                                        std::shared_ptr<const LocalTree> tree);

}  // namespace noreth::folders
