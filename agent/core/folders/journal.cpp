#include "agent/core/folders/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/row_runs.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kInsertEffect = "INSERT INTO folder_effects VALUES (?1,?2,?3)";

bool needs_spool(const Intent& intent) {
  if (const auto* c = intent.get_if<Intent::Create>()) return c->entry.kind == "file";
  if (const auto* m = intent.get_if<Intent::Modify>()) return m->content;
  return false;
}

// The bytes of the intent's copy, as its scan saw them: none for an intent without one.
std::uint64_t copy_bytes(const Intent& intent) {
  if (!needs_spool(intent)) return 0;
  if (const auto* c = intent.get_if<Intent::Create>()) return c->entry.size;
  return intent.get<Intent::Modify>().entry.size;
}

// Whether no other intent of the pass can wait for this one: a new file (nothing goes inside
// it) or a new content that neither renames nor moves its node.
bool waited_for_by_none(const Intent& intent) {
  if (intent.holds<Intent::Create>()) return needs_spool(intent);
  const auto* m = intent.get_if<Intent::Modify>();
  return m && m->content && !m->name && !m->parent;
}

// Refusals that stay the same however often the change is planned again.
bool permanent(const Error& error) {
  return error.is_api("too_big") || error.is_api("role") ||
         error == Error::invalid("Only regular files can be uploaded") ||
         error == Error::invalid("Parent must be folder");
}

// The folder-relative path a problem of the intent is shown at.
std::string shown_path(const FolderRecord& record, const Intent& intent) {
  if (const auto* c = intent.get_if<Intent::Create>()) return c->entry.path;
  if (const auto* m = intent.get_if<Intent::Modify>()) return m->entry.path;
  const Node& node = intent.get<Intent::Delete>().node;
  const SyncedTree::Ref agreed = record.baseline.ref(node.id);
  return agreed ? std::string(agreed.local_path()) : node.name;
}

// No room for the copy: the change waits for space, which the user must be told of, else the
// folder would look in step while the change never goes up.
bool out_of_space(const Error& error) {
  return error.is(Error::Kind::Io) && (error.number() == ENOSPC || error.number() == EDQUOT);
}

void remove_copy(const std::optional<Spooled>& copy) {
  if (!copy) return;
  std::error_code ignored;
  std::filesystem::remove(copy->path, ignored);
}

PendingEffect effect_of(const Intent& intent, const std::optional<Spooled>& copy) {
  PendingEffect e;
  e.op_id = intent.op_id();
  if (const auto* c = intent.get_if<Intent::Create>()) {
    e.id = "local:" + c->op_id;
    e.path = c->entry.path;
    e.local = c->entry;
    if (copy) e.hash = copy->blake3;
  } else if (const auto* m = intent.get_if<Intent::Modify>()) {
    e.old_id = m->node.id;
    e.id = m->node.id;
    e.path = m->entry.path;
    e.local = m->entry;
    e.hash = m->content && copy ? std::optional(copy->blake3) : m->hash;
  } else {
    const auto& d = intent.get<Intent::Delete>();
    e.old_id = d.node.id;
    e.id = d.node.id;
    e.children = d.children;
  }
  return e;
}

// A create intent's request and its rows, made before the store is taken.
struct ReadyCreate {
  Create request;
  Engine::MadeCreate made;
};

Create create_request(const Intent::Create& c) {
  return Create{c.parent, mirrored::base_name(c.entry.path), c.entry.kind, std::nullopt, c.op_id};
}

// The create of an intent made ready for the store, for the parent it names; none for another
// intent, or when making it fails (queuing it then meets the same failure).
std::optional<ReadyCreate> make_create(const Intent& intent, const std::optional<Spooled>& copy,
                                      const std::optional<std::string>& origin,
                                      std::uint8_t priority) {
  const auto* c = intent.get_if<Intent::Create>();
  if (!c) return std::nullopt;
  Create request = create_request(*c);
  auto made = Engine::make_create(request, request.parent, copy ? &*copy : nullptr, origin, priority);
  if (!made) return std::nullopt;
  return ReadyCreate{std::move(request), std::move(*made)};
}

