#pragma once
// Where the agent keeps its data, as both programs must find it: the data directory (its
// default and the environment variable that replaces it), the "drive" directory inside it with
// the agent's socket and its logs. Paths are built from raw bytes and never touch the disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace noreth::data_dir {

// The variable whose value, when set (even empty or relative), is the data directory.
inline constexpr std::string_view kOverride = "NORETH_DRIVE_GROUP_CONTAINER";

// The default data directory from the values of XDG_DATA_HOME and HOME (none: unset):
// XDG_DATA_HOME/noreth-drive when that is absolute, else HOME/.local/share/noreth-drive,
// with "." for an unset HOME.
std::filesystem::path default_container(const std::optional<std::string>& xdg_data_home,
                                        const std::optional<std::string>& home);

std::filesystem::path drive_dir(const std::filesystem::path& container);    // container/drive
std::filesystem::path socket_path(const std::filesystem::path& container);  // drive/agent.sock
std::filesystem::path logs_dir(const std::filesystem::path& container);     // drive/logs

}  // namespace noreth::data_dir
