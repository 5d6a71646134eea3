#pragma once
// The usual personal folders (desktop, documents, downloads, pictures) as the xdg-user-dirs
// convention places them, each marked when it lies inside a OneDrive folder that another
// cloud client manages. Also the small normalisation the folder methods apply to their
// parameters.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/daemon/environment.hpp"

namespace noreth {

struct KnownFolder {
  std::string id;                         // "desktop", "documents", "downloads", "pictures"
  std::filesystem::path path;             // as configured or by default, links not resolved
  std::optional<std::string> managed_by;  // "onedrive", or none

  // {"id", "path", "managed_by"} with managed_by left out when absent; a path that is not
  // valid UTF-8 is written with its bad bytes replaced.
  nlohmann::json to_value() const;
  friend bool operator==(const KnownFolder&, const KnownFolder&) = default;
};

namespace folders {

// The known folders in the order desktop, documents, downloads, pictures, leaving out those
// switched off (configured as HOME itself). Never fails: an unreadable user-dirs.dirs or an
// unusable value gives the default folder under HOME. Reads files and resolves links: run it
// on the blocking pool.
std::vector<KnownFolder> known_folders(const Environment& env);
std::vector<KnownFolder> known_folders();

// The folder that user-dirs.dirs text gives for `key` ("XDG_DOCUMENTS_DIR"), HOME being
// `home`; none when no line with that key holds a usable value.
std::optional<std::filesystem::path> user_dir(std::string_view user_dirs, std::string_view key,
                                              const std::filesystem::path& home);

// Request parameters that are an object whose "options" is missing or null get an empty
// "options" object; anything else is left as it is.
void defaults_for_null_options(nlohmann::json& params);

}  // namespace folders
}  // namespace noreth
