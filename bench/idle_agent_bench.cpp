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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/process_stats.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::agent_drive::Tree;

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
constexpr double kGoalMb = 20.0;
// The highest sample is also shown without the first seconds, in which the agent may still be
// ending its burst of work (handing back the memory that it freed).
constexpr int kSettledAfter = 5;

std::chrono::seconds bench_seconds() {
  if (const char* text = std::getenv("NORETH_BENCH_SECONDS"); text != nullptr && *text != '\0')
    return std::chrono::seconds(std::max(1L, std::strtol(text, nullptr, 10)));
  return std::chrono::seconds(60);
}

using bench::process_cpu_seconds;
using bench::status_mb;

// Resident memory of the process by where it lies, from /proc/<pid>/smaps: each mapped file
// (the program, each library), the main heap, the other allocator heaps, thread stacks and the
// remaining anonymous mappings, largest first; with the thread count.
std::string breakdown(pid_t pid) {
  struct Mapping {
    std::string name, perms;
    long size_kb = 0, rss_kb = 0;
  };
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && !first.ends_with(":")) {
      Mapping m;
      std::string offset, device, inode;
      words >> m.perms >> offset >> device >> inode;
      std::getline(words >> std::ws, m.name);
      maps.push_back(std::move(m));
    } else if (!maps.empty() && first == "Size:") {
      words >> maps.back().size_kb;
    } else if (!maps.empty() && first == "Rss:") {
      words >> maps.back().rss_kb;
    }
  }
  // An allocator heap other than the main one is a 64 MiB reservation: a readable part and
  // the rest without access. A thread stack is 8 MiB (the default) after a guard page.
  std::map<std::string, long> by_place;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    std::string place = m.name;
    if (place.empty()) {
      const bool reserved_rest = i + 1 < maps.size() && maps[i + 1].name.empty() &&
                                 maps[i + 1].perms.starts_with("---") &&
                                 m.size_kb + maps[i + 1].size_kb == 64 * 1024;
      const bool after_guard = i > 0 && maps[i - 1].name.empty() &&
                               maps[i - 1].perms.starts_with("---") && maps[i - 1].size_kb == 4;
      if (reserved_rest || (m.perms.starts_with("rw") && m.size_kb == 64 * 1024))
        place = "[other heaps]";
      else if (after_guard && m.size_kb == 8 * 1024)
        place = "[thread stacks]";
      else
        place = "[anonymous]";
    } else if (place.starts_with("/")) {
      place = fs::path(place).filename().string();
    }
    by_place[place] += m.rss_kb;
  }
  std::vector<std::pair<long, std::string>> sorted;
  long total = 0;
  for (const auto& [place, kb] : by_place) {
    total += kb;
    if (kb > 0) sorted.emplace_back(kb, place);
  }
  std::ranges::sort(sorted, std::greater<>());
  std::ostringstream out;
  out << "    resident " << total / 1024.0 << " MB, threads ";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) out << std::strtol(line.c_str() + 8, nullptr, 10);
  out << "\n";
  long shown = 0;
  for (const auto& [kb, place] : sorted) {
    if (kb < 256 && sorted.size() > 12) continue;
    shown += kb;
    char row[160];
    std::snprintf(row, sizeof row, "      %-28s %7.1f MB\n", place.c_str(), kb / 1024.0);
    out << row;
  }
  char rest[160];
  std::snprintf(rest, sizeof rest, "      %-28s %7.1f MB\n", "(the rest, each < 0.25 MB)",
                (total - shown) / 1024.0);
  out << rest;
  return out.str();
}

struct Idle {
  double rss_mb = 0;     // highest sample
  double anon_mb = 0;    // of the last sample: the process's own memory (heap, stacks)...
  double file_mb = 0;    // ...and pages of mapped files (the program and its libraries)
  double cpu_share = 0;  // of one core
  int peak_second = 0;   // when the highest sample was taken
  double settled_rss_mb = 0;  // highest sample from kSettledAfter on
  std::string peak_places;  // breakdown() at the highest sample...
  std::string places;       // ...and at the last one
};

// Samples the process once a second over the measured time (a benchmark's own clock: the
// measured time is the point, no state is awaited).
Idle measure(pid_t pid, std::chrono::seconds span) {
  Idle out;
  const double cpu_start = process_cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; std::chrono::steady_clock::now() - start < span; ++second) {
    if (const double rss = status_mb(pid, "VmRSS"); rss > out.rss_mb) {
      out.rss_mb = rss;
      out.peak_second = second;
      out.peak_places = breakdown(pid);
    }
    if (second >= kSettledAfter)
      out.settled_rss_mb = std::max(out.settled_rss_mb, status_mb(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_share = (process_cpu_seconds(pid) - cpu_start) / wall;
  out.rss_mb = std::max(out.rss_mb, status_mb(pid, "VmRSS"));
  out.anon_mb = status_mb(pid, "RssAnon");
  out.file_mb = status_mb(pid, "RssFile") + status_mb(pid, "RssShmem");
  out.places = breakdown(pid);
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
  std::printf("    at the highest sample (second %d):\n%s    at the last sample:\n%s",
              baseline.peak_second, baseline.peak_places.c_str(), baseline.places.c_str());
  std::printf("  one folder of %d files: resident %.1f MB (%.2fx; own %.1f, mapped files %.1f), "
              "processor %.3f%% of a core; peak while syncing %.1f MB\n",
              kFolders * kPerFolder, idle.rss_mb,
              baseline.rss_mb > 0 ? idle.rss_mb / baseline.rss_mb : 0.0, idle.anon_mb,
              idle.file_mb, idle.cpu_share * 100, peak);
  std::printf("    highest sample from second %d on: %.1f MB\n", kSettledAfter,
              idle.settled_rss_mb);
  std::printf("    at the highest sample (second %d):\n%s    at the last sample:\n%s",
              idle.peak_second, idle.peak_places.c_str(), idle.places.c_str());
  std::printf("  goal resident at most %.0f MB: %s (%.1f MB); goal near-zero processor: %s "
              "(%.3f%%)\n",
              kGoalMb, idle.rss_mb <= kGoalMb ? "met" : "NOT met", idle.rss_mb,
              idle.cpu_share < 0.005 ? "met" : "NOT met", idle.cpu_share * 100);
  stop_agent();
}

}  // namespace
}  // namespace noreth
