#include "base/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace noreth::memory {

namespace {

constexpr int kHeaps = 2;

// Own resident memory after the last return (0 before the first).
std::atomic<std::size_t> kept_after_return{0};
std::mutex returning;

}  // namespace

void settle_for_long_life() {
  ::mallopt(M_ARENA_MAX, kHeaps);
}

std::size_t own_resident() {
  // Pages: total size, resident, resident shared (file-backed and shared memory), ...
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(statm);
  if (read != 3 || shared > resident) return 0;
  return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool give_back(std::size_t growth) {
  if (own_resident() < kept_after_return.load() + growth) return false;
  // One return at a time; a second caller that waited finds the growth gone.
  std::lock_guard lock(returning);
  if (own_resident() < kept_after_return.load() + growth) return false;
  ::malloc_trim(0);
  kept_after_return.store(own_resident());
  return true;
}

}  // namespace noreth::memory
