#pragma once
// The user's lasting choices, kept in settings.json in the drive directory: the content
// cache budget and whether syncing is paused, and until when.
//
// File form: one JSON object with the keys cache_budget, paused and paused_until in this
// order, an absent value written as null, each member on its own line indented by two blanks,
// no line feed after the closing brace:
//
//   {
//     "cache_budget": null,
//     "paused": true,
//     "paused_until": 1767225600
//   }
//
// Reading accepts any subset of the keys (defaults for the rest), null for the two optional
// values, unknown keys, and an array of the values in key order whose trailing ones may be
// left out. A key given twice, a value of the wrong type or text after the value make the
// whole file unreadable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"

namespace noreth {

struct Settings {
  std::optional<std::uint64_t> cache_budget;  // bytes; none: the configured budget applies
  bool paused = false;
  std::optional<std::int64_t> paused_until;  // Unix seconds; none: paused until resumed

  // The file's record; the defaults when it cannot be read (no log line) or is unreadable
  // ("settings: <path> unreadable, using defaults" is logged). Never fails.
  static Settings load(const std::filesystem::path& path);
  // Strict reading of the file's text.
  static Result<Settings> read(std::string_view text);
  // The file's text.
  std::string text() const;
  // Writes the file through the temporary sibling `temporary_path(path)`, flushed to disk
  // before it is renamed over the target, so readers see the old or the new file whole. A
  // failure (the Io kind) may leave the temporary file behind; the next save reuses it.
  Result<void> save(const std::filesystem::path& path) const;

  // Paused at this moment: paused, and either no end or an end still ahead (a timed pause is
  // over at the very second it names).
  bool paused_now() const;
  bool paused_now(std::int64_t now) const;
  // The end of a running timed pause as "YYYY-MM-DDTHH:MM:SSZ"; none when not paused, paused
  // without end, the end has come, or it lies at or beyond the year 10000.
  std::optional<std::string> until_text() const;
  std::optional<std::string> until_text(std::int64_t now) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

namespace settings {

inline constexpr std::string_view kFileName = "settings.json";

// The current time in whole seconds since the Unix epoch; 0 before the epoch.
std::int64_t now();

// The path with its extension replaced by "json.new": settings.json -> settings.json.new.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace settings
}  // namespace noreth
