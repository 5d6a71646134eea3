/*
 * Runs the buffer through capacities on either side of the 4 KiB and 2 MiB page edges, then
 * through both kinds of move. A std::string built up alongside tells what the buffer must hold
 * after each accepted or refused append.
 */
#include "base/mapped_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace noreth::memory {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

TEST(MappedBytes, FillsToItsCapacityAndNoFurther) {
  for (std::size_t capacity : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, kHuge - 1,
                               kHuge, kHuge + 1, 5 * kHuge + 12345}) {
    SCOPED_TRACE(capacity);
    MappedBytes buffer(capacity);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kHuge, 0u);
    // Never written: reads as zero, to the last byte of the capacity.
    ASSERT_TRUE(buffer.resize(capacity));
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + capacity, [](auto b) { return b == 0; }));
    // Back to empty, so that the appends below start at the front.
    ASSERT_TRUE(buffer.resize(0));

    // Three such pieces never fit, so the loop ends on a refusal: at 4095 a piece is 1366 bytes,
    // two are taken and 1363 bytes of room remain. At 1 the single piece leaves no room.
    std::string piece(capacity / 3 + 1, 'x');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 % 251);
    std::string expected;
    while (buffer.append(piece.data(), piece.size())) expected += piece;
    // What does not fit is refused whole, leaving the buffer as it was.
    EXPECT_EQ(buffer.view(), expected);
    const std::size_t room = capacity - expected.size();
    EXPECT_LT(room, piece.size());
    EXPECT_TRUE(buffer.append(piece.data(), room));
    expected.append(piece, 0, room);
    EXPECT_EQ(buffer.size(), capacity);
    EXPECT_EQ(buffer.view(), expected);
    EXPECT_FALSE(buffer.append("y", 1));
    EXPECT_FALSE(buffer.resize(capacity + 1));
    EXPECT_EQ(buffer.view(), expected);
  }
}

TEST(MappedBytes, MovesItsBytes) {
  MappedBytes a(kHuge + 1);
  ASSERT_TRUE(a.append("abc", 3));
  const std::uint8_t* at = a.data();
  MappedBytes b(std::move(a));
  EXPECT_EQ(b.data(), at);
  EXPECT_EQ(b.view(), "abc");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);
  // The source's capacity is now 0, so the byte is refused before its null base is used.
  EXPECT_FALSE(a.append("d", 1));
  // Holds a mapping of its own, so the assignment has one to replace.
  MappedBytes c(10);
  c = std::move(b);
  EXPECT_EQ(c.view(), "abc");
  EXPECT_EQ(c.capacity(), kHuge + 1);
  MappedBytes empty(0);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_TRUE(empty.append("", 0));
}

}  // namespace
}  // namespace noreth::memory
