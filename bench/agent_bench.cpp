// What a user gets from the noreth-drive-agent program against the noreth-drive-devserver
// program, each a process of its own (the service keeping its drive on disk), driven through the
// agent's socket as a client would.
//
// Upload: a new nested tree (100 folders, as the peer lays out its files) added as a two-way
// folder and uploaded by the agent: 10,000 files of 4 KiB and 1,000 files of 256 KiB. Timed
// from the folder's addition until everything the agent does for it is done: the folder idle
// with its files counted, no operation pending and the spool empty (its copies removed).
// Alternated with the peer script (rclone to an FTP server on loopback,
// ../shared/bench/peer-small-files.sh) moving the same files. Goals: files per second at least
// 2x the peer's for 4 KiB files and 1.5x for 256 KiB files, judged on the worst round.
//
// One change: a folder of 100,000 files (1,000,000 with NORETH_BENCH_LARGE=1) in folders of 100,
// two levels deep, the same at both sides, synced by the agent (its first pass agrees on every
// file), then: one local edit (timed until the drive holds it), one edit at the service (until
// the local file holds it), an agent restarted with nothing changed (until its first pass has
// recorded the folder idle), and a full pass (after a pause and a resume of the folder, until
// it is idle again); for each the agent's processor seconds until it is idle again, with no
// operation pending and its spool empty, and its peak resident memory meanwhile, beside `find
// -printf` over the same tree. Goals: an edit at the other side within 3 s of the settling of
// the folder loop (at most 1 s) and at most 0.1 s of the agent's processor, at any folder size;
// a restart with nothing changed at most 3x `find -printf` (processor time, since the agent
// walks on several threads and `find` on one; wall-clock figures beside), each judged on its
// worst round. While the full pass runs, the folder list is asked for again and again; goal: every
// answer within 50 ms.
//
// NORETH_BENCH_ROUNDS sets the rounds (1 by default); NORETH_PEER_SCRIPT names the peer script
// when it is not found beside the checkout. A GoogleTest program on the private keyring of
// keychain_test_main.cpp, like the agent's program tests: `--gtest_filter=*Upload*` or
// `--gtest_filter=*OneChange*` runs one part. The figures are printed; nothing is asserted on
// them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "bench/peer.hpp"
#include "bench/process_stats.hpp"
#include "devserver/drive_store.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::agent_drive::Tree;

int rounds() {
  if (const char* text = std::getenv("NORETH_BENCH_ROUNDS"); text != nullptr && *text != '\0')
    return std::max(1, std::atoi(text));
  return 1;
}

// Whether a folder's stamp (its last_synced) is later than `t`.
bool stamped_after(const std::string& stamp, std::chrono::system_clock::time_point t) {
  const auto read = parse_rfc3339(stamp);
  return read && read->seconds + std::chrono::nanoseconds(read->nanos) > t;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One agent and one service with their own state, for one round.
class World : public testing::agent_drive::AgentDriveTest {
 public:
  void TestBody() override {}
  using AgentDriveTest::add_folder;
  using AgentDriveTest::agent;
  using AgentDriveTest::agent_env;
  using AgentDriveTest::call;
  using AgentDriveTest::eventually;
  using AgentDriveTest::folder;
  using AgentDriveTest::folder_state;
  using AgentDriveTest::home;
  using AgentDriveTest::pending_ops;
  using AgentDriveTest::result;
  using AgentDriveTest::service;
  using AgentDriveTest::sign_in;
  using AgentDriveTest::spool_entries;
  using AgentDriveTest::start_agent;
  using AgentDriveTest::stop_agent;
  using AgentDriveTest::write;
};

// `files` files of `size` bytes, each of its own bytes, spread over 100 folders as the peer
// spreads them.
void write_files(const fs::path& root, std::size_t files, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "d%03zu", i % 100);
    const fs::path dir = root / folder;
    fs::create_directories(dir);
    for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((i * 131 + b * 7) % 251);
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
}

struct Uploaded {
  double seconds = 0;
  double cpu = 0;  // of the agent process
  double files_per_s = 0;
};

