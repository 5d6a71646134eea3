// The pool of receive buffers.
#include "devserver/receive_buffers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace noreth::devserver {
namespace {

// A buffer given back is the next one handed out; the pool keeps no more than its limit and
// hands out distinct buffers while they are in use.
TEST(ReceiveBuffers, GivenBackBuffersAreUsedAgainUpToTheLimit) {
  const char* first = nullptr;
  {
    ReceiveBuffer a = take_receive_buffer();
    first = a.get();
  }
  ReceiveBuffer again = take_receive_buffer();
  EXPECT_EQ(again.get(), first);
  again.reset();

  std::vector<ReceiveBuffer> held;
  std::set<const char*> distinct;
  for (std::size_t i = 0; i < kReceiveBuffersKept + 5; ++i) {
    held.push_back(take_receive_buffer());
    distinct.insert(held.back().get());
  }
  EXPECT_EQ(distinct.size(), held.size());
  EXPECT_EQ(kept_receive_buffers(), 0u);
  held.clear();
  EXPECT_EQ(kept_receive_buffers(), kReceiveBuffersKept);
}

}  // namespace
}  // namespace noreth::devserver
