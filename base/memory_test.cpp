#include "base/memory.hpp"

#include <malloc.h>
#include <stdio.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace noreth::memory {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Waits until the return that give_back() handed to the pool has ended; passes its answer on.
bool waited(bool started) {
  while (returning()) std::this_thread::yield();
  return started;
}

// `total` bytes in blocks small enough to come from the heap, each written.
std::vector<std::unique_ptr<char[]>> fill_heap(std::size_t total) {
  constexpr std::size_t kBlock = 4096;
  std::vector<std::unique_ptr<char[]>> blocks(total / kBlock);
  for (auto& block : blocks) {
    block = std::make_unique<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
  }
  return blocks;
}

// Fills `total` bytes (fill_heap), then frees all but every 64th block (the last one too stays,
// so that the heap's top holds a live block and the freed memory lies between live ones, as
// after a burst of work). Returns the blocks kept.
std::vector<std::unique_ptr<char[]>> leave_free_heap(std::size_t total) {
  std::vector<std::unique_ptr<char[]>> blocks = fill_heap(total);
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (i % 64 != 0) blocks[i].reset();
  }
  return blocks;
}

TEST(MemoryTest, GivesBackFreeHeapOnceTheProcessGrewAndOnlyThen) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  waited(give_back(0));  // starts from what the process holds now
  const std::size_t before = own_resident();
  ASSERT_GT(before, 0u);

  const auto kept = leave_free_heap(64 * kMiB);
  const std::size_t grown = own_resident();
  ASSERT_GE(grown, before + 48 * kMiB) << "the allocator already returned the freed blocks";

  // Less growth than asked for: nothing is returned.
  EXPECT_FALSE(waited(give_back(1024 * kMiB)));
  EXPECT_GE(own_resident(), before + 48 * kMiB);

  EXPECT_TRUE(waited(give_back(16 * kMiB)));
  EXPECT_LT(own_resident(), before + 16 * kMiB) << "grown to " << grown / kMiB << " MiB";

  // No growth since that return: the next call only looks.
  EXPECT_FALSE(waited(give_back(16 * kMiB)));
}

// A return in the middle of a burst, while its memory is still in use, does not hide what the
// burst frees at its end (the process's resident size does not grow at the end).
TEST(MemoryTest, GivesBackWhatABurstFreesAfterAReturnDuringIt) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  waited(give_back(0));
  const std::size_t before = own_resident();

  std::vector<std::unique_ptr<char[]>> blocks = fill_heap(64 * kMiB);
  waited(give_back(0));  // in the middle of the burst: all of it in use
  const std::size_t during = own_resident();
  ASSERT_GE(during, before + 48 * kMiB);
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].reset();
  ASSERT_GE(own_resident(), during - 8 * kMiB) << "the allocator already returned the blocks";

  EXPECT_TRUE(waited(give_back(16 * kMiB)));
  EXPECT_LT(own_resident(), before + 16 * kMiB);
}

// A look that found too little is taken again as its answer while the process has not grown
// since (the memory a burst freed meanwhile waits for a look that is not trusted, or for a call
// with no growth); growth makes the next call look.
TEST(MemoryTest, ALookThatFoundTooLittleHoldsUntilTheProcessGrows) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  const Handoff pool = [](std::move_only_function<void()> job) { job(); };
  constexpr auto kAlways = std::chrono::hours(1);
  waited(give_back(0));
  const std::size_t before = own_resident();

  std::vector<std::unique_ptr<char[]>> blocks = fill_heap(64 * kMiB);
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));  // all of it in use
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].reset();
  ASSERT_GE(own_resident(), before + 48 * kMiB) << "the allocator already returned the blocks";
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways)) << "the look was not taken again";
  EXPECT_GE(own_resident(), before + 48 * kMiB);
  EXPECT_TRUE(give_back(16 * kMiB, pool, std::chrono::seconds(0)));
  EXPECT_LT(own_resident(), before + 16 * kMiB);

  // Growth since the look: the next call looks.
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  const auto kept = leave_free_heap(64 * kMiB);
  EXPECT_TRUE(give_back(16 * kMiB, pool, kAlways));
  EXPECT_LT(own_resident(), before + 16 * kMiB);

  // A call with no growth always looks.
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  blocks = fill_heap(64 * kMiB);
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  blocks.clear();
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  EXPECT_TRUE(give_back(0, pool, kAlways));
}

