/*
 * Converts between UTC instants and RFC 3339 text in both directions. Formatting splits the
 * instant into a calendar day and a time of day, then appends a trimmed fraction; the clock
 * overloads reduce to that same routine. Parsing walks the text once with a shared position that
 * two small helpers move forward, then checks the calendar and shifts the result to UTC by the
 * offset. Errors come back as values: empty text from formatting, no value from parsing.
 */
#include "base/time.hpp"

#include <cstdio>

namespace noreth {

std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps the time of day non-negative before the epoch: -1 s gives
  // 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(seconds);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Checked before printing, so the year fills exactly four characters and the fraction below
  // exactly nine digits.
  if (y < 0 || y > 9999 || nanos >= 1'000'000'000u) return {};
  const hh_mm_ss hms{seconds - day};

  char buf[40];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    // Padded to nine digits and then cut from the right: 120000000 becomes ".120000000", then
    // ".12". A nonzero digit always stops the cut, since `nanos` is not zero here.
    int len = std::snprintf(frac, sizeof frac, ".%09u", nanos);
    while (len > 1 && frac[len - 1] == '0') --len;
    out.append(frac, static_cast<std::size_t>(len));
  }
  out.push_back('Z');
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // Floor again, so the remainder is between 0 and 999999999 even before the epoch: -1.5 s becomes
  // second -2 plus 500000000 ns.
  const auto secs = floor<seconds>(ns);
  return format_rfc3339(secs, static_cast<std::uint32_t>((ns - secs).count()));
}

namespace {

// The unsigned decimal number of exactly `width` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // `at` never passes the end of the text, so the subtraction cannot wrap.
  if (text.size() - at < width) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += width;
  return v;
}

// Consumes one character if it is among `any_of`. On a mismatch `at` stays put, so a caller can
// try another choice at the same place.
bool take(std::string_view text, std::size_t& at, std::string_view any_of) {
  if (at >= text.size() || any_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Rfc3339> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !take(text, at, "-")) return std::nullopt;
  const auto mo = digits(text, at, 2);
  if (!mo || !take(text, at, "-")) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d || !take(text, at, "Tt")) return std::nullopt;
  const auto h = digits(text, at, 2);
  if (!h || !take(text, at, ":")) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !take(text, at, ":")) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;

  std::uint32_t nanos = 0;
  if (take(text, at, ".")) {
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Later digits are consumed but not added, which keeps `nanos` below one second.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and eight more zeros make it
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  int offset_minutes = 0;
  if (!take(text, at, "Zz")) {
    // The sign is looked at before `take`, which reports only that one of the two matched.
    const bool east = at < text.size() && text[at] == '+';
    if (!take(text, at, "+-")) return std::nullopt;
    const auto oh = digits(text, at, 2);
    if (!oh || !take(text, at, ":")) return std::nullopt;
    const auto om = digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (east ? 1 : -1);
  }
  if (at != text.size()) return std::nullopt;

  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const sys_seconds local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
  // Local time is ahead of UTC to the east, so the offset is subtracted: 09:08:09+02:00 minus 120
  // minutes is 07:08:09.
  return Rfc3339{local - minutes{offset_minutes}, nanos};
}

namespace state {

std::string now() {
  return format_rfc3339(std::chrono::system_clock::now());
}

// The clock is called once. An empty `clock` throws std::bad_function_call.
std::string now(const Clock& clock) {
  return format_rfc3339(clock());
}

}  // namespace state
}  // namespace noreth
