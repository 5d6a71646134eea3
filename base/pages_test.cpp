#include "base/pages.hpp"

#include <sys/mman.h>

#include <cstdint>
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
  Mapping probe(kPage);
  ASSERT_NE(probe.data, MAP_FAILED);
#ifdef MADV_POPULATE_WRITE
  if (::madvise(probe.data, kPage, MADV_POPULATE_WRITE) != 0) GTEST_SKIP() << "no prefaulting here";
#else
  GTEST_SKIP() << "no prefaulting here";
#endif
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

}  // namespace
}  // namespace noreth::memory
