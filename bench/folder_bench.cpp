// Mirrored folders, whole passes against the local drive service (in this process).
//
// 1. Passes that find nothing to do over a folder of 100,000 files (1,000 folders of 100 files)
//    after a real sync (the same tree at both sides, agreed on by a first pass as the agent
//    agrees on it), against `find` listing the same tree, alternated in the same run: one full
//    comparison (one file given a new modification time, its content the same), then the timed
//    rounds, which follow a pass that found the folder in step and so take the quiet path (it
//    walks the tree and compares its digest). Goal for both: at most 2x `find -printf '%s %T@\n'`, which
//    reads every entry's status as a pass must to notice an edit (plain `find` does not, and is
//    shown beside), judged on processor time (the pass walks the tree on several threads, `find`
//    on one: processor time gives both sides the same processors) in the worst round;
//    wall-clock figures are shown beside.
// 2. A new tree of 10,000 files of 4 KiB (100 folders of 100 files) uploaded end to end by one
//    cycle of the folder loop (scan, plan, spool, journal, upload, completion), against the peer
//    script (rclone to an FTP server on loopback, ../shared/bench/peer-small-files.sh) moving
//    the same number of files of that size, when it is there; the upload goals are judged by
//    agent_bench on the programs.
//
// An argument "noop" or "upload" runs that part alone. NORETH_BENCH_ROUNDS sets the rounds of each
// part (3 and 1 by default); NORETH_PEER_SCRIPT names the peer script when it is not found beside
// the checkout.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/loop.hpp"
#include "agent/core/folders/pass.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/async/testing.hpp"
#include "base/memory.hpp"
#include "bench/bench_support.hpp"
#include "bench/folder_space.hpp"
#include "bench/peer.hpp"
#include "bench/process_stats.hpp"
#include "devserver/server.hpp"

namespace {

using namespace noreth;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::cpu_seconds;
using bench::must;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "folder_bench: %s\n", what);
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::Space;

// Writes `dirs` folders of `per_dir` files of `size` bytes under `local`.
void write_tree(const fs::path& local, int dirs, int per_dir, std::size_t size) {
  const std::string body(size, 'x');
  for (int d = 0; d < dirs; ++d) {
    const fs::path folder = local / ("dir " + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < per_dir; ++f) {
      std::ofstream(folder / ("file " + std::to_string(f) + ".txt"), std::ios::binary)
          << body << d << ' ' << f;
    }
  }
}

// Wall-clock and processor seconds of `find` over the tree; with `stat`, printing each file's size
// and time, which makes it read every entry's status as a pass must.
struct Found {
  double seconds = 0;
  double cpu = 0;
};
Found time_find(const fs::path& local, bool stat) {
  const std::string command =
      "find '" + local.string() + "'" + (stat ? " -printf '%s %T@\\n'" : "") + " > /dev/null";
  const double cpu_start = bench::children_cpu_seconds();
  const auto start = Clock::now();
  check(std::system(command.c_str()) == 0, "find failed");
  return Found{seconds_since(start), bench::children_cpu_seconds() - cpu_start};
}

// A line of /proc/self/status in kibibytes ("VmRSS", "VmHWM").
long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// The peak of resident memory above its level at construction: the freed memory the allocator
// holds goes back first and the kernel's high-water mark restarts from the level left.
class RssPeak {
 public:
  RssPeak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_kib("VmRSS");
  }
  // Megabytes above the level at construction.
  double megabytes() const { return static_cast<double>(status_kib("VmHWM") - base_) / 1024.0; }

 private:
  long base_ = 0;
};

// ---- 1. a pass with nothing to do over 100,000 files ----

