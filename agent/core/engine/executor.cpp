// The transfer executor: runs of planning and jobs over the operation queue, the jobs
// themselves, the held folders and the in-flight set.
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>
#include <system_error>
#include <type_traits>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/pending_view.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/task_set.hpp"
#include "base/async/wait.hpp"
#include "base/async/wake.hpp"
#include "base/pages.hpp"

namespace noreth {

namespace transfer = engine::transfer;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEmitEvery = std::chrono::milliseconds(250);
// How often a run asks the store for the queue's changes while only its own jobs wrote the
// queue: when the store is free after kAskEvery; after kAskAtLeastEvery, while the store is
// busy, it has another thread look whether another connection wrote (which the next step
// then asks about) rather than wait for the store itself.
constexpr auto kAskEvery = std::chrono::milliseconds(250);
constexpr auto kAskAtLeastEvery = std::chrono::seconds(2);

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A set of queue positions: one bit per position, in blocks of 4096 found by their first
// position. The positions a run holds lie close together: a few blocks take them all in, and
// a position costs no allocation.
class Positions {
 public:
  bool contains(std::int64_t seq) const {
    const Block* block = find(seq >> kShift);
    return block && ((*block)[word(seq)] >> bit(seq) & 1U) != 0;
  }
  void insert(std::int64_t seq) {
    auto& block = blocks_[seq >> kShift];
    if (!block) block = std::make_unique<Block>();
    (*block)[word(seq)] |= std::uint64_t{1} << bit(seq);
    last_ = {seq >> kShift, block.get()};
  }
  void erase(std::int64_t seq) {
    if (Block* block = find(seq >> kShift)) (*block)[word(seq)] &= ~(std::uint64_t{1} << bit(seq));
  }

 private:
  static constexpr int kShift = 12;
  using Block = std::array<std::uint64_t, (1U << kShift) / 64>;
  static std::size_t word(std::int64_t seq) {
    return static_cast<std::size_t>(seq & ((1 << kShift) - 1)) / 64;
  }
  static unsigned bit(std::int64_t seq) { return static_cast<unsigned>(seq & 63); }
  Block* find(std::int64_t key) const {
    if (last_.second && last_.first == key) return last_.second;
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return nullptr;
    last_ = {key, it->second.get()};
    return it->second.get();
  }

  std::unordered_map<std::int64_t, std::unique_ptr<Block>> blocks_;
  mutable std::pair<std::int64_t, Block*> last_{0, nullptr};  // the block used last
};

// What a run knows of an operation one of its jobs holds: its queue position (none when its
// view did not have it) and whether a mirrored folder queued it.
struct Holding {
  std::optional<std::int64_t> seq;
  bool folder = false;
};

// The ids a run put into the in-flight set; whatever is left goes out when the run ends, by
// whatever exit (an Error, cancellation, or its frame destroyed). The table nodes of ids given
// back are kept and used again for ids taken later: a planning step that takes a batch's ids
// then allocates nothing for them (a long queue takes hundreds at every step).
class Taken {
 public:
  explicit Taken(Engine& engine) : engine_(engine) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { release_all(); }

  // Inserts the id into the in-flight set; the caller holds the in-flight lock.
  void take_locked(const std::string& id, Holding holding) {
    auto& flights = engine_.claims.in_flight;
    if (spare_flights_.empty()) {
      flights.insert(id);
    } else {
      auto node = take_spare(spare_flights_);
      node.value() = id;  // its text keeps its capacity: an id that fits allocates nothing
      keep(spare_flights_, flights.insert(std::move(node)).node);
    }
    if (spare_ids_.empty()) {
      ids_.insert_or_assign(id, holding);
      return;
    }
    auto node = take_spare(spare_ids_);
    node.key() = id;
    node.mapped() = holding;
    auto put = ids_.insert(std::move(node));
    if (!put.inserted) {
      put.position->second = holding;
      keep(spare_ids_, std::move(put.node));
    }
  }
  // Takes the id out of the in-flight set; what the run knew of it, when it had taken it.
  std::optional<Holding> release(const std::string& id) {
    {
      std::lock_guard lock(engine_.claims.mu);
      keep(spare_flights_, engine_.claims.in_flight.extract(id));
    }
    auto node = ids_.extract(id);
    if (node.empty()) return std::nullopt;
    const Holding holding = node.mapped();
    keep(spare_ids_, std::move(node));
    return holding;
  }
  void release_all() {
    if (ids_.empty()) return;
    std::lock_guard lock(engine_.claims.mu);
    for (const auto& [id, holding] : ids_) engine_.claims.in_flight.erase(id);
    ids_.clear();
  }
  const std::unordered_map<std::string, Holding>& held() const { return ids_; }

