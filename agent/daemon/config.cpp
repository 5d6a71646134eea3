/*
 * Builds the agent's configuration by changing one Config step by step and checking it once at the
 * end. A file goes from read_file through read_text to read_value, which writes each known key
 * over a fresh set of defaults, so the result can replace the whole record. from_args returns
 * either a configuration or a text to print, and only from_process prints and ends the process.
 * The check of origins in config::api_origin is separate: from_args doesn't call it and takes an
 * origin as written.
 */
#include "agent/daemon/config.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "agent/core/engine/engine.hpp"
#include "agent/daemon/json_members.hpp"
#include "agent/daemon/platform.hpp"
#include "agent/daemon/text.hpp"
#include "base/data_dir.hpp"
#include "base/url.hpp"
#include "base/version.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

// The position of a key is the case number in read_value, so "cache_budget" is case 5. Both must
// change together.
constexpr std::array<std::string_view, 7> kKeys = {
    "group_container", "api_origin",   "session_service", "account",
    "spaces",          "cache_budget", "device_name"};

// A value of the wrong type returns its error from inside NORETH_TRY, before the field is
// assigned.
Result<void> read_value(std::size_t index, const jsonio::Value& v, Config& out) {
  switch (index) {
    case 0:
      out.group_container = NORETH_TRY(jsonio::read<std::string>(v));
      return {};
    case 1:
      out.api_origin = NORETH_TRY(jsonio::read<std::string>(v));
      return {};
    case 2:
      out.session_service = NORETH_TRY(jsonio::read<std::string>(v));
      return {};
    case 3:
      // The only key read as optional: null is accepted here and means no account.
      out.account = NORETH_TRY(jsonio::read<std::optional<std::string>>(v));
      return {};
    case 4:
      out.spaces = NORETH_TRY(jsonio::read<std::vector<SpaceConfig>>(v));
      return {};
    case 5:
      out.cache_budget = NORETH_TRY(jsonio::read<std::uint64_t>(v));
      return {};
    default:
      // Stands for index 6, the last key. A key added to kKeys without its own case would land
      // here and overwrite the device name.
      out.device_name = NORETH_TRY(jsonio::read<std::string>(v));
      return {};
  }
}

// Judges the finished record and not each layer, so a relative group_container in a file does no
// harm when --group-container /data follows. An empty path isn't absolute either, which catches an
// environment that gives no data root.
Result<void> validate(const Config& c) {
  if (!c.group_container.is_absolute()) {
    return fail(Error::invalid("Group container must be absolute"));
  }
  if (!c.spaces.empty() && !c.account) {
    return fail(Error::invalid("Configured spaces require an account id"));
  }
  return {};
}

}  // namespace

// Fields not set here keep their initial state: no account, no spaces and no Keychain check.
Config Config::defaults(const Environment& env, const fs::path& system_root) {
  Config c;
  c.group_container = platform::data_container(env);
  c.api_origin = std::string(config::default_api_origin());
  c.session_service = std::string(config::kDefaultSessionService);
  c.cache_budget = config::kDefaultCacheBudget;
  c.device_name = platform::computer_name(env, system_root);
  return c;
}

Result<Config::Invocation> Config::from_args(std::span<const std::string> args,
                                             const Environment& env, const fs::path& system_root) {
  Config c = defaults(env, system_root);

  // This file is read even when --config will replace it, so its failure ends the start all the
  // same. An empty value still counts as a path.
  if (const auto path = env.raw("NORETH_DRIVE_CONFIG")) {
    c = NORETH_TRY(config::read_file(*path, env, system_root));
  }

  // The first --config, wherever it stands, names the file; later ones are never read.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The file has to be found before the variables are applied, hence a walk of its own. It looks
    // at every word, so in "--api --config" the second word counts as the option and fails for
    // want of a path.
    if (args[i] != "--config") continue;
    if (i + 1 == args.size()) return fail(Error::invalid("--config needs a path"));
    c = NORETH_TRY(config::read_file(args[i + 1], env, system_root));
    break;
  }

  // raw() keeps bytes that are no valid text, as a path may hold them. text() gives nothing for
  // such a value, so a malformed NORETH_DRIVE_API falls through to NORETH_API.
  if (auto root = env.raw(data_dir::kOverride)) c.group_container = std::move(*root);
  if (auto api = env.text("NORETH_DRIVE_API")) {
    c.api_origin = std::move(*api);
  } else if (auto api_fallback = env.text("NORETH_API")) {
    c.api_origin = std::move(*api_fallback);
  }
  if (auto service = env.text("NORETH_DRIVE_SESSION_SERVICE"))
    c.session_service = std::move(*service);

  // The first word that settles the outcome wins: "--help --bogus" prints the usage, "--bogus
  // --help" fails. A printout returns before validate().
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return Invocation(Printout{config::usage()});
    if (arg == "--version") return Invocation(Printout{std::string(kAppVersion) + "\n"});
    // Takes no value, so it must be handled before the check for a following word.
    if (arg == "--check-keychain") {
      c.check_keychain = true;
      continue;
    }
    // Comes before the name is looked at, so a lone "--bogus" is told that it needs a value, not
    // that it is unknown.
    if (i + 1 == args.size()) return fail(Error::invalid(arg + " needs a value"));
    if (arg == "--api") {
      // The next word is taken whatever it looks like: "--api --help" makes "--help" the origin.
      c.api_origin = args[++i];
    } else if (arg == "--group-container") {
      c.group_container = args[++i];
    } else if (arg == "--config") {
      // The first walk has dealt with the file; only its path is stepped over.
      ++i;
    } else {
      return fail(Error::invalid("Unknown argument " + arg));
    }
  }

  NORETH_TRY(validate(c));
  return Invocation(std::move(c));
}

