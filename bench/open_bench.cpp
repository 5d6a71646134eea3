// The check of a state database at open, on a database of 100,000 nodes: what Store::open costs
// in all, of a file as its last clean close sealed it (read and hashed, no structure check) and
// of one without a seal (with the whole check), and what its structure check (PRAGMA
// quick_check) costs alone, with the file in the page
// cache ("warm") and after the file's pages were dropped from it ("cold"). The baseline is one
// sequential read of the whole file, measured in the same run; for comparison the full
// PRAGMA integrity_check as well, and the check from a cold cache without the sequential
// read-ahead that Store::open makes first. Each figure is the median of five runs, ours and the
// baseline alternating. The processor time of the warm check is printed as well: it does not grow
// when other work keeps the machine busy.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/store/store.hpp"
#include "bench/bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
using noreth::bench::cpu_ms;
using noreth::bench::median;
using noreth::bench::must;

// Drops the file's pages from the page cache (this file only).
void drop_cached(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double read_whole(const std::filesystem::path& file) {
  auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void pragma(noreth::sqlite::Connection& conn, const char* sql) {
  auto st = must(conn.prepare(sql), "prepare");
  if (!must(st.step(), sql) || must(st.text(0), "verdict") != "ok") {
    std::fprintf(stderr, "bench: %s did not answer ok\n", sql);
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path db = dir / "space.db";
  {
    auto store = must(noreth::Store::open(db, "acct", "space"), "open");
    must(store.reconcile(noreth::bench::space_nodes(1), std::nullopt, "cursor-1"), "reconcile");
  }  // closed: the write-ahead log is folded into the file

  std::vector<double> open_warm, open_checked_warm, check_warm, check_cpu, integrity_warm, read_warm;
  std::vector<double> open_cold, check_cold, read_cold;
  for (int run = 0; run < kRuns; ++run) {
    read_warm.push_back(read_whole(db));
    // Each opened store is closed after its time is taken: a close seals the file.
    std::optional<noreth::Store> opened;
    const auto open = [&] {
      opened.emplace(must(noreth::Store::open(db, "acct", "space"), "open"));
    };
    open_warm.push_back(timed(open));
    opened.reset();
    std::filesystem::remove(db.string() + "-seal");
    open_checked_warm.push_back(timed(open));
    opened.reset();
    auto store = must(noreth::Store::open(db, "acct", "space"), "open");
    const double cpu_before = cpu_ms();
    check_warm.push_back(timed([&] { pragma(store.conn, "PRAGMA quick_check(1)"); }));
    check_cpu.push_back(cpu_ms() - cpu_before);
    integrity_warm.push_back(timed([&] { pragma(store.conn, "PRAGMA integrity_check(1)"); }));

    drop_cached(db);
    read_cold.push_back(read_whole(db));
    drop_cached(db);
    // The seal was taken by the open of `store`: this one checks the file whole.
    open_cold.push_back(timed(open));
    opened.reset();
    drop_cached(db);
    check_cold.push_back(timed([&] { pragma(store.conn, "PRAGMA quick_check(1)"); }));
  }

  const double mib = static_cast<double>(std::filesystem::file_size(db)) / (1024.0 * 1024.0);
  std::printf("nodes: %d, database: %.1f MiB\n",
              noreth::bench::kFolders * (noreth::bench::kPerFolder + 1), mib);
  std::printf("warm  read of the whole file (baseline): %8.1f ms\n", median(read_warm));
  std::printf("warm  PRAGMA quick_check:                %8.1f ms  (%.1fx baseline)\n",
              median(check_warm), median(check_warm) / median(read_warm));
  std::printf("warm  PRAGMA quick_check, processor time: %7.1f ms\n", median(check_cpu));
  std::printf("warm  PRAGMA integrity_check:            %8.1f ms  (%.1fx baseline)\n",
              median(integrity_warm), median(integrity_warm) / median(read_warm));
  std::printf("warm  Store::open of a sealed file:      %8.1f ms  (%.1fx baseline)\n",
              median(open_warm), median(open_warm) / median(read_warm));
  std::printf("warm  Store::open with the whole check:  %8.1f ms  (%.1fx baseline)\n",
              median(open_checked_warm), median(open_checked_warm) / median(read_warm));
  std::printf("cold  read of the whole file (baseline): %8.1f ms\n", median(read_cold));
  std::printf("cold  PRAGMA quick_check, no read-ahead: %8.1f ms  (%.1fx baseline)\n",
              median(check_cold), median(check_cold) / median(read_cold));
  std::printf("cold  Store::open with the whole check:  %8.1f ms  (%.1fx baseline)\n",
              median(open_cold), median(open_cold) / median(read_cold));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