void noop_pass(const fs::path& dir, int rounds) {
  constexpr int kDirs = 1000;
  constexpr int kPerDir = 100;
  const fs::path local = dir / "noop";
  write_tree(local, kDirs, kPerDir, 16);

  Space space(dir / "noop-space");
  // The same tree in the drive, made in the service's memory.
  const std::string node = space.server->with_drive([&](devserver::Drive& d) {
    const std::string top = d.create_folder("root", "Mirror").value().id;
    const std::string body(16, 'x');
    for (int i = 0; i < kDirs; ++i) {
      const std::string folder = d.create_folder(top, "dir " + std::to_string(i)).value().id;
      for (int f = 0; f < kPerDir; ++f) {
        const std::string bytes = body + std::to_string(i) + " " + std::to_string(f);
        (void)d.create_file(folder, "file " + std::to_string(f) + ".txt", bytes).value();
      }
    }
    return top;
  });
  space.sync();

  const FolderRecord record = space.folder(local, node);
  must(folders::save_folder(*space.engine, record), "save");
  auto tree_handle = std::make_shared<const NativeTree>(must(NativeTree::open(local), "tree"));
  auto pass = [&] {
    auto passed = async::testing::block_on(
        folders::folder_pass(*space.engine, record.folder.id, tree_handle), 4);
    if (!passed) {
      std::fprintf(stderr, "folder_bench: pass: %s\n", passed.error().error.display().c_str());
      std::exit(1);
    }
    check(passed->state == "idle" && passed->pending == 0, "the pass found something to do");
  };
  // The real sync: the first pass agrees on every item it finds the same at both sides (hashing
  // each file), the next one finds the folder in step.
  pass();
  const std::size_t agreed = must(folders::folder_record(*space.engine, record.folder.id), "load")
                                 .baseline.entries()
                                 .size();
  check(agreed == kDirs * (kPerDir + 1), "the first pass did not agree on the whole tree");
  pass();
  space.server->clear_log();

  std::printf(
      "-- passes with nothing to do over %d files and %d folders after a real sync, "
      "against find (load %s)\n",
      kDirs * kPerDir, kDirs, bench::load_average().c_str());
  std::printf("%-6s %6s %8s %8s %9s %9s %9s %10s %8s %8s %9s %8s\n", "round", "path", "pass s",
              "cpu s", "find -p s", "cpu s", "cpu ratio", "wall ratio", "find s", "cpu s",
              "cpu ratio", "plan s");
  // One timed pass and its line; its ratio to find's processor time.
  const auto timed_pass = [&](const std::string& round, bool must_compare_all = false) {
    space.steps->take();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    pass();
    const double ours = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    auto steps = space.steps->take();
    const Found plain = time_find(local, false);
    const Found stating = time_find(local, true);
    const char* path = steps.contains("folder.quiet") ? "quiet" : "full";
    if (must_compare_all) check(std::string(path) == "full", "the full round took the quiet path");
    std::printf("%-6s %6s %8.3f %8.3f %9.3f %9.3f %9.2f %10.2f %8.3f %8.3f %9.2f %8.3f\n",
                round.c_str(), path, ours, cpu, stating.seconds, stating.cpu, cpu / stating.cpu,
                ours / stating.seconds, plain.seconds, plain.cpu, cpu / plain.cpu,
                steps["folder.plan"]);
    std::printf("       steps s:");
    for (const auto& [label, spent] : steps) {
      if (label.starts_with("folder.")) std::printf(" %s %.3f", label.c_str() + 7, spent);
    }
    std::printf("\n");
    return cpu / stating.cpu;
  };
  // One file with a new modification time (its content the same) makes a pass compare
  // everything; finding nothing to do, it opens the quiet path for the rounds.
  const auto touch = [&](const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  };
  touch(local / "dir 0" / "file 1.txt");
  const double full = timed_pass("full", true);
  // That pass took the touched file's new time; the next one finds the folder in step.
  pass();
  double worst = 0;
  for (int r = 1; r <= rounds; ++r) worst = std::max(worst, timed_pass(std::to_string(r)));
  {
    // Apart from the timed rounds: giving the freed memory back makes the pass fault it in again.
    const RssPeak peak;
    pass();
    std::printf("peak resident memory of a pass above the level before it: %.1f MB\n",
                peak.megabytes());
  }
  {
    // The same for a full comparison.
    touch(local / "dir 0" / "file 0.txt");
    space.steps->take();
    const RssPeak peak;
    pass();
    const char* path = space.steps->take().contains("folder.quiet") ? "quiet" : "full";
    std::printf(
        "peak resident memory of a pass over one touched file (path %s) above the level before "
        "it: %.1f MB (%.2f KiB per file)\n",
        path, peak.megabytes(), peak.megabytes() * 1024.0 / (kDirs * kPerDir));
  }
  const auto requests = space.server->requests();
  const bool quiet = std::none_of(requests.begin(), requests.end(), [](const auto& q) {
    return q.method == "POST" && q.path.starts_with("/v1/drive/uploads");
  });
  check(quiet, "a pass with nothing to do uploaded something");
  std::printf("goal full pass <= 2x find -printf, processor time: %s (ratio %.2f)\n",
              full <= 2.0 ? "met" : "NOT met", full);
  std::printf("goal quiet pass <= 2x find -printf, processor time (worst round): %s (ratio %.2f)\n",
              worst <= 2.0 ? "met" : "NOT met", worst);
  fs::remove_all(local);
}