// Queues one intent through the engine's journaling steps inside the open transaction, a create
// from its rows made ahead when it has them. The parents checked by earlier creates of the
// transaction are kept until a modify or delete, which may change one of them.
Result<void> queue(Store& store, const Intent& intent, const std::optional<Spooled>& copy,
                   const std::optional<ReadyCreate>& made, const std::optional<std::string>& origin,
                   std::uint8_t priority, Engine::CheckedParents& parents) {
  const Spooled* spooled = copy ? &*copy : nullptr;
  if (made) {
    return Engine::enqueue_made_create(store, made->request, made->made, spooled, origin, priority,
                                       &parents);
  }
  if (const auto* c = intent.get_if<Intent::Create>()) {
    NORETH_TRY(Engine::enqueue_create(store, create_request(*c), spooled, origin, priority, &parents));
    return {};
  }
  parents.clear();
  if (const auto* m = intent.get_if<Intent::Modify>()) {
    const Item item = NORETH_TRY(store.item(m->node.id));
    const Modify request{m->node.id, item.version, m->name, m->parent, std::nullopt, m->op_id};
    NORETH_TRY(Engine::enqueue_modify(store, request, m->content ? spooled : nullptr,
                                      m->base ? &*m->base : nullptr, origin, priority));
  } else {
    const auto& d = intent.get<Intent::Delete>();
    const Item item = NORETH_TRY(store.item(d.node.id));
    const Delete request{d.node.id, item.version, d.op_id};
    NORETH_TRY(Engine::enqueue_delete(store, request, origin, priority, &d.children));
  }
  return {};
}

// A file the agent may not read: its copy is refused until its permissions change, which the
// user must be told of, else the folder would look in step while the file never goes up.
bool unreadable(const Error& error) {
  return error.is(Error::Kind::Io) && (error.number() == EACCES || error.number() == EPERM);
}

// Records a refusal that no later pass can overcome, a lack of room or a file that may not be
// read as a problem at `shown`, with the failure's text.
void refuse(std::vector<FolderProblem>& problems, const std::string& shown, const Error& error) {
  if (!permanent(error) && !out_of_space(error) && !unreadable(error)) return;
  problems.push_back(mirrored::failure_problem(shown, error, "retry"));
}

// A batch of intents, spooled and ready for its transaction.
struct Batch {
  std::size_t end = 0;  // one past its last intent
  // The intents to queue, in order, each with its copy when it needs one.
  std::vector<std::pair<std::size_t, std::optional<Spooled>>> kept;
  // The text of each kept intent's pending effect, and each kept create's rows, made while
  // spooling: none of it is made under the store's lock.
  std::vector<std::string> effects;
  std::vector<std::optional<ReadyCreate>> creates;
  // The intents whose copy failed, with the failure, in order.
  std::vector<std::pair<std::size_t, Error>> refused;
  std::chrono::steady_clock::duration took{};  // spooling it
};

void remove_copies(const Batch& batch) {
  for (const auto& kept : batch.kept) remove_copy(kept.second);
}

