#include "agent/core/engine/transfer_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "agent/core/engine/pending_view.hpp"

namespace noreth::engine::transfer {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// A pending operation; defaults make a fresh spooled small file create of folder "f".
struct Op {
  std::string id;
  std::string node;
  std::string parent = "P";
  std::string action = "create";
  std::string kind = "file";
  std::uint64_t size = 10;
  std::optional<std::string> origin = "f";
  std::uint8_t priority = 0;
  bool fresh = true;
  bool spooled = true;
  std::string name = "";
};

struct Queue {
  std::vector<OpMeta> ops;
  Queue& add(Op o) {
    OpMeta m;
    m.seq = static_cast<std::int64_t>(ops.size()) + 1;
    m.op_id = o.id;
    m.node_id = o.node.empty() ? "n-" + o.id : o.node;
    m.parent = o.parent;
    m.action = o.action;
    m.kind = o.kind;
    m.name = o.name.empty() ? o.id : o.name;
    m.size = o.size;
    m.origin = o.origin;
    m.priority = o.priority;
    m.fresh = o.fresh;
    m.spooled = o.spooled;
    ops.push_back(std::move(m));
    return *this;
  }
  Queue& files(int n, std::uint8_t priority = 0) {
    for (int i = 0; i < n; ++i) {
      Op o;
      o.id = "b" + std::to_string(ops.size());
      o.priority = priority;
      add(o);
    }
    return *this;
  }
};

std::vector<std::size_t> batch_sizes(const std::vector<PlannedJob>& jobs) {
  std::vector<std::size_t> out;
  for (const auto& j : jobs) {
    if (auto* b = std::get_if<Batch>(&j.job)) out.push_back(b->op_ids.size());
  }
  return out;
}

// The ids the jobs carry, in the order the planner tells their operations (job_ops).
std::vector<std::string> job_ids(const std::vector<PlannedJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    if (auto* one = std::get_if<One>(&j.job)) out.push_back(one->op_id);
    if (auto* batch = std::get_if<Batch>(&j.job)) {
      out.insert(out.end(), batch->op_ids.begin(), batch->op_ids.end());
    }
    if (auto* tree = std::get_if<Tree>(&j.job)) {
      for (const auto& entry : tree->entries) out.push_back(entry.first);
    }
  }
  return out;
}

// Expects the operations the planner told to be those of the jobs' ids, each one of `list`.
void expect_job_ops(const std::vector<PlannedJob>& jobs, const std::vector<const OpMeta*>& ops,
                    std::span<const OpMeta> list) {
  const std::vector<std::string> ids = job_ids(jobs);
  ASSERT_EQ(ops.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ops[i]->op_id, ids[i]) << i;
    EXPECT_TRUE(ops[i] >= list.data() && ops[i] < list.data() + list.size()) << i;
  }
}

std::vector<PlannedJob> run(const Queue& q, PlanInput in = {}) {
  in.pending = q.ops;
  std::vector<const OpMeta*> ops{nullptr};  // cleared by the planner
  in.job_ops = &ops;
  auto jobs = plan(in);
  expect_job_ops(jobs, ops, q.ops);
  return jobs;
}

TEST(PlanTest, NoSlotNoJobs) {
  Queue q;
  q.files(3);
  EXPECT_TRUE(run(q, {.running = 8}).empty());
}

TEST(PlanTest, BatchSizes) {
  struct Case {
    int files;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {1, {1}},
      {100, {16, 16, 16, 16, 16, 16, 4}},
      {5000, std::vector<std::size_t>(8, 256)},
  };
  for (const auto& c : cases) {
    Queue q;
    q.files(c.files);
    auto jobs = run(q);
    EXPECT_EQ(batch_sizes(jobs), c.batches) << c.files;
    for (const auto& j : jobs) EXPECT_FALSE(j.heavy);
  }
}

// The batch size over more slots than the free ones, under a cap, and the size the answer
// tells.
TEST(PlanTest, BatchSizesSpreadOverMoreSlotsOrCapped) {
  struct Case {
    int files;
    std::size_t running, spread_over, batch_cap;
    std::vector<std::size_t> batches;
    std::size_t told;
  };
  const Case cases[] = {
      {744, 7, 0, kMaxBatch, {256}, 256},          // the free slot alone
      {744, 7, 8, kMaxBatch, {93}, 93},            // shared out over eight
      {744, 5, 8, kMaxBatch, {93, 93, 93}, 93},
      {744, 7, 0, 93, {93}, 93},                   // a size kept
      {300, 6, 8, kMaxBatch, {38, 38}, 38},
      {300, 0, 4, kMaxBatch, {38, 38, 38, 38, 38, 38, 38, 34}, 38},  // never fewer than free
      {100, 0, 8, 10, std::vector<std::size_t>(8, 10), 10},         // a cap under the least size
      {5000, 6, 8, kMaxBatch, {256, 256}, 256},
      {5000, 6, 8, 100, {100, 100}, 100},
      {20, 7, 8, kMaxBatch, {16}, 16},
  };
  for (const auto& c : cases) {
    Queue q;
    q.files(c.files);
    std::size_t told = 0;
    auto jobs = run(q, {.running = c.running,
                        .spread_over = c.spread_over,
                        .batch_cap = c.batch_cap,
                        .batch_size = &told});
    EXPECT_EQ(batch_sizes(jobs), c.batches) << c.files << " files, " << c.running << " running";
    EXPECT_EQ(told, c.told) << c.files << " files, " << c.running << " running";
  }
}

TEST(PlanTest, WhetherSendingBoundsABatch) {
  struct Case {
    std::size_t files;
    std::uint64_t bytes;
    bool bound;
  };
  const Case cases[] = {
      {0, 0, false},
      {256, 256 * 4096, false},
      {10, 10 * 32768, false},  // 256 of them fill a bundle's bytes: as many as a batch holds
      {10, 10 * 32768 + 10, true},
      {32, 32 * 262144, true},
      {3, 3 * kSmallFile, true},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_bound(c.files, c.bytes), c.bound) << c.files << " " << c.bytes;
}

TEST(PlanTest, BatchesSplitByPriority) {
  Queue q;
  q.files(2, 0).files(1, 1);
  EXPECT_EQ(batch_sizes(run(q)), (std::vector<std::size_t>{2, 1}));
}

