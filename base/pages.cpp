/*
 * Asks for huge pages first and populates afterwards, so that the faults taken by the second call
 * can already be served with huge pages.
 */
#include "base/pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace noreth::memory {

void fault_in(void* data, std::size_t bytes) { fault_in(data, bytes, kFaultInAtLeast); }

void fault_in(void* data, std::size_t bytes, std::size_t at_least) {
  if (!data || bytes < at_least) return;
  constexpr std::uintptr_t kPage = 4096, kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = start + bytes;
  const auto advise = [](std::uintptr_t from, std::uintptr_t to, int advice) {
    // A block without a whole page of the given size rounds to an empty or reversed range, whose
    // length would wrap. A refusal is ignored: the pages then fault in when written.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, advice);
  };
  // The pages at the block's edges may hold other allocations: only its whole pages.
  advise((start + kHuge - 1) & ~(kHuge - 1), end & ~(kHuge - 1), MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  advise((start + kPage - 1) & ~(kPage - 1), end & ~(kPage - 1), MADV_POPULATE_WRITE);
#endif
}

}  // namespace noreth::memory
