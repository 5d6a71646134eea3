#pragma once
// What the agent knows about the machine it runs on: the device description shown to the
// service and to clients, the machine id, the computer's name, the default data root, and
// setting permission bits. Every system file is read below a root directory ("/" on a real
// machine; a fixture tree in tests). Nothing here fails loudly: a missing or odd source leaves
// a value absent or takes a fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"
#include "agent/core/records/replies.hpp"
#include "agent/daemon/environment.hpp"

namespace noreth::platform {

// The computer's name when no other is found.
inline constexpr std::string_view kFallbackName = "Linux computer";
// Longest accepted model and OS version texts, in characters.
inline constexpr std::size_t kMaxModel = 80;
inline constexpr std::size_t kMaxOsVersion = 60;

// The device description, computed by `detect` on the first call and kept for the life of the
// process; concurrent first callers wait for that one computation. Reads files: call it from
// the blocking pool.
DeviceKind device_kind();
// The kept description when the first computation has finished; never computes, never waits.
std::optional<DeviceKind> device_kind_if_ready();

// A fresh description: model from the DMI vendor and product files, form factor from the
// chassis type, OS version from os-release.
DeviceKind detect(const std::filesystem::path& root = "/");

// /etc/machine-id trimmed; none when unreadable or empty.
std::optional<std::string> machine_id(const std::filesystem::path& root = "/");

// /etc/hostname trimmed; when that file cannot be read, HOSTNAME trimmed; "Linux computer"
// when the result is empty. Never empty.
std::string computer_name(const Environment& env, const std::filesystem::path& root = "/");

// The default data root: XDG_DATA_HOME/noreth-drive when XDG_DATA_HOME is absolute, else
// HOME/.local/share/noreth-drive ("." for an unset HOME).
std::filesystem::path data_container(const Environment& env);

// Sets the permission bits of a path (the Io kind on failure).
Result<void> permissions(const std::filesystem::path& path, std::uint32_t mode);

// Raises the process's soft limit of open descriptors to its hard limit (a session's soft
// limit, often 1,024, is far below what the hard one allows; an unlimited hard limit counts as
// kOpenFilesCeiling). The soft limit in force afterwards; a limit that cannot be raised stays.
std::uint64_t raise_open_files();
inline constexpr std::uint64_t kOpenFilesCeiling = 1'048'576;

// ---- the rules behind `detect`, one per fact ----

// The trimmed DMI text unless it is missing, empty, a placeholder ("To be filled by O.E.M.",
// "System manufacturer", ...) or made only of blanks, dots and zeros.
std::optional<std::string> real(std::optional<std::string_view> value);
// Maker and model from the DMI vendor, product name and product version texts; at most 80
// characters, control characters dropped.
std::optional<std::string> pc_model(std::optional<std::string_view> sys_vendor,
                                    std::optional<std::string_view> product_name,
                                    std::optional<std::string_view> product_version);
// "desktop", "laptop", "all_in_one", "tablet", "mini" or "unknown" for the chassis-type text.
std::string form_factor(std::optional<std::string_view> chassis_type);
// "NAME VERSION_ID", else NAME, else PRETTY_NAME of an os-release text; at most 60 characters
// and no control character, else none.
std::optional<std::string> os_release_name(std::string_view os_release);

}  // namespace noreth::platform