// What `work` threw; none when it returned.
template <class Work>
std::exception_ptr thrown_by(Work&& work) {
  try {
    work();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// A batch whose copies are written and not yet flushed.
struct WrittenBatch {
  std::size_t at = 0;   // its first intent
  std::size_t end = 0;  // one past its last intent
  // The spool job of each intent from `at` on; none for an intent without a copy, or whose
  // source path cannot be formed.
  std::vector<std::optional<std::size_t>> job_of;
  std::optional<engine::SpoolWrites> writes;  // none when no intent needs a copy
  std::chrono::steady_clock::duration took{};  // writing it
};

// Writes the copy of every new or changed file of the batch that starts at `at`, unflushed.
WrittenBatch write_batch(Engine& engine, const LocalTree& tree, const std::vector<Intent>& intents,
                         std::size_t at) {
  const auto start = std::chrono::steady_clock::now();
  WrittenBatch written;
  written.at = at;
  written.end = journal_batch_end(intents, at);
  written.job_of.resize(written.end - at);

  // Spool jobs, in intent order.
  engine::SpoolRequest jobs;
  for (std::size_t i = at; i < written.end; ++i) {
    if (!needs_spool(intents[i])) continue;
    const std::string& rel = intents[i].holds<Intent::Create>()
                                 ? intents[i].get<Intent::Create>().entry.path
                                 : intents[i].get<Intent::Modify>().entry.path;
    if (auto source = tree.path(rel)) {
      written.job_of[i - at] = jobs.size();
      jobs.emplace_back(std::move(*source), intents[i].op_id());
    }
  }
  if (!jobs.empty()) written.writes.emplace(engine.spool_written(jobs));
  written.took = std::chrono::steady_clock::now() - start;
  return written;
}

// Flushes a written batch's copies and their directory: the batch is ready once its copies are
// on disk. Then pairs every intent with its copy and makes the kept intents' texts and rows.
Batch flush_batch(Engine& engine, const std::vector<Intent>& intents,
                  const std::optional<std::string>& origin, std::uint8_t priority,
                  WrittenBatch written) {
  const auto start = std::chrono::steady_clock::now();
  Batch batch;
  batch.end = written.end;
  std::vector<Result<Spooled>> copies;
  if (written.writes) copies = engine.spool_flushed(std::move(*written.writes));

  // Pair every intent with its copy; one whose copy failed is not journaled.
  for (std::size_t i = written.at; i < batch.end; ++i) {
    if (!needs_spool(intents[i])) {
      batch.kept.emplace_back(i, std::nullopt);
      continue;
    }
    const auto job = written.job_of[i - written.at];
    if (!job || *job >= copies.size()) continue;
    if (!copies[*job]) {
      batch.refused.emplace_back(i, std::move(copies[*job]).error());
      continue;
    }
    batch.kept.emplace_back(i, std::move(*copies[*job]));
  }
  batch.effects.reserve(batch.kept.size());
  batch.creates.reserve(batch.kept.size());
  for (const auto& [i, copy] : batch.kept) {
    batch.effects.push_back(effect_of(intents[i], copy).to_text());
    batch.creates.push_back(make_create(intents[i], copy, origin, priority));
  }
  batch.took = written.took + (std::chrono::steady_clock::now() - start);
  return batch;
}

// The batches of a journaling, spooled in order on two threads of their own: one writes a
// batch's copies while the other flushes the batch written before (and makes its rows), so
// that the flushes' waits overlap the next batch's writes. At most kSpoolAhead batches are
// written or ready and not yet taken: spooling goes on while a transaction waits for the store,
// and stops so far ahead. Whatever ends the journaling, both threads are joined before this is
// gone, and the copies of every batch spooled and not taken are removed.
class Spooler {
 public:
  Spooler(Engine& engine, const LocalTree& tree, const std::vector<Intent>& intents,
          const std::optional<std::string>& origin, std::uint8_t priority)
      : engine_(engine),
        tree_(tree),
        intents_(intents),
        origin_(origin),
        priority_(priority) {
    writer_ = std::thread([this] { write_all(); });
    try {
      flusher_ = std::thread([this] { flush_all(); });
    } catch (...) {
      end();
      writer_.join();
      throw;
    }
  }
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;
  ~Spooler() {
    end();
    writer_.join();
    flusher_.join();
    for (const Batch& batch : ready_) remove_copies(batch);
    written_.clear();  // their copies are removed with them
  }

  // The next batch once it is spooled, in order; none once every batch was taken. Rethrows
  // what ended the spooling, once the batches spooled before it were taken.
  std::optional<Batch> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !ready_.empty() || flushing_over_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    Batch batch = std::move(ready_.front());
    ready_.pop_front();
    --held_;
    lock.unlock();
    changed_.notify_all();
    return batch;
  }

 private:
  // Sets the flag and tells the waiting threads.
  void over(bool& flag) {
    {
      const std::lock_guard lock(mu_);
      flag = true;
    }
    changed_.notify_all();
  }
  // Has both threads stop at their next look.
  void end() { over(ended_); }

  // Writes the batches in order, each once fewer than kSpoolAhead are held.
  void write_all() {
    for (std::size_t at = 0; at < intents_.size();) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return ended_ || error_ || held_ < kSpoolAhead; });
        if (ended_ || error_) break;
        ++held_;
      }
      std::optional<WrittenBatch> written;
      const std::exception_ptr error =
          thrown_by([&] { written.emplace(write_batch(engine_, tree_, intents_, at)); });
      const std::lock_guard lock(mu_);
      if (error) {
        error_ = error;
        break;
      }
      at = written->end;
      written_.push_back(std::move(*written));
      changed_.notify_all();
    }
    over(writing_over_);
  }

  // Flushes the written batches in order, until the writer is over and none is left.
  void flush_all() {
    for (;;) {
      std::optional<WrittenBatch> written;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return ended_ || !written_.empty() || writing_over_; });
        if (ended_) return;
        if (written_.empty()) break;
        written.emplace(std::move(written_.front()));
        written_.pop_front();
      }
      std::optional<Batch> batch;
      const std::exception_ptr error = thrown_by([&] {
        batch = flush_batch(engine_, intents_, origin_, priority_, std::move(*written));
      });
      {
        const std::lock_guard lock(mu_);
        if (error) {
          error_ = error;
          break;
        }
        ready_.push_back(std::move(*batch));
      }
      changed_.notify_all();
    }
    over(flushing_over_);
  }

  Engine& engine_;
  const LocalTree& tree_;
  const std::vector<Intent>& intents_;
  const std::optional<std::string>& origin_;
  const std::uint8_t priority_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WrittenBatch> written_;  // written, in order, not yet being flushed
  std::deque<Batch> ready_;           // spooled, in order, not yet taken
  std::size_t held_ = 0;              // batches being written, written or ready, not taken
  std::exception_ptr error_;
  bool writing_over_ = false;   // the writer has stopped: every batch written, or a failure
  bool flushing_over_ = false;  // the flusher has stopped: nothing left to flush, or a failure
  bool ended_ = false;
  std::thread writer_;
  std::thread flusher_;
};

