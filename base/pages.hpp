#pragma once
// Readying large blocks of memory before their first write.
#include <cstddef>

namespace noreth::memory {

// Blocks smaller than this are left to fault in as they are written.
inline constexpr std::size_t kFaultInAtLeast = std::size_t{1} << 20;

// Readies a large block that was just allocated, before it is first written: its pages are
// faulted in by one call, in huge pages where the system lends them (its 2 MiB-aligned part),
// instead of one fault per 4 KiB page as they are first written (a list of 100,000 queue
// summaries: 25 MB, some 6,000 faults, each costly under virtualisation). The contents stay
// as they are; only the block's whole pages are touched. Does nothing for blocks under
// kFaultInAtLeast, or where the system lacks the means (it is advice).
void fault_in(void* data, std::size_t bytes);
// The same for blocks from `at_least` bytes on, for a caller that fills smaller blocks at once
// too (a pool's first chunks, a buffer filled whole): one call instead of a fault per page.
void fault_in(void* data, std::size_t bytes, std::size_t at_least);
// The size from which a block that is filled whole right after its allocation is worth that.
inline constexpr std::size_t kFilledAtOnce = std::size_t{64} << 10;

}  // namespace noreth::memory