 private:
  using Ids = std::unordered_map<std::string, Holding>;

  template <class Node>
  static Node take_spare(std::vector<Node>& spare) {
    Node node = std::move(spare.back());
    spare.pop_back();
    return node;
  }
  template <class Node>
  static void keep(std::vector<Node>& spare, Node node) {
    if (!node.empty()) spare.push_back(std::move(node));
  }

  Engine& engine_;
  Ids ids_;
  // Nodes of ids given back, for ids taken later (as many at most as the run ever held).
  std::vector<engine::transfer::IdSet::node_type> spare_flights_;
  std::vector<Ids::node_type> spare_ids_;
};

// Calls f(id) for every operation id a job carries.
template <class F>
void each_job_id(const transfer::Job& job, F&& f) {
  std::visit(
      [&](const auto& j) {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, transfer::One>) {
          f(j.op_id);
        } else if constexpr (std::is_same_v<J, transfer::Batch>) {
          for (const std::string& id : j.op_ids) f(id);
        } else {
          for (const auto& entry : j.entries) f(entry.first);
        }
      },
      job);
}

UploadEntry upload_entry(const OpMeta& op) {
  return UploadEntry{op.op_id, op.name, op.origin, op.size};
}

// The view's uploads, borrowed from it while it is unchanged.
std::vector<UploadView> uploads_of(const transfer::PendingView& pending,
                                   const transfer::IdSet& held) {
  std::vector<UploadView> out;
  out.reserve(pending.size());
  memory::fault_in(out.data(), out.capacity() * sizeof(UploadView), memory::kFilledAtOnce);
  pending.each([&](const OpMeta& op) {
    if (transfer::sends_bytes(op, held)) out.push_back({op.op_id, op.name, &op.origin, op.size});
    return true;
  });
  return out;
}

bool aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<Engine::JobResults> job_task(std::shared_ptr<Engine> engine, transfer::Job job) {
  auto run = engine->run_job(std::move(job));
  Engine::JobResults results = co_await std::move(run);
  co_return results;
}

// The state of one executor run, and its steps.
class Run {
 public:
  Run(std::shared_ptr<Engine> engine, asio::any_io_executor executor,
      std::optional<std::string> folder, std::function<bool()> stop, transfer::IdSet held,
      std::function<void(const std::string&)> ended)
      : engine_(std::move(engine)),
        folder_(std::move(folder)),
        stop_(std::move(stop)),
        ended_(std::move(ended)),
        held_(std::move(held)),
        feed_(engine_->db()->queue_feed()),
        taken_(*engine_),
        running_(std::move(executor)),
        last_emit_(Clock::now()) {}