// What every batch of a journaling shares.
struct Queuing {
  Engine& engine;
  std::optional<std::string> origin;  // the folder
  const std::vector<Intent>& intents;
  const std::vector<std::string>& shown;
  std::uint8_t priority;
};

// Queues a run of the batch's creates made ahead (kept[from, to)) with their pending effects,
// their rows written with statements of many rows: what queuing each in turn writes. False as
// soon as one is refused; a failure of the database ends it with that failure.
Result<bool> queue_run(const Queuing& q, Store& store, const Batch& batch,
                       std::size_t from, std::size_t to, Engine::CheckedParents& parents,
                       std::set<std::string>& ids) {
  if (from == to) return true;
  std::vector<Engine::MadeRun> run;
  run.reserve(to - from);
  for (std::size_t k = from; k < to; ++k) {
    const std::optional<Spooled>& copy = batch.kept[k].second;
    run.push_back({&batch.creates[k]->request, &batch.creates[k]->made, copy ? &*copy : nullptr});
  }
  if (auto queued = Engine::enqueue_made_creates(store, run, q.origin, q.priority, &parents);
      !queued) {
    if (queued.error().is(Error::Kind::Database)) return fail(std::move(queued).error());
    return false;
  }
  // Wide: the rows' foreign key makes SQLite journal each statement.
  NORETH_TRY(sqlite::run_rows(
      store.conn, {.head = "INSERT INTO folder_effects VALUES ", .row = "(?,?,?)", .wide = true},
      to - from, {}, [&](sqlite::RowBinder& st, int first, std::size_t r) -> Result<void> {
        NORETH_TRY(st.bind(first, *q.origin));
        NORETH_TRY(st.bind(first + 1, q.intents[batch.kept[from + r].first].op_id()));
        return st.bind(first + 2, batch.effects[from + r]);
      }));
  for (std::size_t k = from; k < to; ++k) ids.insert(q.intents[batch.kept[k].first].op_id());
  return true;
}

