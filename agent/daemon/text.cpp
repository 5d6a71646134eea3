/*
 * Reads and replaces whole files over raw descriptors and scans text for white space, lines and
 * control characters. The file functions retry interrupted reads and writes and report errno as an
 * Io error. The white-space functions share helpers that return the byte length of a match, 0 for
 * none; the code-point functions step from lead byte to lead byte and so need valid UTF-8.
 */
#include "agent/daemon/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace noreth::text {

namespace {

// A plain char may be signed; without the cast 0xc2 could compare as -62 and pass for a control
// character.
std::uint8_t byte(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

bool ascii_space(std::uint8_t b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// Unicode white space beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                            "\u2029", "\u202f", "\u205f", "\u3000"};

std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(byte(s, 0))) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(byte(s, s.size() - 1))) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Length of the sequence that starts with this lead byte of valid UTF-8.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xe0) return 2;
  if (lead < 0xf0) return 3;
  return 4;
}

bool control_at(std::string_view s, std::size_t i) {
  const std::uint8_t b = byte(s, i);
  if (b < 0x20 || b == 0x7f) return true;
  // U+0080 to U+009F are encoded as 0xc2 0x80 to 0xc2 0x9f, so the no-break space, 0xc2 0xa0, is
  // not a control.
  return b == 0xc2 && i + 1 < s.size() && byte(s, i + 1) <= 0x9f;
}

}  // namespace

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (space_at_front(s.substr(i)) > 0) return true;
  }
  return false;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::io(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> replace_file(const std::filesystem::path& target,
                          const std::filesystem::path& temporary, std::string_view data) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  int err = 0;
  // The chain stops at the first failure: the rename runs only once the data is written and
  // flushed, so the target is not pointed at content that has yet to reach the disk.
  if (!write_all(fd, data) || ::fsync(fd) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return fail(Error::io(err));
  return {};
}

// The result is a view into the caller's bytes and must not outlive them. Text of white space
// alone is emptied by the front loop, and the back loop then finds 0.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    // Only a carriage return in front of a line feed is dropped; one that ends the text stays in
    // the last line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this exit end + 1 would wrap to 0 and the loop would not end.
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); i += sequence_length(byte(utf8, i))) ++count;
  return count;
}

bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); i += sequence_length(byte(utf8, i))) {
    if (control_at(utf8, i)) return true;
  }
  return false;
}

std::string drop_controls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = sequence_length(byte(utf8, i));
    // A control is skipped as a whole sequence, both bytes of U+0085 for example.
    if (!control_at(utf8, i)) out.append(utf8.substr(i, n));
    i += n;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace noreth::text