  // Plans and starts what may start now (nothing when halted, stopped or full); with
  // `ask_store`, from the store's own answer rather than the committed state.
  Result<void> plan(bool ask_store = false) {
    read_committed_ = false;
    if (halted_ || running_.size() >= transfer::kSlots || (stop_ && stop_())) return {};
    const auto start = Clock::now();
    const auto cpu_start = thread_cpu();
    NORETH_TRY(refresh(ask_store));

    // Files whose sending is the most of a batch's work, new since the batch size was last
    // decided, are shared out over every slot, not only the free ones: the running jobs free
    // theirs soon. The size found is kept while those files last, so that the slots that free
    // one at a time take batches of it, not of what is left over the slots free at that moment.
    if (arrived_files_ > 0 && !transfer::bytes_bound(arrived_files_, arrived_bytes_)) {
      batch_cap_ = transfer::kMaxBatch;
      arrived_files_ = 0;
      arrived_bytes_ = 0;
    }
    const bool spread = arrived_files_ > 0;
    std::size_t batch_size = 0;
    std::vector<transfer::PlannedJob> jobs;
    {
      std::lock_guard lock(engine_->claims.mu);
      jobs = transfer::plan(
          transfer::PlanInput{
              .pending = {},  // taken from the view
              .folder = folder_,
              .in_flight = &engine_->claims.in_flight,
              .failed = &failed_,
              .blocked_nodes = &blocked_,
              .held_folders = &held_,
              .running = running_.size(),
              .running_heavy = heavy_running_,
              .spread_over = spread ? transfer::kSlots : 0,
              .batch_cap = spread ? transfer::kMaxBatch : batch_cap_,
              .batch_size = &batch_size,
              .stats = nullptr,
              .folder_nodes = nullptr,
              .scratch = &scratch_,
              .job_ops = &job_ops_,
          },
          pending_);
      // The planner told each id's operation in the view: no id is looked up.
      std::size_t at = 0;
      for (const auto& planned : jobs) {
        each_job_id(planned.job, [&](const std::string& id) {
          const OpMeta& op = *job_ops_[at++];
          own_.insert(op.seq);
          pending_.mark_taken(op, true);
          taken_.take_locked(id, Holding{op.seq, op.origin.has_value()});
        });
      }
    }
    if (spread && std::any_of(jobs.begin(), jobs.end(), [](const transfer::PlannedJob& planned) {
          return std::holds_alternative<transfer::Batch>(planned.job);
        })) {
      batch_cap_ = batch_size;
      arrived_files_ = 0;
      arrived_bytes_ = 0;
    }
    if (unlisted_) list_job_uploads();
    planning_ += Clock::now() - start;
    planning_cpu_ += thread_cpu() - cpu_start;
    for (auto& planned : jobs) {
      if (planned.heavy) ++heavy_running_;
      async::TaskId id = running_.spawn(job_task(engine_, std::move(planned.job)));
      heavy_of_[id] = planned.heavy;
    }
    list_uploads();
    return {};
  }

  bool idle() const { return running_.empty(); }
  // Whether the last planning step read the committed state rather than the store itself.
  bool read_committed() const { return read_committed_; }
  // Whether the run waits for the next commit as well as for a job's end: its last planning
  // step left slots free and read the committed state beside a writer, whose transaction may
  // bring work (a journal commit).
  bool waits_for_commits() const {
    return read_committed_ && !halted_ && running_.size() < transfer::kSlots;
  }
  async::TaskSet<Engine::JobResults>& running() { return running_; }

  // Records the outcomes of one finished job.
  Result<void> finished(async::Finished<Engine::JobResults> done) {
    if (auto heavy = heavy_of_.extract(done.id); !heavy.empty() && heavy.mapped()) --heavy_running_;
    // A job that ended without answering leaves its ids taken until the run ends.
    if (done.result) {
      for (auto& [id, outcome] : *done.result) NORETH_TRY(record(id, std::move(outcome)));
    }
    engine_->flush_waiters.notify_all();
    if (Clock::now() - last_emit_ > kEmitEvery || running_.empty()) {
      NORETH_TRY(engine_->emit());
      last_emit_ = Clock::now();
    }
    return {};
  }