// Queues the batch's intents in the open transaction, each with its pending effect; the ids
// queued. With `problems`, each intent runs under its own savepoint: a refused one leaves
// nothing, its copy is removed, its problem recorded, and the rest go on. Without, the first
// refusal ends it with nothing (std::nullopt), for the transaction to be rolled back, and the
// creates made ahead are queued in runs (queue_run). A failure of the database ends it with
// that failure.
Result<std::optional<std::set<std::string>>> queue_batch(const Queuing& q, Store& store,
                                                         const Batch& batch,
                                                         std::vector<FolderProblem>* problems) {
  const bool savepoints = problems != nullptr;
  Engine::CheckedParents parents;
  std::set<std::string> ids;
  std::size_t run_from = 0;  // the first create of the run not queued yet
  for (std::size_t k = 0; k < batch.kept.size(); ++k) {
    if (!savepoints && batch.creates[k]) continue;
    if (!savepoints) {
      if (!NORETH_TRY(queue_run(q, store, batch, run_from, k, parents, ids))) return std::nullopt;
      run_from = k + 1;
    }
    const auto& [i, copy] = batch.kept[k];
    const Intent& intent = q.intents[i];
    if (savepoints) NORETH_TRY(store.conn.execute_cached("SAVEPOINT intent"));
    Result<void> queued =
        queue(store, intent, copy, batch.creates[k], q.origin, q.priority, parents);
    if (!queued) {
      if (queued.error().is(Error::Kind::Database)) return fail(std::move(queued).error());
      if (!savepoints) return std::nullopt;
      NORETH_TRY(store.conn.execute_cached("ROLLBACK TO intent"));
      NORETH_TRY(store.conn.execute_cached("RELEASE intent"));
      remove_copy(copy);
      refuse(*problems, q.shown[i], queued.error());
      continue;
    }
    const std::string& op_id = intent.op_id();
    NORETH_TRY(store.conn.execute_cached(kInsertEffect, *q.origin, op_id, batch.effects[k]));
    if (savepoints) NORETH_TRY(store.conn.execute_cached("RELEASE intent"));
    ids.insert(op_id);
  }
  if (!savepoints &&
      !NORETH_TRY(queue_run(q, store, batch, run_from, batch.kept.size(), parents, ids)))
    return std::nullopt;
  return ids;
}

// Removes the copies of a batch that was not committed (when dropped armed).
struct UncommittedCopies {
  const Batch& batch;
  bool armed = true;
  ~UncommittedCopies() {
    if (armed) remove_copies(batch);
  }
};

// Journals a batch in one transaction: without savepoints first, and only when an intent is
// refused, rolled back and run again with a savepoint per intent. The ids journaled. A failure
// of the database ends it with the transaction rolled back and the batch's copies removed,
// unless the commit itself failed: that one may have reached the disk.
Result<std::set<std::string>> journal_batch(const Queuing& q, const Batch& batch,
                                            std::vector<FolderProblem>& problems) {
  UncommittedCopies uncommitted{batch};
  auto store = q.engine.db();
  std::optional<std::set<std::string>> ids;
  std::optional<sqlite::Transaction> tx;
  for (std::vector<FolderProblem>* refusals :
       {static_cast<std::vector<FolderProblem>*>(nullptr), &problems}) {
    tx.reset();
    tx.emplace(NORETH_TRY(store->conn.begin()));
    ids = NORETH_TRY(queue_batch(q, *store, batch, refusals));
    if (ids) break;
  }
  uncommitted.armed = false;
  NORETH_TRY(tx->commit());
  return std::move(*ids);
}

}  // namespace

std::size_t journal_batch_end(std::size_t intents, std::size_t at) {
  return std::min(intents, at + (at == 0 ? kJournalBatch : kJournalLaterBatch));
}

