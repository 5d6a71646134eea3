#pragma once
// The allocator's settings of a long-lived process that is idle most of the time, and the
// return of the memory it keeps free after a burst of work.
#include <chrono>
#include <cstddef>
#include <functional>

namespace noreth::memory {

// To be called first thing in main(), before any other thread starts: kHeaps heaps instead of
// the allocator's default of up to eight per core. Every thread that allocates (the io
// threads, the blocking pool's threads that come and go with transfers and scans) would
// otherwise end up with a heap of its own, and each heap keeps the memory freed in it for its
// next user (give_back() returns it after a burst). Fewer heaps than the threads that allocate
// at once in a folder pass (spooling, journaling, the executor's batches: about eight) make
// them wait for each other's heap: with two, the benchmark's pass of 10,000 small files took
// about 1.5x the time and a third more processor time.
// A thread that shares a heap waits whenever another holds it; on a busy machine the holder may
// wait for a processor meanwhile (the agent's socket thread waited up to 50 ms at a time, with
// eight heaps for the 25 threads of a full pass). Once every heap is taken, new threads are
// handed heaps in turn, the oldest after all the others: a thread that allocates before any
// other starts (the agent's socket thread) keeps a heap of its own until about 2 * kHeaps
// threads allocate at once. Fifteen: below the allocator's own limit on two processors, so that it
// still tells. It also gives every block of kOwnMapping bytes or more a mapping of its own.
void settle_for_long_life();
inline constexpr int kHeaps = 15;

// Blocks of this size and more get mappings of their own, which go back to the system as soon
// as they are freed. The allocator would otherwise raise that size after each large block freed
// (up to 32 MiB) and place the large lists of a big folder's work (a queue's summaries, a
// pass's plan and views) in its heaps, where the memory they free stays, cut up by the small
// blocks placed around it: the benchmark's first sync of 20,000 files peaked about 10% higher
// and kept about 1.6 times the private memory at rest.
inline constexpr std::size_t kOwnMapping = std::size_t{256} << 10;

// Growth of the memory the process holds but does not use (its own resident memory less what
// the allocator has handed out) since the last return, that makes give_back() return memory.
// A folder pass of 10,000 files leaves about 20 MB that the next pass uses again: returning
// it after every pass would cost about half as much processor time again as the pass itself.
inline constexpr std::size_t kGiveBackGrowth = std::size_t{32} << 20;

// Runs a job on another thread.
using Handoff = std::function<void(std::move_only_function<void()>)>;

// To be called when a burst of work has ended (a sync, a folder pass) and the process is about
// to wait: when the memory it holds without using it grew by at least `growth` bytes since the
// last return (or since start), the allocator returns the pages of the memory it keeps free to
// the system. Memory freed by a burst stays with the allocator otherwise: a first sync of
// 10,000 files left the idle agent with about 90 MB of free heap.
// Returning costs processor time in proportion to the free memory's pieces (a fragmented
// 90 MB heap: a few hundred milliseconds), and the next burst faults its pages in again; so
// it is done at the end of a burst that left much memory free, never per operation. The check
// (the resident size and the allocator's totals) runs on the caller's thread; the return
// itself is handed to `handoff` (the shared blocking pool by default), so that the caller (an
// io thread) goes on at once. At most one return runs at a time: a call while one runs does
// nothing. Safe from any thread. Whether it started a return.
// Looking costs processor time in proportion to the pieces of free memory the allocator holds
// (it walks them all: over a millisecond at rest after a folder of 300,000 files was synced,
// growing with the folder), and the agent's loops call this at the end of every burst, however
// small (about ten times for one edit synced, and four times a minute at rest). So a look that
// found too little is trusted for `trusted` (kLookTrusted by default) while the process's own
// resident memory has not grown by `growth` since: memory freed in that time without the process
// growing is looked at by the first call after it, or by a call that never trusts (a call with
// no growth, or give_back_at_rest, which the agent's folder loop makes when it comes to rest).
inline constexpr std::chrono::seconds kLookTrusted{120};
bool give_back(std::size_t growth = kGiveBackGrowth);
bool give_back(std::size_t growth, const Handoff& handoff);
bool give_back(std::size_t growth, const Handoff& handoff,
               std::chrono::steady_clock::duration trusted);

// Growth of the memory held without use since the last return below which a process come to
// rest keeps it. Each return walks every free piece of every heap and makes a system call for
// each piece that spans a page, whether its pages are still resident or not (about 1,300 calls
// for an agent at rest after 10,000 files were synced), and the next burst faults in again what
// it returned; at rest the agent's cycles, once a minute, leave far less than this behind.
inline constexpr std::size_t kRestGrowth = std::size_t{1} << 20;

// The return of a process come to rest: it looks at the memory held without use however
// recently a look found too little (that look is what the calls of the next kLookTrusted then
// trust), and returns it when it grew by at least kRestGrowth since the last return. Whether it
// started a return.
bool give_back_at_rest();
bool give_back_at_rest(const Handoff& handoff);

// Whether a return started by give_back() is still running.
bool returning();

// The process's own resident memory in bytes: resident pages that are not pages of mapped
// files or shared memory.
std::size_t own_resident();

}  // namespace noreth::memory
