// Planning cost: Store::pending_meta plus the planner, for 1,000, 10,000 and 100,000 pending
// operations (a mix of batchable files of mirrored folders, client changes and new folders),
// with how the cost grows per tenfold queue; and the step an executor run takes after a job
// of 256 operations finished: the queue's changes read into its view, then planning over it
// (which stops its walk once the answer is settled). Then the first read of a queue of small
// spooled files as a drain starts with one (long spool paths, rows of some 830 bytes): the
// first read, and the fastest of several against the floor of stepping through the same rows'
// columns without summarising them. Last, the planning steps of a whole drain over a view (its
// running jobs' operations marked), in processor time, against the same steps when each walk
// goes through the marked operations.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/core/engine/pending_view.hpp"
#include "agent/core/engine/transfer_plan.hpp"
#include "agent/core/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <class T>
T must(noreth::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "plan_bench: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

noreth::Operation make_op(int i) {
  noreth::Operation op;
  op.op_id = "op-" + std::to_string(i);
  op.action = i % 10 == 9 ? "modify" : "create";
  op.node_id = op.action == "create" ? "local:" + op.op_id : "node-" + std::to_string(i);
  op.item.id = op.node_id;
  op.item.parent = "folder-" + std::to_string(i % 100);
  op.item.name = "file " + std::to_string(i);
  op.item.kind = i % 50 == 0 ? "folder" : "file";
  op.item.size = static_cast<std::uint64_t>(i % 7) * 100'000;
  op.item.state = "uploading";
  if (op.item.kind == "file") {
    op.spool = "/spool/" + std::to_string(i);
    op.sha256 = std::string(64, 'a');
  }
  if (i % 4 != 0) op.origin = "mirror-" + std::to_string(i % 3);
  return op;
}

struct Timing {
  double read_ms = 0;  // Store::pending_meta
  double plan_ms = 0;  // the planner alone
};

Timing time_plan(noreth::Store& store, int rounds) {
  noreth::engine::transfer::IdSet empty;
  Timing t;
  std::size_t jobs = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto pending = must(store.pending_meta(), "pending_meta");
    auto read = Clock::now();
    noreth::engine::transfer::PlanInput in;
    in.pending = pending;
    in.in_flight = in.failed = in.blocked_nodes = in.held_folders = &empty;
    jobs += noreth::engine::transfer::plan(in).size();
    auto end = Clock::now();
    t.read_ms += std::chrono::duration<double, std::milli>(read - start).count() / rounds;
    t.plan_ms += std::chrono::duration<double, std::milli>(end - read).count() / rounds;
  }
  if (jobs == 0) std::fprintf(stderr, "plan_bench: nothing planned\n");
  return t;
}

// One executor step after 256 operations finished: changes read, applied, planned (ms).
double view_step(noreth::Store& store, int rounds) {
  namespace transfer = noreth::engine::transfer;
  transfer::PendingView view;
  view.apply(must(store.pending_changes(view.cursor()), "pending_changes"));
  transfer::IdSet empty;
  transfer::PlanScratch scratch;  // kept between steps, as a run keeps it
  double total = 0;
  std::int64_t next = 1;
  for (int r = 0; r < rounds; ++r) {
    auto st = must(store.conn.prepare("UPDATE operations SET pending=0 WHERE seq>=?1 AND seq<?2"),
                   "prepare");
    must(st.bind_all(next, next + 256), "bind");
    must(st.run(), "finish");
    next += 256;
    auto start = Clock::now();
    view.apply(must(store.pending_changes(view.cursor()), "pending_changes"));
    transfer::PlanInput in;
    in.in_flight = &empty;
    in.running = 7;
    in.scratch = &scratch;
    auto jobs = transfer::plan(in, view);
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (jobs.empty()) std::fprintf(stderr, "plan_bench: nothing planned\n");
  }
  return total / rounds;
}

// A queued upload as a drain's queue holds them: a new spooled file of 4 KiB of a mirrored
// folder, with a spool path of some 280 characters.
noreth::Operation drain_op(int i) {
  noreth::Operation op = make_op(i * 10 + 1);  // a file create of a mirrored folder
  op.item.size = 4096;
  op.spool = "/tmp/noreth-drain-bench-Xq81Zt/agent/spool/" + std::string(200, 's') + "/" +
             std::to_string(i) + ".part";
  return op;
}

