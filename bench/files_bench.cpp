// Folder tree and file helper speed against the command-line tools doing the same work,
// measured in the same run:
//   files::hash_both on a 1 GiB file    vs  openssl dgst -sha256 of the same file, and the
//                                           SHA-256 compute rate that `openssl speed -evp sha256
//                                           -bytes 262144` reports (goal: within 1.1x of the
//                                           time that rate needs for 1 GiB; that rate counts
//                                           openssl's processor time, so the wall-clock rate of
//                                           `-elapsed` is shown beside it)
//   NativeTree::scan of 100,000 files
//   in 10,000 folders                   vs  find -printf '%s %T@ %p\n'
//   NativeTree::scan_digest and scan
//   of 1,000 folders of 100 files       vs  find over the same tree, and find -printf '%s %T@\n'
//                                           (which reads every entry's status, as both must);
//                                           alternated rounds (NORETH_BENCH_ROUNDS, 3)
// Each side runs on a warm page cache, the runs of both sides alternated (for the hash and the
// digest, NORETH_BENCH_ROUNDS rounds, 3 by default). A goal is judged on its worst round (the
// highest ratio of the round's own figures); the best of the rounds is shown beside it for
// information. A ratio below 1 means ours is faster.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/store/files.hpp"
#include "agent/core/store/native_tree.hpp"
#include "bench/bench_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using noreth::bench::cpu_seconds;

double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Built by appending: g++ 12 warns falsely (-Wrestrict) about "text" + std::string in Release.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out.append(p);
  return out;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

std::string quoted(const fs::path& p) {
  return join({"'", p.native(), "'"});
}

// The first figure of /proc/loadavg (the load over the last minute).
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

void report(const char* what, double ours, double theirs) {
  std::printf("%-40s ours %8.3f s  baseline %8.3f s  ratio %.2f\n", what, ours, theirs,
              ours / theirs);
}

