#pragma once
// The shell's view of the application it hosts: the descriptor that the application installs
// before anything else runs, and the addresses of the maker's services (each with a built-in
// default and an environment override, worked out once per process).
#include <string>
#include <string_view>

namespace noreth::shell {

// The application descriptor: fixed texts and sizes that the shell reads instead of knowing the
// application.
struct Spec {
  std::string_view title;
  std::string_view app;
  std::string_view identifier;
  std::string_view scheme;
  std::string_view default_api;
  std::string_view user_agent;
  std::string_view settings_path;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

// The shell's own version and its compatibility level for web bundles; never compared with the
// application's version.
inline constexpr std::string_view SHELL_VERSION = "0.2.1";
inline constexpr int SHELL_LEVEL = 1;

// The sign-in service, the update service and the maker's web site domain.
inline constexpr std::string_view kDefaultAuth = "https://accounts.noreth.com";
inline constexpr std::string_view kDefaultUpdates = "https://updates.noreth.com";
inline constexpr std::string_view kSiteDomain = "noreth.com";
inline constexpr std::string_view kHelpPage = "https://noreth.com/help/";

namespace config {

// Installs the descriptor; the first call wins. Must run before anything else of the shell.
void set(const Spec& spec);
// The installed descriptor; stops the program when none is installed yet.
const Spec& spec();

// The environment variable's value when it begins with "https://" or "http://" and is valid
// UTF-8, else the default; then without any trailing "/".
std::string env_url(const char* name, std::string_view fallback);
// The API base (NORETH_API), the auth base (NORETH_AUTH), each worked out on first use.
std::string api_base();
std::string auth_base();
// The API base's host in lower case; empty when the base does not parse or has no host.
std::string api_host();
// The same rule for any base.
std::string host_of(std::string_view base);
// Whether the host is the maker's site domain or one of its subdomains (exact bytes).
bool noreth_site(std::string_view host);

}  // namespace config

namespace updates {
// The update service's base (NORETH_UPDATES), worked out on first use.
std::string base();
}  // namespace updates

}  // namespace noreth::shell
