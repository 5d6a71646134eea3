#pragma once
// The scheduling weight of the threads of a process that works in the background of a thread
// that must answer at once.

namespace noreth::priority {

// The lowest nice level.
inline constexpr int kLowestNice = 19;

// Lowers the calling thread by `levels` nice levels, never below the lowest (a thread already
// there stays as it is: the idle class, which weighs less, starved the agent's work behind the
// other processes of its session on a busy machine). Needs no privilege, and cannot be undone
// without it: only threads that keep the lower weight for good call it. Threads started by the
// calling thread afterwards inherit its level. A refusal leaves it as it is.
void lower_calling_thread(int levels);

}  // namespace noreth::priority