TEST(PlanTest, WhatIsNotBatchable) {
  Queue q;
  q.add({.id = "retry", .action = "modify", .fresh = false})
      .add({.id = "client", .origin = std::nullopt})
      .add({.id = "edge", .size = 16 * MiB})
      .add({.id = "over", .size = 16 * MiB + 1, .origin = std::nullopt});
  auto jobs = run(q);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].job, Job(One{"retry"}));
  EXPECT_EQ(jobs[1].job, Job(One{"client"}));
  EXPECT_EQ(jobs[2].job, Job(One{"over"}));
  EXPECT_TRUE(jobs[2].heavy);
  EXPECT_EQ(jobs[3].job, Job(Batch{{"edge"}}));
  EXPECT_FALSE(jobs[3].heavy);
}

TEST(PlanTest, AtMostThreeHeavyJobs) {
  Queue q;
  for (int i = 0; i < 5; ++i) q.add({.id = "h" + std::to_string(i), .size = 20 * MiB});
  auto jobs = run(q);
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& j : jobs) EXPECT_TRUE(j.heavy);
  EXPECT_EQ(run(q, {.running = 1, .running_heavy = 2}).size(), 1u);
}

TEST(PlanTest, SameNodeWaitsForTheFirst) {
  Queue q;
  q.add({.id = "a", .node = "n1", .origin = std::nullopt})
      .add({.id = "b", .node = "n1", .origin = std::nullopt});
  EXPECT_EQ(run(q), (std::vector<PlannedJob>{{One{"a"}, false}}));
  IdSet in_flight{"a"};
  EXPECT_TRUE(run(q, {.in_flight = &in_flight}).empty());
}

TEST(PlanTest, ContentWaitsForItsNewFolder) {
  Queue q;
  q.add({.id = "mk", .node = "local:mk", .kind = "folder", .origin = std::nullopt})
      .add({.id = "f", .parent = "local:mk", .origin = std::nullopt});
  EXPECT_EQ(run(q), (std::vector<PlannedJob>{{One{"mk"}, false}}));
}

TEST(PlanTest, FolderDeleteWaitsBehindAnyEarlierOperation) {
  Queue q;
  q.add({.id = "other", .node = "x", .origin = std::nullopt})
      .add({.id = "del", .node = "d", .action = "delete", .kind = "folder"});
  EXPECT_EQ(run(q).size(), 1u);
  IdSet failed{"other"};
  EXPECT_EQ(run(q, {.failed = &failed}), (std::vector<PlannedJob>{{One{"del"}, false}}));
}

TEST(PlanTest, NewFolderTreesBecomeOneJob) {
  Queue q;
  q.add({.id = "a", .node = "local:a", .parent = "P", .kind = "folder", .name = "a"})
      .add({.id = "b", .node = "local:b", .parent = "local:a", .kind = "folder", .name = "b"})
      .add({.id = "c", .node = "local:c", .parent = "local:b", .kind = "folder", .name = "c"});
  auto jobs = run(q);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job, Job(Tree{"P", {{"a", "a"}, {"b", "a/b"}, {"c", "a/b/c"}}}));
}

TEST(PlanTest, LargeTreesAreCutAt500) {
  Queue q;
  for (int i = 0; i < 1200; ++i) q.add({.id = "d" + std::to_string(i), .kind = "folder"});
  q.add({.id = "file", .origin = std::nullopt});
  auto jobs = run(q);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(std::get<Tree>(jobs[0].job).entries.size(), 500u);
  EXPECT_EQ(std::get<Tree>(jobs[1].job).entries.size(), 500u);
  EXPECT_EQ(std::get<Tree>(jobs[2].job).entries.size(), 200u);
  EXPECT_EQ(jobs[3].job, Job(One{"file"}));
}

TEST(PlanTest, FolderPassPlansOtherOperationsOnlyOnItsNodes) {
  Queue q;
  q.add({.id = "client-on-n1", .node = "n1", .action = "modify", .origin = std::nullopt})
      .add({.id = "unrelated", .node = "z", .parent = "Q", .origin = std::nullopt})
      .add({.id = "other-folder", .node = "y", .parent = "R", .origin = "g"})
      .add({.id = "mine", .node = "n1", .action = "modify", .origin = "f"});
  EXPECT_EQ(run(q, {.folder = std::string("f")}),
            (std::vector<PlannedJob>{{One{"client-on-n1"}, false}}));
  // Outside a folder pass the unrelated operations run too.
  EXPECT_EQ(run(q).size(), 3u);
}

TEST(PlanTest, HeldFolderNeitherRunsNorBlocks) {
  Queue q;
  q.add({.id = "held", .node = "n1", .origin = "h"})
      .add({.id = "free", .node = "n1", .origin = "f"});
  IdSet held{"h"};
  EXPECT_EQ(run(q, {.held_folders = &held}), (std::vector<PlannedJob>{{Batch{{"free"}}, false}}));
}

