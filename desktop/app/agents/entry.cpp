/*
 * Writes, reads and removes desktop entries in the user's autostart folder. desktop_entry wraps a
 * program path in layers, first quotes and then string escapes with doubled percent signs, and
 * parse_entry takes them off again through exec_program, in the reverse order. A change to one
 * side therefore needs its match on the other. write_entry puts the text into a temporary file and
 * renames it over the real one, while read_entry checks that the bytes are UTF-8 before it parses
 * them. The file path is worked out from the environment on each call.
 */
#include "desktop/app/agents/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/utf8.hpp"

namespace noreth::app::pc {

namespace fs = std::filesystem;

namespace {

// Characters that make an Exec argument need quotes. Carriage return is among them beside the
// format's own list: it separates arguments as any white space does.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

// The set covers Unicode white space beyond ASCII. It decides both what trim removes and where an
// unquoted program ends.
bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00a0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202f':
    case U'\u205f':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200a';
  }
}

// The length of the UTF-8 sequence that starts at `i`, and its scalar value (the text is valid
// UTF-8; the reader checks that first).
std::size_t decode(std::string_view text, std::size_t i, char32_t* c) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length. For U+00A0, bytes C2 A0, n is 2, the lead leaves 2, and 2 << 6
  // joined with 0x20 gives 0xA0.
  std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the loop below stays within
  // the text and callers still move forward.
  if (i + n > text.size()) n = 1;
  char32_t v = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  *c = v;
  return n;
}

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, begin, &c);
    if (!is_space(c)) break;
    begin += n;
  }
  // The scan runs forward because a sequence can be decoded from its lead byte. end follows the
  // last character that is not white space, so blanks inside the text stay, and a text of blanks
  // comes out empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode(text, i, &c);
    i += n;
    if (!is_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Undoes the string escapes of a desktop-entry value.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    // An escape without a meaning of its own yields the character after the backslash, which also
    // turns a doubled backslash into one.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 's' ? ' ' : next == 't' ? '\t' : next;
  }
  return out;
}

// The program of an Exec value; none when it names none.
std::optional<std::string> exec_program(std::string_view value) {
  // String escapes come off before quotes and spaces are looked at. Thus /a\sb becomes "/a b", and
  // the program is /a.
  const std::string text = unescape(value);
  std::string program;
  // With a quote in front, the program runs to the closing quote and may hold blanks. Whatever
  // follows is arguments and is dropped.
  if (text.starts_with('"')) {
    bool closed = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        if (i + 1 == text.size()) return std::nullopt;
        program += text[++i];
      } else if (text[i] == '"') {
        closed = true;
        break;
      } else {
        program += text[i];
      }
    }
    if (!closed) return std::nullopt;
  } else {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size()) {
      const std::size_t n = decode(text, i, &c);
      if (!is_space(c)) break;
      i += n;
    }
    while (i < text.size()) {
      const std::size_t n = decode(text, i, &c);
      if (is_space(c)) break;
      program.append(text, i, n);
      i += n;
    }
  }
  std::string single;
  // Each doubled percent sign becomes one, so /a%%b gives /a%b. A single one stays as it is.
  for (std::size_t i = 0; i < program.size(); ++i) {
    single += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  if (single.empty()) return std::nullopt;
  return single;
}

// A variable that is set but empty gives an empty string, not none. The value is copied because a
// later change of the environment may invalidate the pointer.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The components that tell a path apart: repeated separators, a trailing one and "." do not.
std::vector<std::string> components(const fs::path& path) {
  // ".." is kept as a component: if the folder before it is a symbolic link, dropping both could
  // name another file.
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

std::string system_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::string desktop_entry(const fs::path& program) {
  // Bytes that are not UTF-8 are replaced, as read_entry refuses a file that contains any.
  const std::string text = utf8::lossy(program.string());
  std::string value = text;
  // A percent sign alone calls for no quotes: /home/50%/agent is written as /home/50%%/agent.
  if (text.find_first_of(kReserved) != std::string::npos) {
    value = "\"";
    for (char c : text) {
      // These four keep a special meaning inside double quotes. The backslash added here is
      // doubled by the next pass, so a"b ends up as a\\"b in the file.
      if (c == '"' || c == '$' || c == '\\' || c == '`') value += '\\';
      value += c;
    }
    value += '"';
  }
  // As a string value: backslashes doubled, then percent signs; line ends and tabs are written
  // as escapes, so that no raw line break can end the line or start another key.
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '%') {
      escaped += "%%";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Noreth Drive sync\n"
         "Comment=Keeps your folders in sync with Noreth Drive\n"
         "Exec=" +
         escaped +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<Entry> parse_entry(std::string_view text) {
  bool inside = false;
  // Once set this is not cleared, so a later Hidden=false does not enable the entry again, and the
  // flag may stand before or after Exec.
  bool disabled = false;
  std::optional<std::string> program;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with('[')) {
      // The group may be left and entered again. Keys ahead of any header are ignored because
      // inside starts false.
      inside = line == "[Desktop Entry]";
      continue;
    }
    if (!inside) continue;
    // The split is at the first equals sign, so the value may contain more of them.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      disabled = true;
    } else if (key == "Exec") {
      // The last Exec line counts, even when it names no program and so clears an earlier one.
      program = exec_program(value);
    }
  }
  if (!program) return std::nullopt;
  return Entry{*program, !disabled};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // Canonical forms need both files to exist. If one is missing, both paths are compared as given,
  // since a resolved path and an unresolved one could differ for the same file.
  if (!ea && !eb) return components(ca) == components(cb);
  return components(a) == components(b);
}

fs::path autostart_dir() {
  if (const auto config = variable("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  return fs::path(variable("HOME").value_or("")) / ".config" / "autostart";
}

fs::path entry_path(std::string_view id) {
  return autostart_dir() / (std::string(id) + ".desktop");
}

std::optional<Entry> read_entry() {
  std::ifstream in(entry_path(kAgentEntryId), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file is no read error here: its text is empty, and parse_entry then finds no program.
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  if (!utf8::valid(text)) return std::nullopt;
  return parse_entry(text);
}

std::expected<void, std::string> write_entry(const fs::path& program) {
  const fs::path dir = autostart_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Couldn't make " + dir.string() + " (" + ec.message() + ").");
  const fs::path file = entry_path(kAgentEntryId);
  fs::path temp = file;
  // Only the last extension is replaced, giving app.noreth.drive.agent.desktop.tmp. It lies in the
  // same folder so that the rename stays within one file system.
  temp.replace_extension("desktop.tmp");
  const std::string text = desktop_entry(program);
  // The error number is taken by value before unlink runs, because unlink may overwrite errno.
  const auto failed = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected("Couldn't write " + file.string() + " (" + system_error(error) + ").");
  };
  // Truncating discards what an interrupted earlier write may have left under the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write may be interrupted or take just part of the text; the loop carries on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so a general I/O error is reported instead of looping
      // for ever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the entry's name is not left on a
  // file whose content never reached the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (::close(fd) != 0) return failed(errno);
  // The rename replaces an old entry in one step: a reader sees the old text or the new one, never
  // a part.
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

std::expected<void, std::string> remove_entry(std::string_view id) {
  // ENOENT also covers a missing autostart folder.
  if (::unlink(entry_path(id).c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected("Couldn't remove the autostart entry (" + system_error(errno) + ").");
}

}  // namespace noreth::app::pc
