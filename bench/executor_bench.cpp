// Spooling and uploading many small files through the executor to the local drive service.
//
// 1. 10,000 files of 4 KiB and 1,000 files of 256 KiB, new in a mirrored folder, uploaded by
//    one folder pass (scan, plan, spooling and journaling in groups of 256, then 512, with the
//    executor taking up each group once it is journaled, completion), with the local drive
//    service in this process, on a flat folder. Each round runs ours, then the peer script
//    (rclone to an FTP server on loopback, ../shared/bench/peer-small-files.sh) in the same
//    minutes, and prints the ratio of files per second, for the diagnosis of the pass's phases:
//    the upload goals are judged by agent_bench, on the agent program against the service
//    program. Beside the pass's seconds each round shows its phases
//    (scan and plan, journaling, execution, and the overlap of journaling and execution), the
//    processor time of the pass, and the floor of the spooling, a write+fsync of the same files
//    on 8 threads just before it (the peer flushes nothing).
// 2. The spooling alone against a write+fsync floor of the same files on 8 threads, and the
//    four ways spool_many can make its copies durable, alternated.
// 3. Draining 10,000 and 100,000 queued small files, each in a process of its own with the
//    local drive service in yet another process: the drain must grow linearly (100,000 at most
//    12x the time of 10,000), planning must stay under 5% of the drain's wall time, and the
//    draining process must stay within 200 MB resident.
//
// Arguments `peer`, `spool` and `drain` run only the parts named (all three without any);
// `peer-4k` and `peer-256k` run one of the two sizes of part 1.
// The process runs with the agent's allocator settings (memory::settle_for_long_life).
// NORETH_BENCH_ROUNDS sets the rounds of part 1 (1 by default); NORETH_BENCH_STEPS prints the
// summed seconds of the engine's named steps of each pass, with its page faults, context
// switches and the shared pool's threads before and after it, NORETH_BENCH_TIMELINE each step's
// start and end, and how long the removals of finished spool copies ran on after the pass;
// NORETH_PEER_SCRIPT names the peer script when it is not found beside the
// checkout. Without the script or its tools the peer is skipped with a note.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/pass.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/core/store/files.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"
#include "base/memory.hpp"
#include "bench/folder_space.hpp"
#include "bench/peer.hpp"
#include "devserver/server.hpp"

namespace {

using namespace noreth;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "executor_bench: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

using bench::cpu_seconds;
using bench::FixedToken;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Time spent in the executor's named steps, summed over their runs (they overlap).
struct Steps {
  std::mutex mu;
  std::map<std::string, std::pair<std::size_t, double>> by_label;

  std::function<void(std::string_view, std::chrono::nanoseconds)> hook() {
    return [this](std::string_view label, std::chrono::nanoseconds spent) {
      std::lock_guard lock(mu);
      auto& [count, total] = by_label[std::string(label)];
      ++count;
      total += std::chrono::duration<double>(spent).count();
    };
  }
  void print(FILE* out) {
    std::lock_guard lock(mu);
    for (const auto& [label, v] : by_label)
      std::fprintf(out, "  %-28s %8zu runs %10.2f s (summed)\n", label.c_str(), v.first, v.second);
  }
  double total(const std::string& label) {
    std::lock_guard lock(mu);
    auto it = by_label.find(label);
    return it == by_label.end() ? 0.0 : it->second.second;
  }
};

void write_sources(const fs::path& dir, std::size_t files, std::size_t size,
                   std::vector<fs::path>& paths) {
  fs::create_directories(dir);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((i * 31 + b * 7) % 251);
    paths.push_back(dir / ("f" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
}

Operation upload_op(const std::string& op_id, std::size_t n, const Spooled& s) {
  Operation op;
  op.op_id = op_id;
  op.action = "create";
  op.node_id = "local:" + op.op_id;
  op.item.id = op.node_id;
  op.item.parent = "root";
  op.item.name = "f" + std::to_string(n);
  op.item.kind = "file";
  op.item.size = s.size;
  op.item.state = "uploading";
  op.spool = s.path.string();
  op.sha256 = s.sha256;
  op.origin = "folder-1";
  return op;
}

// The floor: each file written new and flushed, on 8 threads (no hashing, no checks).
double floor_rate(const std::vector<fs::path>& sources, const fs::path& out) {
  fs::create_directories(out);
  std::atomic<std::size_t> next{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        std::vector<char> buffer;
        for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) {
          std::ifstream in(sources[i], std::ios::binary);
          buffer.assign(std::istreambuf_iterator<char>(in), {});
          const int fd = ::open((out / std::to_string(i)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd < 0 || ::write(fd, buffer.data(), buffer.size()) < 0 || ::fsync(fd) != 0) {
            std::perror("executor_bench: floor");
            std::exit(1);
          }
          ::close(fd);
        }
      });
    }
  }
  files::sync_dir(out).value();
  const double rate = static_cast<double>(sources.size()) / seconds_since(start);
  fs::remove_all(out);
  return rate;
}