std::size_t journal_batches(std::size_t intents) {
  std::size_t batches = 0;
  for (std::size_t at = 0; at < intents; at = journal_batch_end(intents, at)) ++batches;
  return batches;
}

std::size_t journal_batch_end(const std::vector<Intent>& intents, std::size_t at) {
  const std::size_t end = journal_batch_end(intents.size(), at);
  std::uint64_t bytes = 0;
  for (std::size_t i = at; i < end; ++i) {
    const std::uint64_t copy = copy_bytes(intents[i]);
    if (i > at && (bytes >= kJournalBatchBytes || copy > kJournalBatchBytes - bytes)) return i;
    bytes += copy;
  }
  return end;
}

std::size_t journal_batches(const std::vector<Intent>& intents) {
  std::size_t batches = 0;
  for (std::size_t at = 0; at < intents.size(); at = journal_batch_end(intents, at)) ++batches;
  return batches;
}

void journal_order(std::vector<Intent>& intents) {
  const auto large = [](const Intent& intent) {
    return waited_for_by_none(intent) && copy_bytes(intent) >= kJournalBatchBytes;
  };
  const auto first_large = std::stable_partition(
      intents.begin(), intents.end(), [&](const Intent& intent) { return !large(intent); });
  std::stable_sort(first_large, intents.end(),
                   [](const Intent& a, const Intent& b) { return copy_bytes(a) < copy_bytes(b); });
}

std::vector<std::string> shown_paths(const FolderRecord& record,
                                     const std::vector<Intent>& intents) {
  std::vector<std::string> out;
  out.reserve(intents.size());
  for (const Intent& intent : intents) out.push_back(shown_path(record, intent));
  return out;
}

Result<std::set<std::string>> journal_groups(Engine& engine, const std::string& folder_id,
                                             const LocalTree& tree,
                                             const std::vector<Intent>& intents,
                                             const std::vector<std::string>& shown, bool bulk,
                                             std::vector<FolderProblem>& problems,
                                             const JournalSteps& steps) {
  // The copies of operations that finish meanwhile are removed once the journaling has ended:
  // their removal would slow the flushes of the copies journaled here.
  const engine::SpoolRemovals::Hold removals_held = engine.spool_removals().hold();
  const Queuing queuing{engine, folder_id, intents, shown,
                        bulk ? std::uint8_t{1} : std::uint8_t{0}};
  const auto stopped = [&steps] { return steps.stop && steps.stop(); };
  std::set<std::string> journaled;
  if (intents.empty() || stopped()) return journaled;

  // The batches are spooled ahead on a thread of their own while earlier ones are journaled;
  // one is journaled only if the journaling still goes on once the one before is committed,
  // and the copies of those not journaled are removed.
  Spooler spooler(engine, tree, intents, queuing.origin, queuing.priority);
  while (std::optional<Batch> current = spooler.take()) {
    engine.timed("folder.spool", std::chrono::steady_clock::now() - current->took);
    for (const auto& [i, error] : current->refused) refuse(problems, shown[i], error);
    const auto journaling = std::chrono::steady_clock::now();
    auto batch = NORETH_TRY(journal_batch(queuing, *current, problems));
    engine.timed("folder.journal", journaling);
    journaled.merge(batch);
    if (steps.committed) steps.committed();
    if (current->end >= intents.size() || stopped()) break;
  }
  return journaled;
}

Result<std::set<std::string>> enqueue_intents(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, std::vector<Intent> intents,
                                              bool bulk) {
  journal_order(intents);
  std::vector<FolderProblem> problems;
  auto journaled = journal_groups(engine, record.folder.id, tree, intents,
                                  shown_paths(record, intents), bulk, problems, {});
  for (FolderProblem& p : problems) record.folder.problems.push_back(std::move(p));
  if (!journaled) return journaled;
  record.folder.pending = NORETH_TRY(folder_effects(engine, record.folder.id)).size();
  if (!journaled->empty()) (void)engine.emit();
  return journaled;
}

}  // namespace noreth::folders
