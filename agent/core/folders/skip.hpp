#pragma once
// The skip rules of a mirrored folder: the four presets (system litter, temporary and lock
// files, developer trees, application packages), the size limit and the folder's own glob
// patterns. Skip codes: "skipped_system", "skipped_temp", "skipped_developer",
// "skipped_package", "skipped_size", "skipped_pattern".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/folders/glob.hpp"
#include "agent/core/folders/records.hpp"

namespace noreth::mirrored {

// The skip code of one item of a folder, or none. The presets are tested on every component
// of the path in order (first hit wins), then the size limit (files only, strictly larger),
// then the patterns on every leading part of the path and on every single component.
// `rules` is the set `options.rules()` compiled once for the folder.
std::optional<std::string> skip_reason(const FolderOptions& options, const PatternSet& rules,
                                       std::string_view path, std::uint64_t size,
                                       std::string_view kind);

// Whether a local path lies in the virtual drive: one of its components is "CloudStorage".
bool in_virtual_drive(std::string_view path);

}  // namespace noreth::mirrored