// ---- 1. spool + upload, against the peer ----

struct Measured {
  double floor_s = 0;    // write+fsync of the same files on 8 threads, just before the pass
  double plan_s = 0;     // the pass's scan and plan
  double journal_s = 0;  // spooling and journaling every batch, from the first to the last
  double execute_s = 0;  // the executor's part, from the first batch journaled to the end
  double pass_s = 0;     // the whole pass
  double cpu_s = 0;      // processor time of this process during the pass
  double files_per_s = 0;
  // How much of the journaling the execution hid: the phases' sum less the pass's time.
  double overlap_s() const { return plan_s + journal_s + execute_s - pass_s; }
};

// Counters of this process at a pass's start and end: a first pass of a process faults in the
// heap memory that later passes find ready, and starts the shared pool's threads. The
// monotonic clock's reading places the pass in a `perf record -k CLOCK_MONOTONIC` (--time).
struct PassState {
  double monotonic_s = 0;
  long faults = 0, waits = 0, preemptions = 0;
  std::size_t pool_threads = 0;
};

PassState pass_state() {
  PassState s;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  s.monotonic_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  s.faults = u.ru_minflt + u.ru_majflt;
  s.waits = u.ru_nvcsw;
  s.preemptions = u.ru_nivcsw;
  s.pool_threads = async::BlockingPool::shared().threads();
  return s;
}

