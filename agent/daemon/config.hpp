#pragma once
// The agent's configuration: one immutable record built once at start-up from four layers,
// strictly in this order: built-in defaults, a whole-configuration JSON file (named by
// NORETH_DRIVE_CONFIG, then replaced wholesale by one named with --config), single
// environment variables, and the command-line arguments walked left to right.
//
// Configuration file: one JSON object with any of the keys group_container, api_origin,
// session_service, account (text or null), spaces (array of SpaceConfig), cache_budget
// (non-negative integer) and device_name. A missing key takes the built-in default (never a
// value of an earlier file); other keys are ignored; a key given twice, a wrong type or
// malformed JSON fail the whole read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/core/records/json_record.hpp"
#include "agent/daemon/environment.hpp"

namespace noreth {

// One configured or discovered space.
struct SpaceConfig {
  std::string id;
  std::string name;
  friend bool operator==(const SpaceConfig&, const SpaceConfig&) = default;
};

namespace jsonio {
template <>
struct RecordInfo<SpaceConfig> {
  static constexpr std::string_view name = "struct SpaceConfig";
  static constexpr std::size_t min_positional = 2;
  static constexpr auto fields =
      std::make_tuple(field("id", &SpaceConfig::id), field("name", &SpaceConfig::name));
};
}  // namespace jsonio

struct Config {
  // What the command line asks for instead of running: print this text to standard output
  // and end with status 0 (--help, --version).
  struct Printout {
    std::string text;
  };
  using Invocation = std::variant<Config, Printout>;

  std::filesystem::path group_container;  // the data root; absolute
  std::string api_origin;                 // the default service origin
  std::string session_service;            // secret-store service name of the session
  std::optional<std::string> account;     // present whenever `spaces` is not empty
  std::vector<SpaceConfig> spaces;
  std::uint64_t cache_budget = 0;
  std::string device_name;
  bool check_keychain = false;  // --check-keychain: probe the secret store instead of running

  // The built-in defaults; the data root and device name come from the environment and the
  // system files below `system_root`.
  static Config defaults(const Environment& env, const std::filesystem::path& system_root = "/");

  // Builds the configuration from the arguments after the program name and the environment.
  // Creates nothing on disk. Failures: the Io kind for a configuration file that cannot be
  // read, the Json kind for one that cannot be parsed, the Invalid kind for the rest.
  static Result<Invocation> from_args(std::span<const std::string> args, const Environment& env,
                                      const std::filesystem::path& system_root = "/");
  // The same for this process: prints the text of --help or --version and ends the process
  // with status 0; returns the configuration or the failure.
  static Result<Config> from_process(int argc, const char* const* argv);

  std::filesystem::path drive_dir() const;      // group_container/drive
  std::filesystem::path socket_path() const;    // .../drive/agent.sock
  std::filesystem::path settings_path() const;  // .../drive/settings.json
  std::filesystem::path logs_dir() const;       // .../drive/logs

  friend bool operator==(const Config&, const Config&) = default;
};

namespace config {

inline constexpr std::string_view kProgramName = "noreth-drive-agent";
inline constexpr std::string_view kDefaultSessionService = "app.noreth.drive.agent";
inline constexpr std::uint64_t kDefaultCacheBudget = 10'737'418'240;  // 10 GiB
// The production drive service.
std::string_view default_api_origin();

// "noreth-drive-agent [--config JSON] ..." and the note on the secret-store item, two lines.
std::string usage();

// Reads a configuration file over the built-in defaults.
Result<Config> read_file(const std::filesystem::path& path, const Environment& env,
                         const std::filesystem::path& system_root = "/");
// The same for the file's text.
Result<Config> read_text(std::string_view text, const Environment& env,
                         const std::filesystem::path& system_root = "/");

// Checks a service origin handed over by a client: https, or http on localhost, 127.0.0.1 or
// [::1]; a host and an optional port, no user info, no path beyond "/", no query, no
// fragment. Gives the text without surrounding blanks, tabs and line breaks and without
// trailing "/". Invalid "api must be an origin" when it is not a URL, else "api must be an
// https origin, like <default origin>".
Result<std::string> api_origin(std::string_view text);

}  // namespace config
}  // namespace noreth
