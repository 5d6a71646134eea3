#pragma once
// The agent's autostart entry: the desktop file in the user's XDG autostart folder through which
// the desktop session starts noreth-drive-agent at login. Its text is fixed (eight lines); the
// reader takes the program an entry starts and whether the entry is disabled, from any entry a
// user or another version may have left. Writing replaces the file whole through a temporary
// sibling. Every call reads the environment again and does blocking file-system work.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace noreth::app::pc {

// The agent's entry id (also the secret-store service of its session).
inline constexpr std::string_view kAgentEntryId = "app.noreth.drive.agent";
// The desktop program's own launch-at-login entry, kept by the framework under its name.
inline constexpr std::string_view kAppEntryId = "Noreth Drive";

struct Entry {
  std::string exec;  // the program the entry starts
  bool enabled = true;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entry text that starts `program` (no arguments).
std::string desktop_entry(const std::filesystem::path& program);
// The program and the enabled flag of an entry's text; none when it names no program.
std::optional<Entry> parse_entry(std::string_view text);
// Whether the two paths name the same file: their canonical forms when both resolve, else the
// paths as given, compared component by component.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// XDG_CONFIG_HOME when absolute, else HOME/.config (an unset HOME: ".config"); then "autostart".
std::filesystem::path autostart_dir();
// The entry file of an id: autostart_dir()/<id>.desktop.
std::filesystem::path entry_path(std::string_view id);

// The agent's entry as read; none when it is missing, unreadable, not UTF-8 or names no program.
std::optional<Entry> read_entry();
// Writes the agent's entry for `program`: "Couldn't make {dir} ({error})." or
// "Couldn't write {file} ({error})." on failure.
std::expected<void, std::string> write_entry(const std::filesystem::path& program);
// Removes the entry of an id; a missing one counts as removed. On failure
// "Couldn't remove the autostart entry ({error})."
std::expected<void, std::string> remove_entry(std::string_view id);

}  // namespace noreth::app::pc
