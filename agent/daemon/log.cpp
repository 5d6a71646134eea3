/*
 * Appends timestamped lines to agent.log, moves the file aside when it would grow past a limit,
 * and blanks out registered secrets. init() installs one LogFile for the process; until then
 * write() drops its message. A secret is hidden only in lines written after conceal() has been
 * given it, so that call has to come first.
 */
#include "agent/daemon/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "agent/core/store/files.hpp"
#include "agent/daemon/text.hpp"
#include "base/time.hpp"

namespace noreth::log {

namespace fs = std::filesystem;

namespace {

// Opens agent.log for appending (created 0666 before the umask), then sets it to 0600.
Result<int> open_file(const fs::path& dir) {
  const fs::path path = dir / kFileName;
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // from programs the agent starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  // The mode given to open() counts only when the file is created; this also narrows a file that
  // already existed.
  if (::fchmod(fd, 0600) != 0) {
    // Saved because close() may change errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::io(err));
  }
  return fd;
}

std::mutex install_mutex;
std::unique_ptr<LogFile> installed_log;
// Mirrors installed_log so that write() can find the log without taking install_mutex.
std::atomic<LogFile*> current{nullptr};

std::mutex secrets_mutex;
std::vector<std::string> secrets;
// Lets write() skip the lock and the copy while no secret is registered.
std::atomic<bool> any_secret{false};

}  // namespace

LogFile::LogFile(fs::path dir, int fd, std::uint64_t bytes, Clock clock)
    : dir_(std::move(dir)), bytes_(bytes), fd_(fd), clock_(std::move(clock)) {}

LogFile::~LogFile() {
  ::close(fd_);
}

Result<std::unique_ptr<LogFile>> LogFile::open(const fs::path& dir, Clock clock) {
  NORETH_TRY(files::private_dir(dir));
  const int fd = NORETH_TRY(open_file(dir));
  struct stat st;
  // The count starts at the file's present size, so a restart goes on towards the limit instead of
  // starting again from zero.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::io(err));
  }
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<LogFile>(
      new LogFile(dir, fd, static_cast<std::uint64_t>(st.st_size), std::move(clock)));
}

std::uint64_t LogFile::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void LogFile::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  std::string text;
  text.reserve(35 + message.size() + 2);
  text = format_rfc3339(clock_());
  text += ' ';
  text += message;
  text += '\n';
  // Checked before writing, so the line that would pass the limit opens the new file; one that
  // reaches it exactly still fits.
  if (bytes_ + text.size() > kRotateAt) {
    std::error_code ignored;
    fs::rename(dir_ / kFileName, dir_ / kPreviousName, ignored);
    // A failed reopen keeps the old descriptor (now behind agent.1.log) and the old count, so
    // the next line tries again.
    if (auto fd = open_file(dir_)) {
      ::close(fd_);
      fd_ = *fd;
      bytes_ = 0;
    }
  }
  // A line that does not fit (the disk full, say) is taken back: a torn line would run into
  // the next one.
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  if (text::write_all(fd_, text)) {
    bytes_ += text.size();
  } else if (before >= 0) {
    (void)::ftruncate(fd_, before);
  }
}

Result<void> init(const fs::path& dir) {
  auto log = NORETH_TRY(LogFile::open(dir));
  std::lock_guard lock(install_mutex);
  if (installed_log) return {};  // the first log stays in use; this one closes
  installed_log = std::move(log);
  // The release store pairs with the acquire load in write(), so a thread that sees the pointer
  // also sees the finished LogFile.
  current.store(installed_log.get(), std::memory_order_release);
  return {};
}

bool is_open() {
  return current.load(std::memory_order_acquire) != nullptr;
}

void write(std::string_view message) {
  LogFile* log = current.load(std::memory_order_acquire);
  if (log == nullptr) return;
  if (!any_secret.load(std::memory_order_acquire)) {
    log->write(message);
    return;
  }
  std::string shown;
  {
    // Held only while hiding, so a slow disk does not block conceal().
    std::lock_guard lock(secrets_mutex);
    shown = hide(message, secrets);
  }
  log->write(shown);
}

void conceal(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secrets_mutex);
  if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
    secrets.emplace_back(secret);
  }
  any_secret.store(true, std::memory_order_release);
}

std::string hide(std::string_view message, const std::vector<std::string>& hidden) {
  // Longer secrets first, so that one holding another is hidden whole.
  std::vector<const std::string*> order;
  for (const auto& s : hidden) {
    if (!s.empty()) order.push_back(&s);
  }
  // With "abc" and "abcdef" both secret, taking "abc" first would leave "def" readable.
  std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  std::string out(message);
  for (const std::string* secret : order) {
    std::size_t at = 0;
    while ((at = out.find(*secret, at)) != std::string::npos) {
      out.replace(at, secret->size(), kHidden);
      // Goes on after the placeholder, so the inserted text is not searched again for the same
      // secret.
      at += kHidden.size();
    }
  }
  return out;
}

bool debug_switch(const Environment& env) {
  const auto value = env.text("NORETH_DRIVE_DEBUG_TIMING");
  return value && *value == "1";
}

bool debug_enabled() {
  // Read once, at the first call; later changes to the environment have no effect.
  static const bool enabled = debug_switch(Environment::process());
  return enabled;
}

}  // namespace noreth::log
