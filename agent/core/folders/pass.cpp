#include "agent/core/folders/pass.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/guard.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/incremental.hpp"
#include "agent/core/folders/journal.hpp"
#include "agent/core/folders/lifecycle.hpp"
#include "agent/core/folders/reconcile.hpp"
#include "agent/core/folders/registration.hpp"
#include "agent/core/folders/views.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/timers.hpp"
#include "base/async/wake.hpp"

namespace noreth::folders {

namespace {

using Steady = std::chrono::steady_clock;

// Runs blocking work of the pass (scans, hashing, spooling) on the shared blocking pool.
template <class F>
auto off_thread(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto job = [work = std::move(work)](std::stop_token) mutable { return work(); };
  auto running = async::BlockingPool::shared().run(std::move(job));
  co_return co_await std::move(running);
}

bool has_problem(const std::vector<FolderProblem>& problems, const FolderProblem& p) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const FolderProblem& q) { return q.path == p.path && q.code == p.code; });
}

void add_problem(std::vector<FolderProblem>& problems, FolderProblem p) {
  if (!has_problem(problems, p)) problems.push_back(std::move(p));
}

// Adds the problem, or replaces the one with the same path and code (its message may be newer):
// a failure met again by each pass shows once.
void put_problem(std::vector<FolderProblem>& problems, FolderProblem p) {
  auto same = std::find_if(problems.begin(), problems.end(), [&](const FolderProblem& q) {
    return q.path == p.path && q.code == p.code;
  });
  if (same == problems.end()) {
    problems.push_back(std::move(p));
  } else {
    *same = std::move(p);
  }
}

// Puts the refusals of a journaling that ran beside the execution where a journaling done
// before it would have put them: after the problems of `at` entries, before those the
// execution added since (an execution's problem that one of them now comes before is dropped,
// as it would not have been added).
void hand_back(std::vector<FolderProblem>& problems, std::size_t at,
               std::vector<FolderProblem> refused) {
  if (refused.empty()) return;
  std::vector<FolderProblem> added(std::make_move_iterator(problems.begin() + at),
                                   std::make_move_iterator(problems.end()));
  problems.resize(at);
  for (FolderProblem& p : refused) problems.push_back(std::move(p));
  for (FolderProblem& p : added) add_problem(problems, std::move(p));
}

bool is_error_state(const std::vector<FolderProblem>& problems) {
  return std::any_of(problems.begin(), problems.end(),
                     [](const FolderProblem& p) { return !p.code.starts_with("skipped_"); });
}

std::int64_t unix_now(const Engine& engine) {
  return std::chrono::floor<std::chrono::seconds>(engine.config().wall_clock())
      .time_since_epoch()
      .count();
}

// The state of the executor-driving part of a pass.
struct Execution {
  Steady::time_point started;
  std::uint64_t start_count = 0;
  std::optional<Error> halt;
};

// Whether local changes arrived after the pass began and the pass has run long enough to give
// way to the next one, which scans them.
bool yields(Engine& engine, const Execution& run) {
  return engine.config().steady_clock() - run.started > kYieldAfter &&
         engine.local_change_count.load() != run.start_count;
}

// The folder's effects left, and of their pending operations those a job holds and those
// waiting.
Result<JournalCounts> in_progress(Engine& engine, std::string_view folder_id) {
  return journal_counts(engine, folder_id,
                        [&engine](std::string_view op_id) { return engine.claimed(op_id); });
}

// The journaling of a pass's intents on the blocking pool, beside the pass's execution: each
// batch is spooled and flushed, then committed while later ones are spooled, and the executor
// takes up what is committed while the rest is still being journaled. It owns what it reads (never
// the folder's record) and keeps the engine alive: the pass waits for its end, and then reads its
// problems and outcome, but a pass whose frame is destroyed unresumed (its io_context going) cannot
// wait.
class Journaling {
 public:
  // Starts journaling `intents` of the folder, timing "folder.enqueue" from `start`.
  static std::shared_ptr<Journaling> start(Engine& engine, const FolderRecord& record,
                                           std::shared_ptr<const LocalTree> tree,
                                           std::vector<Intent> intents, bool bulk,
                                           Steady::time_point start) {
    journal_order(intents);
    auto self = std::shared_ptr<Journaling>(new Journaling);
    self->engine_ = engine.shared_from_this();
    self->tree_ = std::move(tree);
    self->folder_id_ = record.folder.id;
    self->shown_ = shown_paths(record, intents);
    self->intents_ = std::move(intents);
    self->bulk_ = bulk;
    self->start_ = start;
    self->batches_ = journal_batches(self->intents_);
    async::BlockingPool::shared().submit(
        [self](std::stop_token stop) { self->run(std::move(stop)); });
    return self;
  }

