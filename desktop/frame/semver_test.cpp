/*
 * Runs SemVer::parse over a table of accepted texts and a table of refused ones. Accepted texts
 * must also come back unchanged from text().
 */
#include "desktop/frame/semver.hpp"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(SemVer, ReadsValidTexts) {
  struct Case {
    std::string_view text;
    SemVer version;
  };
  // The last row is the largest 64-bit value; the refused table holds the number one above it.
  const Case cases[] = {
      {"0.2.4", {0, 2, 4, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.version) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemVer, RefusesInvalidTexts) {
  // "-1.2.3" is refused for want of three numbers: its hyphen makes "1.2.3" the pre-release and
  // leaves nothing before it.
  const std::string_view cases[] = {
      "",          "0.2",        "0.2.4.1",  "v0.2.4",
      "00.2.4",    "0.02.4",     "0.2.04",   "0.2.4-",
      "0.2.4+",    "0.2.4-a..b", "0.2.4-01", "0.2.4-a_b",
      "0.2.4+a b", " 0.2.4",     "0.2.x",    "18446744073709551616.0.0",
      "0..4",      "-1.2.3",
  };
  for (std::string_view text : cases) {
    auto v = SemVer::parse(text);
    // The version may be read only when there is one, hence the condition inside the message.
    EXPECT_FALSE(v) << "\"" << text << "\" read as " << (v ? v->text() : "");
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace frame
