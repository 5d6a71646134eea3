// Bytes shared between their holders without copies.
#include "devserver/shared_bytes.hpp"

#include <gtest/gtest.h>

namespace noreth::devserver {
namespace {

TEST(SharedBytes, PartsAndCopiesOutliveTheWholeTheyCameFrom) {
  SharedBytes part, copy;
  {
    // Longer than any string kept in place, so that a freed buffer would show.
    SharedBytes whole(std::string(100, 'x') + "middle" + std::string(100, 'y'));
    part = whole.sub(100, 6);
    copy = whole;
    EXPECT_EQ(part.data(), whole.data() + 100);  // no copy made
    EXPECT_EQ(copy.data(), whole.data());
  }
  EXPECT_EQ(part, "middle");
  EXPECT_EQ(part.sub(1, 3), "idd");
  EXPECT_EQ(copy.size(), 206u);
  EXPECT_EQ(copy.view().substr(100, 6), "middle");
}

TEST(SharedBytes, ComparesByTheBytes) {
  struct Case {
    SharedBytes bytes;
    std::string text;
    bool equal;
  };
  const std::string binary("a\0b", 3);
  for (const Case& c : {Case{SharedBytes(), "", true}, Case{"abc", "abc", true},
                        Case{"abc", "abd", false}, Case{SharedBytes(binary), binary, true},
                        Case{SharedBytes(binary), "a", false},
                        Case{SharedBytes("xabcx").sub(1, 3), "abc", true}}) {
    EXPECT_EQ(c.bytes == c.text, c.equal) << c.text;
    EXPECT_EQ(c.bytes == SharedBytes(c.text), c.equal) << c.text;
    EXPECT_EQ(c.bytes.empty(), c.bytes.size() == 0);
    EXPECT_EQ(c.bytes.str() == c.text, c.equal);
  }
}

}  // namespace
}  // namespace noreth::devserver
