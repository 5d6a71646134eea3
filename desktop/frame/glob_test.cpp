/*
 * Two tables drive the Glob checks: well-formed patterns are parsed, matched against a text and
 * read back, while malformed ones must yield one exact error. A new case needs only a new row,
 * since the loops print the pattern on a mismatch.
 */
#include "desktop/frame/glob.hpp"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(Glob, Matching) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      // Without wildcards only the identical text matches, case-sensitively.
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"menubar", "menubar", true},
      {"", "", true},
      {"", "a", false},
      // Stars take any run, also an empty one and one across separators.
      {"*", "", true},
      {"*", "any/thing", true},
      {"main*", "main", true},
      {"main*", "main-2", true},
      {"*bar", "menubar", true},
      {"*bar", "menubars", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a**b", "ab", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // A question mark takes exactly one character.
      {"w?n", "win", true},
      {"w?n", "wn", false},
      {"w?n", "wiin", false},
      // Classes, ranges, negation, a leading ']' and escapes.
      {"win[0-9]", "win7", true},
      {"win[0-9]", "winx", false},
      {"win[!0-9]", "winx", true},
      {"win[^0-9]", "win7", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[\\]]x", "]x", true},
  };
  for (const Case& c : cases) {
    auto glob = Glob::parse(c.pattern);
    // Asserts rather than expects, because the lines below dereference the result; one pattern
    // that fails to parse ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " on " << c.text;
    // The source text comes back unchanged, escapes included: a pattern of backslash and star
    // still reads as two characters.
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

TEST(Glob, ErrorsNameThePosition) {
  struct Case {
    std::string_view pattern;
    PatternError error;
  };
  // Positions count from zero. In "main[0-9" the open bracket sits at 4, but "x[z-a]" reports 2,
  // where the range begins, not the bracket at 1. "[]" is unclosed because a leading ']' is a
  // member of the class.
  const Case cases[] = {
      {"[", {0, "unclosed character class"}},
      {"main[0-9", {4, "unclosed character class"}},
      {"[]", {0, "unclosed character class"}},
      {"ab\\", {2, "dangling escape at the end of the pattern"}},
      {"x[z-a]", {2, "character range is out of order"}},
  };
  for (const Case& c : cases) {
    auto glob = Glob::parse(c.pattern);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error(), c.error) << c.pattern;
  }
}

}  // namespace
}  // namespace frame
