#pragma once
// Where the application finds the agent: the data directory they share, the agent's socket and
// its logs folder. Only NORETH_DRIVE_GROUP_CONTAINER moves the data directory here; the agent's
// own options that move it are not seen. Every call reads the environment again; nothing is
// created or checked on disk.
#include <filesystem>

namespace noreth::app::ids {

// NORETH_DRIVE_GROUP_CONTAINER when set (unchanged, even empty or relative), else the agent's
// default data directory.
std::filesystem::path container();
std::filesystem::path socket_path();  // container/drive/agent.sock
std::filesystem::path logs_dir();     // container/drive/logs

}  // namespace noreth::app::ids
