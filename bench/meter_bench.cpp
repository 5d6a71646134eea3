// The transfer meter under a long queue, as a drain uses it: 1. one status update's reads
// (`Meter::report` and `Meter::moving(8, 5)`) with 10,000 and 100,000 uploads listed, eight jobs
// of 256 of them started, in microseconds per update (they should not grow with the list);
// 2. a whole drain's meter work over 100,000 uploads of 4 KiB: the list built at once, then per
// job of 256 its uploads listed again, credited in chunks and finished, with a status update
// every 2,500 files (some 40, as a drain of ten seconds has), in processor milliseconds, with
// the updates' share. Medians of five rounds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/core/engine/meter.hpp"
#include "bench/bench_support.hpp"

namespace {

using noreth::Dir;
using noreth::Meter;
using noreth::Place;
using noreth::UploadEntry;
using noreth::bench::cpu_ms;
using noreth::bench::median;

std::vector<UploadEntry> uploads(std::size_t n) {
  std::vector<UploadEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({"op-" + std::to_string(i), "f" + std::to_string(i), "folder-1", 4096});
  }
  return out;
}

std::vector<std::string> keys_of(const std::vector<UploadEntry>& list, std::size_t from,
                                 std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = from; i < std::min(from + count, list.size()); ++i) {
    keys.push_back(list[i].op_id);
  }
  return keys;
}

// Microseconds of one status update's reads with `n` uploads listed, 2,048 of them started.
double update_us(std::size_t n) {
  Meter meter;
  const std::vector<UploadEntry> list = uploads(n);
  meter.queue_uploads(list);
  for (std::size_t job = 0; job < 8; ++job) {
    meter.credit(keys_of(list, job * 256, 256), Place::of("folder-1"), Dir::Up, 256 * 2048);
  }
  std::size_t sink = 0;
  constexpr int kUpdates = 50;
  const double start = cpu_ms();
  for (int i = 0; i < kUpdates; ++i) {
    sink += meter.report().folders.size();
    sink += meter.moving(8, 5).waiting.size();
  }
  const double us = (cpu_ms() - start) * 1e3 / kUpdates;
  if (sink == 0) std::printf("(nothing read)\n");
  return us;
}

struct DrainWork {
  double total_ms = 0;
  double updates_ms = 0;
};

DrainWork drain_work(std::size_t n) {
  Meter meter;
  const std::vector<UploadEntry> list = uploads(n);
  DrainWork w;
  const double start = cpu_ms();
  meter.queue_uploads(list);
  std::size_t finished = 0;
  std::size_t next_update = 2'500;
  std::size_t sink = 0;
  for (std::size_t from = 0; from < n; from += 256) {
    const std::size_t count = std::min<std::size_t>(256, n - from);
    std::vector<UploadEntry> job(list.begin() + static_cast<std::ptrdiff_t>(from),
                                 list.begin() + static_cast<std::ptrdiff_t>(from + count));
    meter.update_uploads(job, {});
    const std::vector<std::string> keys = keys_of(list, from, count);
    // One bundle's bytes, credited 64 KiB at a time.
    for (std::size_t sent = 0; sent < count * 4096; sent += 65536) {
      meter.credit(keys, Place::of("folder-1"), Dir::Up, 65536);
    }
    for (const std::string& key : keys) meter.done(key);
    finished += count;
    if (finished >= next_update) {
      next_update += 2'500;
      const double at = cpu_ms();
      sink += meter.report().folders.size();
      sink += meter.moving(8, 5).waiting.size();
      w.updates_ms += cpu_ms() - at;
    }
  }
  w.total_ms = cpu_ms() - start;
  if (sink == 0) std::printf("(nothing read)\n");
  return w;
}

}  // namespace

int main() {
  constexpr int kRounds = 5;
  std::printf("-- meter: one status update's reads (report + moving)\n");
  for (const std::size_t n : {std::size_t{10'000}, std::size_t{100'000}}) {
    std::vector<double> us;
    for (int r = 0; r < kRounds; ++r) us.push_back(update_us(n));
    std::printf("listed=%zu update_us=%.1f\n", n, median(us));
  }
  std::printf("-- meter: a drain's meter work over 100,000 uploads (processor ms)\n");
  std::vector<double> total, updates;
  for (int r = 0; r < kRounds; ++r) {
    const DrainWork w = drain_work(100'000);
    total.push_back(w.total_ms);
    updates.push_back(w.updates_ms);
  }
  std::printf("drain total_ms=%.1f updates_ms=%.1f other_ms=%.1f\n", median(total), median(updates),
              median(total) - median(updates));
  return 0;
}