// The fastest of `rounds` runs of f, in ms.
template <class F>
double fastest(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void drain_reads(const fs::path& dir) {
  std::printf("\n%-10s %12s %12s %12s %12s\n", "drain rows", "first ms", "read ms", "floor ms",
              "read/floor");
  for (int n : {10'000, 100'000}) {
    const fs::path db = dir / ("drain-" + std::to_string(n) + ".db");
    auto store = must(noreth::Store::open(db, "account", "space"), "open");
    {
      auto tx = must(store.conn.begin(), "begin");
      for (int i = 0; i < n; ++i) {
        must(store.enqueue(drain_op(i), nlohmann::json::object()), "enqueue");
      }
      must(tx.commit(), "commit");
    }
    const int rounds = n >= 100'000 ? 5 : 15;
    std::size_t seen = 0;
    // The first read after the rows were written, as a drain's run makes it.
    const double first = fastest(1, [&] { seen += must(store.pending_meta(), "read").size(); });
    const double read = fastest(rounds, [&] { seen += must(store.pending_meta(), "read").size(); });
    const double floor = fastest(rounds, [&] {
      auto st = must(store.conn.prepare(
                         "SELECT seq,op_id,node_id,payload FROM operations WHERE pending=1 "
                         "ORDER BY seq"),
                     "prepare");
      std::size_t bytes = 0;
      while (must(st.step(), "step")) bytes += must(st.text_view(3), "payload").size();
      seen += bytes > 0;
    });
    if (seen == 0) std::fprintf(stderr, "plan_bench: nothing read\n");
    std::printf("%-10d %12.2f %12.2f %12.2f %12.2f\n", n, first, read, floor, read / floor);
  }
}

// The planning steps of a drain over a view of `n` queued small files, as an executor run
// takes them: eight jobs of 256 running, the oldest one ending before each step, the ids of the
// running jobs in the in-flight set and their operations marked in the view. The processor ms
// of the planning over the whole drain (the walks and the marking of what they planned). With
// `walk_marked`, a failed id (of no queued operation) keeps each walk from starting after the
// marked operations: it walks them, as it must when something failed.
double drain_planning(int n, bool walk_marked) {
  namespace transfer = noreth::engine::transfer;
  std::vector<noreth::OpMeta> ops(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    noreth::OpMeta& op = ops[static_cast<std::size_t>(i)];
    op.seq = i + 1;
    op.op_id = "op-" + std::to_string(i);
    op.node_id = "local:" + op.op_id;
    op.parent = "root";
    op.action = "create";
    op.kind = "file";
    op.name = "f" + std::to_string(i);
    op.size = 4096;
    op.origin = "folder-1";
    op.fresh = op.spooled = true;
  }
  transfer::PendingView view;
  noreth::QueueChanges all;
  all.reload = true;
  all.changed = std::move(ops);
  view.apply(std::move(all));
  transfer::IdSet in_flight, none, failed;
  if (walk_marked) failed.insert("failed elsewhere");
  transfer::PlanScratch scratch;
  std::deque<std::vector<std::pair<std::string, std::int64_t>>> running;
  std::vector<const noreth::OpMeta*> job_ops;
  auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  double total = 0;
  for (;;) {
    transfer::PlanInput in;
    in.in_flight = &in_flight;
    in.failed = &failed;
    in.blocked_nodes = in.held_folders = &none;
    in.running = running.size();
    in.scratch = &scratch;
    in.job_ops = &job_ops;
    const double start = cpu();
    auto jobs = transfer::plan(in, view);
    std::size_t at = 0;
    for (const auto& job : jobs) {
      auto& held = running.emplace_back();
      for (const std::string& id : std::get<transfer::Batch>(job.job).op_ids) {
        const noreth::OpMeta& op = *job_ops[at++];
        in_flight.insert(id);
        view.mark_taken(op, true);
        held.emplace_back(id, op.seq);
      }
    }
    total += cpu() - start;
    if (running.empty()) break;
    for (const auto& [id, seq] : running.front()) {
      in_flight.erase(id);
      view.drop(seq);
    }
    running.pop_front();
  }
  return total;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/noreth-plan-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::printf("%-10s %12s %12s %12s %12s %14s\n", "pending", "read ms", "plan ms", "total ms",
              "growth x10", "view step ms");
  double previous = 0;
  for (int n : {1'000, 10'000, 100'000}) {
    fs::path db = dir / ("plan-" + std::to_string(n) + ".db");
    auto store = must(noreth::Store::open(db, "account", "space"), "open");
    {
      auto tx = must(store.conn.begin(), "begin");
      for (int i = 0; i < n; ++i) {
        must(store.enqueue(make_op(i), nlohmann::json::object()), "enqueue");
      }
      must(tx.commit(), "commit");
    }
    Timing t = time_plan(store, n >= 100'000 ? 3 : 10);
    double ms = t.read_ms + t.plan_ms;
    const double step = view_step(store, 3);
    std::printf("%-10d %12.2f %12.2f %12.2f %12.1f %14.2f\n", n, t.read_ms, t.plan_ms, ms,
                previous > 0 ? ms / previous : 0.0, step);
    previous = ms;
  }
  drain_reads(dir);
  // Alternated rounds; the medians.
  std::printf("\n%-10s %12s %16s %10s\n", "drain ops", "planning ms", "marked walked ms", "ratio");
  for (int n : {10'000, 100'000}) {
    std::vector<double> ours, walked;
    for (int r = 0; r < 5; ++r) {
      ours.push_back(drain_planning(n, false));
      walked.push_back(drain_planning(n, true));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(walked.begin(), walked.end());
    std::printf("%-10d %12.2f %16.2f %10.2f\n", n, ours[2], walked[2], ours[2] / walked[2]);
  }
  fs::remove_all(dir);
}
