// Large folders: the noreth-drive-agent program against the local drive service program, each a
// process of its own, with one two-way folder of small files (100 files to a folder, 100
// folders to a top folder) of 10,000 and 100,000 files, and 1,000,000 with NORETH_BENCH_LARGE=1
// (about 20 minutes and some 8 GB of disk). NORETH_BENCH_FILES=n,m,... runs other sizes.
//
// For each size, with a new service and agent:
// - the agent signed in without a folder, at rest: its resident memory (the baseline of the
//   per-file figures) and its private memory;
// - the first sync: the folder added with its files, until the drive holds them all and the
//   folder is idle: wall time, the agent's processor time (and per file), its peak resident
//   memory (the kernel's high-water mark, reset at the start) and that peak less the baseline,
//   per file;
// - at rest: once a pass found the folder unchanged (the quiet path), NORETH_BENCH_SECONDS (120)
//   more: the agent's processor time as a share of one core, its private memory (Private_Clean +
//   Private_Dirty of /proc/PID/smaps_rollup, no library pages) at the end and its highest
//   sample, the quiet passes' time and the full passes that ran meanwhile (counted from the
//   agent's timing lines);
// - a restart with nothing changed: the agent stopped and started again, its first pass (a walk
//   of the tree against the folder's kept model, or a full comparison when there is none: the
//   line under the table says which): the pass's time against `find -printf '%s %T@'` over the same
//   tree (timed just before and just after, each a single process as the comparison's own steps
//   mostly are), and the new agent's peak resident memory up to the end of that pass, above the
//   baseline, per file.
//
// Goals: the peak of a first sync and of a full pass at most 1 KiB per file above the baseline,
// growing at most 12x per tenfold of files; a full pass at most 3x `find -printf` at 1,000,000
// files; a first sync's processor time per file at the largest size no higher than at the
// smallest; at rest at most 16 MB private with 10,000 files and 64 MB with up to 300,000, at
// most 0.1% of a core, and no full pass while nothing changed.
//
// NORETH_BENCH_AGENT_ENV=NAME=VALUE;... sets variables for the agent alone (a profiler's preload).
//
// It runs as a GoogleTest program on the private keyring of base/testing/private_keyring_main.cpp,
// like the agent's program tests; a failed sync fails the program, the figures are only printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

constexpr int kPerFolder = 100;  // files to a folder, folders to a top folder
constexpr double kGoalKibPerFile = 1.0;
constexpr double kGoalGrowth = 12.0;  // of the peak above the baseline, per tenfold of files
constexpr double kGoalFindRatio = 3.0;
constexpr std::size_t kFindGoalFiles = 1'000'000;
constexpr double kGoalRestSmallMb = 16.0;  // up to 10,000 files
constexpr double kGoalRestMb = 64.0;       // up to 300,000 files
constexpr double kGoalRestCpu = 0.001;     // of one core

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::size_t> sizes() {
  std::vector<std::size_t> out;
  if (const char* text = std::getenv("NORETH_BENCH_FILES"); text != nullptr && *text != '\0') {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
      if (const long n = std::strtol(item.c_str(), nullptr, 10); n > 0) out.push_back(n);
    return out;
  }
  out = {10'000, 100'000};
  if (const char* large = std::getenv("NORETH_BENCH_LARGE"); large != nullptr && *large == '1')
    out.push_back(1'000'000);
  return out;
}

std::chrono::seconds rest_seconds() {
  if (const char* text = std::getenv("NORETH_BENCH_SECONDS"); text != nullptr && *text != '\0')
    return std::chrono::seconds(std::max(1L, std::strtol(text, nullptr, 10)));
  return std::chrono::seconds(120);
}

std::string load() {
  return testing::read_file("/proc/loadavg").substr(0, 14);
}

