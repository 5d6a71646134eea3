#pragma once
// Independent work on many items of a folder (parsing thousands of stored texts, writing
// thousands of records) shared among a few threads: a large pass reads and writes a record per
// file, and that costs far more than the statements that carry them.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/core/records/error.hpp"

namespace noreth::folders {

// Fewer items than this are worked on by the calling thread alone: a thread costs more.
inline constexpr std::size_t kSpreadFrom = 512;
// The threads of one call at most, the calling one included.
inline constexpr std::size_t kSpreadThreads = 4;

// Runs `work(i)` (a Result<void>) for every i in [0, count): the calling thread and up to
// kSpreadThreads - 1 helpers each take a contiguous share, in order. Answers the failure of the
// lowest index that failed, as a loop in order that stops at its first failure would (the work of
// some later indexes may have been done); items are independent, so any order is the same.
template <class Work>
Result<void> spread(std::size_t count, const Work& work) {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({kSpreadThreads, cores, count / (kSpreadFrom / 2)});
  if (count < kSpreadFrom || threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) NORETH_TRY(work(i));
    return {};
  }
  std::vector<std::optional<Error>> failed(threads);
  const auto share = [&](std::size_t t) {
    const std::size_t end = count * (t + 1) / threads;
    for (std::size_t i = count * t / threads; i < end; ++i) {
      if (Result<void> done = work(i); !done) {
        failed[t] = std::move(done).error();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    std::size_t t = 1;
    try {
      for (; t < threads; ++t) helpers.emplace_back(share, t);
    } catch (const std::system_error&) {
      // No thread to be had: this one takes the shares left.
    }
    share(0);
    for (; t < threads; ++t) share(t);
  }
  for (std::optional<Error>& error : failed) {
    if (error) return fail(std::move(*error));
  }
  return {};
}

}  // namespace noreth::folders