// The walk may stop early; it must answer what a walk over the whole list answers. Stats that
// claim one more tree folder than the list holds keep the walk going to the end, which gives
// the reference answer for random queues: priorities, folder trees, deletes, heavy and
// non-batchable files, shared nodes, operations in flight, failed and held, slots in use.
TEST(PlanTest, StoppingEarlyGivesTheWholeWalksAnswer) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int stopped_early = 0;
  PlanScratch kept;  // one set of tables through every round, as a run keeps it
  for (int round = 0; round < 400; ++round) {
    Queue q;
    const int n = 1 + pick(round % 4 == 0 ? 6000 : 400);
    const int rare = 1 + pick(50);  // one in `rare` operations is unusual
    for (int i = 0; i < n; ++i) {
      Op o;
      o.id = "o" + std::to_string(i);
      o.node = "n" + std::to_string(pick(4) == 0 ? pick(n) : i);
      o.parent = pick(rare) == 0 ? "n" + std::to_string(pick(n)) : "P" + std::to_string(pick(3));
      o.priority = static_cast<std::uint8_t>(pick(rare) == 0 ? pick(3) : 1);
      if (pick(rare) == 0) o.kind = "folder";
      if (pick(rare) == 0) o.action = pick(2) ? "delete" : "modify";
      if (pick(rare) == 0) o.origin = std::nullopt;
      if (pick(rare) == 0) o.fresh = false;
      if (pick(rare) == 0) o.size = 20 * MiB;
      q.add(o);
    }
    IdSet in_flight, failed, held;
    for (int k = pick(300); k > 0; --k) in_flight.insert("o" + std::to_string(pick(n)));
    for (int k = pick(3); k > 0; --k) failed.insert("o" + std::to_string(pick(n)));
    if (pick(4) == 0) held.insert("f");
    PlanInput in{.pending = q.ops,
                 .folder = pick(5) == 0 ? std::optional<std::string>("f") : std::nullopt,
                 .in_flight = &in_flight,
                 .failed = &failed,
                 .held_folders = &held,
                 .running = static_cast<std::size_t>(pick(9)),
                 .running_heavy = static_cast<std::size_t>(pick(4))};
    if (pick(3) == 0) {  // spread over more slots, or a kept size
      in.spread_over = static_cast<std::size_t>(pick(9));
      in.batch_cap = static_cast<std::size_t>(1 + pick(300));
    }
    PendingStats whole;
    for (const OpMeta& op : q.ops) whole.add(op);
    PendingStats never_settled = whole;
    ++never_settled.tree_folders;
    PlanInput reference = in;
    reference.stats = &never_settled;
    const auto expected = plan(reference);
    in.stats = &whole;
    EXPECT_EQ(plan(in), expected) << "round " << round;
    in.scratch = &kept;
    EXPECT_EQ(plan(in), expected) << "round " << round << " with kept tables";
    // A batch of 256 closes on the 257th batchable candidate: with fewer no walk can stop.
    if (expected.size() == 8 - in.running && n > 2100) ++stopped_early;
  }
  EXPECT_GT(stopped_early, 0);
}

TEST(PlanTest, LaterOperationsThatChangeTheAnswerAreWalked) {
  // A queue whose head alone would fill every slot, followed by what changes the answer:
  // an operation of a lower priority, a new folder of a mirrored folder, or too few
  // batchable files to settle the batch size.
  Queue first;
  first.files(3000, 1).add({.id = "urgent", .node = "u", .priority = 0});
  auto jobs = run(first);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].job, Job(Batch{{"urgent"}}));

  Queue tree;
  tree.files(3000).add({.id = "dir", .node = "d", .kind = "folder"});
  jobs = run(tree);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].job, (Job(Tree{"P", {{"dir", "dir"}}})));

  Queue few;
  few.files(300);
  EXPECT_EQ(batch_sizes(run(few, {.running = 6})), (std::vector<std::size_t>{150, 150}));
}

// Plans over `view` with the given in-flight ids and random failed ids, held folder, folder
// pass and slots in use (fewer than `slots_used`), and expects what a walk over the view's
// whole list answers (stats that claim one tree folder more keep that walk to its end), with
// fresh tables and with `kept` ones. Gives that answer.
template <class Pick>
std::vector<PlannedJob> expect_whole_walks_answer(const PendingView& view, const IdSet& in_flight,
                                                  int n, int slots_used, Pick& pick,
                                                  PlanScratch& kept, int round) {
  IdSet failed, held;
  for (int k = pick(3); k > 0; --k) failed.insert("o" + std::to_string(pick(n)));
  if (pick(4) == 0) held.insert(pick(2) ? "f" : "g");
  const std::vector<OpMeta> list = view.list();
  PlanInput in{.folder = pick(5) == 0 ? std::optional<std::string>("f") : std::nullopt,
               .in_flight = &in_flight,
               .failed = &failed,
               .held_folders = &held,
               .running = static_cast<std::size_t>(pick(slots_used)),
               .running_heavy = static_cast<std::size_t>(pick(4))};
  if (pick(3) == 0) {  // spread over more slots, or a kept size
    in.spread_over = static_cast<std::size_t>(pick(9));
    in.batch_cap = static_cast<std::size_t>(1 + pick(300));
  }
  PlanInput reference = in;
  reference.pending = list;
  PendingStats never_settled;
  for (const OpMeta& op : list) never_settled.add(op);
  ++never_settled.tree_folders;
  reference.stats = &never_settled;
  const auto expected = plan(reference);
  std::vector<const OpMeta*> ops;
  in.job_ops = &ops;
  EXPECT_EQ(plan(in, view), expected) << "round " << round;
  // The operations told are the view's, found by their ids.
  const std::vector<std::string> ids = job_ids(expected);
  EXPECT_EQ(ops.size(), ids.size()) << "round " << round;
  for (std::size_t i = 0; i < std::min(ops.size(), ids.size()); ++i) {
    EXPECT_EQ(ops[i], view.find(ids[i])) << "round " << round << " id " << ids[i];
  }
  in.scratch = &kept;
  EXPECT_EQ(plan(in, view), expected) << "round " << round << " with kept tables";
  return expected;
}

