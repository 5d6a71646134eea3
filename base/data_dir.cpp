/*
 * Builds the agent's paths by joining names onto a container directory, with the socket and the
 * logs both derived from `drive_dir` so that they move together.
 */
#include "base/data_dir.hpp"

namespace noreth::data_dir {

namespace fs = std::filesystem;

fs::path default_container(const std::optional<std::string>& xdg_data_home,
                           const std::optional<std::string>& home) {
  // An empty value is not absolute, so it falls back to HOME as an unset one does.
  if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) {
    return fs::path(*xdg_data_home) / "noreth-drive";
  }
  return fs::path(home.value_or(".")) / ".local/share" / "noreth-drive";
}

fs::path drive_dir(const fs::path& container) {
  return container / "drive";
}

fs::path socket_path(const fs::path& container) {
  return drive_dir(container) / "agent.sock";
}

fs::path logs_dir(const fs::path& container) {
  return drive_dir(container) / "logs";
}

}  // namespace noreth::data_dir
