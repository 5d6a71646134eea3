// Applying remote nodes to a state database: a 100,000-node snapshot through
// Store::reconcile, then the same number of changed nodes in pages of 500 through
// Store::put_remote (one transaction per page, as the engine applies change pages).
// Baselines, measured in the same run: plain SQLite inserting the same row texts into the same
// schema (for the snapshot), and plain SQL that reads, upserts and logs each changed node, one
// transaction per page (for the change pages). Goal: change pages at least 50,000 nodes/s and
// at least 0.8x their baseline. The two change-page runs alternate, three rounds each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/store/store.hpp"
#include "bench/bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using noreth::bench::cpu_seconds;
using noreth::bench::must;
constexpr std::size_t kPage = 500;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Nodes per second of wall time and per second of processor time.
struct Rate {
  double wall = 0, cpu = 0;
};

// Times `work` over `count` nodes.
template <class Work>
Rate rate_of(std::size_t count, Work&& work) {
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  work();
  const double n = static_cast<double>(count);
  return Rate{n / seconds_since(start), n / (cpu_seconds() - cpu_start)};
}

// The rows of `nodes` as plain statements would write them: read the row, upsert it, log it.
Rate plain_pages(noreth::Store& store, const std::vector<noreth::Node>& nodes,
                 const std::string& tag) {
  return rate_of(nodes.size(), [&] {
  for (std::size_t at = 0; at < nodes.size(); at += kPage) {
    auto tx = must(store.conn.begin(), "begin");
    auto read = must(store.conn.cached("SELECT remote,item,dirty,visible FROM nodes WHERE id=?1"),
                     "prepare");
    auto upsert = must(store.conn.cached(
                           "INSERT INTO nodes(id,parent,remote,item,dirty,visible) "
                           "VALUES (?1,?2,?3,?4,0,1) ON CONFLICT(id) DO UPDATE SET "
                           "parent=excluded.parent,remote=excluded.remote,item=excluded.item"),
                       "prepare");
    auto log = must(store.conn.cached("INSERT INTO changes(id) VALUES (?1)"), "prepare");
    for (std::size_t i = at; i < std::min(at + kPage, nodes.size()); ++i) {
      const auto& node = nodes[i];
      must(read.bind(1, node.id), "bind");
      if (must(read.step(), "read")) must(read.text(0), "text");
      read.reset();
      const auto item = noreth::Item::from(node);
      must(upsert.bind_all(node.id, item.parent, node.to_text(), item.to_text()), "bind");
      must(upsert.run(), "upsert");
      upsert.reset();
      must(log.bind(1, node.id), "bind");
      must(log.run(), "log");
      log.reset();
    }
    must(store.set_meta("cursor", tag + std::to_string(at)), "cursor");
    must(tx.commit(), "commit");
  }
  });
}

Rate put_remote_pages(noreth::Store& store, const std::vector<noreth::Node>& nodes,
                      const std::string& tag) {
  return rate_of(nodes.size(), [&] {
  for (std::size_t at = 0; at < nodes.size(); at += kPage) {
    auto tx = must(store.conn.begin(), "begin");
    for (std::size_t i = at; i < std::min(at + kPage, nodes.size()); ++i) {
      must(store.put_remote(nodes[i]), "put_remote");
    }
    must(store.set_meta("cursor", tag + std::to_string(at)), "cursor");
    must(tx.commit(), "commit");
  }
  });
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  const auto snapshot = noreth::bench::space_nodes(1);
  const double n = static_cast<double>(snapshot.size());

  // Baseline: the same rows and change-log entries written by plain statements.
  double baseline;
  {
    auto store = must(noreth::Store::open(dir / "baseline.db", "acct", "space"), "open");
    auto start = Clock::now();
    auto tx = must(store.conn.begin(), "begin");
    auto insert = must(store.conn.prepare("INSERT INTO nodes(id,parent,remote,item,dirty,visible) "
                                          "VALUES (?1,?2,?3,?4,0,1)"),
                       "prepare");
    auto log = must(store.conn.prepare("INSERT INTO changes(id) VALUES (?1)"), "prepare");
    for (const auto& node : snapshot) {
      const auto item = noreth::Item::from(node);
      must(insert.bind_all(node.id, item.parent, node.to_text(), item.to_text()), "bind");
      must(insert.run(), "insert");
      must(log.bind(1, node.id), "bind");
      must(log.run(), "log");
    }
    must(tx.commit(), "commit");
    baseline = n / seconds_since(start);
  }

  auto store = must(noreth::Store::open(dir / "space.db", "acct", "space"), "open");
  auto start = Clock::now();
  must(store.reconcile(snapshot, std::nullopt, "cursor-1"), "reconcile");
  const double reconcile_rate = n / seconds_since(start);

  // The plain pages run on a copy of the same starting state.
  auto plain = must(noreth::Store::open(dir / "plain.db", "acct", "space"), "open");
  must(plain.reconcile(snapshot, std::nullopt, "cursor-1"), "reconcile");

  std::printf("nodes: %zu\n", snapshot.size());
  std::printf("baseline plain inserts:            %10.0f nodes/s\n", baseline);
  std::printf("snapshot (Store::reconcile):       %10.0f nodes/s  (%.2fx baseline)\n",
              reconcile_rate, reconcile_rate / baseline);
  // Wall time is the goal's measure; processor time (this process's, user and system) shows
  // the same comparison without the waits that other work on a shared machine adds.
  std::printf("%-6s %22s %22s %7s %22s %22s %7s\n", "round", "plain wall nodes/s",
              "put_remote wall", "ratio", "plain cpu nodes/s", "put_remote cpu", "ratio");
  constexpr int kRounds = 3;
  double worst_ratio = 1e9, worst_rate = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    const auto changed = noreth::bench::space_nodes(static_cast<std::uint64_t>(round) + 2);
    // Which side goes first alternates, so neither always meets a warmer cache.
    Rate reference, ours;
    const std::string tag = std::to_string(round);
    if (round % 2 == 0) {
      reference = plain_pages(plain, changed, "p" + tag);
      ours = put_remote_pages(store, changed, "c" + tag);
    } else {
      ours = put_remote_pages(store, changed, "c" + tag);
      reference = plain_pages(plain, changed, "p" + tag);
    }
    std::printf("%-6d %22.0f %22.0f %7.2f %22.0f %22.0f %7.2f\n", round + 1, reference.wall,
                ours.wall, ours.wall / reference.wall, reference.cpu, ours.cpu,
                ours.cpu / reference.cpu);
    worst_ratio = std::min(worst_ratio, ours.wall / reference.wall);
    worst_rate = std::min(worst_rate, ours.wall);
  }
  std::printf("goal change pages >= 50000 nodes/s: %s (slowest %.0f)\n",
              worst_rate >= 50'000 ? "met" : "NOT met", worst_rate);
  std::printf("goal change pages >= 0.8x plain SQL: %s (lowest ratio %.2f)\n",
              worst_ratio >= 0.8 ? "met" : "NOT met", worst_ratio);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