// One upload of a new tree by a fresh agent into a fresh drive.
std::optional<Uploaded> upload_round(std::size_t files, std::size_t size) {
  World w;
  w.start_agent();
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  w.sign_in();
  const fs::path root = w.home() / "Upload";
  write_files(root, files, size);
  ::sync();

  const pid_t pid = w.agent->pid();
  const double cpu_start = bench::process_cpu_seconds(pid);
  const auto start = Clock::now();
  const auto [id, node] = w.add_folder(root, "two_way");
  if (node.empty()) return std::nullopt;
  const bool done = w.eventually(
      [&, &id = id] {
        const auto f = w.folder(id);
        return !f.is_null() && f["state"] == "idle" && f["files"] == files &&
               w.pending_ops() == 0 && w.spool_entries().empty();
      },
      std::chrono::seconds(1800));
  Uploaded out;
  out.seconds = seconds_since(start);
  out.cpu = bench::process_cpu_seconds(pid) - cpu_start;
  out.files_per_s = static_cast<double>(files) / out.seconds;
  if (!done) {
    ADD_FAILURE() << "the upload did not end: " << w.folder(id).dump();
    return std::nullopt;
  }
  // Every file at the service, in its folder (checked after the time is taken).
  std::size_t stored = 0;
  for (const auto& dir : w.service.children(node)) {
    stored += w.service.children(dir["id"].get<std::string>()).size();
  }
  if (stored != files) {
    ADD_FAILURE() << stored << " files reached the drive of " << files;
    return std::nullopt;
  }
  w.stop_agent();
  return out;
}

class AgentBench : public ::testing::Test {};

TEST_F(AgentBench, UploadOfNestedTreesAgainstThePeer) {
  const auto script = bench::peer_script(NORETH_SOURCE_DIR);
  if (!script) std::printf("note: peer script not found; the peer is skipped\n");
  for (const bench::UploadScenario& s : bench::kUploadScenarios) {
    std::printf(
        "-- %zu new files of %zu KiB in 100 folders: the agent program uploads them to "
        "the service program; the peer moves the same, alternated\n",
        s.files, s.size / 1024);
    std::printf("%-6s %9s %9s %13s %13s %7s  %s\n", "round", "agent s", "agent cpu",
                "agent files/s", "peer files/s", "ratio", "load");
    std::optional<double> worst;
    for (int r = 1; r <= rounds(); ++r) {
      const auto ours = upload_round(s.files, s.size);
      if (!ours) return;
      const auto theirs = script ? bench::peer_rate(*script, s.files, s.size) : std::nullopt;
      std::printf("%-6d %9.2f %9.2f %13.0f ", r, ours->seconds, ours->cpu, ours->files_per_s);
      if (theirs) {
        worst = std::min(worst.value_or(1e300), ours->files_per_s / *theirs);
        std::printf("%13.0f %7.2f", *theirs, ours->files_per_s / *theirs);
      } else {
        std::printf("%13s %7s", "-", "-");
      }
      std::printf("  %s\n", bench::load_average().c_str());
      std::fflush(stdout);
    }
    if (worst) {
      std::printf("goal >= %.1fx the peer (worst round): %s (%.2f)\n", s.goal,
                  *worst >= s.goal ? "met" : "NOT met", *worst);
    }
  }
}

// ---- one change at any folder size ----

// Wall-clock and processor seconds of `find -printf` over the tree.
std::pair<double, double> time_find(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null";
  const double cpu_start = bench::children_cpu_seconds();
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "find failed";
  return {seconds_since(start), bench::children_cpu_seconds() - cpu_start};
}

// The bytes of file `i`, `version` of it.
std::string file_bytes(std::size_t i, int version) {
  return "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
}

// The path of file `i` in a tree of `files` files, 100 to a folder, two levels deep.
std::string file_path(std::size_t i) {
  const std::size_t folder = i / 100;
  return "t" + std::to_string(folder / 100) + "/d" + std::to_string(folder % 100) + "/f" +
         std::to_string(i % 100) + ".txt";
}

// One step's figures: the time until the change was at the other side, the agent's processor
// seconds until it was idle again, and its peak resident memory meanwhile.
struct Step {
  double seconds = 0;
  double cpu = 0;
  double peak_mb = 0;
};

