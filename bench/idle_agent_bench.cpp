// The idle agent: the noreth-drive-agent program signed in to one space, with one two-way folder
// of 10,000 files fully synced against the local drive service program, then left alone.
// Measured over NORETH_BENCH_SECONDS (60 by default): its resident memory (the highest sample,
// one a second, and the peak the kernel kept) and its processor time as a share of one core.
// Goals: at most 20 MB resident and near-zero processor time. Baseline, in the same run: the
// same agent signed in to the same space before the folder is added, over the same time.
//
// It runs as a GoogleTest program on the private keyring of keychain_test_main.cpp, like the
// agent's program tests; the figures are printed, nothing is asserted on them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::agent_drive::Tree;

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
constexpr double kGoalMb = 20.0;

std::chrono::seconds bench_seconds() {
  if (const char* text = std::getenv("NORETH_BENCH_SECONDS"); text != nullptr && *text != '\0')
    return std::chrono::seconds(std::max(1L, std::strtol(text, nullptr, 10)));
  return std::chrono::seconds(60);
}

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// User and system time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Idle {
  double rss_mb = 0;     // highest sample
  double anon_mb = 0;    // of the last sample: the process's own memory (heap, stacks)...
  double file_mb = 0;    // ...and pages of mapped files (the program and its libraries)
  double cpu_share = 0;  // of one core
};

// Samples the process once a second over the measured time (a benchmark's own clock: the
// measured time is the point, no state is awaited).
Idle measure(pid_t pid, std::chrono::seconds span) {
  Idle out;
  const double cpu_start = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < span) {
    out.rss_mb = std::max(out.rss_mb, status_mb(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_share = (cpu_seconds(pid) - cpu_start) / wall;
  out.rss_mb = std::max(out.rss_mb, status_mb(pid, "VmRSS"));
  out.anon_mb = status_mb(pid, "RssAnon");
  out.file_mb = status_mb(pid, "RssFile") + status_mb(pid, "RssShmem");
  return out;
}

class IdleAgentBench : public testing::agent_drive::AgentDriveTest {};

TEST_F(IdleAgentBench, OneSpaceAndOneFolderOfTenThousandFiles) {
  const auto span = bench_seconds();
  start_agent();
  sign_in();
  ASSERT_TRUE(eventually([&] { return pending_ops() == 0; }));
  const Idle baseline = measure(agent->pid(), span);

  const fs::path root = home() / "Idle";
  Tree files;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "d" + std::to_string(f);
    files[folder] = std::nullopt;
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".txt";
      files[path] = path;
    }
  }
  write_tree(root, files);
  const auto [id, node] = add_folder(root, "two_way");
  ASSERT_FALSE(node.empty());
  ASSERT_TRUE(eventually(
      [&, &id = id] { return pending_ops() == 0 && folder_state(id) == "idle" &&
                             service.tree(node) == files; },
      std::chrono::seconds(1800)))
      << folder(id).dump();
  const Idle idle = measure(agent->pid(), span);
  const double peak = status_mb(agent->pid(), "VmHWM");

  std::printf("idle agent over %lld s (load %s)\n", static_cast<long long>(span.count()),
              testing::read_file("/proc/loadavg").substr(0, 14).c_str());
  std::printf("  without a folder:           resident %.1f MB (own %.1f, mapped files %.1f), "
              "processor %.3f%% of a core\n",
              baseline.rss_mb, baseline.anon_mb, baseline.file_mb, baseline.cpu_share * 100);
  std::printf("  one folder of %d files: resident %.1f MB (%.2fx; own %.1f, mapped files %.1f), "
              "processor %.3f%% of a core; peak while syncing %.1f MB\n",
              kFolders * kPerFolder, idle.rss_mb,
              baseline.rss_mb > 0 ? idle.rss_mb / baseline.rss_mb : 0.0, idle.anon_mb,
              idle.file_mb, idle.cpu_share * 100, peak);
  std::printf("  goal resident at most %.0f MB: %s (%.1f MB); goal near-zero processor: %s "
              "(%.3f%%)\n",
              kGoalMb, idle.rss_mb <= kGoalMb ? "met" : "NOT met", idle.rss_mb,
              idle.cpu_share < 0.005 ? "met" : "NOT met", idle.cpu_share * 100);
  stop_agent();
}

}  // namespace
}  // namespace noreth
