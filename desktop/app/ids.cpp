/*
 * Turns environment variables into the agent's paths: container() picks the directory, and the
 * socket and logs paths are both built on it through data_dir.
 */
#include "desktop/app/ids.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/data_dir.hpp"

namespace noreth::app::ids {

namespace {

std::optional<std::string> variable(std::string_view name) {
  // The view need not end in a NUL, so getenv gets a copy that does.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path container() {
  if (auto set = variable(data_dir::kOverride)) return *set;
  return data_dir::default_container(variable("XDG_DATA_HOME"), variable("HOME"));
}

std::filesystem::path socket_path() {
  return data_dir::socket_path(container());
}

std::filesystem::path logs_dir() {
  return data_dir::logs_dir(container());
}

}  // namespace noreth::app::ids
