#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace noreth::utf8 {
namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidAndLossy) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false, "a" + r + "b"},
      {"\xc0\xaf", false, r + r},                  // overlong '/'
      {"\xe0\x80\xaf", false, r + r + r},          // overlong, second byte out of range
      {"\xed\xa0\x80", false, r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
      {"\xe2\x82", false, r},                      // truncated: one replacement
      {"\xf0\x9f\x98"
       "x",
       false, r + "x"},            // truncated 4-byte sequence
      {"\x80\x80", false, r + r},  // stray continuation bytes
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CodePoints) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const Case cases[] = {
      {"", U""},
      {"a/b", U"a/b"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"\u00e9\u20ac\U0001F600"},
      // Each byte of an ill-formed part stands for itself as U+DC00 plus the byte.
      {"a\xff" "b", U"a\xdcff" U"b"},
      {"\xe2\x82", U"\xdce2\xdc82"},
      {"\xed\xa0\x80", U"\xdced\xdca0\xdc80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_points(c.bytes), c.chars) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace noreth::utf8
