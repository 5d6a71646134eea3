#include "base/time.hpp"

#include <cstdio>

namespace noreth {

std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  const sys_days day = floor<days>(seconds);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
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
  const auto secs = floor<seconds>(ns);
  return format_rfc3339(secs, static_cast<std::uint32_t>((ns - secs).count()));
}

namespace state {

std::string now() {
  return format_rfc3339(std::chrono::system_clock::now());
}

std::string now(const Clock& clock) {
  return format_rfc3339(clock());
}

}  // namespace state
}  // namespace noreth
