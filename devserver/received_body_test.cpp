// Large request bodies received into a memory file.
#include "devserver/received_body.hpp"

#include <gtest/gtest.h>

namespace noreth::devserver {
namespace {

std::string pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Pieces of every size around the 256 KiB that are gathered before each write come back in
// order, whole, from the mapping and as text.
TEST(ReceivedBody, GivesBackWhatWasAppended) {
  struct Case {
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {{}},
      {{1}},
      {{4096, 4096, 4096}},
      {{262'144}},
      {{262'143, 1, 1}},
      {{100'000, 300'000, 4096, 1'000'000}},
      {{3'000'000}},
  };
  for (const Case& c : cases) {
    std::string all;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) all += pattern(c.pieces[i], i);
    SCOPED_TRACE(all.size());
    auto body = ReceivedBody::create(all.size());
    ASSERT_TRUE(body);
    std::size_t at = 0;
    for (std::size_t n : c.pieces) {
      ASSERT_TRUE(body->append(all.data() + at, n));
      at += n;
      EXPECT_EQ(body->size(), at);
    }
    EXPECT_EQ(body->text(), all);
    const std::string_view view = body->finish();
    EXPECT_EQ(view, all);
    EXPECT_EQ(body->finish().data(), view.data());  // mapped once
  }
}

// Bytes past the room are refused whole, and what was there stays.
TEST(ReceivedBody, RefusesBytesPastItsRoom) {
  auto body = ReceivedBody::create(300'000);
  ASSERT_TRUE(body);
  const std::string first = pattern(299'999, 1);
  ASSERT_TRUE(body->append(first.data(), first.size()));
  EXPECT_FALSE(body->append("ab", 2));
  EXPECT_EQ(body->size(), first.size());
  EXPECT_EQ(body->text(), first);
  ASSERT_TRUE(body->append("a", 1));
  EXPECT_EQ(body->finish(), first + "a");
}

// The gathering buffer goes from one body to the next: a body after a larger one holds its own
// bytes only, whether it ends within the first gathering or not.
TEST(ReceivedBody, ABodyAfterALargerOneHoldsOnlyItsOwnBytes) {
  for (const std::size_t second : {std::size_t{5}, std::size_t{300'000}}) {
    SCOPED_TRACE(second);
    const std::string large = pattern(700'000, 3);
    auto first = ReceivedBody::create(large.size());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->append(large.data(), large.size()));
    EXPECT_EQ(first->finish(), large);
    EXPECT_GE(kept_receive_buffers(), 1u);  // the first body's, for the next

    const std::string small = pattern(second, 9);
    auto next = ReceivedBody::create(small.size());
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->append(small.data(), small.size()));
    EXPECT_EQ(next->text(), small);
    EXPECT_EQ(next->finish(), small);
    EXPECT_EQ(first->finish(), large);
  }
}

}  // namespace
}  // namespace noreth::devserver
