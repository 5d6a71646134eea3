// Pieces the upload paths share.
#include "agent/core/engine/upload_support.hpp"

#include <gtest/gtest.h>

namespace noreth::engine::upload {
namespace {

// Buffers go from one bundle to the next while the pool has users, up to its limit, and back
// to the system when the last user leaves or when nobody uses the pool.
TEST(BodyBuffers, KeepsBuffersOnlyWhileInUse) {
  BodyBuffers pool(2);
  {
    BodyBuffers::Use use(pool);
    memory::MappedBytes a = pool.take(100);
    ASSERT_GE(a.capacity(), 100u);
    ASSERT_TRUE(a.append("abc", 3));
    const std::uint8_t* first = a.data();
    pool.give(std::move(a));
    EXPECT_EQ(pool.kept(), 1u);

    // A kept buffer large enough comes back empty; a larger request gets a new one.
    memory::MappedBytes again = pool.take(50);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.size(), 0u);
    memory::MappedBytes larger = pool.take(again.capacity() + 1);
    EXPECT_NE(larger.data(), first);
    EXPECT_EQ(pool.kept(), 0u);

    // No more than the limit stays.
    memory::MappedBytes third = pool.take(10);
    pool.give(std::move(again));
    pool.give(std::move(larger));
    pool.give(std::move(third));
    EXPECT_EQ(pool.kept(), 2u);
    pool.give(memory::MappedBytes());  // nothing to keep
    EXPECT_EQ(pool.kept(), 2u);
    {
      BodyBuffers::Use other(pool);
    }
    EXPECT_EQ(pool.kept(), 2u);  // one user is still there
  }
  EXPECT_EQ(pool.kept(), 0u);
  // Without users nothing is kept.
  pool.give(pool.take(10));
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace noreth::engine::upload