class ChangeWorld : public World {
 public:
  // The folder of `files` files at both sides, synced by the agent.
  bool synced(std::size_t files) {
    service.stop();
    {
      auto store = devserver::DriveStore::open(service.data());
      if (!store) return false;
      devserver::Drive drive(devserver::Drive::Options{});
      (void)(*store)->load(drive);
      node = drive.create_folder("root", "Bench").value().id;
      std::map<std::string, std::string> folders;
      for (std::size_t i = 0; i < files; ++i) {
        const std::string path = file_path(i);
        const std::string top = path.substr(0, path.find('/'));
        const std::string mid = path.substr(0, path.rfind('/'));
        if (!folders.contains(top)) folders[top] = drive.create_folder(node, top).value().id;
        if (!folders.contains(mid)) {
          folders[mid] = drive.create_folder(folders[top], mid.substr(top.size() + 1)).value().id;
        }
        const std::string bytes = file_bytes(i, 1);
        (void)drive.create_file(folders[mid], path.substr(mid.size() + 1), bytes).value();
        const fs::path local = root / path;
        if (i % 100 == 0) fs::create_directories(local.parent_path());
        std::ofstream(local, std::ios::binary) << bytes;
      }
      if (!(*store)->save(drive)) return false;
    }
    service.restart();
    start_agent();
    sign_in();
    const auto [added, drive_node] = add_folder(root, "two_way", node);
    id = added;
    return !drive_node.empty() && idle(files, std::chrono::seconds(7200));
  }
  // Waits until the folder is idle with its files counted, nothing pending, the spool empty.
  bool idle(std::size_t files, std::chrono::seconds limit = std::chrono::seconds(600)) {
    return eventually(
        [&] {
          const auto f = folder(id);
          return !f.is_null() && f["state"] == "idle" && f["files"] == files &&
                 pending_ops() == 0 && spool_entries().empty();
        },
        limit);
  }
  std::string last_synced() {
    const auto f = folder(id);
    return f.is_null() || !f["last_synced"].is_string() ? std::string()
                                                        : f["last_synced"].get<std::string>();
  }
  // The drive's node of file `i` as the service lists it.
  nlohmann::json remote(std::size_t i) {
    const std::string path = file_path(i);
    std::string at = node;
    std::size_t from = 0;
    for (;;) {
      const auto slash = path.find('/', from);
      const std::string name = path.substr(from, slash == std::string::npos ? slash : slash - from);
      for (const auto& n : service.children(at)) {
        if (n["name"] == name) {
          if (slash == std::string::npos) return n;
          at = n["id"].get<std::string>();
        }
      }
      if (slash == std::string::npos) return nullptr;
      from = slash + 1;
    }
  }

  // A change and the wait for its arrival, with the agent's figures until it is idle again.
  Step measure(std::size_t files, const std::function<void()>& change,
               const std::function<bool()>& arrived) {
    const pid_t pid = agent->pid();
    bench::reset_peak(pid);
    const double cpu_start = bench::process_cpu_seconds(pid);
    const auto start = Clock::now();
    change();
    Step out;
    if (!eventually(arrived, std::chrono::seconds(600)))
      ADD_FAILURE() << "the change did not arrive";
    out.seconds = seconds_since(start);
    if (!idle(files)) ADD_FAILURE() << "the agent did not come to rest: " << folder(id).dump();
    out.cpu = bench::process_cpu_seconds(pid) - cpu_start;
    out.peak_mb = bench::status_mb(pid, "VmHWM");
    return out;
  }

  fs::path root = home() / "Bench";
  std::string node, id;
};

void print_step(const char* what, const Step& s) {
  std::printf("  %-34s %9.3f s %9.3f s cpu %9.1f MB peak\n", what, s.seconds, s.cpu, s.peak_mb);
}