// A value in kB of a "key: value kB" file of /proc/<pid>, as megabytes; 0 when absent.
double proc_mb(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":"))
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}
double resident_mb(pid_t pid) {
  return proc_mb(pid, "status", "VmRSS");
}
double peak_mb(pid_t pid) {
  return proc_mb(pid, "status", "VmHWM");
}
// The process's own memory: private pages, not those it shares with others (the program's and
// the libraries' pages that other processes map too).
double private_mb(pid_t pid) {
  return proc_mb(pid, "smaps_rollup", "Private_Clean") +
         proc_mb(pid, "smaps_rollup", "Private_Dirty");
}
using bench::process_cpu_seconds;
using bench::reset_peak;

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
    if (kb < 512) continue;
    shown += kb;
    char row[160];
    std::snprintf(row, sizeof row, "      %-28s %7.1f MB\n", place.c_str(), kb / 1024.0);
    out << row;
  }
  char rest[160];
  std::snprintf(rest, sizeof rest, "      %-28s %7.1f MB\n", "(the rest, each < 0.5 MB)",
                (total - shown) / 1024.0);
  out << rest;
  return out.str();
}

// Follows the agent's log (through its rotations) for the engine's timing lines of folder
// passes: "span=folder.pass" ends a full comparison, "span=folder.quiet" a pass that found the
// folder unchanged.
class PassLog {
 public:
  struct Pass {
    bool full = false;
    double ms = 0;
    Clock::time_point seen;
  };

  explicit PassLog(fs::path file) : file_(std::move(file)), thread_([this] { follow(); }) {}
  ~PassLog() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PassLog(const PassLog&) = delete;
  PassLog& operator=(const PassLog&) = delete;

