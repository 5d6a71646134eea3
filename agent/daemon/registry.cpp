/*
 * Saves and loads the registry as JSON text in the drive directory. Saving compares bytes first,
 * then replaces the file through a temporary sibling; loading keeps "no file" apart from real
 * failures.
 */
#include "agent/daemon/registry.hpp"

#include <cerrno>

#include "agent/core/records/json_record.hpp"
#include "agent/core/store/files.hpp"
#include "agent/daemon/text.hpp"

namespace noreth {

namespace registry {

std::string text(const Registry& registry) {
  return jsonio::write_text(registry);
}

}  // namespace registry

Result<void> save_registry(const std::filesystem::path& dir, const Registry& registry) {
  const std::string bytes = registry::text(registry);
  const auto path = dir / registry::kFileName;
  // Unchanged content is not written again: discovery saves after every pass.
  if (auto current = text::read_file(path); current && *current == bytes) return {};
  NORETH_TRY(text::replace_file(path, dir / registry::kTemporaryName, bytes));
  // The rename itself lives in the directory, so it must be flushed too to outlast a power loss.
  return files::sync_dir(dir);
}

Result<std::optional<Registry>> read_registry(const std::filesystem::path& dir) {
  auto content = text::read_file(dir / registry::kFileName);
  if (!content) {
    // Only ENOENT means nothing was saved yet; other errors reach the caller.
    if (content.error().number() == ENOENT) return std::optional<Registry>();
    return fail(std::move(content).error());
  }
  return std::optional<Registry>(NORETH_TRY(jsonio::read_text<Registry>(*content)));
}

}  // namespace noreth