  // The end of a run that nothing cut short.
  Result<Engine::ExecutorRun> end() {
    // Operations of jobs that ended without answering are read again from the store.
    for (const auto& [id, holding] : taken_.held()) {
      if (!holding.seq) continue;
      pending_.mark_taken(*holding.seq, false);
      reread(*holding.seq);
    }
    taken_.release_all();
    engine_->flush_waiters.notify_all();
    if (folder_work_) engine_->folder_wake.notify();
    if (!first_failure_ && !folder_) {
      auto store = engine_->db();
      NORETH_TRY(store->set_meta("state", "idle"));
      NORETH_TRY(store->set_meta("last_error", ""));
    }
    NORETH_TRY(refresh(/*ask_store=*/true));
    list_uploads();
    NORETH_TRY(engine_->emit());
    return Engine::ExecutorRun{std::move(first_failure_), completed_, planning_, store_wait_,
                               planning_cpu_};
  }

  // Drops the running jobs and gives their ids back.
  asio::awaitable<void> abandon() {
    co_await running_.shutdown();
    taken_.release_all();
  }

 private:
  // Brings the run's view of the queue up to date with what changed since its last read (the
  // whole queue the first time), and the meter's waiting uploads with it. The run's own
  // operations need no reading: while a job holds them the planner passes them by, and a job
  // that finishes them tells the view (record). So while nothing else wrote the queue on this
  // connection, the store is asked only now and then, when it is free (or when `ask_store`),
  // since only it sees the writes of other connections. Between those asks, the changes others
  // wrote are read on the reader of the committed state, so that the planning never waits for
  // the writer's transaction: what it has not committed yet is read by a later step.
  Result<void> refresh(bool ask_store = false) {
    auto known = [this](std::int64_t seq) { return own_.contains(seq); };
    const auto now = Clock::now();
    read_committed_ = false;
    std::optional<Engine::StoreGuard> store;
    if (!ask_store && reread_.empty()) {
      if (auto past = feed_.past_known(pending_.cursor(), known)) {
        if (now - last_asked_ >= kAskEvery) store = engine_->try_db();
        if (!store) {
          if (now - last_asked_ >= kAskAtLeastEvery) look_for_other_writers(now);
          pending_.skip_to(*past);
          return {};
        }
      }
    }
    CommittedReads* reads = ask_store ? nullptr : engine_->planning_reads();
    if (!store && reads) {
      if (now - last_asked_ >= kAskEvery) store = engine_->try_db();
      if (!store) {
        if (now - last_asked_ >= kAskAtLeastEvery) look_for_other_writers(now);
        QueueChanges changes;
        {
          std::lock_guard lock(reads->mu);
          changes =
              NORETH_TRY(feed_.committed_changes(reads->store, pending_.cursor(), known, reread_));
        }
        reread_.clear();
        read_committed_ = true;
        apply(std::move(changes));
        return {};
      }
    }
    if (!store) {
      store.emplace(engine_->db());
      store_wait_ += Clock::now() - now;
    }
    QueueChanges changes = NORETH_TRY((*store)->pending_changes(pending_.cursor(), known, reread_));
    store.reset();
    last_asked_ = Clock::now();
    reread_.clear();
    apply(std::move(changes));
    return {};
  }

  // Applies the changes a refresh read to the view and the meter's waiting uploads.
  void apply(QueueChanges changes) {
    auto applied = pending_.apply(std::move(changes));
    if (applied.reload) {
      for (const auto& [id, holding] : taken_.held()) mark_taken(id, holding);
      unlisted_ = true;
      arrived_files_ = 0;
      arrived_bytes_ = 0;
      newest_ = 0;
      pending_.each([&](const OpMeta& op) {
        arrived(op, 0);
        return true;
      });
      return;
    }
    const std::int64_t known_through = newest_;
    std::vector<UploadEntry> listed;
    std::vector<std::string> removed = std::move(applied.gone);
    for (std::string& id : applied.changed) {
      if (auto holding = taken_.held().find(id); holding != taken_.held().end())
        mark_taken(id, holding->second);
      const OpMeta* op = pending_.find(id);
      if (op && transfer::sends_bytes(*op, held_)) {
        arrived(*op, known_through);
        listed.push_back(upload_entry(*op));
      } else {
        removed.push_back(std::move(id));
      }
    }
    if (!listed.empty() || !removed.empty()) engine_->meter().update_uploads(listed, removed);
  }