Result<Config> Config::from_process(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto invocation = NORETH_TRY(from_args(args, Environment::process()));
  if (auto* printout = std::get_if<Printout>(&invocation)) {
    std::fwrite(printout->text.data(), 1, printout->text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  return std::get<Config>(std::move(invocation));
}

fs::path Config::drive_dir() const {
  return data_dir::drive_dir(group_container);
}
fs::path Config::socket_path() const {
  return data_dir::socket_path(group_container);
}
fs::path Config::settings_path() const {
  return drive_dir() / "settings.json";
}
fs::path Config::logs_dir() const {
  return data_dir::logs_dir(group_container);
}

namespace config {

std::string_view default_api_origin() {
  return kDefaultServiceOrigin;
}

std::string usage() {
  return "noreth-drive-agent [--config JSON] [--group-container PATH] [--api ORIGIN] "
         "[--check-keychain]\n"
         "The Drive app hands the session over the socket (set_session); the agent keeps it in "
         "its own Keychain item (" +
         std::string(kDefaultSessionService) + ").\n";
}

Result<Config> read_file(const fs::path& path, const Environment& env,
                         const fs::path& system_root) {
  const auto content = NORETH_TRY(text::read_file(path));
  return read_text(content, env, system_root);
}

Result<Config> read_text(std::string_view content, const Environment& env,
                         const fs::path& system_root) {
  const auto value = NORETH_TRY(jsonio::parse(content));
  const auto* object = value.object();
  // JSON that parses but is no object, such as [], fails here as a type error.
  if (object == nullptr) return fail(jsonio::type_error(value, "struct Config as an object"));
  Config c = Config::defaults(env, system_root);
  NORETH_TRY(jsonio::each_member(
      *object, kKeys, [&](std::size_t i, const jsonio::Value& v) { return read_value(i, v, c); }));
  return c;
}

Result<std::string> api_origin(std::string_view input) {
  const std::string text = url::strip_ignored(input);
  const auto parsed = url::parse(text);
  if (!parsed) return fail(Error::invalid("api must be an origin"));
  const bool loopback =
      parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]";
  const bool scheme_ok = parsed->scheme == "https" || (parsed->scheme == "http" && loopback);
  // User info and a fragment are refused too: the request paths are appended to this text,
  // so "https://h#x" would send every request, token included, to the server's root.
  const bool plain = !parsed->host.empty() && parsed->path == "/" && !parsed->query &&
                     !parsed->fragment && !parsed->user_info;
  if (!scheme_ok || !plain) {
    return fail(
        Error::invalid("api must be an https origin, like " + std::string(default_api_origin())));
  }
  std::string_view result = text;
  while (result.ends_with('/')) result.remove_suffix(1);
  // The text itself is returned and request paths are appended to it, so it must read the same
  // to every URL parser: nothing after the scheme but the authority. A backslash, a
  // percent-escape or a dot segment means one thing to a browser-style parser and another to
  // the HTTP client ("https://h\\@evil/.." reaches evil).
  const auto slashes = result.find("://");
  if (slashes != parsed->scheme.size() ||
      result.find_first_of("\\/%@?#", slashes + 3) != std::string_view::npos) {
    return fail(
        Error::invalid("api must be an https origin, like " + std::string(default_api_origin())));
  }
  // Copies, because `result` only points into the local `text`.
  return std::string(result);
}

}  // namespace config
}  // namespace noreth
