#pragma once
// Small text and file helpers of the agent's runtime: whole-file reads and writes, white-space
// trimming and control-character checks on UTF-8 text.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records/error.hpp"

namespace noreth::text {

// The whole file (the Io kind on failure).
Result<std::string> read_file(const std::filesystem::path& path);
// Writes all of `data` to the descriptor, repeating partial and interrupted writes; false
// (errno set) on failure.
bool write_all(int fd, std::string_view data);
// Replaces the file at `target` with `data` so that readers see the old or the new content
// whole: writes `temporary` (created 0666 before the umask, or truncated), flushes it to disk
// and renames it over the target. The directory is not flushed. A failure (the Io kind) may
// leave `temporary` behind; the next call reuses it.
Result<void> replace_file(const std::filesystem::path& target,
                          const std::filesystem::path& temporary, std::string_view data);

// The text without leading and trailing white space (ASCII and Unicode white space).
std::string_view trim(std::string_view s);

// Whether the text holds a white-space character anywhere (ASCII or Unicode white space).
bool has_space(std::string_view s);

// The lines of a text: each ends at a line feed, a carriage return before it is dropped; the
// text after the last line feed is the last line (none when it is empty).
std::vector<std::string_view> lines(std::string_view s);

// Code points of valid UTF-8 text.
std::size_t length(std::string_view utf8);
// Whether the valid UTF-8 text holds a control character (below U+0020, or U+007F to U+009F).
bool has_control(std::string_view utf8);
// The valid UTF-8 text without its control characters.
std::string drop_controls(std::string_view utf8);

// ASCII letters brought to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace noreth::text