  // Counts an operation the view read, when it was queued after position `known_through`,
  // among those the next planning step decides the batch size for.
  void arrived(const OpMeta& op, std::int64_t known_through) {
    newest_ = std::max(newest_, op.seq);
    if (op.seq <= known_through || !transfer::sends_bytes(op, held_)) return;
    ++arrived_files_;
    arrived_bytes_ += op.size;
  }

  // Rebuilds the meter's list of waiting uploads from the view when the view was read whole
  // since. A planning step does it once its jobs have started, so that the rebuild (of a whole
  // queue) does not hold them back: it lists their uploads before they start
  // (list_job_uploads), and a listed upload keeps the progress reported into it.
  void list_uploads() {
    if (!unlisted_) return;
    unlisted_ = false;
    engine_->meter().queue_uploads(uploads_of(pending_, held_));
  }
  // Lists the uploads of the jobs planned last in the meter, for their progress.
  void list_job_uploads() {
    std::vector<UploadEntry> listed;
    for (const OpMeta* op : job_ops_) {
      if (transfer::sends_bytes(*op, held_)) listed.push_back(upload_entry(*op));
    }
    if (!listed.empty()) engine_->meter().update_uploads(listed, {});
  }

  // Has a thread of the blocking pool look, once the store is free, whether another
  // connection wrote the database; if so, the feed stops answering and the next step reads
  // the queue's changes. One look at a time.
  void look_for_other_writers(Clock::time_point now) {
    if (looking_->exchange(true)) return;
    last_asked_ = now;
    async::BlockingPool::shared().submit(
        [engine = std::weak_ptr<Engine>(engine_), looking = looking_](std::stop_token) {
          if (auto alive = engine.lock()) {
            // A failed look is no loss: the next step that finds the store free asks it.
            (void)alive->db()->notice_other_writers();
          }
          looking->store(false);
        });
  }

  // Marks a held operation that the view read again (which clears its mark) as taken.
  void mark_taken(const std::string& id, const Holding& holding) {
    const OpMeta* op = holding.seq ? pending_.find(id) : nullptr;
    if (op && op->seq == *holding.seq) pending_.mark_taken(*op, true);
  }

  // The run no longer knows the state of the operation at `seq`: the next refresh reads it.
  void reread(std::int64_t seq) {
    own_.erase(seq);
    reread_.push_back(seq);
  }

  Result<void> record(const std::string& id, Result<void> outcome) {
    const std::optional<Holding> holding = taken_.release(id);
    const std::optional<std::int64_t> seq = holding ? holding->seq : std::nullopt;
    if (outcome) {
      ++completed_;
      engine_->meter().done(id);
      // A job finishes what it answers success for: it is no longer pending and never will be
      // again, so its later writes are known as well.
      if (seq) pending_.drop(*seq);
    } else {
      if (seq) {
        pending_.mark_taken(*seq, false);
        reread(*seq);
      }
      const Error& error = outcome.error();
      engine_->meter().failed(id);
      failed_.insert(id);
      auto queued = NORETH_TRY(engine_->db()->operation(id));
      if (queued && queued->pending) {
        NORETH_TRY(engine_->db()->failed(queued->operation, error));
        const std::string& node = queued->operation.node_id;
        blocked_.insert(node);
        for (auto& below : NORETH_TRY(engine_->db()->subtree(node))) blocked_.insert(below);
      }
      NORETH_TRY(engine_->set_error(error));
      if (transfer::halts(error)) halted_ = true;
      if (!first_failure_) first_failure_ = error;
    }
    if (ended_) ended_(id);
    if (holding && holding->folder && !folder_) folder_work_ = true;
    return {};
  }

