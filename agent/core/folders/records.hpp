#pragma once
// The records through which a mirrored folder is described outside the engine's own state: its
// options, the request that adds it, and the view clients see with its problems and skip counts.
//
// Each record has up to two JSON forms with the same keys and rules:
// - text: compact JSON text with keys in declared order, read in the order written; what the
//   state database keeps. Reading failures end in " at line {} column {}".
// - value: an in-memory JSON value, whose keys sit in byte order; what crosses the socket and
//   goes to the service. Reading takes the keys in byte order, which decides which of several
//   faults is reported.
// Which forms each record has:
//   Direction, SkipPresets, FolderOptions   read and written in both forms
//   FolderAdd                                read from a value only
//   FolderProblem, SkippedCount, Folder      written in both forms, read from text only
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/engine/meter.hpp"
#include "agent/core/records/error.hpp"

namespace noreth {

class PatternSet;

// The sync direction of a folder.
enum class Direction : std::uint8_t {
  TwoWay,    // "two_way": changes go both ways
  Backup,    // "backup": local changes go to the drive, nothing comes down
  Download,  // "download": drive changes come down, nothing goes up
};
std::string_view direction_name(Direction direction);

// The switches of the built-in skip presets; every one on by default.
struct SkipPresets {
  bool system = true;
  bool temp = true;
  bool developer = true;
  bool packages = true;
  friend bool operator==(const SkipPresets&, const SkipPresets&) = default;
};

// The options of one folder. Keys (aliases): direction, keepDeleted (keep_deleted), skip,
// maxFileBytes (max_file_bytes, max_file_size), patterns, notify. Absent and null keys take the
// defaults; any other key is refused.
struct FolderOptions {
  Direction direction = Direction::TwoWay;
  bool keep_deleted = false;
  SkipPresets skip;
  std::optional<std::uint64_t> max_file_bytes;  // none: no size limit
  std::vector<std::string> patterns;            // glob patterns of paths to skip
  std::string notify = "errors";

  // Direction "two_way", keepDeleted false, every preset on, no size limit, no patterns,
  // notify "errors".
  static FolderOptions defaults() { return {}; }

  // The patterns compiled into one set (skip.cpp): Invalid "Skip pattern is too long" for a
  // pattern over 1024 bytes, "Invalid skip pattern" for one that does not compile.
  Result<PatternSet> rules() const;
  // Invalid "Folder notification or patterns" unless notify is "errors", "off" or "all" and
  // there are at most 256 patterns; then the failure of `rules`, if any.
  Result<void> validate() const;

  friend bool operator==(const FolderOptions&, const FolderOptions&) = default;
};

// The parameters of adding a folder. Keys: path (required), kind ("synced" when absent),
// options (the defaults when absent), label, parent_id, node_id (text or null). Other keys are
// ignored, so a method's own parameters may travel in the same object.
struct FolderAdd {
  std::string path;
  std::string kind = "synced";
  FolderOptions options;
  std::optional<std::string> label;
  std::optional<std::string> parent_id;  // drive folder chosen as the remote parent
  std::optional<std::string> node_id;    // existing drive folder to bind
  friend bool operator==(const FolderAdd&, const FolderAdd&) = default;
};

// One problem shown for a folder; the optional keys are left out when none.
struct FolderProblem {
  std::string path;  // folder-relative
  std::string code;
  std::optional<std::string> fix;        // a short code such as "retry"
  std::optional<std::string> token;      // the confirmation token of a mass deletion
  std::optional<std::string> direction;  // side of a mass deletion: "upload", "download", "both"
  std::optional<std::uint64_t> files;    // files the problem concerns
  // The reason in the words of what failed (the system's error text), when a failure stands
  // behind the problem.
  std::optional<std::string> message;

  // A problem with a path, a code and an optional fix only.
  static FolderProblem make(std::string path, std::string code,
                            std::optional<std::string> fix = std::nullopt);
  friend bool operator==(const FolderProblem&, const FolderProblem&) = default;
};

// What a scan skipped under one skip code.
struct SkippedCount {
  // How many samples a count keeps.
  static constexpr std::size_t kSamples = 10;

  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> samples;  // folder-relative paths of some of them (kSamples at most)
  friend bool operator==(const SkippedCount&, const SkippedCount&) = default;
};

// One mirrored folder as clients see it and as its stored record holds it (18 keys).
struct Folder {
  std::string id;
  std::string space;
  std::string kind;
  std::string path;  // the local root; must be valid UTF-8 to be written
  std::string drive_node;
  std::string label;
  FolderOptions options;
  std::string state;  // "scanning", "syncing", "idle", "paused" or "error"
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pending = 0;
  std::uint64_t uploading = 0;
  std::uint64_t downloading = 0;
  std::vector<FolderProblem> problems;
  std::map<std::string, SkippedCount> skipped;  // by skip code; empty when absent
  std::optional<std::string> last_synced;       // RFC 3339 UTC
  std::optional<std::string> paused_until;      // RFC 3339
  std::optional<Transfer> transfer;             // live figures; left out when none
  friend bool operator==(const Folder&, const Folder&) = default;
};

namespace mirrored {
// The kind of a folder added without one: "synced".
std::string synced_kind();
}  // namespace mirrored

namespace folders {

// ---- text form ----
std::string write_text(Direction direction);
std::string write_text(const SkipPresets& presets);
std::string write_text(const FolderOptions& options);
std::string write_text(const FolderProblem& problem);
std::string write_text(const SkippedCount& count);
// Json "path contains invalid UTF-8 characters" when the path is not valid UTF-8.
Result<std::string> write_text(const Folder& folder);

template <class T>
Result<T> read_text(std::string_view text);
template <>
Result<Direction> read_text<Direction>(std::string_view text);
template <>
Result<SkipPresets> read_text<SkipPresets>(std::string_view text);
template <>
Result<FolderOptions> read_text<FolderOptions>(std::string_view text);
template <>
Result<FolderProblem> read_text<FolderProblem>(std::string_view text);
template <>
Result<SkippedCount> read_text<SkippedCount>(std::string_view text);
template <>
Result<Folder> read_text<Folder>(std::string_view text);

// ---- value form ----
nlohmann::json to_value(Direction direction);
nlohmann::json to_value(const SkipPresets& presets);
nlohmann::json to_value(const FolderOptions& options);
nlohmann::json to_value(const FolderProblem& problem);
nlohmann::json to_value(const SkippedCount& count);
// The `skipped` map of a folder check: codes in byte order.
nlohmann::json to_value(const std::map<std::string, SkippedCount>& skipped);
Result<nlohmann::json> to_value(const Folder& folder);

template <class T>
Result<T> read_value(const nlohmann::json& value);
template <>
Result<Direction> read_value<Direction>(const nlohmann::json& value);
template <>
Result<SkipPresets> read_value<SkipPresets>(const nlohmann::json& value);
template <>
Result<FolderOptions> read_value<FolderOptions>(const nlohmann::json& value);
template <>
Result<FolderAdd> read_value<FolderAdd>(const nlohmann::json& value);

}  // namespace folders
}  // namespace noreth
