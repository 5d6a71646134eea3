#include "base/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <stop_token>
#include <utility>

#include "base/async/blocking_pool.hpp"

namespace noreth::memory {

namespace {

// Own resident memory that is not in use (see slack()) after the last return; 0 before the
// first.
std::atomic<std::size_t> slack_after_return{0};
std::atomic<bool> in_flight{false};  // a return was handed off and has not ended

// Own resident memory less the memory the allocator has handed out and not got back: what it
// keeps free (unless already returned), thread stacks, pages of which a part is in use. A
// return can only lower the free part. Not the growth of the resident memory: a return in
// the middle of a burst, while much was still in use, would hide the memory freed at its end.
std::size_t slack() {
  const std::size_t own = own_resident();
  const struct mallinfo2 heaps = ::mallinfo2();
  const std::size_t in_use = heaps.uordblks + heaps.hblkhd;
  return own > in_use ? own - in_use : 0;
}

}  // namespace

void settle_for_long_life() {
  ::mallopt(M_ARENA_MAX, kHeaps);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping));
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
  return give_back(growth, [](std::move_only_function<void()> job) {
    async::BlockingPool::shared().submit(
        [job = std::move(job)](std::stop_token) mutable { job(); });
  });
}

bool give_back(std::size_t growth, const Handoff& handoff) {
  if (in_flight.load() || slack() < slack_after_return.load() + growth) return false;
  // One return at a time: of two callers that both saw the growth, one hands it off.
  if (in_flight.exchange(true)) return false;
  handoff([] {
    ::malloc_trim(0);
    slack_after_return.store(slack());
    in_flight.store(false);
  });
  return true;
}

bool returning() {
  return in_flight.load();
}

}  // namespace noreth::memory