  std::shared_ptr<Engine> engine_;
  std::optional<std::string> folder_;
  std::function<bool()> stop_;
  std::function<void(const std::string&)> ended_;  // told each operation whose outcome is recorded
  transfer::IdSet held_;
  transfer::PendingView pending_;
  // The view was read whole and the meter's list of waiting uploads is still to be rebuilt
  // from it (list_uploads).
  bool unlisted_ = false;
  transfer::PlanScratch scratch_;  // planning's tables, reused by every step
  // The files to send that the view read since the batch size was last decided, and the size
  // kept for batches meanwhile.
  std::size_t arrived_files_ = 0;
  std::uint64_t arrived_bytes_ = 0;
  std::size_t batch_cap_ = transfer::kMaxBatch;
  std::int64_t newest_ = 0;  // the last queue position the view read
  std::vector<const OpMeta*> job_ops_;  // the operations of the jobs planned last
  QueueFeed feed_;
  bool read_committed_ = false;     // the last refresh read on the reader of the committed state
  Clock::time_point last_asked_{};  // when the store was last asked for the queue's changes
  // Whether a look for other writers is under way (look_for_other_writers).
  std::shared_ptr<std::atomic<bool>> looking_ = std::make_shared<std::atomic<bool>>(false);
  // The queue positions of the operations this run's jobs hold or finished (whose writes need
  // no reading), and the positions to read again.
  Positions own_;
  std::vector<std::int64_t> reread_;
  // Declared before the jobs: when a run is dropped, its jobs are cancelled first and its ids
  // given back after.
  Taken taken_;
  async::TaskSet<Engine::JobResults> running_;
  std::map<async::TaskId, bool> heavy_of_;
  std::size_t heavy_running_ = 0;
  transfer::IdSet failed_;
  transfer::IdSet blocked_;
  std::uint64_t completed_ = 0;
  std::optional<Error> first_failure_;
  bool halted_ = false;
  bool folder_work_ = false;
  Clock::time_point last_emit_;
  std::chrono::nanoseconds planning_{0};
  std::chrono::nanoseconds store_wait_{0};  // the part of planning_ spent waiting for the store
  std::chrono::nanoseconds planning_cpu_{0};  // the thread's processor time in planning_
};

}  // namespace

asio::awaitable<Result<Engine::ExecutorRun>> Engine::run_executor(
    std::optional<std::string> folder, std::function<bool()> stop,
    std::function<void(const std::string&)> ended) {
  auto held = held_folders();
  if (!held) co_return fail(std::move(held).error());
  auto executor = co_await asio::this_coro::executor;
  Run run(shared_from_this(), executor, std::move(folder), std::move(stop), std::move(*held),
          std::move(ended));

  std::optional<Error> broken;   // the engine's own machinery failed
  std::exception_ptr cancelled;  // the run itself was cancelled while it waited
  // Every commit from the run's start on, also one made while the run was not waiting.
  auto published = queue_published->listen();
  for (;;) {
    std::optional<async::Finished<JobResults>> done;
    try {
      if (auto planned = run.plan(); !planned) {
        broken = std::move(planned).error();
        break;
      }
      // A run that found nothing to start in the committed state asks the store before it
      // ends: a transaction under way then (a journal commit) may have queued work.
      if (run.idle() && run.read_committed()) {
        if (auto planned = run.plan(/*ask_store=*/true); !planned) {
          broken = std::move(planned).error();
          break;
        }
      }
      if (run.idle()) break;
      if (run.waits_for_commits()) {
        auto waiting = async::wait_first(run.running().ended(), published);
        if (co_await std::move(waiting) == 1) continue;  // plans again
        done = run.running().try_next();
        if (!done) continue;
      } else {
        auto next = run.running().next();
        done = co_await std::move(next);
      }
    } catch (...) {
      cancelled = std::current_exception();
    }
    if (cancelled || !done) break;
    // Every job that has ended by now is recorded before the next planning step, so that it
    // sees all the free slots at once and sizes its batches over them.
    for (; done; done = run.running().try_next()) {
      if (auto recorded = run.finished(std::move(*done)); !recorded) {
        broken = std::move(recorded).error();
        break;
      }
    }
    if (broken) break;
  }

  if (broken || cancelled) {
    // Wait for the dropped jobs to end before their ids are given back, so that no other run
    // takes an operation that a dropped job still works on.
    if (cancelled && aborted(cancelled)) co_await asio::this_coro::reset_cancellation_state();
    co_await run.abandon();
    flush_waiters.notify_all();  // a run that ends wakes its waiters, whatever the exit
    if (cancelled) std::rethrow_exception(cancelled);
    co_return fail(std::move(*broken));
  }
  co_return run.end();
}

