#pragma once
// The space registry: spaces.json in the drive directory, the agent's memory of its last
// successful discovery (the account and the drive spaces the service listed for it). Discovery
// rewrites it whenever that content changes and reads it back only when the service cannot be
// asked and nothing runs, so that the known spaces sync after a restart without network.
//
// File form: one compact JSON object, no blanks, no line feed at the end, keys in this order:
//   {"account":"u1","spaces":[{"id":"s1","name":"My Drive"}]}
// Texts use the standard escapes only (quotation mark, backslash, control characters).
// Reading: both keys required, each at most once, other keys skipped; or an array of the two
// values in that order; each space as SpaceConfig reads (config.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/daemon/config.hpp"

namespace noreth {

struct Registry {
  std::string account;
  std::vector<SpaceConfig> spaces;  // in the service's order, duplicates kept
  friend bool operator==(const Registry&, const Registry&) = default;
};

namespace jsonio {
template <>
struct RecordInfo<Registry> {
  static constexpr std::string_view name = "struct Registry";
  static constexpr std::size_t min_positional = 2;
  static constexpr auto fields =
      std::make_tuple(field("account", &Registry::account), field("spaces", &Registry::spaces));
};
}  // namespace jsonio

namespace registry {
inline constexpr std::string_view kFileName = "spaces.json";
inline constexpr std::string_view kTemporaryName = "spaces.json.new";
// The file's bytes.
std::string text(const Registry& registry);
}  // namespace registry

// Writes `registry` to spaces.json in `dir` unless the file already holds exactly its bytes:
// through spaces.json.new, flushed, renamed over the file, and the directory flushed. The Io
// kind on failure (a failure after spaces.json.new was opened may leave it behind).
Result<void> save_registry(const std::filesystem::path& dir, const Registry& registry);

// spaces.json in `dir`; none when there is no file. The Io kind when it cannot be read, the
// Json kind when it is not a registry.
Result<std::optional<Registry>> read_registry(const std::filesystem::path& dir);

}  // namespace noreth