  // No further batch is journaled (the one under way is still committed).
  void stop() { stopping_.store(true); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Whether it ended with a failure.
  bool failed() const { return ended() && !outcome_; }

  // Waits until a batch has been committed and more are to come, or it has ended: the executor
  // has work then, and a pass of one batch runs it as before, after the journaling.
  asio::awaitable<void> first_batch() {
    while (!ended() && !(committed_.load() > 0 && committed_.load() < batches_)) {
      co_await progressed_.wait();
    }
  }
  // Waits for the next committed batch or the end (at once while a signal of either is unseen).
  asio::awaitable<void> progress() { co_await progressed_.wait(); }
  async::Wake& progressed() { return progressed_; }
  // Stops it and waits until it has ended, riding out every cancellation that arrives
  // meanwhile: the first one met is kept in `cancelled` (unless one is there already), for the
  // caller to go on with once the journaling no longer works on the engine. A caller that was
  // cancelled resets its cancellation state before it awaits this (or the await itself throws).
  asio::awaitable<void> end(std::exception_ptr& cancelled) {
    if (cancelled) stop();
    while (!ended()) {
      try {
        if (cancelled) co_await asio::this_coro::reset_cancellation_state();
        auto waiting = progressed_.wait();
        co_await std::move(waiting);
      } catch (...) {
        if (!cancelled) cancelled = std::current_exception();
        stop();
      }
    }
  }

  // Once ended: the refusals' problems and the ids journaled, or the failure.
  std::vector<FolderProblem>& problems() { return problems_; }
  Result<std::set<std::string>>& outcome() { return outcome_; }

 private:
  Journaling() = default;

  void run(std::stop_token stop) {
    const JournalSteps steps{
        .stop = [&] { return stopping_.load() || stop.stop_requested(); },
        .committed =
            [&] {
              committed_.fetch_add(1);
              progressed_.notify();
            },
    };
    try {
      outcome_ =
          journal_groups(*engine_, folder_id_, *tree_, intents_, shown_, bulk_, problems_, steps);
    } catch (const std::exception& e) {
      outcome_ = fail(Error::io(std::string("journaling stopped: ") + e.what()));
    }
    // Nothing reads the intents once they are journaled, while the execution often runs on for
    // much longer: a large first sync would hold every new file's intent until the pass ends.
    std::vector<Intent>().swap(intents_);
    std::vector<std::string>().swap(shown_);
    if (outcome_) {
      engine_->timed("folder.enqueue", start_);
      if (!outcome_->empty()) (void)engine_->emit();
    }
    ended_.store(true, std::memory_order_release);
    progressed_.notify();
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const LocalTree> tree_;
  std::string folder_id_;
  std::vector<Intent> intents_;
  std::vector<std::string> shown_;
  bool bulk_ = false;
  Steady::time_point start_;
  std::atomic<bool> stopping_{false};
  std::size_t batches_ = 0;  // to be journaled, set before the journaling starts
  std::atomic<std::size_t> committed_{0};
  std::atomic<bool> ended_{false};
  async::Wake progressed_;
  // Written by the journaling alone until `ended_`.
  std::vector<FolderProblem> problems_;
  Result<std::set<std::string>> outcome_ = std::set<std::string>{};
};

// Stops the journaling of a pass that ends by any exit.
struct StopJournaling {
  explicit StopJournaling(std::shared_ptr<Journaling> j) : journal(std::move(j)) {}
  std::shared_ptr<Journaling> journal;
  StopJournaling(const StopJournaling&) = delete;
  StopJournaling& operator=(const StopJournaling&) = delete;
  ~StopJournaling() { journal->stop(); }
};

// What the completion beside one executor run folded, for the pass to take over after the run.
struct Beside {
  async::Wake run_ended;
  EndedOperations ended;  // the operations the run ended, not folded yet
  std::uint64_t folded = 0;
  std::vector<FolderProblem> problems;
};

// One executor run of the folder, signalling its end to the completion beside it. A run that
// halts (the service unreachable, the session gone) stops the journaling at once, before its end
// is timed: no batch is journaled after it, while the effects of the run are still being folded.
asio::awaitable<Result<Engine::ExecutorRun>> run_executor(Engine& engine, std::string id,
                                                          std::function<bool()> stop,
                                                          Beside& beside, Execution& run,
                                                          Journaling& journal) {
  const auto start = Steady::now();
  auto running =
      engine.run_executor(std::move(id), std::move(stop),
                          [&beside](const std::string& op_id) { beside.ended.add(op_id); });
  auto executed = co_await std::move(running);
  if (executed) {
    if (executed->first_failure && engine::transfer::halts(*executed->first_failure)) {
      run.halt = engine::transfer::replicate(*executed->first_failure);
      journal.stop();
    }
    engine.timed("executor.run", start);
  }
  beside.run_ended.notify();
  co_return executed;
}

// Folds the effects of the operations the run has ended while it runs, whenever jobs have
// finished since the last completion began, so that the run's end leaves only the last ones to
// fold. Each completion reads only the effects of the operations ended since the one before
// (and those it left). Ends once the run has.
asio::awaitable<Result<void>> complete_beside(Engine& engine, FolderRecord& record,
                                              const std::shared_ptr<const LocalTree>& tree,
                                              Beside& beside) {
  auto finished = engine.flush_waiters.listen();
  for (;;) {
    auto waiting = async::wait_first(beside.run_ended, finished);
    if (co_await std::move(waiting) == 0) co_return Result<void>{};
    auto completing = off_thread(
        [&] { return complete_effects(engine, record, tree, beside.problems, beside.ended); });
    auto completed = co_await std::move(completing);
    beside.folded += NORETH_CO_TRY(std::move(completed));
  }
}

// Drives the executor until the folder's effects are folded and the journaling has ended, the
// pass must give way, the executor halts or nothing moves any more. While the journaling goes
// on, the executor takes up each batch as it is committed and the pass neither gives way nor
// ends: where it would end, it waits for the next batch. A halt stops the journaling, and so
// does a failure of it, which stops the executor as well.
asio::awaitable<Result<void>> execute(Engine& engine, FolderRecord& record,
                                      const std::shared_ptr<const LocalTree>& tree, Execution& run,
                                      Journaling& journal) {
  const auto now = [&] { return engine.config().steady_clock(); };
  auto last_emit = now();
  auto last_progress = now();
  const std::string& id = record.folder.id;
  // The pass gives way only once everything it planned is journaled.
  const auto gives_way = [&engine, &run, &journal] {
    return journal.ended() && yields(engine, run);
  };
  for (;;) {
    if (journal.failed()) break;
    bool done = false;
    const JournalCounts left = NORETH_CO_TRY(in_progress(engine, id));
    if (left.effects == 0) {
      done = true;
    } else {
      if (gives_way()) break;

      // The effects of finished jobs are folded while the run goes on; the record is left to
      // that completion until the run has ended and the completion with it.
      Beside beside;
      auto running_executor = run_executor(
          engine, id, [&journal, &gives_way] { return journal.failed() || gives_way(); }, beside,
          run, journal);
      auto completing_beside = complete_beside(engine, record, tree, beside);
      using namespace asio::experimental::awaitable_operators;
      auto both = std::move(running_executor) && std::move(completing_beside);
      auto [executed, completed_beside] = co_await std::move(both);
      const Engine::ExecutorRun outcome = NORETH_CO_TRY(std::move(executed));
      NORETH_CO_TRY(std::move(completed_beside));

      std::vector<FolderProblem> problems = std::move(beside.problems);
      auto completing =
          off_thread([&] { return complete_effects(engine, record, tree, problems); });
      auto completed = co_await std::move(completing);
      const std::uint64_t folded = beside.folded + NORETH_CO_TRY(std::move(completed));
      for (FolderProblem& p : problems) add_problem(record.folder.problems, std::move(p));

      const JournalCounts remaining = NORETH_CO_TRY(in_progress(engine, id));
      record.folder.pending = remaining.effects;
      record.folder.uploading = remaining.effects;
      if (now() - last_emit > kEmitEvery) {
        record.folder.state = "syncing";
        emit_folder(engine, record.folder);
        last_emit = now();
      }
      if (run.halt) break;

      const auto [effects, running, waiting] = remaining;
      if (folded == 0 && outcome.completed == 0) {
        if (running == 0 || now() - last_progress >= kProgressWindow) {
          done = true;
        } else {
          auto finished = engine.flush_waiters.listen();
          async::Deadline step(kProgressStep);
          auto waiting_for_work = async::wait_first(finished, step, journal.progressed());
          co_await std::move(waiting_for_work);
          continue;
        }
      } else {
        last_progress = now();
        done = running == 0 && waiting == 0;
      }
    }
    if (!done) continue;
    if (journal.ended()) break;
    auto next_batch = journal.progress();
    co_await std::move(next_batch);
    last_progress = now();
  }
  co_return Result<void>{};
}

// Whether the record and the engine leave a pass nothing of their own to act on: the folder
// is idle, without problems, approvals, pause or removal, registered and snapshotted, and the
// engine is neither paused nor owed a pull.
bool settled(const Engine& engine, const FolderRecord& record) {
  return !engine.paused() && !engine.pull_owed.load() && !record.removing && !record.paused &&
         !record.pause_until && !record.delete_approved && !record.restore_approved &&
         record.registered && record.snapshot_done && record.folder.state == "idle" &&
         record.folder.pending == 0 && record.folder.problems.empty();
}

// Times "folder.pass" from `start` to its end.
struct PassSpan {
  PassSpan(const Engine& e, Steady::time_point s) : engine(e), start(s) {}
  PassSpan(const PassSpan&) = delete;
  PassSpan& operator=(const PassSpan&) = delete;
  ~PassSpan() { engine.timed("folder.pass", start); }
  const Engine& engine;
  Steady::time_point start;
};

// What a pass keeps to tell at its end what its folder is known to be (see incremental.hpp).
struct Follow {
  Begun begun;
  std::uint64_t pause_switches = 0;  // of the engine at the start
  bool full = false;                 // the pass compared the whole folder
  std::optional<Summaries> whole;    // the summaries of a full pass's scan
  bool again = false;  // settled, but it changed more than it can name: compare once more
  std::set<std::string, std::less<>> covered;  // the plan's (see Planned)
};

// Drops the folder's model at every end of a pass that does not keep it: a model left half
// brought up to date is never trusted.
class ModelHold {
 public:
  explicit ModelHold(std::shared_ptr<Memo> memo) : memo_(std::move(memo)) {}
  ModelHold(const ModelHold&) = delete;
  ModelHold& operator=(const ModelHold&) = delete;
  ~ModelHold() {
    if (!kept_) memo_->model.reset();
  }
  Memo& memo() { return *memo_; }
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<Memo> memo_;
  bool kept_ = false;
};

// Sets the model a pass that ended without a failure leaves: what a full pass's scan showed, or
// the model an incremental pass brought up to date; with the places it leaves to look at again.
// None when something it leaves cannot be told by a place, or the engine was paused or owed a
// pull meanwhile, or the effects left were too many to read (`left` none). What is kept for
// the next run: the model of a pass that left the folder settled, with the places to look at
// again.
std::optional<StoredModel> follow_up(Engine& engine, const FolderRecord& record, Follow& follow,
                                     ModelHold& hold,
                                     const std::optional<std::vector<PendingEffect>>& left,
                                     std::string text) {
  Memo& memo = hold.memo();
  if (!left) return std::nullopt;
  auto places = left_places(record, *left);
  // Items left to queued work at places it does not name: that work ends without deciding them.
  if (places) {
    places->insert(follow.covered.begin(), follow.covered.end());
    if (places->size() > kMaxPlaces) places.reset();
  }
  if (engine.pause_switches() != follow.pause_switches || engine.pull_owed.load()) {
    return std::nullopt;
  }
  if (!places) {
    // Settled, problems and effects left aside, the places are only too many to name (as after
    // a first pass that agreed on a large folder): a pass right after that finds the folder in
    // step keeps the model, and the first change after it is compared alone.
    follow.again = left->empty() && settled(engine, record);
    return std::nullopt;
  }
  if (follow.full) {
    if (!follow.whole) return std::nullopt;
    Model m;
    m.dirs = std::move(follow.whole->dirs);
    m.skipped = std::move(follow.whole->skipped);
    m.full_at = follow.begun.at;
    memo.model = std::move(m);
  } else if (!memo.model) {
    return std::nullopt;
  }
  Model& m = *memo.model;
  m.record = std::move(text);
  m.seq = follow.begun.seq;
  m.watch = follow.begun.watch;
  m.carried = std::move(*places);
  hold.keep();
  if (!left->empty() || !settled(engine, record)) return std::nullopt;
  return StoredModel{m.record, m.seq, digest_outside(m.dirs, m.carried), m.carried};
}

// Records the outcome on the folder, saves, announces and reports it; logs the problems that
// the folder did not show before the pass (`shown`).
asio::awaitable<PassResult> finish(Engine& engine, FolderRecord& record,
                                   const std::set<std::string>& queued, Execution& run,
                                   Follow& follow, ModelHold& hold,
                                   const std::vector<FolderProblem>& shown) {
  std::optional<Error> final_error = std::move(run.halt);
  auto failing = failing_effects(engine, record.folder.id);
  if (!failing) co_return std::unexpected(Pass::failed(std::move(failing).error()));
  for (const auto& [effect, error] : *failing) {
    const std::string path = effect.local ? effect.local->path : effect.path;
    add_problem(record.folder.problems, FolderProblem::make(path, error, "retry"));
    if (!final_error && queued.contains(effect.op_id)) final_error = Error::api(error, 0);
  }
  auto listed = in_progress(engine, record.folder.id);
  if (!listed) co_return std::unexpected(Pass::failed(std::move(listed).error()));
  const std::size_t left = listed->effects;
  Folder& folder = record.folder;
  folder.pending = left;
  folder.uploading = left;
  folder.downloading = 0;
  if (is_error_state(folder.problems)) {
    folder.state = "error";
  } else {
    folder.state = left == 0 ? "idle" : "syncing";
  }
  if (left == 0) folder.last_synced = state::now(engine.config().wall_clock);
  std::optional<StoredModel> kept;
  if (!final_error) {
    if (auto text = record.to_text()) {
      // The effects left name places to look at again; with none left there is nothing to
      // read, and past what a model may carry they are not read at all (no model is kept).
      std::optional<std::vector<PendingEffect>> effects_left;
      if (left == 0) {
        effects_left.emplace();
      } else if (left <= kMaxPlaces) {
        auto read = folder_effects(engine, folder.id);
        if (!read) co_return std::unexpected(Pass::failed(std::move(read).error()));
        effects_left = std::move(*read);
      }
      kept = follow_up(engine, record, follow, hold, effects_left, std::move(*text));
      // The pass that compares the folder again follows at once: the folder is not idle before
      // it has ended (a change made meanwhile would cost a whole comparison).
      if (follow.again) folder.state = "syncing";
    }
  }
  const auto keep = [&](Store& store) { return store_model(store, folder.id, kept); };
  if (auto saved = save_folder(engine, record, keep); !saved) {
    co_return std::unexpected(Pass::failed(std::move(saved).error()));
  }
  log_new_problems(engine, folder, shown);
  emit_folder(engine, folder);
  auto reporting = report_folder(engine, folder);
  (void)co_await std::move(reporting);
  if (final_error) co_return std::unexpected(Pass::reported(std::move(*final_error)));
  co_return folder;
}

// The problems of the pass's first completion.
struct Prepared {
  std::vector<FolderProblem> problems;
};

// Fails with "root_replaced" when the folder's root is no longer the one the folder was added on.
Result<void> same_root(const FolderRecord& record, const LocalTree& tree) {
  const std::string identity = NORETH_TRY(local_tree::file_identity(tree.root()));
  if (identity != record.root_identity) return fail(mirrored::folder_error("root_replaced"));
  return {};
}

// The checks before any work: the root, removal, pause, access and the root's identity. True
// when the pass ends there with the folder (removed, paused).
asio::awaitable<Result<bool>> check(Engine& engine, FolderRecord& record,
                                    const std::shared_ptr<const LocalTree>& tree) {
  if (tree->root() != std::filesystem::path(record.folder.path)) {
    co_return fail(Error::invalid("LocalTree root differs from configured folder"));
  }
  if (record.removing) {
    auto removing = remove_folder_remote(engine, record, *record.removing);
    auto removed = co_await std::move(removing);
    NORETH_CO_TRY(std::move(removed));
    co_return true;
  }
  if (engine.paused() ||
      (record.paused && (!record.pause_until || *record.pause_until > unix_now(engine)))) {
    auto reporting = report_folder(engine, record.folder);
    (void)co_await std::move(reporting);
    co_return true;
  }
  if (record.paused) engine.executor_wake.notify();  // its held operations may run again
  record.paused = false;
  record.pause_until.reset();
  record.folder.paused_until.reset();

  NORETH_CO_TRY(engine.ensure_space_access());
  NORETH_CO_TRY(same_root(record, *tree));
  co_return false;
}

// A pass that found the folder as the pass before left it, in step: the folder's final state as
// a full pass that found nothing to do records it, saved, announced and reported, with the model
// (already set on the folder's memo) kept, for the next run too.
asio::awaitable<PassResult> finish_quiet(Engine& engine, FolderRecord& record, Follow& follow,
                                         ModelHold& hold) {
  Folder& folder = record.folder;
  folder.pending = 0;
  folder.uploading = 0;
  folder.downloading = 0;
  folder.state = "idle";
  folder.last_synced = state::now(engine.config().wall_clock);
  std::optional<StoredModel> kept;
  if (auto text = record.to_text()) {
    Model& m = *hold.memo().model;
    m.record = std::move(*text);
    m.seq = follow.begun.seq;
    m.watch = follow.begun.watch;
    hold.keep();
    kept = StoredModel{m.record, m.seq, digest_outside(m.dirs, m.carried), m.carried};
  }
  const auto keep = [&](Store& store) { return store_model(store, folder.id, kept); };
  if (auto saved = save_folder(engine, record, keep); !saved) {
    co_return std::unexpected(Pass::failed(std::move(saved).error()));
  }
  emit_folder(engine, folder);
  auto reporting = report_folder(engine, folder);
  (void)co_await std::move(reporting);
  co_return folder;
}

// How a pass may tell its folder is as the pass before left it, short of comparing it.
enum class Shortcut : std::uint8_t {
  None,    // compare (all of it, or the changed places)
  Known,   // the watcher noted nothing and no node changed: nothing to look at
  Walk,    // the model is there, its watch is not: walk the tree and compare the digests
  Stored,  // only the kept model of an earlier run: walk the tree, summarize, compare
};

// Whether the folder, settled at the start, is as the model (or the kept model) left it, by
// the shortcut allowed; sets the model when the kept one holds. Anything that cannot be told
// answers no. A kept model that left places to look at again, or older than the last node
// change, answers no with the model set from the walk, its places and its last node change:
// the pass compares what those name.
asio::awaitable<bool> unchanged(Engine& engine, const FolderRecord& record,
                                const std::shared_ptr<const LocalTree>& tree, Shortcut shortcut,
                                const Follow& follow, ModelHold& hold) {
  auto effects = in_progress(engine, record.folder.id);
  if (!effects || effects->effects != 0) co_return false;
  switch (shortcut) {
    case Shortcut::None:
      co_return false;
    case Shortcut::Known:
      co_return true;
    case Shortcut::Walk: {
      const auto walk_start = Steady::now();
      auto digesting = off_thread([&] { return tree->scan_digest(); });
      auto digest = co_await std::move(digesting);
      engine.timed("folder.walk", walk_start);
      if (!digest || *digest != hold.memo().model->digest()) co_return false;
      hold.memo().model->full_at = follow.begun.at;  // the walk went over the whole tree
      co_return true;
    }
    case Shortcut::Stored: {
      auto kept = stored_model(engine, record.folder.id);
      auto text = record.to_text();
      if (!kept || !*kept || !text || (*kept)->record != *text || (*kept)->seq > follow.begun.seq) {
        co_return false;
      }
      auto rules = record.folder.options.rules();
      if (!rules) co_return false;
      const auto walk_start = Steady::now();
      auto summarizing =
          off_thread([&] { return summarize_tree(*tree, record.folder.options, *rules); });
      auto summarized = co_await std::move(summarizing);
      engine.timed("folder.walk", walk_start);
      // The tree outside the places left to look at again is as the pass that kept the model
      // left it; at those places it may differ (a download done after that pass's walk).
      if (!summarized || digest_outside(summarized->dirs, (*kept)->carried) != (*kept)->digest) {
        co_return false;
      }
      Model m;
      m.dirs = std::move(summarized->dirs);
      m.skipped = std::move(summarized->skipped);
      m.full_at = follow.begun.at;
      if ((*kept)->carried.empty() && (*kept)->seq == follow.begun.seq) {
        hold.memo().model = std::move(m);
        co_return true;
      }
      m.record = std::move((*kept)->record);
      m.seq = (*kept)->seq;
      m.watch = follow.begun.watch;
      m.carried = std::move((*kept)->carried);
      hold.memo().model = std::move(m);
      co_return false;
    }
  }
  co_return false;
}

// The steps after the checks up to the end of the first completion: registration, the first
// snapshot and the completion of finished effects; the problems of that completion.
asio::awaitable<Result<Prepared>> prepare(Engine& engine, FolderRecord& record,
                                          const std::shared_ptr<const LocalTree>& tree) {
  if (!record.registered) {
    auto registering = register_folder(engine, record);
    auto registered = co_await std::move(registering);
    NORETH_CO_TRY(std::move(registered));
  }
  NORETH_CO_TRY(save_folder(engine, record));

  if (!record.snapshot_done) {
    auto listing = engine.snapshot_pages(record.folder.drive_node);
    auto listed = co_await std::move(listing);
    const Engine::Listing snapshot = NORETH_CO_TRY(std::move(listed));
    {
      // Applied like a page of remote changes, never in the middle of one.
      auto locking = engine.write_lock.lock();
      auto held = co_await std::move(locking);
      NORETH_CO_TRY(engine.db()->reconcile(snapshot.nodes, record.folder.drive_node, std::nullopt));
    }
    record.snapshot_done = true;
    NORETH_CO_TRY(save_folder(engine, record));
  }

  Prepared out;
  const auto start = Steady::now();
  auto completing =
      off_thread([&] { return complete_effects(engine, record, tree, out.problems); });
  auto completed = co_await std::move(completing);
  NORETH_CO_TRY(std::move(completed));
  engine.timed("folder.complete", start);
  co_return out;
}

// The planning half of a pass (see plan_folder); with a model, over the places that changed
// since it (which it brings up to date), and `widen` set (nothing done) when only a full pass can
// plan them.
asio::awaitable<Result<Planned>> plan(Engine& engine, FolderRecord& record,
                                      std::shared_ptr<const LocalTree> tree,
                                      std::vector<FolderProblem> problems, Model* model,
                                      const Begun* begun, bool& widen) {
  Views gathered_views;
  std::optional<Changed> changed;
  Views* views = &gathered_views;
  if (model) {
    const auto step = Steady::now();
    auto gathering =
        off_thread([&] { return gather_changed(engine, record, *tree, *model, *begun, problems); });
    auto gathered = co_await std::move(gathering);
    changed = NORETH_CO_TRY(std::move(gathered));
    if (!changed) {
      widen = true;
      co_return Planned{};
    }
    views = &changed->views;
    engine.timed("folder.changed", step);
  } else {
    auto gathering = off_thread([&] { return gather(engine, record, *tree, problems); });
    auto gathered = co_await std::move(gathering);
    gathered_views = NORETH_CO_TRY(std::move(gathered));
  }

  // The root may have been replaced while it was read (moved away and made anew, another disk
  // mounted there): what was read is then not the folder, and its missing items are no deletions.
  NORETH_CO_TRY(same_root(record, *tree));

  auto step = Steady::now();
  views->index = mirrored::identity_index(views->local, views->baseline);
  views->indexed = true;
  if (model && may_mass_delete(record, *views)) {
    widen = true;
    co_return Planned{};
  }
  auto guarding = guard_mass_delete(engine, record, views->baseline, views->local, views->index,
                                    views->remote, problems);
  auto guarded = co_await std::move(guarding);
  const GuardStep guard = NORETH_CO_TRY(std::move(guarded));
  if (guard.stopped) {
    co_return Planned{.stopped = true, .intents = {}, .scan = {}, .covered = {}, .summaries = {}};
  }
  engine.timed("folder.guard", step);

  record.folder.state = "syncing";
  record.folder.problems = std::move(problems);
  NORETH_CO_TRY(save_folder(engine, record));
  emit_folder(engine, record.folder);

  step = Steady::now();
  auto reconciling =
      reconcile_folder(engine, record, tree, *views, guard.restored, engine.config().wall_clock);
  Planned out;
  auto reconciled = co_await std::move(reconciling);
  out.intents = NORETH_CO_TRY(std::move(reconciled));
  out.scan = views->scan;
  out.covered = std::move(views->journal.moved);
  engine.timed("folder.reconcile", step);

  if (model) {
    take_made_folders(*changed, *model);
    const Region& region = changed->region;
    count_kept(changed->summaries, views->local,
               [&](std::string_view folder) { return region.summarizes(folder); });
    patch(*model, *changed);
    show_counts(record.folder, model->dirs, model->skipped);
  } else {
    count_local(record.folder, views->local);
    count_kept(views->summaries, views->local, [](std::string_view) { return true; });
    out.summaries = std::move(views->summaries);
  }
  record.delete_approved.reset();
  record.restore_approved.reset();
  NORETH_CO_TRY(save_folder(engine, record));
  co_return out;
}

}  // namespace

asio::awaitable<Result<Planned>> plan_folder(Engine& engine, FolderRecord& record,
                                             std::shared_ptr<const LocalTree> tree,
                                             std::vector<FolderProblem> problems) {
  bool widen = false;
  auto planning =
      plan(engine, record, std::move(tree), std::move(problems), nullptr, nullptr, widen);
  co_return co_await std::move(planning);
}

namespace {

// One pass of the folder (see folder_pass); `again` set when it asks for one more.
asio::awaitable<PassResult> one_pass(Engine& engine, const std::string& id,
                                     const std::shared_ptr<const LocalTree>& tree, bool& again) {
  const auto pass_start = Steady::now();
  Execution run;
  run.started = engine.config().steady_clock();
  run.start_count = engine.local_change_count.load();

  Follow follow;
  follow.pause_switches = engine.pause_switches();
  auto loaded = folder_header(engine, id);
  if (!loaded) co_return std::unexpected(Pass::failed(std::move(loaded).error()));
  FolderRecord record = std::move(*loaded);
  const bool settled_at_start = settled(engine, record);
  // The problems the folder shows as the pass begins: those found anew are logged.
  const std::vector<FolderProblem> shown = record.folder.problems;

  auto checking = check(engine, record, tree);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(Pass::failed(std::move(checked).error()));
  if (*checked) co_return record.folder;

  // What changed since the pass before: the watcher's notes and the last node change, taken
  // before anything is read.
  if (auto begun = begin_pass(engine, id)) {
    follow.begun = std::move(*begun);
  } else {
    co_return std::unexpected(Pass::failed(std::move(begun).error()));
  }
  ModelHold hold(memo_of(engine, id));
  record.baseline.note_changes(hold.memo().places_named);

  // Which way the pass goes.
  const EngineConfig& config = engine.config();
  Model* model = hold.memo().model ? &*hold.memo().model : nullptr;
  const auto text = record.to_text();
  const auto same_as = [&](const Model* m) { return m && text && *text == m->record; };
  // Whether the pass may compare only what changed since the model.
  const auto by_change_from = [&](const Model* m) {
    return same_as(m) && follow.begun.at - m->full_at < config.folder_rescan_every &&
           config.folder_passes_by_change && follow.begun.watch && m->watch == follow.begun.watch &&
           !engine.pull_owed.load() && !record.delete_approved && !record.restore_approved;
  };
  const bool same = same_as(model);
  bool by_change = by_change_from(model);
  if (settled_at_start) {
    Shortcut shortcut = Shortcut::None;
    const bool nothing_left = same && model->carried.empty() && follow.begun.seq == model->seq;
    if (by_change && nothing_left && follow.begun.noted.empty()) {
      shortcut = Shortcut::Known;
    } else if (!by_change && nothing_left) {
      shortcut = Shortcut::Walk;
    } else if (!model) {
      shortcut = Shortcut::Stored;
    }
    const auto quiet_start = Steady::now();
    auto looking = unchanged(engine, record, tree, shortcut, follow, hold);
    if (shortcut != Shortcut::None && co_await std::move(looking)) {
      auto finishing = finish_quiet(engine, record, follow, hold);
      auto finished = co_await std::move(finishing);
      engine.timed("folder.quiet", quiet_start);
      co_return finished;
    }
    // The kept model, found to hold, with places to look at again.
    model = hold.memo().model ? &*hold.memo().model : nullptr;
    by_change = by_change_from(model);
  }

  // A pass that compares everything is timed whole, however it ends; one that compares only the
  // changed places is timed so only when it widens to a full comparison.
  std::optional<PassSpan> span;
  bool incremental = by_change;
  if (incremental) {
    auto effects = folder_effects(engine, id);
    if (!effects) co_return std::unexpected(Pass::failed(std::move(effects).error()));
    if (auto rows = load_effect_rows(engine, record, *effects); !rows) {
      co_return std::unexpected(Pass::failed(std::move(rows).error()));
    }
  } else {
    span.emplace(engine, pass_start);
    const auto load_start = Steady::now();
    if (auto baseline = load_baseline(engine, record); !baseline) {
      co_return std::unexpected(Pass::failed(std::move(baseline).error()));
    }
    engine.timed("folder.load", load_start);
  }

  auto preparing = prepare(engine, record, tree);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(Pass::failed(std::move(prepared).error()));

  const auto plan_start = Steady::now();
  const std::vector<FolderProblem> first_problems = prepared->problems;
  bool widen = false;
  auto planning = plan(engine, record, tree, std::move(prepared->problems),
                       incremental ? model : nullptr, &follow.begun, widen);
  auto planned = co_await std::move(planning);
  if (planned && widen) {
    // Only a full pass can plan what changed: the whole baseline, and a full plan.
    incremental = false;
    span.emplace(engine, pass_start);
    const auto load_start = Steady::now();
    if (auto baseline = load_baseline(engine, record); !baseline) {
      co_return std::unexpected(Pass::failed(std::move(baseline).error()));
    }
    engine.timed("folder.load", load_start);
    auto planning_all = plan(engine, record, tree, first_problems, nullptr, nullptr, widen);
    planned = co_await std::move(planning_all);
  }
  engine.timed("folder.plan", plan_start);
  if (!planned) {
    Error error = std::move(planned).error();
    record.folder.state = "error";
    // Where and why, once: every later pass that fails alike finds the problem there.
    put_problem(record.folder.problems, mirrored::failure_problem(error.path(), error, "retry"));
    if (auto saved = save_folder(engine, record); !saved) {
      co_return std::unexpected(Pass::failed(std::move(saved).error()));
    }
    log_new_problems(engine, record.folder, shown);
    emit_folder(engine, record.folder);
    co_return std::unexpected(Pass::reported(std::move(error)));
  }
  if (planned->stopped) {
    log_new_problems(engine, record.folder, shown);  // the guard's, saved and sent by it
    co_return record.folder;
  }
  follow.full = !incremental;
  follow.whole = std::move(planned->summaries);
  follow.covered = std::move(planned->covered);
  // The journaling runs beside the execution: the executor starts once the first batch is
  // committed (after the journaling, when there is one batch), and the pass ends only after
  // the journaling has, whatever ended the execution.
  const bool bulk = planned->intents.size() >= kBulkIntents;
  // The copies of operations that finish during the pass are removed once its execution has
  // ended: removing them meanwhile slows the flushes of the commits still to come and the reads
  // of the copies still to be sent. The journaling keeps every copy on disk until its end, so
  // holding them on past it keeps no more of them at once.
  std::optional<engine::SpoolRemovals::Hold> removals_held(engine.spool_removals().hold());
  auto journal =
      Journaling::start(engine, record, tree, std::move(planned->intents), bulk, Steady::now());
  const StopJournaling stop_journal{journal};
  std::size_t problems_before = record.folder.problems.size();
  const auto execute_start = Steady::now();
  // A pass cancelled meanwhile (once or more) still waits for the journaling to end, as it waits
  // for every blocking step it started, before the cancellation goes on.
  std::exception_ptr cancelled;
  Result<void> executed;
  try {
    auto first = journal->first_batch();
    co_await std::move(first);
    problems_before = record.folder.problems.size();
    auto executing = execute(engine, record, tree, run, *journal);
    executed = co_await std::move(executing);
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!executed) journal->stop();
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  auto ending = journal->end(cancelled);
  co_await std::move(ending);
  if (cancelled) std::rethrow_exception(cancelled);
  if (!executed) co_return std::unexpected(Pass::failed(std::move(executed).error()));
  if (!journal->outcome()) {
    co_return std::unexpected(Pass::failed(std::move(journal->outcome()).error()));
  }
  const std::set<std::string>& queued = *journal->outcome();
  hand_back(record.folder.problems, problems_before, std::move(journal->problems()));
  engine.timed("folder.execute", execute_start);
  removals_held.reset();

  auto finishing = finish(engine, record, queued, run, follow, hold, shown);
  auto finished = co_await std::move(finishing);
  again = finished && follow.again;
  co_return finished;
}

}  // namespace

asio::awaitable<PassResult> folder_pass(Engine& engine, std::string id,
                                        std::shared_ptr<const LocalTree> tree) {
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  bool again = false;
  auto passing = one_pass(engine, id, tree, again);
  auto passed = co_await std::move(passing);
  if (!again) co_return passed;
  // A pass that settled the folder but changed too much to name is followed by one that
  // compares it again, once: finding it in step, that one keeps the model.
  bool more = false;
  auto settling = one_pass(engine, id, tree, more);
  co_return co_await std::move(settling);
}

}  // namespace noreth::folders