// Planning over a view may jump from the walked part to the new folders its index holds; it
// must answer what a walk over the whole list answers, with the index kept through reloads,
// new operations (some of them naming folders queued before), rewrites and drops.
TEST(PlanTest, JumpingToNewFoldersGivesTheWholeWalksAnswer) {
  std::mt19937 rng(23);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  PlanScratch kept;
  int with_trees = 0;
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + pick(round % 4 == 0 ? 3000 : 300);
    const int folders = 2 + pick(40);  // one in `folders` operations creates a folder
    auto make = [&](int i) {
      Op o;
      o.id = "o" + std::to_string(i);
      o.node = "n" + std::to_string(pick(8) == 0 ? pick(n) : i);
      o.parent = pick(3) == 0 ? "n" + std::to_string(pick(n)) : "P" + std::to_string(pick(3));
      o.priority = static_cast<std::uint8_t>(pick(20) == 0 ? pick(3) : 1);
      if (pick(folders) == 0) o.kind = "folder";
      if (pick(30) == 0) o.action = pick(2) ? "delete" : "modify";
      if (pick(20) == 0) o.origin = pick(2) ? std::nullopt : std::optional<std::string>("g");
      if (pick(30) == 0) o.size = 20 * MiB;
      Queue q;
      q.add(o);
      q.ops[0].seq = i + 1;
      return q.ops[0];
    };
    std::vector<OpMeta> ops;
    for (int i = 0; i < n; ++i) ops.push_back(make(i));
    PendingView view;
    QueueChanges first;
    first.reload = true;
    const int at_first = pick(n + 1);
    first.changed.assign(ops.begin(), ops.begin() + at_first);
    view.apply(std::move(first));
    for (int step = 0; step < 3; ++step) {
      QueueChanges changes;
      changes.cursor = QueueCursor{1, static_cast<std::uint64_t>(step + 1)};
      const int to = step == 2 ? n : at_first + (n - at_first) * (step + 1) / 3;
      const int from = step == 0 ? at_first : at_first + (n - at_first) * step / 3;
      for (int i = from; i < to; ++i) changes.changed.push_back(ops[i]);
      for (int k = pick(5); k > 0 && n > 0; --k) {  // rewritten in place
        OpMeta op = ops[pick(n)];
        if (!view.find(op.op_id)) continue;
        std::erase_if(changes.changed, [&](const OpMeta& o) { return o.seq == op.seq; });
        op.kind = pick(2) ? "folder" : "file";
        op.node_id = "n" + std::to_string(pick(n));
        changes.changed.push_back(op);
      }
      view.apply(std::move(changes));
      for (int k = pick(20); k > 0 && n > 0; --k) view.drop(pick(n) + 1);
    }

    IdSet in_flight;
    for (int k = pick(100); k > 0; --k) in_flight.insert("o" + std::to_string(pick(n)));
    const auto expected = expect_whole_walks_answer(view, in_flight, n, 9, pick, kept, round);
    if (!expected.empty() && std::holds_alternative<Tree>(expected.front().job)) ++with_trees;
  }
  EXPECT_GT(with_trees, 50);
}

// A run marks the operations its jobs hold, whose ids are in the in-flight set: planning over
// the view passes them by unread and must answer as it does without marks. A rewrite or a
// reload clears a mark (the id may have left the in-flight set meanwhile); a drop ends it.
TEST(PlanTest, MarkedOperationsPlanAsTheirIdsInFlight) {
  std::mt19937 rng(31);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  PlanScratch kept;
  int marked_rounds = 0;
  int told_rounds = 0;  // the marks alone told the in-flight set
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + pick(round % 4 == 0 ? 3000 : 300);
    std::vector<OpMeta> ops;
    for (int i = 0; i < n; ++i) {
      Op o;
      o.id = "o" + std::to_string(i);
      o.node = "n" + std::to_string(pick(8) == 0 ? pick(n) : i);
      o.parent = pick(5) == 0 ? "n" + std::to_string(pick(n)) : "P" + std::to_string(pick(3));
      o.priority = static_cast<std::uint8_t>(pick(20) == 0 ? pick(3) : 1);
      if (pick(25) == 0) o.kind = "folder";
      if (pick(30) == 0) o.action = pick(2) ? "delete" : "modify";
      if (pick(20) == 0) o.origin = pick(2) ? std::nullopt : std::optional<std::string>("g");
      Queue q;
      q.add(o);
      q.ops[0].seq = i + 1;
      ops.push_back(q.ops[0]);
    }
    PendingView view;
    QueueChanges all;
    all.reload = true;
    all.changed = ops;
    view.apply(std::move(all));

    // The run's jobs hold a prefix of the queue, with holes, and other runs a few ids.
    IdSet in_flight;
    const int held_to = pick(n + 1);
    for (int i = 0; i < held_to; ++i) {
      if (pick(6) == 0) continue;
      in_flight.insert(ops[i].op_id);
      EXPECT_TRUE(view.mark_taken(ops[i].seq, true));
    }
    // In half the rounds the marks account for the whole in-flight set (planning then reads
    // the marks alone).
    for (int k = pick(2) ? pick(20) : 0; k > 0; --k) in_flight.insert("o" + std::to_string(pick(n)));
    if (held_to > 0) ++marked_rounds;

    enum class Then { Nothing, Rewrite, Drop, Reload, Unmark };
    const Then then = static_cast<Then>(pick(5));
    for (int k = 1 + pick(30); k > 0 && held_to > 0; --k) {
      const OpMeta& op = ops[pick(held_to)];
      if (!view.find(op.op_id)) continue;
      // The job ended: its id leaves the in-flight set, the mark must not stay behind.
      in_flight.erase(op.op_id);
      if (then == Then::Rewrite) {
        QueueChanges rewrite;
        rewrite.changed.push_back(op);
        rewrite.changed.back().fresh = pick(2) == 0;
        view.apply(std::move(rewrite));
      } else if (then == Then::Drop) {
        EXPECT_TRUE(view.drop(op.seq));
        EXPECT_FALSE(view.mark_taken(op.seq, true));
      } else if (then == Then::Unmark) {
        EXPECT_TRUE(view.mark_taken(op.seq, false));
      } else {
        in_flight.insert(op.op_id);  // still held: the mark stays true
      }
    }
    if (then == Then::Reload) {
      QueueChanges again;
      again.reload = true;
      again.changed = view.list();
      view.apply(std::move(again));
      in_flight.clear();  // every job ended: a reload left no mark
    }

    if (in_flight.size() == view.taken() && held_to > 0) ++told_rounds;
    expect_whole_walks_answer(view, in_flight, n, 8, pick, kept, round);
  }
  EXPECT_GT(marked_rounds, 150);
  EXPECT_GT(told_rounds, 40);
}

