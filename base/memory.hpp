#pragma once
// The allocator's settings of a long-lived process that is idle most of the time.
namespace noreth::memory {

// To be called first thing in main(), before any other thread starts: two heaps instead of the
// allocator's default of up to eight per core. Every thread that allocates (the io threads, the
// blocking pool's threads that come and go with transfers and scans) would otherwise end up
// with a heap of its own, and each heap keeps the memory freed in it for its next user: after
// a sync the idle agent held hundreds of megabytes that way. Allocation speed does not suffer
// measurably (a folder pass spends no more processor time).
void settle_for_long_life();

}  // namespace noreth::memory
