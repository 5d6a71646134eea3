/*
 * Checks the time texts in both directions against fixed instants, and the real clock only by the
 * shape of its text. The tables reuse one base instant, 2024-03-05 07:08:09 UTC, so each row
 * differs from it in just the detail it is about. Formatting is tried directly and through an
 * injected clock, and one case feeds formatted text back into the parser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/time.hpp"

namespace noreth {
namespace {

using namespace std::chrono;

TEST(TimeTest, FractionRules) {
  const sys_seconds base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The rows cover no fraction, trailing zeros cut, leading zeros kept, and all nine digits in
  // use.
  for (const Case& c :
       {Case{0, "2024-03-05T07:08:09Z"}, Case{120'000'000, "2024-03-05T07:08:09.12Z"},
        Case{123, "2024-03-05T07:08:09.000000123Z"},
        Case{999'999'999, "2024-03-05T07:08:09.999999999Z"},
        Case{500'000'000, "2024-03-05T07:08:09.5Z"}}) {
    EXPECT_EQ(format_rfc3339(base, c.nanos), c.text);
    // The injected clock sends the same instant through the time_point overload, which must split
    // off the same nanoseconds.
    EXPECT_EQ(state::now([&] { return system_clock::time_point(base) + nanoseconds(c.nanos); }),
              c.text);
  }
}

// Both ends of the writable range are paired with their nearest neighbour outside it; 86399 s is
// the last second of a day.
TEST(TimeTest, YearRangeAndEpoch) {
  EXPECT_EQ(format_rfc3339(sys_seconds{}, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{0} / 1 / 1}, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{9999} / 12 / 31} + 86399s, 0), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{10000} / 1 / 1}, 0), "");
  EXPECT_EQ(format_rfc3339(sys_days{year{-1} / 12 / 31}, 0), "");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - milliseconds(1500)),
            "1969-12-31T23:59:58.5Z");
}

TEST(TimeTest, ParsesDateTimesWithOffsets) {
  const sys_seconds base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  struct Case {
    const char* text;
    sys_seconds seconds;
    std::uint32_t nanos;
  };
  for (const Case& c : {
           Case{"2024-03-05T07:08:09Z", base, 0},
           Case{"2024-03-05t07:08:09z", base, 0},
           Case{"2024-03-05T07:08:09.5Z", base, 500'000'000},
           Case{"2024-03-05T07:08:09.000000123Z", base, 123},
           Case{"2024-03-05T07:08:09.1234567891Z", base, 123'456'789},  // tenth digit dropped
           Case{"2024-03-05T09:08:09+02:00", base, 0},
           Case{"2024-03-05T01:38:09-05:30", base, 0},
           Case{"2024-03-05T07:07:60Z", base - 9s, 0},  // a leap second
           Case{"1969-12-31T23:59:58.5Z", sys_seconds{} - 2s, 500'000'000},
           Case{"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}, 0},
       }) {
    // The parentheses around the braced value are needed, because the macro would otherwise split
    // its arguments at the comma.
    EXPECT_EQ(parse_rfc3339(c.text), (Rfc3339{c.seconds, c.nanos})) << c.text;
  }
  // What formatting writes reads back.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(base, 120'000'000)), (Rfc3339{base, 120'000'000}));
}

// Each text breaks one rule, such as a missing offset, a blank for "T", a "." without digits, an
// offset without its colon, trailing text, or a day, hour or second out of range.
TEST(TimeTest, RefusesWhatIsNoDateTime) {
  for (const char* text :
       {"", "2024-03-05", "2024-03-05T07:08:09", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09.Z",
        "2024-3-05T07:08:09Z", "2024-03-05T07:08:09+0200", "2024-03-05T07:08:09Z ",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T07:60:00Z", "2024-03-05T07:08:61Z", "2024-03-05T07:08:09+24:00",
        "x024-03-05T07:08:09Z"}) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(TimeTest, NowIsCurrentUtc) {
  // The fraction must end in a nonzero digit, so a trailing zero or a bare "." fails the match.
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$)");
  EXPECT_TRUE(std::regex_match(state::now(), shape)) << state::now();
}

}  // namespace
}  // namespace noreth