// ---- 2. a new tree of 10,000 small files, end to end ----

// Files per second of one upload of the new tree by a folder cycle.
double upload_tree(const fs::path& dir, int dirs, int per_dir, std::size_t size) {
  const fs::path local = dir / "upload";
  fs::remove_all(local);
  write_tree(local, dirs, per_dir, size - 16);
  ::sync();
  // Each round starts from a new agent state, as the first did: the state an earlier round left
  // holds that round's baseline, remote nodes and cursor from a service that is gone.
  fs::remove_all(dir / "upload-space");
  Space space(dir / "upload-space");
  const std::string node = space.server->with_drive(
      [](devserver::Drive& d) { return d.create_folder("root", "Mirror").value().id; });
  space.sync();
  const FolderRecord record = space.folder(local, node);
  must(folders::save_folder(*space.engine, record), "save");

  const auto start = Clock::now();
  must(async::testing::block_on(folders::folder_cycle(space.engine), 4), "cycle");
  const double spent = seconds_since(start);

  const Folder after = must(folders::folder_record(*space.engine, record.folder.id), "load").folder;
  check(after.state == "idle" && after.pending == 0, "the upload did not finish in one cycle");
  const std::size_t stored = space.server->with_drive([&](devserver::Drive& d) {
    std::size_t n = 0;
    for (const auto& folder : d.children(node)) n += d.children(folder.id).size();
    return n;
  });
  if (stored != static_cast<std::size_t>(dirs * per_dir)) {
    std::fprintf(stderr, "folder_bench: %zu files reached the drive of %d\n", stored,
                 dirs * per_dir);
    std::exit(1);
  }
  // The finished copies' removals may still run in the background: the space goes after.
  space.engine->spool_removals().settle();
  fs::remove_all(local);
  return dirs * per_dir / spent;
}

void upload(const fs::path& dir, int rounds) {
  constexpr int kDirs = 100;
  constexpr int kPerDir = 100;
  constexpr std::size_t kSize = 4096;
  const auto script = bench::peer_script(NORETH_SOURCE_DIR);
  if (!script) std::printf("note: peer script not found; the peer is skipped\n");
  std::printf("-- a new tree of %d files of %zu KiB uploaded by one folder cycle, and the peer\n",
              kDirs * kPerDir, kSize / 1024);
  std::printf("%-6s %14s %14s %8s\n", "round", "ours files/s", "peer files/s", "ratio");
  for (int r = 1; r <= rounds; ++r) {
    const double ours = upload_tree(dir, kDirs, kPerDir, kSize);
    const auto theirs = script ? bench::peer_rate(*script, kDirs * kPerDir, kSize) : std::nullopt;
    if (theirs) {
      std::printf("%-6d %14.0f %14.0f %8.2f\n", r, ours, *theirs, ours / *theirs);
    } else {
      std::printf("%-6d %14.0f %14s %8s\n", r, ours, "-", "-");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  memory::settle_for_long_life();                    // the agent's allocator settings
  const std::string only = argc > 1 ? argv[1] : "";  // "noop" or "upload": that part alone
  int rounds = 0;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  char tmpl[] = "/tmp/noreth-folder-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  if (only != "upload") noop_pass(dir, rounds ? rounds : 3);
  if (only != "noop") upload(dir, rounds ? rounds : 1);
  fs::remove_all(dir);
}
