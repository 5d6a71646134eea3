#include "base/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/async/blocking_pool.hpp"

namespace noreth::memory {

namespace {

// Own resident memory that is not in use (see slack()) after the last return; 0 before the
// first.
std::atomic<std::size_t> slack_after_return{0};
std::atomic<bool> in_flight{false};  // a return was handed off and has not ended

// The last look at the slack that found too little to return: when, what it found, and the own
// resident memory then. A return forgets it.
struct Look {
  std::chrono::steady_clock::time_point at;
  std::size_t slack = 0;
  std::size_t own = 0;
};
std::mutex look_mu;
std::optional<Look> last_look;

void forget_look() {
  std::lock_guard lock(look_mu);
  last_look.reset();
}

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

// The default handoff: the shared blocking pool.
void shared_pool(std::move_only_function<void()> job) {
  async::BlockingPool::shared().submit([job = std::move(job)](std::stop_token) mutable { job(); });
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
  return give_back(growth, shared_pool);
}

bool give_back(std::size_t growth, const Handoff& handoff) {
  return give_back(growth, handoff, kLookTrusted);
}

bool give_back(std::size_t growth, const Handoff& handoff,
               std::chrono::steady_clock::duration trusted) {
  if (in_flight.load()) return false;
  const std::size_t wanted = slack_after_return.load() + growth;
  const auto now = std::chrono::steady_clock::now();
  const std::size_t own = own_resident();
  if (growth > 0) {
    // The slack can have grown by `growth` only by new resident memory or by memory in use at
    // the last look being freed since; the latter waits at most `trusted` (or a call with no
    // growth) to be looked at.
    std::lock_guard lock(look_mu);
    if (last_look && now - last_look->at < trusted && last_look->slack < wanted &&
        own < last_look->own + growth) {
      return false;
    }
  }
  const std::size_t found = slack();
  if (found < wanted) {
    if (growth > 0) {
      std::lock_guard lock(look_mu);
      last_look = Look{now, found, own};
    }
    return false;
  }
  // One return at a time: of two callers that both saw the growth, one hands it off.
  if (in_flight.exchange(true)) return false;
  forget_look();
  handoff([] {
    ::malloc_trim(0);
    slack_after_return.store(slack());
    forget_look();
    in_flight.store(false);
  });
  return true;
}

bool give_back_at_rest() {
  return give_back_at_rest(shared_pool);
}

bool give_back_at_rest(const Handoff& handoff) {
  return give_back(kRestGrowth, handoff, std::chrono::steady_clock::duration::zero());
}

bool returning() {
  return in_flight.load();
}

}  // namespace noreth::memory