TEST_F(AgentBench, OneChangeAtAnyFolderSize) {
  std::vector<std::size_t> sizes = {100'000};
  if (const char* large = std::getenv("NORETH_BENCH_LARGE"); large && std::string(large) == "1") {
    sizes.push_back(1'000'000);
  }
  constexpr double kSettle = 1.0;  // the folder loop's settling, at most
  for (const std::size_t files : sizes) {
    std::printf("-- one change to a folder of %zu files (load %s)\n", files,
                bench::load_average().c_str());
    ChangeWorld w;
    const auto sync_start = Clock::now();
    if (!w.synced(files)) {
      ADD_FAILURE() << "the folder did not sync: " << w.folder(w.id).dump();
      return;
    }
    std::printf("  first sync (both sides agreed on)   %9.1f s\n", seconds_since(sync_start));
    double worst_edit = 0, worst_edit_cpu = 0, worst_restart = 0, worst_list = 0;
    for (int r = 1; r <= rounds(); ++r) {
      const auto [find_s, find_cpu] = time_find(w.root);
      std::printf(" round %d (load %s): find -printf %.3f s, %.3f s cpu\n", r,
                  bench::load_average().c_str(), find_s, find_cpu);
      const std::size_t local_one = 37 + 1000 * static_cast<std::size_t>(r);
      const std::string local_bytes = file_bytes(local_one, 1 + 2 * r);
      const Step local = w.measure(
          files, [&] { w.write(w.root / file_path(local_one), local_bytes); },
          [&] {
            const auto n = w.remote(local_one);
            return !n.is_null() && n["size"] == local_bytes.size() && n["version"] != 1;
          });
      print_step("one local edit, at the drive", local);

      const std::size_t remote_one = 4242 + 1000 * static_cast<std::size_t>(r);
      const std::string remote_bytes = file_bytes(remote_one, 2 + 2 * r);
      const Step remote = w.measure(
          files,
          [&] {
            const auto n = w.remote(remote_one);
            w.service.drive({{"op", "edit"}, {"id", n["id"]}, {"content", remote_bytes}});
          },
          [&] { return testing::read_file(w.root / file_path(remote_one)) == remote_bytes; });
      print_step("one remote edit, in the folder", remote);

      // Restarted with nothing changed: until the first pass has recorded the folder idle. A
      // pass of the agent before may still record it after the change arrived: only a stamp
      // later than that agent's end tells a pass of the new one.
      w.stop_agent();
      const auto stopped = std::chrono::system_clock::now();
      Step restart;
      const auto restart_start = Clock::now();
      w.start_agent();
      const pid_t pid = w.agent->pid();
      if (!w.eventually(
              [&] {
                return stamped_after(w.last_synced(), stopped) && w.folder_state(w.id) == "idle";
              },
              std::chrono::seconds(3600))) {
        ADD_FAILURE() << "no pass after the restart";
      }
      restart.seconds = seconds_since(restart_start);
      restart.cpu = bench::process_cpu_seconds(pid);
      restart.peak_mb = bench::status_mb(pid, "VmHWM");
      print_step("a restart with nothing changed", restart);

      // A full pass: the folder paused and resumed; the folder list asked for all along, each
      // answer timed from the call to its end.
      (void)w.result("folder_pause", {{"id", w.id}});
      double slowest_list = 0;
      int lists = 0;
      const Step full = w.measure(
          files,
          [&] {
            (void)w.result("folder_resume", {{"id", w.id}});
          },
          [&] {
            const auto asked = Clock::now();
            const std::string state = w.folder_state(w.id);
            slowest_list = std::max(slowest_list, seconds_since(asked));
            ++lists;
            return state == "idle";
          });
      print_step("a full pass", full);
      std::printf("  the folder list during it: slowest answer %.1f ms of %d\n",
                  slowest_list * 1000, lists);
      worst_list = std::max(worst_list, slowest_list);

      std::printf(
          "  edits within %.0f s of settling: %.3f and %.3f s; processor %.3f and %.3f s; "
          "restart %.2fx find -printf in processor time (%.2fx wall)\n",
          3.0, local.seconds - kSettle, remote.seconds - kSettle, local.cpu, remote.cpu,
          restart.cpu / find_cpu, restart.seconds / find_s);
      worst_edit = std::max({worst_edit, local.seconds - kSettle, remote.seconds - kSettle});
      worst_edit_cpu = std::max({worst_edit_cpu, local.cpu, remote.cpu});
      worst_restart = std::max(worst_restart, restart.cpu / find_cpu);
      std::fflush(stdout);
    }
    std::printf(
        "goal an edit at the other side within 3 s of settling (worst round): %s (%.3f s)\n",
        worst_edit <= 3.0 ? "met" : "NOT met", worst_edit);
    std::printf("goal an edit at most 0.1 s of processor (worst round): %s (%.3f s)\n",
                worst_edit_cpu <= 0.1 ? "met" : "NOT met", worst_edit_cpu);
    std::printf(
        "goal a restart with nothing changed at most 3x find -printf (worst round): %s "
        "(%.2fx)\n",
        worst_restart <= 3.0 ? "met" : "NOT met", worst_restart);
    std::printf(
        "goal the folder list within 50 ms during a full pass (worst answer): %s "
        "(%.1f ms)\n",
        worst_list <= 0.05 ? "met" : "NOT met", worst_list * 1000);
    w.stop_agent();
  }
}

}  // namespace
}  // namespace noreth