  std::vector<Pass> passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return passes_.size();
  }

 private:
  void follow() {
    while (!stop_.load()) {
      read_on();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    read_on();
  }
  // Reads what the open file holds past the last read; when agent.log is another file by now
  // (rotated), the rest of the old one first, then the new one.
  void read_on() {
    if (fd_ < 0) {
      fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return;
    }
    drain();
    struct stat now {};
    struct stat open {};
    if (::stat(file_.c_str(), &now) == 0 && ::fstat(fd_, &open) == 0 && now.st_ino != open.st_ino) {
      ::close(fd_);
      fd_ = -1;
      read_on();
    }
  }
  void drain() {
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      std::size_t end = 0;
      while ((end = pending_.find('\n')) != std::string::npos) {
        take(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
  }
  void take(std::string_view line) {
    static constexpr std::string_view kFull = "span=folder.pass elapsed_ms=";
    static constexpr std::string_view kQuiet = "span=folder.quiet elapsed_ms=";
    Pass pass;
    std::size_t at = 0;
    if ((at = line.find(kFull)) != std::string_view::npos) {
      pass.full = true;
      at += kFull.size();
    } else if ((at = line.find(kQuiet)) != std::string_view::npos) {
      at += kQuiet.size();
    } else {
      return;
    }
    pass.ms = std::strtod(std::string(line.substr(at)).c_str(), nullptr);
    pass.seen = Clock::now();
    std::lock_guard lock(mu_);
    passes_.push_back(pass);
  }

  fs::path file_;
  int fd_ = -1;
  std::string pending_;
  mutable std::mutex mu_;
  std::vector<Pass> passes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The highest private memory of a process, sampled every 250 ms while it lives.
class PrivateSampler {
 public:
  explicit PrivateSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            const double mb = private_mb(pid);
            double seen = highest_.load();
            while (mb > seen && !highest_.compare_exchange_weak(seen, mb)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
          }
        }) {}
  ~PrivateSampler() {
    stop_.store(true);
    thread_.join();
  }
  double highest() const { return highest_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> highest_{0};
  std::thread thread_;
};

// The files of a folder of `files` small files: f<i> in folders of kPerFolder, those in top
// folders of kPerFolder; each file holds its own number.
Tree make_tree(std::size_t files) {
  Tree tree;
  for (std::size_t i = 0; i < files; ++i) {
    const std::size_t folder = i / kPerFolder;
    const std::string top = "t" + std::to_string(folder / kPerFolder);
    const std::string mid = top + "/d" + std::to_string(folder % kPerFolder);
    if (i % (kPerFolder * kPerFolder) == 0) tree.emplace(top, std::nullopt);
    if (i % kPerFolder == 0) tree.emplace(mid, std::nullopt);
    tree.emplace(mid + "/f" + std::to_string(i % kPerFolder), std::to_string(i));
  }
  return tree;
}

void write_files(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [path, bytes] : tree) {
    const fs::path at = root / path;
    if (!bytes) {
      fs::create_directory(at);
      continue;
    }
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << at;
    ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    ::close(fd);
  }
}

// Seconds of `find -printf '%s %T@\n'` over the tree: every entry's status read, as a pass
// reads it to notice an edit.
double time_find(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null";
  const auto start = Clock::now();
  EXPECT_EQ(std::system(command.c_str()), 0);
  return seconds_since(start);
}

struct Figures {
  std::size_t files = 0;
  std::string load_before, load_after;
  double base_rss = 0, base_private = 0;  // MB, signed in without the folder
  double sync_s = 0, sync_cpu = 0, sync_peak = 0;
  double settle_s = 0;          // from the end of the sync to the first quiet pass; <0: none came
  std::size_t settle_full = 0;  // full passes meanwhile
  double rest_cpu_share = 0, rest_private = 0, rest_private_high = 0, rest_rss = 0;
  double quiet_ms = 0;  // the slowest quiet pass at rest
  std::size_t rest_full = 0, rest_quiet = 0;
  std::string rest_places;
  double full_ms = 0, full_cpu = 0, full_peak = 0, find_s = 0;
  bool restart_full = false;  // the first pass after the restart compared everything

  double per_file_kib(double peak) const {
    return (peak - base_rss) * 1024.0 / static_cast<double>(files);
  }
};

std::vector<Figures>& results() {
  static std::vector<Figures> all;
  return all;
}

// The agent and the service of one size; a fixture made by the test for each size.
class OneSize : public testing::agent_drive::AgentDriveTest {
 public:
  OneSize() {
    agent_env["NORETH_DRIVE_DEBUG_TIMING"] = "1";
    // NAME=VALUE;... for the agent alone (a profiler's preload, say).
    if (const char* extra = std::getenv("NORETH_BENCH_AGENT_ENV")) {
      std::istringstream in(extra);
      std::string item;
      while (std::getline(in, item, ';'))
        if (const auto eq = item.find('='); eq != std::string::npos)
          agent_env[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }

  // Waits until the log shows more passes than `after`, at most `limit`: the first new one.
  std::optional<PassLog::Pass> next_pass(const PassLog& log, std::size_t after,
                                         std::chrono::seconds limit) {
    std::optional<PassLog::Pass> found;
    eventually(
        [&] {
          const auto passes = log.passes();
          if (passes.size() > after) found = passes[after];
          return found.has_value();
        },
        limit);
    return found;
  }

  void run(std::size_t files) {
    Figures f;
    f.files = files;
    f.load_before = load();
    PassLog log(log_file());

    start_agent();
    sign_in();
    ASSERT_TRUE(eventually([&] { return pending_ops() == 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the start's burst of work ends
    f.base_rss = resident_mb(agent->pid());
    f.base_private = private_mb(agent->pid());

    const fs::path root = home() / "Large";
    const Tree tree = make_tree(files);
    write_files(root, tree);
    ::sync();

    // The first sync.
    const pid_t pid = agent->pid();
    reset_peak(pid);
    const double cpu_start = process_cpu_seconds(pid);
    const auto start = Clock::now();
    const auto [id, node] = add_folder(root, "two_way");
    ASSERT_FALSE(node.empty());
    const auto limit = std::chrono::seconds(600 + files / 200);
    ASSERT_TRUE(eventually(
        [&, &id = id] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          return pending_ops() == 0 && folder_state(id) == "idle";
        },
        limit))
        << folder(id).dump();
    f.sync_s = seconds_since(start);
    f.sync_cpu = process_cpu_seconds(pid) - cpu_start;
    f.sync_peak = peak_mb(pid);
    const auto synced = Clock::now();
    {
      const Tree drive = service.tree(node);
      ASSERT_TRUE(drive == tree) << testing::agent_drive::difference(drive, tree);
    }

    // At rest, from the first pass that found the folder unchanged.
    const std::size_t before_rest = log.count();
    std::size_t seen = before_rest;
    f.settle_s = -1;
    for (auto until = Clock::now() + std::chrono::seconds(200); Clock::now() < until;) {
      const auto pass = next_pass(log, seen, std::chrono::seconds(5));
      if (!pass) continue;
      ++seen;
      if (pass->full) {
        ++f.settle_full;
        continue;
      }
      f.settle_s = std::chrono::duration<double>(pass->seen - synced).count();
      break;
    }
    {
      const PrivateSampler sampler(pid);
      const double rest_cpu = process_cpu_seconds(pid);
      const auto rest_start = Clock::now();
      const std::size_t rest_from = log.count();
      std::this_thread::sleep_for(rest_seconds());  // the measured span itself
      f.rest_cpu_share = (process_cpu_seconds(pid) - rest_cpu) / seconds_since(rest_start);
      const auto passes = log.passes();
      for (std::size_t i = rest_from; i < passes.size(); ++i) {
        if (passes[i].full) {
          ++f.rest_full;
        } else {
          ++f.rest_quiet;
          f.quiet_ms = std::max(f.quiet_ms, passes[i].ms);
        }
      }
      f.rest_private = private_mb(pid);
      f.rest_private_high = std::max(sampler.highest(), f.rest_private);
      f.rest_rss = resident_mb(pid);
      f.rest_places = breakdown(pid);
    }

    // A restart with nothing changed: its first pass walks the tree against the kept model (or
    // compares everything when none was kept).
    const double find_before = time_find(root);
    stop_agent();
    const std::size_t before_restart = log.count();
    start_agent();
    const pid_t again = agent->pid();
    const auto restarted = next_pass(log, before_restart, std::chrono::seconds(600 + files / 500));
    ASSERT_TRUE(restarted.has_value()) << "no pass after the restart";
    f.restart_full = restarted->full;
    f.full_ms = restarted->ms;
    f.full_cpu = process_cpu_seconds(again);
    f.full_peak = peak_mb(again);
    f.find_s = (find_before + time_find(root)) / 2;
    f.load_after = load();
    stop_agent();
    results().push_back(std::move(f));
  }
};

std::string mb(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

// The table and the goals, once every size has run.
class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& all = results();
    if (all.empty()) return;
    std::printf(
        "\nlarge folders: the agent program and the local drive service program, one "
        "two-way folder of small files (rest span %lld s)\n",
        static_cast<long long>(rest_seconds().count()));
    std::printf("%-9s %9s %9s %8s %9s %9s %9s %9s %9s %7s %9s %8s %9s %8s %10s %9s %s\n", "files",
                "sync s", "agent cpu", "us/file", "peak MB", "KiB/file", "full s", "find -p s",
                "ratio", "cpu s", "peak MB", "KiB/file", "quiet s", "private", "rest cpu %",
                "full@rest", "load before / after");
    for (const Figures& f : all) {
      std::printf(
          "%-9zu %9.1f %9.1f %8.0f %9.1f %9.2f %9.2f %9.3f %9.2f %7.1f %9.1f %8.2f %9.3f "
          "%8.1f %10.3f %9zu %s / %s\n",
          f.files, f.sync_s, f.sync_cpu, f.sync_cpu * 1e6 / static_cast<double>(f.files),
          f.sync_peak, f.per_file_kib(f.sync_peak), f.full_ms / 1000.0, f.find_s,
          f.full_ms / 1000.0 / f.find_s, f.full_cpu, f.full_peak, f.per_file_kib(f.full_peak),
          f.quiet_ms / 1000.0, f.rest_private, f.rest_cpu_share * 100, f.rest_full,
          f.load_before.c_str(), f.load_after.c_str());
    }
    std::printf(
        "(sync: the first sync; full: the first pass after a restart, its cpu and peak "
        "from the agent's start; KiB/file: the peak less the agent's resident memory "
        "signed in without the folder; private: at the end of the rest span)\n");
    for (const Figures& f : all) {
      std::printf(
          "  %zu files: without the folder resident %.1f MB, private %.1f MB; settled "
          "%s after the sync with %zu full passes; at rest resident %.1f MB, private "
          "%.1f MB (highest %.1f), %zu quiet passes; the restart's first pass %s\n%s",
          f.files, f.base_rss, f.base_private,
          f.settle_s < 0 ? "never" : (mb(f.settle_s) + " s").c_str(), f.settle_full, f.rest_rss,
          f.rest_private, f.rest_private_high, f.rest_quiet,
          f.restart_full ? "compared everything" : "walked the tree against the kept model",
          f.rest_places.c_str());
    }

    // Goals, each on its worst figure.
    double worst_kib = 0;
    for (const Figures& f : all)
      worst_kib = std::max({worst_kib, f.per_file_kib(f.sync_peak), f.per_file_kib(f.full_peak)});
    std::printf(
        "goal peak of a first sync and of a full pass <= %.0f KiB per file: %s (worst "
        "%.2f KiB)\n",
        kGoalKibPerFile, verdict(worst_kib <= kGoalKibPerFile), worst_kib);
    double worst_growth = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
      const Figures& a = all[i - 1];
      const Figures& b = all[i];
      const double tenfolds = std::log10(static_cast<double>(b.files) / a.files);
      if (tenfolds <= 0) continue;
      for (auto peak : {&Figures::sync_peak, &Figures::full_peak}) {
        const double grew = (b.*peak - b.base_rss) / std::max(0.1, a.*peak - a.base_rss);
        worst_growth = std::max(worst_growth, std::pow(grew, 1.0 / tenfolds));
      }
    }
    if (all.size() > 1)
      std::printf(
          "goal peak above the baseline grows <= %.0fx per tenfold of files: %s (worst "
          "%.1fx)\n",
          kGoalGrowth, verdict(worst_growth <= kGoalGrowth), worst_growth);
    bool found_large = false;
    for (const Figures& f : all) {
      if (f.files < kFindGoalFiles) continue;
      found_large = true;
      const double ratio = f.full_ms / 1000.0 / f.find_s;
      std::printf("goal full pass over %zu files <= %.0fx find -printf: %s (%.2fx)\n", f.files,
                  kGoalFindRatio, verdict(ratio <= kGoalFindRatio), ratio);
    }
    if (!found_large)
      std::printf(
          "goal full pass <= %.0fx find -printf: judged at 1,000,000 files, not run "
          "(NORETH_BENCH_LARGE=1)\n",
          kGoalFindRatio);
    if (all.size() > 1) {
      const Figures& small = all.front();
      const Figures& large = all.back();
      const double a = small.sync_cpu / small.files, b = large.sync_cpu / large.files;
      std::printf(
          "goal first sync's processor time per file at %zu files <= at %zu: %s (%.0f "
          "against %.0f us)\n",
          large.files, small.files, verdict(b <= a), b * 1e6, a * 1e6);
    }
    for (const Figures& f : all) {
      const double goal = f.files <= 10'000 ? kGoalRestSmallMb : kGoalRestMb;
      if (f.files > 300'000) {
        std::printf("at rest with %zu files: private %.1f MB (no goal past 300,000 files)", f.files,
                    f.rest_private_high);
      } else {
        std::printf("goal at rest with %zu files private <= %.0f MB: %s (highest %.1f MB)", f.files,
                    goal, verdict(f.rest_private_high <= goal), f.rest_private_high);
      }
      const bool quiet = f.settle_s >= 0 && f.rest_full == 0;
      std::printf(
          "; processor <= %.1f%%: %s (%.3f%%); no full pass at rest: %s (%zu, and %zu "
          "before the first quiet pass)\n",
          kGoalRestCpu * 100, verdict(f.rest_cpu_share <= kGoalRestCpu), f.rest_cpu_share * 100,
          verdict(quiet), f.rest_full, f.settle_full);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const report =
    ::testing::AddGlobalTestEnvironment(new Report);

TEST(LargeFolderBench, Sizes) {
  // Each size on a service and agent of its own, one after the other.
  for (const std::size_t files : sizes()) {
    SCOPED_TRACE(files);
    std::printf("== %zu files (load %s)\n", files, load().c_str());
    std::fflush(stdout);
    struct One : OneSize {
      void TestBody() override {}
    };
    One one;
    one.run(files);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace noreth