// Marking an operation that `find` gave marks that operation, also after drops moved the
// entries (compaction) and after a rewrite put one back in its place.
TEST(PendingViewTest, MarkingWhatFindGaveMarksThatOperation) {
  Queue q;
  for (int i = 0; i < 3000; ++i) q.add(Op{.id = "o" + std::to_string(i)});
  PendingView view;
  QueueChanges all;
  all.reload = true;
  all.changed = q.ops;
  view.apply(std::move(all));
  for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(view.drop(q.ops[i].seq));
  for (int i = 1; i < 1600; i += 2) ASSERT_TRUE(view.drop(q.ops[i].seq));  // compacts
  QueueChanges rewrite;
  rewrite.changed.push_back(q.ops[2500]);
  view.apply(std::move(rewrite));

  const std::set<std::string> to_mark = {"o1601", "o1999", "o2000", "o2500", "o2999"};
  for (const std::string& id : to_mark) {
    const OpMeta* op = view.find(id);
    ASSERT_NE(op, nullptr) << id;
    view.mark_taken(*op, true);
  }
  view.mark_taken(*view.find("o2999"), false);
  std::set<std::string> marked;
  view.each_marked([&](const OpMeta& op, bool taken) {
    if (taken) marked.insert(op.op_id);
    return true;
  });
  EXPECT_EQ(marked, (std::set<std::string>{"o1601", "o1999", "o2000", "o2500"}));
  EXPECT_FALSE(view.mark_taken(q.ops[0].seq, true));
}

// A long queue that drained (a first sync's uploads) leaves the view with room for a few times
// what it holds, not for the whole queue; what stays and what comes after is found by its id.
TEST(PendingViewTest, DrainedQueueGivesItsRoomBack) {
  constexpr int kQueued = 20000;
  Queue q;
  for (int i = 0; i < kQueued; ++i) q.add(Op{.id = "o" + std::to_string(i)});
  PendingView view;
  QueueChanges all;
  all.reload = true;
  all.changed = q.ops;
  view.apply(std::move(all));
  const std::size_t full = view.room();
  ASSERT_GE(full, std::size_t{kQueued});
  for (int i = 0; i < kQueued - 10; ++i) ASSERT_TRUE(view.drop(q.ops[i].seq)) << i;
  EXPECT_EQ(view.size(), 10u);
  EXPECT_LT(view.room(), full / 8);

  Queue more;
  for (int i = 0; i < 100; ++i) more.add(Op{.id = "n" + std::to_string(i)});
  QueueChanges added;
  for (OpMeta op : more.ops) {
    op.seq += kQueued;
    added.changed.push_back(std::move(op));
  }
  view.apply(std::move(added));
  EXPECT_EQ(view.size(), 110u);
  for (int i = 0; i < kQueued; ++i) {
    const std::string id = "o" + std::to_string(i);
    const OpMeta* op = view.find(id);
    if (i < kQueued - 10) {
      EXPECT_EQ(op, nullptr) << id;
    } else {
      ASSERT_NE(op, nullptr) << id;
      EXPECT_EQ(op->op_id, id);
    }
  }
  for (int i = 0; i < 100; ++i) {
    const OpMeta* op = view.find("n" + std::to_string(i));
    ASSERT_NE(op, nullptr) << i;
    EXPECT_EQ(op->seq, more.ops[static_cast<std::size_t>(i)].seq + kQueued);
  }
}

// A view that takes in changes, and drops the operations its run finished (mostly at the
// front), holds the list, the counts and the folder nodes that a view rebuilt from the whole
// list would hold.
TEST(PendingViewTest, ChangesKeepItEqualToARebuild) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::map<std::int64_t, OpMeta> queue;
  std::int64_t next = 1;
  PendingView view;
  for (int step = 0; step < 300; ++step) {
    QueueChanges changes;
    changes.cursor = QueueCursor{1, static_cast<std::uint64_t>(step)};
    for (int k = pick(6); k > 0; --k) {  // new operations
      Queue q;
      q.add({.id = "o" + std::to_string(next), .parent = "P" + std::to_string(pick(3)),
             .origin = pick(3) ? std::optional<std::string>("f" + std::to_string(pick(2)))
                               : std::nullopt,
             .priority = static_cast<std::uint8_t>(pick(3))});
      q.ops[0].seq = next++;
      queue[q.ops[0].seq] = q.ops[0];
      changes.changed.push_back(q.ops[0]);
    }
    for (int k = pick(3); k > 0 && !queue.empty(); --k) {  // finished or rewritten
      auto it = std::next(queue.begin(), pick(static_cast<int>(queue.size())));
      // The store tells each position once, as it is at the end of the step.
      const std::int64_t seq = it->first;
      std::erase_if(changes.changed, [&](const OpMeta& op) { return op.seq == seq; });
      if (pick(2)) {
        changes.gone.push_back(seq);
        queue.erase(it);
      } else {
        it->second.node_id = "S" + std::to_string(pick(50));
        it->second.fresh = false;
        changes.changed.push_back(it->second);
      }
    }
    for (int k = pick(4); k > 0 && !queue.empty(); --k) {  // finished by the run itself
      auto it = std::next(queue.begin(), pick(std::min<int>(3, static_cast<int>(queue.size()))));
      std::erase_if(changes.changed, [&](const OpMeta& op) { return op.seq == it->first; });
      if (view.find(it->second.op_id)) {
        EXPECT_TRUE(view.drop(it->first));
        EXPECT_FALSE(view.drop(it->first));
        if (pick(2)) changes.gone.push_back(it->first);  // the store may tell it once more
      } else {
        changes.gone.push_back(it->first);
      }
      queue.erase(it);
    }
    changes.reload = step % 97 == 0;
    if (changes.reload) {
      changes.changed.clear();
      changes.gone.clear();
      for (auto& [seq, op] : queue) changes.changed.push_back(op);
    }
    view.apply(std::move(changes));

    std::vector<OpMeta> whole;
    for (auto& [seq, op] : queue) whole.push_back(op);
    ASSERT_EQ(view.list(), whole) << step;
    PendingView rebuilt;
    QueueChanges all;
    all.reload = true;
    all.changed = whole;
    rebuilt.apply(std::move(all));
    EXPECT_EQ(view.stats(), rebuilt.stats());
    for (const char* folder : {"f0", "f1"}) {
      const NodeCounts* a = view.folder_nodes(folder);
      const NodeCounts* b = rebuilt.folder_nodes(folder);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a) {
        EXPECT_EQ(*a, *b);
      }
    }
    for (const OpMeta& op : whole) EXPECT_EQ(view.find(op.op_id)->seq, op.seq);
  }
}

