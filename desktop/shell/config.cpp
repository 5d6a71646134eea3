/*
 * Holds the installed descriptor and works out service addresses from it, the environment and
 * built-in defaults. The API base takes its default from the descriptor, so set() has to come
 * before its first use, even when NORETH_API is set. Each base is kept in a function-local static,
 * so later changes to the environment have no effect.
 */
#include "desktop/shell/config.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "desktop/shell/address.hpp"

namespace noreth::shell {
namespace config {
namespace {

std::atomic<const Spec*> installed{nullptr};

}  // namespace

void set(const Spec& spec) {
  const Spec* none = nullptr;
  // Stores the address and not a copy, so the descriptor must outlive every use. The exchange
  // succeeds only while the pointer is null.
  installed.compare_exchange_strong(none, &spec);
}

const Spec& spec() {
  const Spec* s = installed.load();
  if (s == nullptr) {
    std::fputs("noreth_shell::config::set runs before anything else\n", stderr);
    std::abort();
  }
  return *s;
}

std::string env_url(const char* name, std::string_view fallback) {
  std::string value(fallback);
  if (const char* env = std::getenv(name)) {
    const std::string_view v(env);
    // The scheme is matched in lower case only.
    if (utf8::valid(v) && (v.starts_with("https://") || v.starts_with("http://")))
      value = std::string(v);
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string api_base() {
  static const std::string base = env_url("NORETH_API", spec().default_api);
  return base;
}

std::string auth_base() {
  static const std::string base = env_url("NORETH_AUTH", kDefaultAuth);
  return base;
}

std::string host_of(std::string_view base) {
  const auto parsed = parse_address(base);
  if (!parsed || !parsed->host) return std::string();
  std::string h = *parsed->host;
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

std::string api_host() {
  static const std::string host = host_of(api_base());
  return host;
}

bool noreth_site(std::string_view host) {
  const std::string_view d = kSiteDomain;
  if (host == d) return true;
  // The size check keeps the index in range.
  return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

}  // namespace config

namespace updates {

std::string base() {
  static const std::string base = config::env_url("NORETH_UPDATES", kDefaultUpdates);
  return base;
}

}  // namespace updates
}  // namespace noreth::shell
