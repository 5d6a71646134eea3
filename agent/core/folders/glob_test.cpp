/*
 * Checks the compile and match steps of glob patterns through tables of pattern, text and expected
 * answer. Each row compiles its pattern anew and matches one text, so rows share no state and may
 * stand in any order. The other tests cover patterns that compile must refuse, a pattern with many
 * stars on a long text, and sets that match when one of their patterns does.
 */
#include "agent/core/folders/glob.hpp"

#include <gtest/gtest.h>

namespace noreth {
namespace {

TEST(GlobPatternTest, MatchesWholeTextsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      // Literals match whole texts only, with case.
      {"build", "build", true},
      {"build", "a/build", false},
      {"build", "builds", false},
      {"Build", "build", false},
      // ? and * cross "/".
      {"?", "a", true},
      {"?", "", false},
      {"?", "é", true},
      {"a?c", "a/c", true},
      {"*", "", true},
      {"*", "a/b/c", true},
      {"*.log", "logs/app.log", true},
      {"*.log", "app.log.1", false},
      {"docs/*", "docs/a/b.txt", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      // ** as whole components: any run of components, also none.
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"**/x", "x", true},
      {"**/x", "d/e/x", true},
      {"**/x", "dx", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"**", "anything/at/all", true},
      {"a**b", "a/x/b", true},
      {"a**b", "ab", true},
      // Classes, ranges and negation.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z].txt", "q.txt", true},
      {"[a-z].txt", "Q.txt", false},
      {"[!a-z]", "Q", true},
      {"[!a-z]", "q", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[é-ë]", "ê", true},
      {"[?*]", "*", true},
      {"[?*]", "x", false},
      // Alternatives, also holding patterns and nested.
      {"{a,b}.txt", "a.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"*.{jpg,png}", "x/y.png", true},
      {"{*.tmp,build/**/x}", "build/x", true},
      {"{a,{b,c}d}", "cd", true},
      {"{a,}x", "x", true},
      {"{}", "", true},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"\\[x]", "[x]", true},
      {"[\\]]", "]", true},
      {"\\{a,b}", "{a,b}", true},
      {"\\{a,b}", "a", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    // A failed compile leaves no pattern to dereference, so the test ends here; a wrong match
    // below is only recorded and the remaining rows still run.
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(GlobPatternTest, RefusesMalformedPatterns) {
  // In "[]" and "[!" no "]" is left to close the class, since one right after the opening is a
  // member. In "{[a}" the class takes the "}" as a member, so both the class and the brace stay
  // open.
  for (const char* bad : {"[abc", "[", "[!", "[]", "{a,b", "{", "a\\", "[z-a]", "{[a}"}) {
    auto p = GlobPattern::compile(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_TRUE(p.error().is(Error::Kind::Invalid));
  }
}

// No time is measured: a matcher that tries every split of the text among the stars would simply
// not finish.
TEST(GlobPatternTest, ManyStarsStayCheap) {
  // A pattern that backtracking would take exponential time on.
  auto p = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b").value();
  // Without a "b" every split has to be ruled out, which is the costly case; the next line adds
  // the one character that makes the text match.
  EXPECT_FALSE(p.matches(std::string(5000, 'a')));
  EXPECT_TRUE(p.matches(std::string(5000, 'a') + "b"));
}

TEST(PatternSetTest, AnyPatternMatchesAndEmptyMatchesNothing) {
  // The empty text is tried too, because a pattern such as "*" would match it while a set without
  // patterns must not.
  EXPECT_FALSE(PatternSet().matches(""));
  EXPECT_FALSE(PatternSet().matches("x"));
  std::vector<GlobPattern> list;
  list.push_back(GlobPattern::compile("*.log").value());
  list.push_back(GlobPattern::compile("tmp").value());
  PatternSet set(std::move(list));
  EXPECT_TRUE(set.matches("a.log"));
  EXPECT_TRUE(set.matches("tmp"));
  // "tmp2" begins with a pattern of the set, but each pattern has to cover the whole text.
  EXPECT_FALSE(set.matches("tmp2"));
}

}  // namespace
}  // namespace noreth
