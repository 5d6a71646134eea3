#pragma once
// Path texts as page script handles them: POSIX paths joined, normalised and taken apart by
// their text alone (nothing here touches the file system).
#include <string>
#include <string_view>
#include <vector>

namespace frame::path_text {

// "." and empty components dropped, ".." taken back where it can be ("/.." stays "/"); a
// trailing "/" is kept; the empty path is ".".
std::string normalize(std::string_view path);
// The parts joined with "/" (empty parts skipped), then normalised; nothing gives ".".
std::string join(const std::vector<std::string>& parts);
// The absolute path that the parts name, read right to left until one is absolute and the rest
// taken from `cwd`; normalised, with no trailing "/" except for the root.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// Everything before the last component ("." for a lone relative name, "/" for the root).
std::string dirname(std::string_view path);
// The last component, trailing "/" ignored; `suffix` is cut off when the name ends with it and
// is longer than it.
std::string basename(std::string_view path, std::string_view suffix = {});
// The last component's extension from its last "." ("" for none and for names that only begin
// with a dot).
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace frame::path_text