// Positions are looked up alike whether the queue's positions follow one another or leave
// gaps: every held position is found, marked and dropped, and no position between or around
// them is.
TEST(PendingViewTest, PositionsWithAndWithoutGapsAreLookedUpAlike) {
  const std::vector<std::vector<std::int64_t>> layouts{
      {1, 2, 3, 4, 5, 6},            // one after another
      {10, 11, 12, 13},              // not from 1
      {1, 2, 5, 6, 7, 20, 21, 100},  // gaps
      {3, 9, 27, 81, 243},           // gaps everywhere
      {5},
  };
  for (const auto& seqs : layouts) {
    SCOPED_TRACE(::testing::PrintToString(seqs));
    Queue q;
    for (std::int64_t seq : seqs) {
      q.add(Op{.id = "o" + std::to_string(seq)});
      q.ops.back().seq = seq;
    }
    PendingView view;
    QueueChanges all;
    all.reload = true;
    all.changed = q.ops;
    view.apply(std::move(all));
    const std::set<std::int64_t> held(seqs.begin(), seqs.end());
    for (std::int64_t seq = 0; seq <= seqs.back() + 2; ++seq) {
      const bool there = held.contains(seq);
      EXPECT_EQ(view.mark_taken(seq, true), there) << seq;
      if (there) {
        const OpMeta* op = view.find("o" + std::to_string(seq));
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->seq, seq);
      }
    }
    // Every other one leaves; the rest stay marked, then leave as well.
    for (std::size_t i = 0; i < seqs.size(); i += 2) EXPECT_TRUE(view.drop(seqs[i]));
    std::vector<std::int64_t> left;
    view.each_marked([&](const OpMeta& op, bool taken) {
      EXPECT_TRUE(taken) << op.seq;
      left.push_back(op.seq);
      return true;
    });
    std::vector<std::int64_t> expected;
    for (std::size_t i = 1; i < seqs.size(); i += 2) expected.push_back(seqs[i]);
    EXPECT_EQ(left, expected);
    for (std::int64_t seq = 0; seq <= seqs.back() + 2; ++seq) {
      const bool there = std::find(expected.begin(), expected.end(), seq) != expected.end();
      EXPECT_EQ(view.drop(seq), there) << seq;
    }
    EXPECT_EQ(view.size(), 0u);
  }
}

