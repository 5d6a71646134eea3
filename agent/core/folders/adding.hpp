#pragma once
// The checks before a folder is added, and its preview: overlap with the mirrored folders of
// every space, the agent's own data and the virtual drive, the label, what the skip rules keep
// of the directory, and whether that fits into the space's free quota.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/records.hpp"

namespace noreth::folders {

// The longest folder label, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxLabelChars = 100;

// Whether one path starts with the other, component by component (a path overlaps itself;
// /a/b does not overlap /a/bc).
bool overlapping(const std::filesystem::path& a, const std::filesystem::path& b);
// Api "folder_overlap" (409) when the root overlaps any of the mirrored folders' paths.
Result<void> check_overlap(const std::filesystem::path& root,
                           const std::vector<std::string>& folder_paths);
// Api "inside_drive" (409) when the root lies in or around the agent's data directory, or in
// the virtual drive.
Result<void> check_protected(const std::filesystem::path& root,
                             const std::filesystem::path& data_dir);
// Whether the final component of a requested path is "downloads" in any ASCII case (invalid
// UTF-8 replaced first): such a folder keeps deleted files unless its options say otherwise.
bool downloads_folder(std::string_view path);
// The request's label, else the final component of the root (invalid UTF-8 replaced, empty when
// the root has none); Invalid "Folder label must be 1 to 100 characters" unless 1 to 100.
Result<std::string> folder_label(const std::optional<std::string>& label,
                                 const std::filesystem::path& root);

// What the skip rules keep of a directory: the files that would sync and their bytes, and what
// they leave out by skip code (without "skipped_"), with at most 10 sample paths per code.
struct Preview {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, SkippedCount> skipped;
};
Result<Preview> preview(const LocalTree& tree, const FolderOptions& options);
// Validates the options, opens the directory (absolute, made canonical) and previews it.
// Blocking: reads the whole tree.
Result<Preview> preview_path(const std::filesystem::path& path, const FolderOptions& options);

// GET /drive/space: the space's usage as the service answers it.
asio::awaitable<Result<nlohmann::json>> check_folder_quota(Engine& engine);
// Api "quota_exceeded" (409) when used + reserved + `bytes` passes the limit (sums saturate).
// An answer without a usable `used` or `limit` lets the folder pass; `reserved` counts when it
// is a non-negative integer.
Result<void> quota_allows(const nlohmann::json& answer, std::uint64_t bytes);
// The answer of a folder check: {"bytes", "files", "fits", "free", "skipped"}. Invalid
// "Drive quota limit" or "Drive quota used" when the answer lacks a usable value. A download-only
// folder always fits.
Result<nlohmann::json> check_result(const nlohmann::json& answer, const Preview& preview,
                                    Direction direction);
// A directory's preview (preview_path) against the space's quota; changes nothing.
asio::awaitable<Result<nlohmann::json>> folder_check(Engine& engine, Preview preview,
                                                     Direction direction);

// Adds the directory `request.path` as a mirrored folder of the engine, under the engine's
// folders lock: the kind must be "synced" (else "moved_not_supported"), the options valid, the
// root an existing directory (made canonical); it must not overlap a folder of this engine or
// any of `other_folders` (the paths of the folders of the agent's other spaces) ("folder_overlap"),
// nor lie in or around the agent's data directory or in the virtual drive ("inside_drive"); the
// label must be 1 to 100 characters; unless the folder only downloads, the files the skip rules
// keep must fit into the space's free quota ("quota_exceeded"). Stores the folder ("scanning",
// with the counts of its files), registers it with the service, recomputes the ids hidden from
// the virtual drive, announces it and wakes the folder loop. When the registration fails its
// error is answered, but the folder stays stored (unregistered; a pass registers it later) and
// is announced and the loop woken all the same. Nothing is stored when a check fails.
asio::awaitable<Result<Folder>> folder_add(Engine& engine, FolderAdd request,
                                           std::vector<std::string> other_folders = {});

}  // namespace noreth::folders
