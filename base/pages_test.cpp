#include "base/pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noreth::memory {
namespace {

constexpr std::size_t kPage = 4096;

// A fresh anonymous mapping, unmapped at the end of the scope.
struct Mapping {
  explicit Mapping(std::size_t size)
      : size(size), data(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  std::size_t resident_pages() const {
    std::vector<unsigned char> in((size + kPage - 1) / kPage);
    if (::mincore(data, size, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
  }
  std::size_t size;
  void* data;
};

// Whether the system faults pages in on request (fault_in is advice: it does nothing where not).
bool prefaults() {
#ifdef MADV_POPULATE_WRITE
  Mapping probe(kPage);
  return probe.data == MAP_FAILED || ::madvise(probe.data, kPage, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

TEST(FaultIn, LeavesTheContentsAndTheirNeighboursAsTheyAre) {
  // Blocks that start and end inside pages, as an allocator hands them out, with live bytes
  // on both sides.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, kPage - 8}) {
    for (const std::size_t bytes : {kFaultInAtLeast - 1, kFaultInAtLeast, 5 * kFaultInAtLeast + 40}) {
      std::vector<unsigned char> all(bytes + 2 * kPage);
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7 + 3);
      const std::vector<unsigned char> before = all;
      fault_in(all.data() + offset, bytes);
      EXPECT_EQ(all, before) << "offset " << offset << ", " << bytes << " bytes";
    }
  }
  fault_in(nullptr, 8 * kFaultInAtLeast);  // nothing to do
}

TEST(FaultIn, FaultsInAFreshBlockAndNoSmallOne) {
  if (!prefaults()) GTEST_SKIP() << "no prefaulting here";
  Mapping large(4 * kFaultInAtLeast);
  ASSERT_NE(large.data, MAP_FAILED);
  EXPECT_EQ(large.resident_pages(), 0u);
  fault_in(large.data, large.size);
  EXPECT_EQ(large.resident_pages(), large.size / kPage);

  Mapping small(kFaultInAtLeast - kPage);
  ASSERT_NE(small.data, MAP_FAILED);
  fault_in(small.data, small.size);
  EXPECT_EQ(small.resident_pages(), 0u);
}

// A caller's own threshold: blocks from it on are faulted in whole, smaller ones left alone.
TEST(FaultIn, FaultsInFromTheCallersThreshold) {
  if (!prefaults()) GTEST_SKIP() << "no prefaulting here";
  struct Case {
    std::size_t bytes;
    std::size_t at_least;
    bool faulted;
  };
  const Case cases[] = {
      {kFilledAtOnce, kFilledAtOnce, true},
      {kFilledAtOnce - kPage, kFilledAtOnce, false},
      {16 * kPage, 16 * kPage, true},
      {kFaultInAtLeast, kFilledAtOnce, true},
      {kFaultInAtLeast - kPage, kFaultInAtLeast, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes from " + std::to_string(c.at_least));
    Mapping block(c.bytes);
    ASSERT_NE(block.data, MAP_FAILED);
    fault_in(block.data, block.size, c.at_least);
    EXPECT_EQ(block.resident_pages(), c.faulted ? block.size / kPage : 0u);
  }
}

}  // namespace
}  // namespace noreth::memory
