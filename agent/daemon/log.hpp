#pragma once
// The agent's log: one plain-text file, agent.log in the logs directory, one line per event,
// each "<UTC time in RFC 3339> <message>". The file is rotated to agent.1.log before it would
// pass 5 MiB. Until `log::init` succeeds every call is a silent no-op; logging never fails
// and never reports anything to its caller.
//
// Messages start with a subsystem word and a colon ("agent: ", "session: ", "sync: ", "ipc: ",
// "discovery: ", "settings: ") or with "space <id>: ". Secrets handed to `log::conceal` never
// reach the file: each occurrence is replaced by "[hidden]".
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/daemon/environment.hpp"

namespace noreth::log {

// A line that would take the file past this size rotates it first.
inline constexpr std::uint64_t kRotateAt = 5'242'880;
inline constexpr std::string_view kFileName = "agent.log";
inline constexpr std::string_view kPreviousName = "agent.1.log";
inline constexpr std::string_view kHidden = "[hidden]";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One open log: the file, its size as tracked in memory, and the lock that keeps lines whole.
class LogFile {
 public:
  // Creates `dir` with its parents, sets it to 0700, opens agent.log for appending (0600) and
  // takes its current size. The clock stamps the lines (the system clock when empty).
  static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& dir, Clock clock = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends "<time> <message>\n", rotating first when the line would take the file past
  // kRotateAt bytes. Failures are dropped.
  void write(std::string_view message);
  std::uint64_t bytes() const;

 private:
  LogFile(std::filesystem::path dir, int fd, std::uint64_t bytes, Clock clock);

  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  std::uint64_t bytes_;
  int fd_;
  Clock clock_;
};

// Opens the process's log in `dir` (normally Config::logs_dir). A second call keeps the first
// log and succeeds.
Result<void> init(const std::filesystem::path& dir);
bool is_open();
// Writes one line to the process's log, secrets hidden.
void write(std::string_view message);

// Every later line shows "[hidden]" in place of this text (an empty text is ignored).
void conceal(std::string_view secret);
// `message` with every concealed text replaced.
std::string hide(std::string_view message, const std::vector<std::string>& secrets);

// The debug switch: on only when NORETH_DRIVE_DEBUG_TIMING is exactly "1".
bool debug_switch(const Environment& env);
// The switch of the process, read from its environment once, on first use.
bool debug_enabled();

namespace detail {
template <class T>
void append(std::string& out, const T& part) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(part);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += part.native();
  } else if constexpr (std::is_same_v<T, char>) {
    out += part;
  } else {
    static_assert(std::is_integral_v<T>, "log parts are texts, paths and integers");
    out += std::to_string(part);
  }
}
}  // namespace detail

// One line from the parts (texts, paths and integers joined as they are). Nothing is built
// while the log is not open.
template <class... Parts>
void line(const Parts&... parts) {
  if (!is_open()) return;
  std::string message;
  (detail::append(message, parts), ...);
  write(message);
}

// "DEBUG " and the parts, only while the debug switch is on.
template <class... Parts>
void debug(const Parts&... parts) {
  if (!debug_enabled()) return;
  line("DEBUG ", parts...);
}

}  // namespace noreth::log