void bench_hash(const fs::path& work, int rounds) {
  const fs::path file = work / "one-gib";
  {
    std::vector<char> block(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1024; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::copy_n(reinterpret_cast<const char*>(&x), 8, block.data() + k);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string digest;
  const auto ours = [&] {
    auto d = noreth::files::hash_both(file);
    if (!d) std::exit(1);
    digest = d->blake3;
  };
  const auto theirs = [&] { shell(join({"openssl dgst -sha256 ", quoted(file), " >/dev/null"})); };
  // Reads the file through once, so that the side timed next finds it in the page cache even
  // when the machine's memory is short and evicted some of it meanwhile.
  const auto warm = [&] {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  };
  // The seconds 1 GiB takes at the SHA-256 compute rate that openssl reports: by default the
  // rate per second of its own processor time, with `-elapsed` per second of wall-clock time.
  // None when openssl gives no rate.
  const auto rate_seconds = [&](bool elapsed) -> std::optional<double> {
    const std::string line =
        output_of(join({"openssl speed ", elapsed ? "-elapsed " : "",
                        "-evp sha256 -bytes 262144 -seconds 1 2>/dev/null | tail -1"}));
    double thousands = 0;  // thousands of bytes per second
    if (std::sscanf(line.c_str(), "%*s %lfk", &thousands) != 1 || thousands <= 0) {
      std::printf("note: openssl speed gave no rate (%s)\n", line.c_str());
      return std::nullopt;
    }
    return (1024.0 * 1024 * 1024) / (thousands * 1000);
  };
  // Rounds of ours, openssl dgst and both openssl rates, alternated, so that each sees the
  // machine's load of the same minutes; the best of each counts. The goal is judged, as it is
  // written, against the rate openssl reports by default, which counts only its processor
  // time: on a busy machine that rate stays where it is while every wall-clock time grows, so
  // the wall-clock rate of the same minutes is shown beside it as the fair comparison.
  double a = 1e300, b = 1e300, rate = 1e300, wall_rate = 1e300;
  std::optional<double> worst;       // the highest round ratio to the rate openssl reports
  std::optional<double> worst_wall;  // ...and to the wall-clock rate of the same round
  std::printf("%-6s %8s %14s %12s %14s %8s %8s %6s\n", "round", "ours s", "openssl dgst s",
              "sha256 cpu s", "sha256 wall s", "vs cpu", "vs wall", "load");
  for (int r = 1; r <= rounds; ++r) {
    warm();
    const double mine = best_seconds(1, ours);
    warm();
    const double dgst = best_seconds(1, theirs);
    const std::optional<double> cpu = rate_seconds(false);
    const std::optional<double> wall = rate_seconds(true);
    a = std::min(a, mine);
    b = std::min(b, dgst);
    if (cpu) {
      rate = std::min(rate, *cpu);
      worst = std::max(worst.value_or(0), mine / *cpu);
    }
    if (wall) {
      wall_rate = std::min(wall_rate, *wall);
      worst_wall = std::max(worst_wall.value_or(0), mine / *wall);
    }
    std::printf("%-6d %8.3f %14.3f %12.3f %14.3f %8.2f %8.2f %6s\n", r, mine, dgst,
                cpu.value_or(0), wall.value_or(0), cpu ? mine / *cpu : 0.0,
                wall ? mine / *wall : 0.0, load_average().c_str());
  }
  report("hash_both vs openssl dgst -sha256, 1 GiB (best rounds)", a, b);
  if (worst_wall) {
    std::printf("%-40s worst round ratio %.2f, best %.2f  (wall clock, same minutes)\n",
                "hash_both vs openssl speed -elapsed", *worst_wall, a / wall_rate);
  }
  if (worst) {
    std::printf("%-40s worst round ratio %.2f, best %.2f  (goal <= 1.10, worst round: %s)\n",
                "hash_both vs openssl speed sha256", *worst, a / rate,
                *worst <= 1.10 ? "met" : "NOT met");
  }
  fs::remove(file);
}

void bench_scan(const fs::path& work) {
  const fs::path root = work / "tree";
  // 100 top folders with 99 subfolders each: 10,000 folders, 10 small files in every one.
  for (int top = 0; top < 100; ++top) {
    const fs::path t = root / join({"top", std::to_string(top)});
    for (int sub = -1; sub < 99; ++sub) {
      const fs::path d = sub < 0 ? t : t / join({"sub", std::to_string(sub)});
      fs::create_directories(d);
      for (int f = 0; f < 10; ++f) {
        std::ofstream(d / join({"file", std::to_string(f), ".txt"})) << d.string() << f;
      }
    }
  }
  const auto tree = noreth::NativeTree::open(root);
  if (!tree) std::exit(1);
  std::size_t entries = 0;
  const auto ours = [&] {
    auto list = tree->scan();
    if (!list) std::exit(1);
    entries = list->size();
  };
  const auto theirs = [&] {
    shell(join({"find ", quoted(root), " -printf '%s %T@ %p\\n' >/dev/null"}));
  };
  ours();
  const double a = best_seconds(5, ours);
  const double b = best_seconds(5, theirs);
  if (entries != 110'000) {
    std::fprintf(stderr, "scan found %zu entries, expected 110000\n", entries);
    std::exit(1);
  }
  report("NativeTree::scan, 100k files/10k folders", a, b);
}

// Telling that a tree is as it was: a pass that finds nothing to do waits for this, so it has to
// cost well under the time of `find` for the whole pass to stay near it.
void bench_digest(const fs::path& work, int rounds) {
  const fs::path root = work / "digest-tree";
  for (int d = 0; d < 1000; ++d) {
    const fs::path folder = root / join({"dir ", std::to_string(d)});
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(folder / join({"file ", std::to_string(f), ".txt"})) << d << ' ' << f;
    }
  }
  const auto tree = noreth::NativeTree::open(root);
  if (!tree) std::exit(1);
  const auto first = tree->scan_digest();
  const auto listed = tree->scan();
  if (!first || !listed || first->entries != 101'000 ||
      *first != noreth::local_tree::digest(*listed)) {
    std::fprintf(stderr, "scan_digest disagrees with the digest of scan\n");
    std::exit(1);
  }
  const auto digest = [&] {
    if (!tree->scan_digest()) std::exit(1);
  };
  const auto scan = [&] {
    if (!tree->scan()) std::exit(1);
  };
  const auto find = [&](bool stat) {
    return [&root, stat] {
      shell(join({"find ", quoted(root), stat ? " -printf '%s %T@\\n'" : "", " >/dev/null"}));
    };
  };
  std::printf("scan_digest and scan of 1,000 folders of 100 files, against find:\n");
  std::printf("%5s %8s %10s %8s %8s %8s %8s %8s %13s\n", "round", "find s", "find -p s",
              "digest s", "ratio", "cpu s", "scan s", "ratio", "digest/find-p");
  double worst = 0;
  for (int r = 1; r <= rounds; ++r) {
    const double plain = best_seconds(1, find(false));
    const double printed = best_seconds(1, find(true));
    const double cpu_before = cpu_seconds();
    const double ours = best_seconds(1, digest);
    const double cpu = cpu_seconds() - cpu_before;
    const double full = best_seconds(1, scan);
    worst = std::max(worst, ours / plain);
    std::printf("%5d %8.3f %10.3f %8.3f %8.2f %8.3f %8.3f %8.2f %13.2f\n", r, plain, printed,
                ours, ours / plain, cpu, full, full / plain, ours / printed);
  }
  std::printf("scan_digest against find, worst round: ratio %.2f\n", worst);
}

}  // namespace

int main(int argc, char** argv) {
  // Parts named on the command line (hash, scan, digest) run alone; none named runs all.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  // Work next to the program, on the build tree's file system.
  const fs::path work = fs::read_symlink("/proc/self/exe").parent_path() /
                        join({"files_bench.work.", std::to_string(::getpid())});
  fs::remove_all(work);
  fs::create_directories(work);
  int rounds = 3;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  if (wanted("hash")) bench_hash(work, rounds);
  if (wanted("scan")) bench_scan(work);
  if (wanted("digest")) bench_digest(work, rounds);
  fs::remove_all(work);
  return 0;
}
