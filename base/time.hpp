#pragma once
// RFC 3339 time texts in UTC.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace noreth {

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds in nine digits without trailing zeros
// when they are not zero, then "Z". `nanos` must be below one second. A year outside 0 to 9999
// cannot be written and gives the empty text.
std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanos);
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// An instant read from an RFC 3339 date-time: whole seconds since the Unix epoch (UTC) and the
// nanoseconds within that second.
struct Rfc3339 {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanos = 0;
  friend bool operator==(const Rfc3339&, const Rfc3339&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction (digits past the ninth are dropped) and
// an offset "Z" or "+HH:MM"/"-HH:MM"; "T" and "Z" may be lower case. A second of 60 (a leap
// second) counts as the first second of the next minute. None when the text is not such a
// date-time or names a day that does not exist.
std::optional<Rfc3339> parse_rfc3339(std::string_view text);

namespace state {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The current time as the agent stamps it into stored records (format_rfc3339 of the clock).
std::string now();
std::string now(const Clock& clock);

}  // namespace state
}  // namespace noreth
