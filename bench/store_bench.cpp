// Applying remote nodes to a state database: a 100,000-node snapshot through
// Store::reconcile, then the same number of changed nodes in pages of 500 through
// Store::put_remote (one transaction per page, as the engine applies change pages).
// The baseline is plain SQLite inserting the same row texts into the same schema.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/store/store.hpp"
#include "bench/bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using noreth::bench::must;
constexpr std::size_t kPage = 500;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  const auto snapshot = noreth::bench::space_nodes(1);
  const auto changed = noreth::bench::space_nodes(2);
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

  start = Clock::now();
  for (std::size_t at = 0; at < changed.size(); at += kPage) {
    auto tx = must(store.conn.begin(), "begin");
    for (std::size_t i = at; i < std::min(at + kPage, changed.size()); ++i) {
      must(store.put_remote(changed[i]), "put_remote");
    }
    must(store.set_meta("cursor", "cursor-" + std::to_string(at)), "cursor");
    must(tx.commit(), "commit");
  }
  const double pages_rate = n / seconds_since(start);

  std::printf("nodes: %zu\n", snapshot.size());
  std::printf("baseline plain inserts:            %10.0f nodes/s\n", baseline);
  std::printf("snapshot (Store::reconcile):       %10.0f nodes/s  (%.2fx baseline)\n",
              reconcile_rate, reconcile_rate / baseline);
  std::printf("change pages of 500 (put_remote):  %10.0f nodes/s  (%.2fx baseline)\n", pages_rate,
              pages_rate / baseline);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