asio::awaitable<Result<std::uint64_t>> Engine::flush() {
  std::function<bool()> never = [] { return false; };
  auto run = run_executor(std::nullopt, std::move(never));
  Result<ExecutorRun> outcome = co_await std::move(run);
  if (!outcome) co_return fail(std::move(outcome).error());
  if (outcome->first_failure) co_return fail(std::move(*outcome->first_failure));
  co_return outcome->completed;
}

asio::awaitable<Engine::JobResults> Engine::run_job(transfer::Job job) {
  const auto start = Clock::now();
  const char* label = std::holds_alternative<transfer::One>(job)     ? "transfer.single"
                      : std::holds_alternative<transfer::Batch>(job) ? "transfer.batch"
                                                                     : "transfer.tree";
  auto inner = run_job_inner(std::move(job));
  JobResults results = co_await std::move(inner);
  timed(label, start);
  co_return results;
}

asio::awaitable<Engine::JobResults> Engine::run_job_inner(transfer::Job job) {
  if (auto* one = std::get_if<transfer::One>(&job)) {
    JobResults results;
    auto queued = db()->operation(one->op_id);
    if (!queued) {
      results.emplace_back(one->op_id, fail(std::move(queued).error()));
    } else if (!*queued || !(*queued)->pending) {
      results.emplace_back(one->op_id, Result<void>());  // finished or cancelled meanwhile
    } else {
      Operation op = std::move((*queued)->operation);
      auto performed = perform(op);
      Result<void> outcome = co_await std::move(performed);
      results.emplace_back(one->op_id, std::move(outcome));
    }
    co_return results;
  }
  if (auto* batch = std::get_if<transfer::Batch>(&job)) {
    auto run = perform_batch(std::move(batch->op_ids));
    JobResults results = co_await std::move(run);
    co_return results;
  }
  auto& tree = std::get<transfer::Tree>(job);
  auto run = perform_tree(std::move(tree.key), std::move(tree.entries));
  JobResults results = co_await std::move(run);
  co_return results;
}

Result<transfer::IdSet> Engine::held_folders() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return held_folders(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<transfer::IdSet> Engine::held_folders(std::int64_t now_unix) {
  auto store = db();
  // A pause end that is not a whole number counts as none: the folder stays paused.
  auto st = NORETH_TRY(
      store->conn.prepare("SELECT id,"
                          "CAST(COALESCE(json_extract(payload,'$.paused'),0) AS INTEGER),"
                          "CASE json_type(payload,'$.pause_until') WHEN 'integer' "
                          "THEN json_extract(payload,'$.pause_until') END,"
                          "json_extract(payload,'$.removing') IS NOT NULL "
                          "FROM folder_roots"));
  transfer::IdSet held;
  while (NORETH_TRY(st.step())) {
    const bool paused = NORETH_TRY(st.boolean(1));
    std::optional<std::int64_t> until;
    if (!st.is_null(2)) until = NORETH_TRY(st.int64(2));
    const bool removing = NORETH_TRY(st.boolean(3));
    if (removing || (paused && (!until || *until > now_unix))) held.insert(NORETH_TRY(st.text(0)));
  }
  return held;
}

bool Engine::claimed(std::string_view op_id) {
  std::lock_guard lock(claims.mu);
  return claims.in_flight.contains(std::string(op_id));
}

}  // namespace noreth