// One folder pass over a folder of `files` new files of `size` bytes, as the agent uploads
// them: scan, plan, spool and journal in groups, the executor's uploads, completion.
Measured ours(const fs::path& root, std::size_t files, std::size_t size) {
  std::vector<fs::path> paths;
  const fs::path local = root / "sources";
  write_sources(local, files, size, paths);
  ::sync();
  Measured m;
  m.floor_s = static_cast<double>(files) / floor_rate(paths, root / "floor");
  ::sync();

  bench::Space space(root / "space");
  const std::string node = space.server->with_drive(
      [](devserver::Drive& d) { return d.create_folder("root", "Mirror").value().id; });
  space.sync();
  const FolderRecord record = space.folder(local, node);
  must(folders::save_folder(*space.engine, record), "save");
  auto tree = std::make_shared<NativeTree>(must(NativeTree::open(local), "tree"));
  const bool timeline = std::getenv("NORETH_BENCH_TIMELINE") != nullptr;
  space.steps->timeline = timeline;
  space.steps->take();

  // What differs between a process's first pass and its later ones (printed with the steps).
  const PassState before = pass_state();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  auto passed = async::testing::block_on(
      folders::folder_pass(*space.engine, record.folder.id, tree), 4);
  m.pass_s = seconds_since(start);
  m.cpu_s = cpu_seconds() - cpu_start;
  const PassState after = pass_state();
  if (std::getenv("NORETH_BENCH_STEPS")) {
    std::fprintf(stderr,
                 "  pass %.6f..%.6f s (monotonic clock), %ld page faults, %ld/%ld waits/preemptions, "
                 "%zu->%zu pool threads\n",
                 before.monotonic_s, after.monotonic_s, after.faults - before.faults,
                 after.waits - before.waits, after.preemptions - before.preemptions,
                 before.pool_threads, after.pool_threads);
  }
  if (!passed) {
    std::fprintf(stderr, "executor_bench: pass: %s\n", passed.error().error.display().c_str());
    std::exit(1);
  }
  if (timeline) {
    // Each step's start and end, in seconds since the pass began, by start.
    auto spans = space.steps->take_spans();
    std::sort(spans.begin(), spans.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (const auto& span : spans)
      std::fprintf(stderr, "  %7.3f %7.3f %7.3f  %s\n", span.start, span.end, span.end - span.start,
                   span.label.c_str());
  }
  auto steps = space.steps->take();
  m.plan_s = steps["folder.plan"];
  m.journal_s = steps["folder.enqueue"];
  m.execute_s = steps["folder.execute"];
  const std::size_t stored =
      space.server->with_drive([&](devserver::Drive& d) { return d.children(node).size(); });
  if (passed->state != "idle" || passed->pending != 0 || stored != files) {
    std::fprintf(stderr, "executor_bench: the pass left %s with %zu pending, %zu stored of %zu\n",
                 passed->state.c_str(), static_cast<std::size_t>(passed->pending), stored, files);
    std::exit(1);
  }
  m.files_per_s = static_cast<double>(files) / m.pass_s;
  if (std::getenv("NORETH_BENCH_STEPS")) {
    for (const auto& [label, seconds] : steps)
      std::fprintf(stderr, "  %-28s %10.2f s (summed)\n", label.c_str(), seconds);
  }
  // The finished copies' removals may still run in the background: the directory goes after.
  const auto settle_start = Clock::now();
  space.engine->spool_removals().settle();
  if (timeline)
    std::fprintf(stderr, "  removals after the pass: %.3f s\n", seconds_since(settle_start));
  fs::remove_all(root);
  return m;
}

void against_peer(const fs::path& dir, int rounds, bool small, bool large) {
  const auto script = bench::peer_script(NORETH_SOURCE_DIR);
  if (!script) std::printf("note: peer script not found; the peer is skipped\n");
  for (const bench::UploadScenario& s : bench::kUploadScenarios) {
    if (!(s.size == 4096 ? small : large)) continue;
    std::printf("-- %zu files of %zu KiB: spool + upload, ours and the peer alternated\n", s.files,
                s.size / 1024);
    std::printf("%-6s %8s %8s %9s %9s %9s %8s %8s %12s %12s %7s\n", "round", "floor s",
                "plan s", "journal s", "execute s", "overlap s", "pass s", "cpu s", "ours files/s",
                "peer files/s", "ratio");
    double worst = 1e9;
    bool any_peer = false;
    for (int r = 1; r <= rounds; ++r) {
      const Measured m = ours(dir / ("ours-" + std::to_string(s.size)), s.files, s.size);
      std::optional<double> theirs =
          script ? bench::peer_rate(*script, s.files, s.size) : std::nullopt;
      std::printf("%-6d %8.2f %8.2f %9.2f %9.2f %9.2f %8.2f %8.2f %12.0f ", r, m.floor_s, m.plan_s,
                  m.journal_s, m.execute_s, m.overlap_s(), m.pass_s, m.cpu_s, m.files_per_s);
      if (theirs) {
        any_peer = true;
        worst = std::min(worst, m.files_per_s / *theirs);
        std::printf("%12.0f %7.2f\n", *theirs, m.files_per_s / *theirs);
      } else {
        std::printf("%12s %7s\n", "-", "-");
      }
    }
    if (any_peer) {
      std::printf("lowest ratio %.2f (the goal, %.1fx, is judged by agent_bench on the programs)\n",
                  worst, s.goal);
    }
  }
}

// ---- 2. spooling against the write+fsync floor ----

double spool_rate(const std::vector<fs::path>& sources, const fs::path& out,
                  engine::SpoolFlush flush) {
  files::private_dir(out).value();
  auto start = Clock::now();
  for (std::size_t first = 0; first < sources.size(); first += 256) {
    engine::SpoolRequest request;
    for (std::size_t i = first; i < std::min(first + 256, sources.size()); ++i)
      request.emplace_back(sources[i], "op-" + std::to_string(i));
    const auto threads = engine::spool_threads(engine::available_processors(), request.size());
    for (auto& r : engine::spool_many(out, request, threads, files::sync_dir, flush))
      must(std::move(r), "spool");
  }
  const double rate = static_cast<double>(sources.size()) / seconds_since(start);
  for (auto& e : fs::directory_iterator(out)) fs::permissions(e.path(), fs::perms::owner_all);
  fs::remove_all(out);
  return rate;
}

void spool_forms(const fs::path& dir) {
  std::vector<fs::path> sources;
  write_sources(dir / "spool-sources", 10'000, 4096, sources);
  ::sync();
  std::printf("-- spooling 10,000 files of 4 KiB in groups of 256, alternated\n");
  std::printf("%-6s %12s %12s %12s %12s %12s %10s\n", "round", "floor f/s", "each file",
              "group", "group+early", "file system", "best/floor");
  for (int r = 1; r <= 2; ++r) {
    const double floor = floor_rate(sources, dir / "floor");
    const double each = spool_rate(sources, dir / "each", engine::SpoolFlush::EachFile);
    const double group = spool_rate(sources, dir / "group", engine::SpoolFlush::Group);
    const double early = spool_rate(sources, dir / "early", engine::SpoolFlush::GroupEarly);
    const double whole = spool_rate(sources, dir / "whole", engine::SpoolFlush::FileSystem);
    std::printf("%-6d %12.0f %12.0f %12.0f %12.0f %12.0f %10.2f\n", r, floor, each, group, early,
                whole, std::max({each, group, early, whole}) / floor);
  }
  fs::remove_all(dir / "spool-sources");
}

// ---- 3. draining a long queue, in processes of their own ----

struct DevServerProcess {
  pid_t pid = -1;
  int port = 0;
  ~DevServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<DevServerProcess> start_devserver() {
  int out[2];
  if (::pipe(out) != 0) return nullptr;
  auto p = std::make_unique<DevServerProcess>();
  p->pid = ::fork();
  if (p->pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(NORETH_DEVSERVER_PROGRAM, NORETH_DEVSERVER_PROGRAM, "--token", "bench", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* in = ::fdopen(out[0], "r");
  if (!in || std::fscanf(in, "%d", &p->port) != 1) {
    std::fprintf(stderr, "executor_bench: the local drive service did not start\n");
    std::exit(1);
  }
  std::fclose(in);
  return p;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The child's part: drains `files` queued files of 4 KiB; prints its figures on one line.
int drain_child(std::size_t files) {
  auto service = start_devserver();
  char tmpl[] = "/tmp/noreth-drain-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  auto api = must(HttpApi::create("http://127.0.0.1:" + std::to_string(service->port),
                                  std::make_shared<FixedToken>()),
                  "api");
  EngineConfig config(root / "agent", "acct", "space");
  Steps steps;
  config.timing = steps.hook();
  auto engine = must(Engine::open(std::move(config), api), "engine");
  {
    // Spool files written straight into the spool (the drain is what is measured here).
    std::string bytes(4096, '\0');
    auto store = engine->db();
    auto tx = must(store->conn.begin(), "begin");
    for (std::size_t i = 0; i < files; ++i) {
      for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i + b) % 251);
      const std::string op_id = "op-" + std::to_string(i);
      const fs::path path = engine::spool_path(engine->spool_dir(), op_id);
      std::ofstream(path, std::ios::binary) << bytes;
      Spooled s{path, bytes.size(), hash::sha256_hex(bytes), {}};
      must(store->enqueue(upload_op(op_id, i, s), nlohmann::json::object()), "enqueue");
    }
    must(tx.commit(), "commit");
  }
  const auto start = Clock::now();
  std::function<bool()> never = [] { return false; };
  const Engine::ExecutorRun run =
      must(async::testing::block_on(engine->run_executor(std::nullopt, never), 4), "drain");
  const double drain_s = seconds_since(start);
  const std::uint64_t done = run.completed;
  if (done != files) {
    std::fprintf(stderr, "executor_bench: drained %zu of %zu%s%s\n", static_cast<std::size_t>(done),
                 files, run.first_failure ? "; first failure: " : "",
                 run.first_failure ? run.first_failure->display().c_str() : "");
    return 1;
  }
  std::printf("drain files=%zu seconds=%.3f plan_seconds=%.3f plan_wait_seconds=%.3f "
              "plan_cpu_seconds=%.3f peak_rss_kib=%ld\n",
              files, drain_s, std::chrono::duration<double>(run.planning).count(),
              std::chrono::duration<double>(run.planning_store_wait).count(),
              std::chrono::duration<double>(run.planning_cpu).count(), peak_rss_kib());
  std::fflush(stdout);
  steps.print(stderr);
  // The finished copies' removals may still run in the background: the directory goes after.
  engine->spool_removals().settle();
  engine.reset();
  fs::remove_all(root);
  return 0;
}

struct Drain {
  double seconds = 0, plan_seconds = 0, wait_seconds = 0, cpu_seconds = 0;
  long rss_kib = 0;
};

// Runs one drain in a process of its own; its error output is kept in `log` (named on failure).
Drain drain(const char* self, std::size_t files, const fs::path& log) {
  const std::string command =
      std::string(self) + " drain " + std::to_string(files) + " 2>'" + log.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  Drain d;
  std::size_t n = 0;
  const bool read = pipe && std::fscanf(pipe,
                                        "drain files=%zu seconds=%lf plan_seconds=%lf "
                                        "plan_wait_seconds=%lf plan_cpu_seconds=%lf "
                                        "peak_rss_kib=%ld",
                                        &n, &d.seconds, &d.plan_seconds, &d.wait_seconds,
                                        &d.cpu_seconds, &d.rss_kib) == 6;
  const int status = pipe ? ::pclose(pipe) : -1;
  if (!read) {
    std::fprintf(stderr, "executor_bench: drain of %zu failed (status %d); its output is in %s\n",
                 files, status, log.c_str());
    std::exit(1);
  }
  // Its step times, as before.
  std::ifstream text(log);
  std::fputs(std::string(std::istreambuf_iterator<char>(text), {}).c_str(), stderr);
  return d;
}

void drains(const char* self, const fs::path& dir) {
  std::printf(
      "-- draining queued files of 4 KiB (agent and local drive service in two processes)\n");
  // A failed drain leaves its log behind (the directory is removed only after success).
  const Drain small = drain(self, 10'000, dir / "drain-10000.log");
  const Drain large = drain(self, 100'000, dir / "drain-100000.log");
  for (const auto& [n, d] : {std::pair{10'000, small}, std::pair{100'000, large}}) {
    std::printf("%-8d files %8.2f s %10.0f files/s  planning %6.3f s (%4.1f%%, of which waiting "
                "for the store %6.3f s, on the processor %6.3f s)  peak RSS %6.1f MB\n",
                n, d.seconds, n / d.seconds, d.plan_seconds, 100 * d.plan_seconds / d.seconds,
                d.wait_seconds, d.cpu_seconds, static_cast<double>(d.rss_kib) / 1024);
  }
  const double growth = large.seconds / small.seconds;
  std::printf("goal 100,000 drain <= 12x the 10,000 drain: %s (%.2fx)\n",
              growth <= 12 ? "met" : "NOT met", growth);
  const double share =
      std::max(large.plan_seconds / large.seconds, small.plan_seconds / small.seconds);
  std::printf("goal planning < 5%% of the drain: %s (%.1f%%)\n", share < 0.05 ? "met" : "NOT met",
              100 * share);
  const double own = std::max((large.plan_seconds - large.wait_seconds) / large.seconds,
                              (small.plan_seconds - small.wait_seconds) / small.seconds);
  std::printf("  planning without its waits for the store: %.1f%% of the drain\n", 100 * own);
  // The planning thread's processor time: the wall time above also counts the time the thread
  // was off the processor (a busy machine, page faults, the allocator's locks).
  const double cpu =
      std::max(large.cpu_seconds / large.seconds, small.cpu_seconds / small.seconds);
  std::printf("  planning on the processor: %.1f%% of the drain\n", 100 * cpu);
  const double mb = static_cast<double>(large.rss_kib) / 1024;
  std::printf("goal agent side <= 200 MB resident draining 100,000: %s (%.1f MB)\n",
              mb <= 200 ? "met" : "NOT met", mb);
}

}  // namespace

int main(int argc, char** argv) {
  memory::settle_for_long_life();  // the agent's allocator settings
  if (argc == 3 && std::string_view(argv[1]) == "drain") return drain_child(std::stoul(argv[2]));
  int rounds = 1;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  // Parts named on the command line (peer, spool, drain) run alone; none named runs all three.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  char tmpl[] = "/tmp/noreth-executor-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  if (wanted("peer") || wanted("peer-4k") || wanted("peer-256k"))
    against_peer(dir, rounds, wanted("peer") || wanted("peer-4k"),
                 wanted("peer") || wanted("peer-256k"));
  if (wanted("spool")) spool_forms(dir);
  if (wanted("drain")) drains(argv[0], dir);
  fs::remove_all(dir);
}