// At rest the return looks whatever an earlier look found, and returns only when more than a
// little is held without use since the last return.
TEST(MemoryTest, AtRestReturnsOnlyMoreThanALittleAndLooksEveryTime) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  const Handoff pool = [](std::move_only_function<void()> job) { job(); };
  constexpr auto kAlways = std::chrono::hours(1);
  waited(give_back(0));
  const std::size_t before = own_resident();

  // Nothing freed since the return: no return.
  EXPECT_FALSE(give_back_at_rest(pool));

  // A burst that leaves much free, after a look found too little while it was in use: the
  // calls that trust that look do not return it, the one at rest does.
  std::vector<std::unique_ptr<char[]>> blocks = fill_heap(64 * kMiB);
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].reset();
  ASSERT_GE(own_resident(), before + 48 * kMiB) << "the allocator already returned the blocks";
  EXPECT_FALSE(give_back(16 * kMiB, pool, kAlways));
  EXPECT_TRUE(give_back_at_rest(pool));
  EXPECT_LT(own_resident(), before + 16 * kMiB);

  // Less than kRestGrowth left free since: kept.
  blocks = fill_heap(kRestGrowth / 4);
  blocks.clear();
  EXPECT_FALSE(give_back_at_rest(pool));
}

// The return runs where the handoff puts it; while it runs, further calls start none, however
// much the process grew.
TEST(MemoryTest, CallsWhileAReturnRunsStartNone) {
  waited(give_back(0));
  const auto kept = leave_free_heap(64 * kMiB);
  std::vector<std::move_only_function<void()>> handed;
  const Handoff keep = [&](std::move_only_function<void()> job) { handed.push_back(std::move(job)); };
  EXPECT_TRUE(give_back(0, keep));
  EXPECT_TRUE(returning());
  EXPECT_FALSE(give_back(0, keep));
  EXPECT_FALSE(give_back(0, keep));
  ASSERT_EQ(handed.size(), 1u);
  handed.front()();
  EXPECT_FALSE(returning());
}

// The heaps the allocator holds, as it reports them.
int heaps_held() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = 0; (at = report.find("<heap nr=", at)) != std::string::npos; ++at) ++heaps;
  return heaps;
}

TEST(MemoryTest, ThreadsOfAProcessSettledForLongLifeShareItsHeaps) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
  // The allocator's own limit is eight heaps a processor: with one, its default looks the same.
  if (8 * ::get_nprocs() <= kHeaps) GTEST_SKIP() << "too few processors to tell the setting";
  // The setting holds only in a process whose threads have not allocated yet: one started
  // afresh for this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settle_for_long_life();
        // Twice as many threads as heaps, each holding a block until all have one.
        constexpr int kThreads = 2 * kHeaps;
        std::latch allocated(kThreads);
        std::latch counted(1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&] {
            auto block = std::make_unique<char[]>(64);
            block[0] = 1;
            allocated.count_down();
            counted.wait();
          });
        }
        allocated.wait();
        std::fprintf(stderr, "heaps %d\n", heaps_held());
        counted.count_down();
        for (auto& thread : threads) thread.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "heaps " + std::to_string(kHeaps) + "\n");
}

// A large block freed goes back to the system at once, also after a larger one was freed before
// (which would otherwise make the allocator keep blocks of that size in its heaps).
TEST(MemoryTest, LargeBlocksOfAProcessSettledForLongLifeGoBackWhenFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settle_for_long_life();
        const auto touched = [](std::size_t size) {
          auto block = std::make_unique<char[]>(size);
          std::memset(block.get(), 1, size);
          return block;
        };
        touched(16 * kMiB).reset();
        auto large = touched(4 * kMiB);
        const std::size_t held = own_resident();
        large.reset();
        const std::size_t freed = own_resident();
        std::fprintf(stderr, "%s\n", freed + 3 * kMiB <= held ? "returned" : "kept");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^returned\n");
}

}  // namespace
}  // namespace noreth::memory