// The ids of a view are found as a table of the last entry added with each id says: an entry
// added with an id takes the id over, and an entry that goes (dropped, gone, or rewritten)
// takes its id out, whichever entry had it. Cases: positions with and without gaps, many
// entries per id, ids removed and added again, and enough ids to grow the table many times.
// The marks and the count of them follow the entries, and a view tells whether two of its
// entries shared an id since its last reload.
TEST(PendingViewTest, IdsAreFoundAsTheirLastEntrySays) {
  struct Case {
    const char* name;
    int ids;      // the ids drawn from (0: every entry has an id of its own)
    int max_gap;  // positions advance by 1 to max_gap
    int steps;
    int adds;  // at most this many new entries per step
  };
  const Case cases[] = {
      {"own ids, no gaps", 0, 1, 200, 8},
      {"own ids, gaps", 0, 9, 200, 8},
      {"many entries per id", 4, 3, 200, 6},
      {"ids removed and added again", 40, 2, 300, 4},
      {"many ids", 0, 2, 60, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::map<std::int64_t, OpMeta> live;          // the view's entries, by position
    std::map<std::string, std::int64_t> last;     // id -> position, as the view must find it
    std::set<std::int64_t> marks;
    bool shared = false;
    std::int64_t next = 1;
    int fresh = 0;
    auto put = [&](const OpMeta& op) {
      if (auto it = last.find(op.op_id); it != last.end() && it->second != op.seq) shared = true;
      last[op.op_id] = op.seq;
    };
    auto take_out = [&](std::int64_t seq) {
      last.erase(live.at(seq).op_id);
      marks.erase(seq);
      live.erase(seq);
    };
    auto make = [&] {
      Queue q;
      q.add({.id = c.ids ? "i" + std::to_string(pick(c.ids)) : "o" + std::to_string(fresh++)});
      q.ops[0].seq = next;
      next += 1 + pick(c.max_gap);
      return q.ops[0];
    };
    PendingView view;
    for (int step = 0; step < c.steps; ++step) {
      QueueChanges changes;
      changes.reload = step % 50 == 0;
      if (changes.reload) {
        last.clear();
        marks.clear();
        shared = false;
        for (int k = pick(c.adds + 1); k > 0; --k) {
          OpMeta op = make();
          live[op.seq] = op;
        }
        for (const auto& [seq, op] : live) {
          put(op);
          changes.changed.push_back(op);
        }
      } else {
        for (int k = pick(3); k > 0 && !live.empty(); --k) {  // gone
          const std::int64_t seq = std::next(live.begin(), pick(static_cast<int>(live.size())))->first;
          changes.gone.push_back(seq);
          take_out(seq);
        }
        for (int k = pick(3); k > 0 && !live.empty(); --k) {  // rewritten, maybe with another id
          OpMeta op = std::next(live.begin(), pick(static_cast<int>(live.size())))->second;
          // The store tells each position once, as it is at the end of the step.
          if (std::any_of(changes.changed.begin(), changes.changed.end(),
                          [&](const OpMeta& o) { return o.seq == op.seq; }))
            continue;
          if (pick(2)) op.op_id = make().op_id;
          take_out(op.seq);
          live[op.seq] = op;
          put(op);
          changes.changed.push_back(op);
        }
        for (int k = pick(c.adds + 1); k > 0; --k) {  // new
          OpMeta op = make();
          live[op.seq] = op;
          put(op);
          changes.changed.push_back(op);
        }
      }
      view.apply(std::move(changes));
      for (int k = pick(4); k > 0 && !live.empty(); --k) {  // finished by the run
        const std::int64_t seq = std::next(live.begin(), pick(static_cast<int>(live.size())))->first;
        ASSERT_TRUE(view.drop(seq));
        take_out(seq);
      }
      for (int k = pick(4); k > 0 && !live.empty(); --k) {  // taken, or given back
        const std::int64_t seq = std::next(live.begin(), pick(static_cast<int>(live.size())))->first;
        const bool taken = pick(3) != 0;
        ASSERT_TRUE(view.mark_taken(seq, taken));
        if (taken) {
          marks.insert(seq);
        } else {
          marks.erase(seq);
        }
      }

      ASSERT_EQ(view.size(), live.size()) << step;
      for (int i = 0; i < std::max(c.ids, fresh); ++i) {
        const std::string id = (c.ids ? "i" : "o") + std::to_string(i);
        const OpMeta* op = view.find(id);
        auto it = last.find(id);
        ASSERT_EQ(op != nullptr, it != last.end()) << step << " " << id;
        if (op) {
          EXPECT_EQ(op->seq, it->second) << step << " " << id;
          EXPECT_EQ(op->op_id, id);
        }
      }
      EXPECT_EQ(view.taken(), marks.size()) << step;
      EXPECT_EQ(view.ids_unique(), !shared) << step;
      std::set<std::int64_t> marked;
      view.each_marked([&](const OpMeta& op, bool taken) {
        if (taken) marked.insert(op.seq);
        EXPECT_EQ(view.marked(op), taken);
        return true;
      });
      EXPECT_EQ(marked, marks) << step;
    }
  }
}

// An operation that shares its id with one the run marks waits as its id is in flight,
// although it has no mark itself: the marks tell the in-flight set only while ids are unique.
TEST(PlanTest, AnOperationSharingAMarkedId) {
  Queue q;
  q.add(Op{.id = "x", .node = "a"}).add(Op{.id = "x", .node = "b"}).add(Op{.id = "y", .node = "c"});
  PendingView view;
  QueueChanges all;
  all.reload = true;
  all.changed = q.ops;
  view.apply(std::move(all));
  EXPECT_FALSE(view.ids_unique());
  ASSERT_TRUE(view.mark_taken(1, true));
  const IdSet in_flight{"x"};
  PlanInput in{.in_flight = &in_flight};
  EXPECT_EQ(plan(in, view), (std::vector<PlannedJob>{{Batch{{"y"}}, false}}));

  // A reload of ids that are unique again lets the marks tell.
  QueueChanges again;
  again.reload = true;
  again.changed = {q.ops[0], q.ops[2]};
  view.apply(std::move(again));
  EXPECT_TRUE(view.ids_unique());
  ASSERT_TRUE(view.mark_taken(1, true));
  EXPECT_EQ(plan(in, view), (std::vector<PlannedJob>{{Batch{{"y"}}, false}}));
}


// When the run's marked operations are the first of the view, the walk starts after them and
// asks the view's counts of their ids: every answer must be that of a walk over the whole list
// with their ids in flight, also when a later operation names a marked one's node or parent
// (the walk then starts again from the first), and whatever the view went through before.
TEST(PlanTest, MarkedFrontPassedAtOnceAnswersAsTheWholeWalk) {
  // A queue of files of folder "f" under "P", with `extra` after them; the first `marked`
  // operations are marked, then `then` happens to the view.
  enum class Then { Nothing, DropFirst, RewriteOne, UnmarkOne, ReloadAndMark };
  struct Case {
    const char* name;
    int files;
    int marked;
    std::vector<Op>
        before;  // queued ahead of the files (and marked first when `marked` counts them)
    std::vector<Op> extra;
    Then then = Then::Nothing;
    bool front = true;  // whether the marked operations are then the view's first ones
    bool held = false;    // the files' folder "f" is held
    bool failed = false;  // the marked operations failed in this run
  };
  const Op folder_delete{
      .id = "gone", .node = "g", .action = "delete", .kind = "folder", .origin = std::nullopt};
  const std::vector<Case> cases = {
      {"a drain's queue", 3000, 1800, {}, {}},
      {"a later operation on a marked node", 600, 300, {}, {{.id = "again", .node = "n-b5"}}},
      {"a new file in a marked new folder",
       600,
       300,
       {{.id = "dir", .node = "d", .kind = "folder"}},
       {{.id = "in-dir", .node = "m", .parent = "d"}}},
      {"a later operation on a marked one's parent",
       300,
       300,
       {},
       {{.id = "parent", .node = "P", .action = "modify", .kind = "folder"}}},
      {"a folder delete behind the marked ones",
       300,
       300,
       {},
       {{.id = "gone", .node = "g", .action = "delete", .kind = "folder", .origin = std::nullopt}}},
      {"a more urgent file behind", 600, 300, {}, {{.id = "urgent", .node = "u", .priority = 0}}},
      {"new folders among and behind the marked ones",
       600,
       301,
       {{.id = "top", .node = "t", .kind = "folder"}},
       {{.id = "sub", .node = "s", .parent = "t", .kind = "folder"},
        {.id = "other", .node = "o", .parent = "Q", .kind = "folder"}}},
      {"too few files left to settle the size", 330, 300, {}, {}},
      {"the first marked ones finished", 900, 600, {}, {}, Then::DropFirst},
      {"a marked one rewritten (its mark cleared)", 900, 600, {}, {}, Then::RewriteOne, false},
      {"a marked one given back", 900, 600, {}, {}, Then::UnmarkOne, false},
      {"marked again after a reload", 900, 600, {}, {}, Then::ReloadAndMark},
      {"nothing marked", 900, 0, {}, {}, Then::Nothing, false},
      // Held or failed, the marked operations do not make the walk wait: the delete may run.
      {"the marked ones' folder held", 300, 300, {}, {folder_delete}, Then::Nothing, true, true},
      {"the marked ones failed", 300, 300, {}, {folder_delete}, Then::Nothing, true, false, true},
      // The rest's counts lose the marked urgent file once only: the urgent one behind the
      // less urgent files is still looked for.
      {"a marked urgent file, an urgent one behind the others",
       600,
       1,
       {{.id = "first", .node = "f0", .priority = 0}},
       {{.id = "urgent", .node = "u", .priority = 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    for (const Op& op : c.before) q.add(op);
    for (int i = 0; i < c.files; ++i) {
      Op o;
      o.id = "b" + std::to_string(i);
      o.priority = 1;
      q.add(o);
    }
    for (const Op& op : c.extra) q.add(op);
    PendingView view;
    QueueChanges all;
    all.reload = true;
    all.changed = q.ops;
    view.apply(std::move(all));
    IdSet in_flight;
    auto mark = [&](int to) {
      for (int i = 0; i < to; ++i) {
        in_flight.insert(q.ops[i].op_id);
        ASSERT_TRUE(view.mark_taken(q.ops[i].seq, true));
      }
    };
    mark(c.marked);
    const IdSet held_folders = c.held ? IdSet{"f"} : IdSet{};
    IdSet failed;
    if (c.failed) failed = in_flight;
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::DropFirst:
        for (int i = 0; i < 256; ++i) {
          in_flight.erase(q.ops[i].op_id);
          ASSERT_TRUE(view.drop(q.ops[i].seq));
        }
        break;
      case Then::RewriteOne: {
        in_flight.erase(q.ops[100].op_id);
        QueueChanges rewrite;
        rewrite.changed.push_back(q.ops[100]);
        view.apply(std::move(rewrite));
        break;
      }
      case Then::UnmarkOne:
        in_flight.erase(q.ops[100].op_id);
        ASSERT_TRUE(view.mark_taken(q.ops[100].seq, false));
        break;
      case Then::ReloadAndMark: {
        QueueChanges again;
        again.reload = true;
        again.changed = view.list();
        view.apply(std::move(again));
        in_flight.clear();
        mark(c.marked);
        break;
      }
    }
    EXPECT_EQ(view.taken_front().has_value(), c.front);

    const std::vector<OpMeta> list = view.list();
    PlanScratch kept;
    for (std::size_t running = 0; running < kSlots; ++running) {
      for (const std::size_t spread : {std::size_t{0}, kSlots}) {
        PlanInput in{.in_flight = &in_flight,
                     .failed = &failed,
                     .held_folders = &held_folders,
                     .running = running,
                     .spread_over = spread};
        PlanInput whole = in;
        whole.pending = list;
        const auto expected = plan(whole);
        EXPECT_EQ(plan(in, view), expected) << "running " << running << " spread " << spread;
        in.scratch = &kept;
        std::vector<const OpMeta*> ops;
        in.job_ops = &ops;
        EXPECT_EQ(plan(in, view), expected) << "running " << running << " with kept tables";
        const std::vector<std::string> ids = job_ids(expected);
        EXPECT_EQ(ops.size(), ids.size());
        for (std::size_t i = 0; i < std::min(ops.size(), ids.size()); ++i) {
          EXPECT_EQ(ops[i], view.find(ids[i]));
        }
      }
    }
  }
}

// The view keeps the counts of its marked operations and their ids' hashes through marks,
// unmarks, rewrites, drops (with compactions) and reloads: as counted anew from the marks.
TEST(PendingViewTest, CountsOfTheMarkedOperationsFollowTheMarks) {
  std::mt19937 rng(41);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Queue q;
  for (int i = 0; i < 3000; ++i) {
    Op o;
    o.id = "o" + std::to_string(i);
    o.node = "n" + std::to_string(pick(4) == 0 ? pick(3000) : i);
    o.parent = "p" + std::to_string(pick(50));
    o.priority = static_cast<std::uint8_t>(pick(3));
    if (pick(10) == 0) o.kind = "folder";
    q.add(o);
  }
  PendingView view;
  QueueChanges all;
  all.reload = true;
  all.changed = q.ops;
  view.apply(std::move(all));
  for (int round = 0; round < 40; ++round) {
    for (int k = pick(400); k > 0; --k) view.mark_taken(q.ops[pick(3000)].seq, pick(3) != 0);
    if (pick(3) == 0) {
      QueueChanges rewrite;
      for (int k = pick(50); k > 0; --k) {
        const OpMeta& op = q.ops[pick(3000)];
        if (view.find(op.op_id)) rewrite.changed.push_back(op);
      }
      std::sort(rewrite.changed.begin(), rewrite.changed.end(),
                [](const OpMeta& a, const OpMeta& b) { return a.seq < b.seq; });
      rewrite.changed.erase(std::unique(rewrite.changed.begin(), rewrite.changed.end()),
                            rewrite.changed.end());
      view.apply(std::move(rewrite));
    }
    for (int k = pick(150); k > 0; --k) view.drop(q.ops[pick(3000)].seq);
    if (round == 20) {
      QueueChanges again;
      again.reload = true;
      again.changed = view.list();
      view.apply(std::move(again));
    }

    PendingStats stats;
    std::multiset<std::string> nodes, parents;
    std::optional<std::size_t> first_unmarked;
    std::size_t marked = 0, index = 0;
    std::int64_t last_marked = 0;
    view.each_marked([&](const OpMeta& op, bool taken) {
      if (taken) {
        stats.add(op);
        nodes.insert(op.node_id);
        parents.insert(op.parent);
        ++marked;
        last_marked = op.seq;
      } else if (!first_unmarked) {
        first_unmarked = index;
      }
      ++index;
      return true;
    });
    ASSERT_EQ(view.taken(), marked) << round;
    EXPECT_EQ(view.taken_stats(), stats) << round;
    for (const OpMeta& op : q.ops) {
      EXPECT_EQ(view.taken_may_have_node(walk_hash(op.node_id)), nodes.contains(op.node_id))
          << round << " " << op.node_id;
      EXPECT_EQ(view.taken_may_have_parent(walk_hash(op.parent)), parents.contains(op.parent))
          << round << " " << op.parent;
    }
    const bool front = marked > 0 && (!first_unmarked || *first_unmarked >= marked);
    const auto got = view.taken_front();
    ASSERT_EQ(got.has_value(), front) << round;
    if (front) {
      EXPECT_EQ(got->last_seq, last_marked) << round;
    }
  }
}

TEST(ToSendTest, SpooledUncommittedFileChangesOfFreeFolders) {
  Queue q;
  q.add({.id = "yes"})
      .add({.id = "folder", .kind = "folder"})
      .add({.id = "delete", .action = "delete"})
      .add({.id = "unspooled", .spooled = false})
      .add({.id = "held", .origin = "h"})
      .add({.id = "client", .origin = std::nullopt});
  q.ops.push_back(q.ops[0]);
  q.ops.back().op_id = "committed";
  q.ops.back().committed = true;
  auto out = to_send(q.ops, IdSet{"h"});
  std::vector<std::string> ids;
  for (auto* op : out) ids.push_back(op->op_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"yes", "client"}));
}

}  // namespace
}  // namespace noreth::engine::transfer
