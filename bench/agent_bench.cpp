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
// NORETH_BENCH_ROUNDS sets the rounds (1 by default); NORETH_PEER_SCRIPT names the peer script
// when it is not found beside the checkout. A GoogleTest program on the private keyring of
// keychain_test_main.cpp, like the agent's program tests: `--gtest_filter=*Upload*` runs one
// part. The figures are printed; nothing is asserted on them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bench/peer.hpp"
#include "bench/process_stats.hpp"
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One agent and one service with their own state, for one round.
class World : public testing::agent_drive::AgentDriveTest {
 public:
  void TestBody() override {}
  using AgentDriveTest::add_folder;
  using AgentDriveTest::agent;
  using AgentDriveTest::eventually;
  using AgentDriveTest::folder;
  using AgentDriveTest::home;
  using AgentDriveTest::pending_ops;
  using AgentDriveTest::service;
  using AgentDriveTest::sign_in;
  using AgentDriveTest::spool_entries;
  using AgentDriveTest::start_agent;
  using AgentDriveTest::stop_agent;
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

}  // namespace
}  // namespace noreth
