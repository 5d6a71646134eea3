#pragma once
// Turning the intents of a pass into durable work: spooled copies, queued operations and their
// pending effects, batch by batch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/core/folders/intents.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth {
class Engine;
}

namespace noreth::folders {

// Intents in the first batch of a journaling and in each later one: one spooling round and one
// transaction each. The executor takes up the first batch early; the later, larger ones make
// fewer commits while it works.
inline constexpr std::size_t kJournalBatch = 256;
inline constexpr std::size_t kJournalLaterBatch = 512;
// Batches spooled and waiting for their transaction, at most: the spooling goes on while a
// transaction waits for the store, and stops so far ahead.
inline constexpr std::size_t kSpoolAhead = 2;

// Bytes of copies a batch holds at most, unless its first intent's copy alone is larger: one
// large copy makes a batch of its own, so that the changes before it are committed (and taken
// up by the executor) while it is still being written.
inline constexpr std::uint64_t kJournalBatchBytes = std::uint64_t{64} << 20;

// Where the batch that starts at intent `at` of `intents` intents ends, by their count.
std::size_t journal_batch_end(std::size_t intents, std::size_t at);
// The batches a journaling of `intents` intents makes, by their count.
std::size_t journal_batches(std::size_t intents);
// Where the batch that starts at `at` ends: by the count, and before the intent whose copy
// would bring the batch's copies over kJournalBatchBytes (never before its first intent).
std::size_t journal_batch_end(const std::vector<Intent>& intents, std::size_t at);
// The batches a journaling of `intents` makes.
std::size_t journal_batches(const std::vector<Intent>& intents);

// Puts the intents in the order they are journaled: a new file or a changed file content that
// nothing else of the pass waits for (no rename or move with it) and whose copy takes at least
// kJournalBatchBytes goes after every other intent, the smaller of those first; the rest keep
// their order. Small files thus never wait behind a large copy.
void journal_order(std::vector<Intent>& intents);
// A pass that hands over at least this many intents queues them with priority 1.
inline constexpr std::size_t kBulkIntents = 65;

// Spools the content of every new or changed file of a batch (one directory flush), then in one
// transaction queues one operation per intent through the engine's journaling steps (origin the
// folder, priority 1 when `bulk`) with its pending effect; later batches are spooled meanwhile
// (up to kSpoolAhead).
// An intent that fails leaves nothing behind, its spooled copy is removed, and the rest of the
// batch is journaled (the batch runs again with a savepoint per intent). A refusal that no
// later pass can overcome ("too_big", "role", a source that is no regular file, a parent that
// is no folder) becomes a problem of the folder (fix "retry"); other refusals stay silent and
// the change is simply planned again. A failure of the database ends the call with the open
// batch rolled back and the copies of it and of the batches spooled ahead removed (unless the
// commit itself failed: it may have reached the disk); batches committed before stay. Sets
// the folder's `pending` from the journal and emits when anything was journaled. The ids of the
// journaled operations. The intents are put in journal_order first. Blocking.
Result<std::set<std::string>> enqueue_intents(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, std::vector<Intent> intents,
                                              bool bulk);

// What a journaling does between its batches, for a caller that works beside it.
struct JournalSteps {
  // Asked before the first batch is spooled, and again before each later batch (spooled ahead
  // during the transactions before it) is journaled: true ends the journaling there, with the
  // batches committed so far journaled and no copy left of the batches spooled ahead. Asked on
  // the journaling's thread only.
  std::function<bool()> stop;
  // Called once each batch is committed.
  std::function<void()> committed;
};

// The path each intent's problem is shown at (a deletion's from the folder's baseline).
std::vector<std::string> shown_paths(const FolderRecord& record,
                                     const std::vector<Intent>& intents);

// enqueue_intents without the folder's record, so that it may run while the folder's other
// work goes on: the folder is `folder_id`, a refusal's problem is appended to `problems` at
// `shown[i]` for intents[i], the folder's `pending` is left alone and nothing is emitted.
// `steps` is asked before each batch and told after each. The spool copies of operations that
// finish meanwhile are removed only after it (engine::SpoolRemovals). The intents are journaled
// in the order given (journal_order is the caller's). Blocking.
Result<std::set<std::string>> journal_groups(Engine& engine, const std::string& folder_id,
                                             const LocalTree& tree,
                                             const std::vector<Intent>& intents,
                                             const std::vector<std::string>& shown, bool bulk,
                                             std::vector<FolderProblem>& problems,
                                             const JournalSteps& steps);

}  // namespace noreth::folders
