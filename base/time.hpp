#pragma once
// RFC 3339 time texts in UTC.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace noreth {

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds in nine digits without trailing zeros
// when they are not zero, then "Z". `nanos` must be below one second. A year outside 0 to 9999
// cannot be written and gives the empty text.
std::string format_rfc3339(std::chrono::sys_seconds seconds, std::uint32_t nanos);
std::string format_rfc3339(std::chrono::system_clock::time_point t);

namespace state {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The current time as the agent stamps it into stored records (format_rfc3339 of the clock).
std::string now();
std::string now(const Clock& clock);

}  // namespace state
}  // namespace noreth
