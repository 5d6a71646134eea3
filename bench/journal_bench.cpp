// Journaling new files as a folder pass does: 10,000 creates through Engine::enqueue_create,
// in transactions of 256 with a savepoint and a folder_effects row per create. Baseline,
// measured in the same run: plain SQL writing the very rows the journaling leaves (texts made
// beforehand) with the same transactions and savepoints, so the ratio shows what the
// journaling adds to the statements it cannot avoid. Processor time of this process; the
// two runs alternate, three rounds each (NORETH_BENCH_ROUNDS sets them), each on a fresh
// database.
//
// Second part, the executor's store work: a store holding 10,000 journaled creates is taken
// through what batch uploads do with it, in batches of 250: load the operations, save them
// with their upload ids, save them with their receipts, finish them with the server's nodes.
// Baseline: plain SQL reading the same rows (in one read transaction per batch) and making
// the very row changes (texts made beforehand), in the same transactions.
// Beside the first part, the store part of a pass's first attempt at its batches: creates made
// beforehand queued one by one against the same creates queued as runs, alternated.
// `journal_bench journal` or `journal_bench executor` runs one part only.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/engine/engine.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/row_runs.hpp"
#include "agent/core/store/store.hpp"
#include "bench/bench_support.hpp"

namespace {

using noreth::bench::cpu_seconds;
using noreth::bench::must;
constexpr std::size_t kFiles = 10'000;
constexpr std::size_t kBatch = 256;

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

// One round of two runs, each on a fresh store of its own, the first run first in even rounds
// and second in odd ones; their processor seconds.
template <class A, class B>
std::pair<double, double> alternated(const std::filesystem::path& dir, int round,
                                     const std::string& name_a, A&& a, const std::string& name_b,
                                     B&& b) {
  const std::string tag = std::to_string(round);
  auto store_a = open_space(dir / (name_a + tag + ".db"));
  auto store_b = open_space(dir / (name_b + tag + ".db"));
  double seconds_a = 0, seconds_b = 0;
  if (round % 2 == 0) {
    seconds_a = a(store_a);
    seconds_b = b(store_b);
  } else {
    seconds_b = b(store_b);
    seconds_a = a(store_a);
  }
  return {seconds_a, seconds_b};
}

// The store part of a pass's first attempt at a batch: creates made beforehand (not timed),
// queued without savepoints in transactions of kBatch, each with its folder_effects row:
// one by one (enqueue_made_create and one effect statement each), or as runs
// (enqueue_made_creates and the effects in statements of many rows). Processor seconds.
double made_creates(noreth::Store& store, bool runs) {
  const std::optional<std::string> origin = "f";
  const noreth::Spooled spooled{"/var/spool/noreth/x", 4096, std::string(64, 'a'),
                                std::string(64, 'b')};
  std::vector<noreth::Create> requests;
  std::vector<noreth::Engine::MadeCreate> made;
  std::vector<std::string> effects;
  for (std::size_t i = 0; i < kFiles; ++i) {
    requests.push_back({"folder-1", "file-" + std::to_string(i) + ".bin", "file", std::nullopt,
                        op_id(i)});
    made.push_back(must(noreth::Engine::make_create(requests.back(), "folder-1", &spooled, origin, 1),
                        "make"));
    effects.push_back(effect_text(i));
  }
  double taken = 0;
  for (std::size_t at = 0; at < kFiles; at += kBatch) {
    const std::size_t end = std::min(kFiles, at + kBatch);
    const double start = cpu_seconds();
    auto tx = must(store.conn.begin(), "begin");
    noreth::Engine::CheckedParents parents;
    if (runs) {
      std::vector<noreth::Engine::MadeRun> run;
      for (std::size_t i = at; i < end; ++i) run.push_back({&requests[i], &made[i], &spooled});
      must(noreth::Engine::enqueue_made_creates(store, run, origin, 1, &parents), "creates");
      must(
          noreth::sqlite::run_rows(
              store.conn,
              {.head = "INSERT INTO folder_effects VALUES ", .row = "(?,?,?)", .wide = true},
              end - at, {},
              [&](noreth::sqlite::RowBinder& st, int first, std::size_t r) -> noreth::Result<void> {
                NORETH_TRY(st.bind(first, *origin));
                NORETH_TRY(st.bind(first + 1, requests[at + r].op_id));
                return st.bind(first + 2, effects[at + r]);
              }),
          "effects");
    } else {
      for (std::size_t i = at; i < end; ++i) {
        must(noreth::Engine::enqueue_made_create(store, requests[i], made[i], &spooled, origin, 1,
                                                 &parents),
             "create");
        must(store.conn.execute_cached("INSERT INTO folder_effects VALUES (?1,?2,?3)", "f",
                                       requests[i].op_id, effects[i]),
             "effect");
      }
    }
    must(tx.commit(), "commit");
    taken += cpu_seconds() - start;
  }
  return taken;
}

void run_made(const std::filesystem::path& dir, int rounds) {
  std::printf("\n%zu creates made beforehand, transactions of %zu without savepoints, processor "
              "seconds\n", kFiles, kBatch);
  std::printf("%-6s %12s %12s %12s %8s\n", "round", "one by one", "as runs", "us/create", "ratio");
  for (int round = 0; round < rounds; ++round) {
    const auto [single, runs] = alternated(
        dir, round, "single", [](noreth::Store& s) { return made_creates(s, false); }, "runs",
        [](noreth::Store& s) { return made_creates(s, true); });
    std::printf("%-6d %12.3f %12.3f %12.1f %8.2f\n", round + 1, single, runs, runs * 1e6 / kFiles,
                runs / single);
  }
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

void run_journal(const std::filesystem::path& dir, int rounds) {
  std::vector<Rows> rows;
  {
    auto store = open_space(dir / "rows.db");
    journal(store);
    rows = rows_of(store);
  }
  std::printf("%zu creates in transactions of %zu, processor seconds\n", kFiles, kBatch);
  std::printf("%-6s %12s %12s %12s %8s\n", "round", "plain SQL", "journaling", "us/create",
              "ratio");
  for (int round = 0; round < rounds; ++round) {
    const auto [reference, ours] = alternated(
        dir, round, "plain", [&](noreth::Store& s) { return plain(s, rows); }, "ours", journal);
    std::printf("%-6d %12.3f %12.3f %12.1f %8.2f\n", round + 1, reference, ours,
                ours * 1e6 / kFiles, ours / reference);
  }
}

// ---- the executor's store work ----

constexpr std::size_t kExecBatch = 250;

// Processor seconds of the four steps: load, save (upload ids), save (receipts), finish.
using Steps = std::array<double, 4>;

noreth::Node server_node(std::size_t i) {
  noreth::Node n;
  n.id = "srv-" + std::to_string(i);
  n.parent_id = "folder-1";
  n.name = "file-" + std::to_string(i) + ".bin";
  n.kind = "file";
  n.size = 4096;
  n.version = 1;
  n.head_revision_id = "rev-" + std::to_string(i);
  n.content_version = 1;
  n.role = "editor";
  n.updated_at = n.created_at = "2024-05-01T10:00:00Z";
  n.sha256 = std::string(64, 'b');
  return n;
}

std::vector<std::string> batch_ids(std::size_t at) {
  std::vector<std::string> ids;
  for (std::size_t i = at; i < std::min(kFiles, at + kExecBatch); ++i) ids.push_back(op_id(i));
  return ids;
}

Steps executor(noreth::Store& store) {
  Steps steps{};
  for (std::size_t at = 0; at < kFiles; at += kExecBatch) {
    double start = cpu_seconds();
    auto ops = must(store.pending_operations(batch_ids(at)), "load");
    steps[0] += cpu_seconds() - start;
    for (std::size_t k = 0; k < ops.size(); ++k) ops[k].upload_id = "up-" + std::to_string(at + k);
    start = cpu_seconds();
    must(store.save_operations(ops), "save");
    steps[1] += cpu_seconds() - start;
    for (std::size_t k = 0; k < ops.size(); ++k) ops[k].receipt = "rc-" + std::to_string(at + k);
    start = cpu_seconds();
    must(store.save_operations(ops), "save receipts");
    steps[2] += cpu_seconds() - start;
    std::vector<noreth::Finished> finished;
    for (std::size_t k = 0; k < ops.size(); ++k)
      finished.emplace_back(std::move(ops[k]), server_node(at + k));
    start = cpu_seconds();
    must(store.finish_many(finished), "finish");
    steps[3] += cpu_seconds() - start;
  }
  return steps;
}

// The texts the executor's steps write, per create.
struct Written {
  std::string old_id, opened, received, result, new_id, parent, remote, item;
};

std::vector<Written> written_by(noreth::Store& store) {
  std::vector<Written> out(kFiles);
  for (std::size_t at = 0; at < kFiles; at += kExecBatch) {
    auto ops = must(store.pending_operations(batch_ids(at)), "load");
    for (std::size_t k = 0; k < ops.size(); ++k) {
      Written& w = out[at + k];
      w.old_id = ops[k].node_id;
      ops[k].upload_id = "up-" + std::to_string(at + k);
      w.opened = must(ops[k].to_text(), "text");
      ops[k].receipt = "rc-" + std::to_string(at + k);
      w.received = must(ops[k].to_text(), "text");
    }
  }
  executor(store);
  auto st = must(store.conn.prepare("SELECT o.result,n.id,n.parent,n.remote,n.item FROM operations "
                                    "o JOIN nodes n ON n.id=json_extract(o.result,'$.id') "
                                    "ORDER BY o.seq"),
                 "prepare");
  for (std::size_t i = 0; must(st.step(), "step"); ++i) {
    Written& w = out.at(i);
    w.result = must(st.text(0), "t");
    w.new_id = must(st.text(1), "t");
    w.parent = must(st.text(2), "t");
    w.remote = must(st.text(3), "t");
    w.item = must(st.text(4), "t");
  }
  return out;
}

Steps executor_plain(noreth::Store& store, const std::vector<Written>& rows) {
  Steps steps{};
  auto& c = store.conn;
  for (std::size_t at = 0; at < kFiles; at += kExecBatch) {
    const std::size_t end = std::min(kFiles, at + kExecBatch);
    double start = cpu_seconds();
    auto reading = must(c.begin(), "begin");
    for (std::size_t i = at; i < end; ++i) {
      auto st = must(c.cached("SELECT payload,pending,error FROM operations WHERE op_id=?1"), "q");
      must(st.bind(1, op_id(i)), "bind");
      must(st.step(), "step");
      std::string payload = must(st.text(0), "t");
      for (const std::string* id : {&rows[i].old_id, &rows[i].parent}) {
        auto alias = must(c.cached("SELECT remote FROM aliases WHERE local=?1"), "q");
        must(alias.bind(1, *id), "bind");
        must(alias.step(), "step");
      }
    }
    must(reading.commit(), "commit");
    steps[0] += cpu_seconds() - start;
    for (int pass = 1; pass <= 2; ++pass) {
      start = cpu_seconds();
      auto tx = must(c.begin(), "begin");
      for (std::size_t i = at; i < end; ++i) {
        must(c.execute_cached("UPDATE operations SET payload=?2,node_id=?3 WHERE op_id=?1", op_id(i),
                              pass == 1 ? rows[i].opened : rows[i].received, rows[i].old_id),
             "save");
      }
      must(tx.commit(), "commit");
      steps[static_cast<std::size_t>(pass)] += cpu_seconds() - start;
    }
    start = cpu_seconds();
    auto tx = must(c.begin(), "begin");
    for (std::size_t i = at; i < end; ++i) {
      const Written& r = rows[i];
      must(c.execute_cached("UPDATE operations SET pending=0,error=NULL,result=?2 WHERE op_id=?1",
                            op_id(i), r.result),
           "operation");
      must(c.execute_cached("INSERT INTO aliases VALUES (?1,?2)", r.old_id, r.new_id), "alias");
      must(c.execute_cached("UPDATE nodes SET visible=0,dirty=0 WHERE id=?1", r.old_id), "old");
      must(c.execute_cached("INSERT INTO changes(id) VALUES (?1)", r.old_id), "change");
      must(c.execute_cached(
               "INSERT INTO nodes(id,parent,remote,item,dirty,visible) VALUES (?1,?2,?3,?4,0,1)",
               r.new_id, r.parent, r.remote, r.item),
           "node");
      must(c.execute_cached("INSERT INTO changes(id) VALUES (?1)", r.new_id), "change");
    }
    must(tx.commit(), "commit");
    steps[3] += cpu_seconds() - start;
  }
  return steps;
}

void run_executor(const std::filesystem::path& dir, int rounds) {
  std::vector<Written> rows;
  {
    auto store = open_space(dir / "exec-rows.db");
    journal(store);
    rows = written_by(store);
  }
  std::printf("\nexecutor's store work on %zu journaled creates, batches of %zu, processor seconds\n",
              kFiles, kExecBatch);
  std::printf("%-6s %-8s %9s %9s %9s %9s %9s %8s\n", "round", "side", "load", "save", "receipts",
              "finish", "total", "ratio");
  const char* names[] = {"load", "save", "receipts", "finish"};
  Steps sum_plain{}, sum_ours{};
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(round);
    auto a = open_space(dir / ("exec-plain" + tag + ".db"));
    auto b = open_space(dir / ("exec-ours" + tag + ".db"));
    journal(a);
    journal(b);
    Steps reference, ours;
    if (round % 2 == 0) {
      reference = executor_plain(a, rows);
      ours = executor(b);
    } else {
      ours = executor(b);
      reference = executor_plain(a, rows);
    }
    double tr = 0, to = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      tr += reference[k];
      to += ours[k];
      sum_plain[k] += reference[k];
      sum_ours[k] += ours[k];
    }
    std::printf("%-6d %-8s %9.3f %9.3f %9.3f %9.3f %9.3f\n", round + 1, "plain", reference[0],
                reference[1], reference[2], reference[3], tr);
    std::printf("%-6d %-8s %9.3f %9.3f %9.3f %9.3f %9.3f %8.2f\n", round + 1, "store", ours[0],
                ours[1], ours[2], ours[3], to, to / tr);
  }
  std::printf("ratio per step over the rounds:");
  for (std::size_t k = 0; k < 4; ++k) std::printf(" %s %.2f", names[k], sum_ours[k] / sum_plain[k]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (!part.empty() && part != "journal" && part != "executor") {
    std::fprintf(stderr, "usage: journal_bench [journal|executor]\n");
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  int rounds = 3;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  if (part != "executor") run_journal(dir, rounds);
  if (part != "executor") run_made(dir, rounds);
  if (part != "journal") run_executor(dir, rounds);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
