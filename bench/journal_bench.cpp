// Journaling new files as a folder pass does: 10,000 creates through Engine::enqueue_create,
// in transactions of 256 with a savepoint and a folder_effects row per create. Baseline,
// measured in the same run: plain SQL writing the very rows the journaling leaves (texts made
// beforehand) with the same transactions and savepoints, so the ratio shows what the
// journaling adds to the statements it cannot avoid. Processor time of this process; the
// two runs alternate, three rounds each (NORETH_BENCH_ROUNDS sets them), each on a fresh
// database.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/engine/engine.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/store.hpp"
#include "bench/bench_support.hpp"

namespace {

using noreth::bench::must;
constexpr std::size_t kFiles = 10'000;
constexpr std::size_t kBatch = 256;

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string op_id(std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zx", i);
  return buf;
}

noreth::Store open_space(const std::filesystem::path& path) {
  auto store = must(noreth::Store::open(path, "acct", "space"), "open");
  noreth::Node folder;
  folder.id = "folder-1";
  folder.name = "Folder";
  folder.kind = "folder";
  folder.version = 1;
  folder.updated_at = folder.created_at = "2024-05-01T10:00:00Z";
  must(store.put_remote(folder), "folder");
  must(store.conn.execute("INSERT INTO folder_roots VALUES ('f','{}')"), "root");
  return store;
}

std::string effect_text(std::size_t i) {
  return R"({"op_id":")" + op_id(i) + R"(","path":"d/file-)" + std::to_string(i) +
         R"(.bin","hash":")" + std::string(64, 'b') + "\"}";
}

// Runs `one(i)` for i below `count` in transactions of kBatch, each under a savepoint and
// followed by its folder_effects row, as a pass journals; the processor seconds taken.
template <class One>
double in_batches(noreth::Store& store, std::size_t count, One&& one) {
  const double start = cpu_seconds();
  for (std::size_t at = 0; at < count; at += kBatch) {
    auto tx = must(store.conn.begin(), "begin");
    for (std::size_t i = at; i < std::min(count, at + kBatch); ++i) {
      must(store.conn.execute_cached("SAVEPOINT intent"), "savepoint");
      one(i);
      must(store.conn.execute_cached("INSERT INTO folder_effects VALUES (?1,?2,?3)", "f",
                                     op_id(i), effect_text(i)),
           "effect");
      must(store.conn.execute_cached("RELEASE intent"), "release");
    }
    must(tx.commit(), "commit");
  }
  return cpu_seconds() - start;
}

double journal(noreth::Store& store) {
  const std::optional<std::string> origin = "f";
  noreth::Engine::CheckedParents parents;
  return in_batches(store, kFiles, [&](std::size_t i) {
    // Parents are checked once per transaction, as a pass does.
    if (i % kBatch == 0) parents.clear();
    noreth::Spooled spooled{"/var/spool/noreth/" + op_id(i), 4096, std::string(64, 'a'),
                            std::string(64, 'b')};
    const noreth::Create request{"folder-1", "file-" + std::to_string(i) + ".bin", "file",
                                 std::nullopt, op_id(i)};
    must(noreth::Engine::enqueue_create(store, request, &spooled, origin, 1, &parents),
         "enqueue_create");
  });
}

struct Rows {
  std::string id, parent, remote, item, payload, result;
};

// The rows a journaled store holds, read back.
std::vector<Rows> rows_of(noreth::Store& store) {
  std::vector<Rows> out;
  auto st = must(store.conn.prepare("SELECT n.id,n.parent,n.remote,n.item,o.payload,o.result "
                                    "FROM operations o JOIN nodes n ON n.id=o.node_id ORDER BY o.seq"),
                 "prepare");
  while (must(st.step(), "step")) {
    out.push_back({must(st.text(0), "t"), must(st.text(1), "t"), must(st.text(2), "t"),
                   must(st.text(3), "t"), must(st.text(4), "t"), must(st.text(5), "t")});
  }
  return out;
}

double plain(noreth::Store& store, const std::vector<Rows>& rows) {
  return in_batches(store, rows.size(), [&](std::size_t i) {
    const Rows& r = rows[i];
    must(store.conn.execute_cached(
             "INSERT INTO nodes(id,parent,remote,item,dirty,visible) VALUES (?1,?2,?3,?4,1,1)",
             r.id, r.parent, r.remote, r.item),
         "node");
    must(store.conn.execute_cached("INSERT INTO changes(id) VALUES (?1)", r.id), "change");
    must(store.conn.execute_cached("INSERT INTO changes(id) VALUES (?1)", r.id), "change");
    must(store.conn.execute_cached(
             "INSERT INTO operations(op_id,node_id,payload,result) VALUES (?1,?2,?3,?4)",
             op_id(i), r.id, r.payload, r.result),
         "operation");
  });
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  std::vector<Rows> rows;
  {
    auto store = open_space(dir / "rows.db");
    journal(store);
    rows = rows_of(store);
  }
  std::printf("%zu creates in transactions of %zu, processor seconds\n", kFiles, kBatch);
  std::printf("%-6s %12s %12s %12s %8s\n", "round", "plain SQL", "journaling", "us/create",
              "ratio");
  int rounds = 3;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(round);
    auto a = open_space(dir / ("plain" + tag + ".db"));
    auto b = open_space(dir / ("ours" + tag + ".db"));
    double reference, ours;
    if (round % 2 == 0) {
      reference = plain(a, rows);
      ours = journal(b);
    } else {
      ours = journal(b);
      reference = plain(a, rows);
    }
    std::printf("%-6d %12.3f %12.3f %12.1f %8.2f\n", round + 1, reference, ours,
                ours * 1e6 / kFiles, ours / reference);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
