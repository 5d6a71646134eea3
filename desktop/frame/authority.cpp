/*
 * Decides whether a page's command may run. A page URL is first reduced to a local or remote
 * origin. check() settles the calls that need no grant and hands the others to access(), which
 * weighs denials before grants and matches remote origins through URL patterns. Patterns and URLs
 * pass through the same splitting step, so both sides are compared in the same normalized form.
 */
#include "desktop/frame/authority.hpp"

#include <algorithm>

#include "desktop/frame/name.hpp"

namespace frame {
namespace {

// Changes only the ASCII letters A to Z, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string authority;
  std::string path;
};

// Splits "scheme://authority/path?query#fragment"; nothing when there is no "://".
std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" counts, so the host is what follows all user information.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  parts.authority = lower(authority);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  parts.path = path.empty() ? "/" : std::string(path);
  return parts;
}

bool any_match(const std::vector<Glob>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const Glob& g) { return g.matches(label); });
}

}  // namespace

Origin Origin::of_page(std::string_view url, std::string_view app_origin) {
  if (url.size() >= app_origin.size() &&
      lower(url.substr(0, app_origin.size())) == lower(app_origin)) {
    const std::string_view rest = url.substr(app_origin.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
      return local_page();
    }
  }
  return remote(std::string(url));
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto parts = split_url(text);
  if (!parts || parts->authority.empty()) {
    return fail("URL pattern \"" + std::string(text) + "\" is not of the form scheme://host/path");
  }
  // Names the failing part in the error; the first part that fails to parse ends the whole parse.
  auto glob = [&](std::string_view part, std::string_view what) -> Result<Glob> {
    auto g = Glob::parse(part);
    if (!g) {
      return fail("URL pattern \"" + std::string(text) + "\": " + std::string(what) + ": " +
                  g.error().message);
    }
    return std::move(*g);
  };
  auto scheme = glob(parts->scheme, "scheme");
  if (!scheme) return std::unexpected(scheme.error());
  auto authority = glob(parts->authority, "host");
  if (!authority) return std::unexpected(authority.error());
  auto path = glob(parts->path, "path");
  if (!path) return std::unexpected(path.error());
  return UrlPattern(std::string(text), std::move(*scheme), std::move(*authority), std::move(*path));
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parts = split_url(url);
  return parts && scheme_.matches(parts->scheme) && authority_.matches(parts->authority) &&
         path_.matches(parts->path);
}

bool ExecutionContext::matches(const Origin& origin) const {
  if (is_local()) return origin.local;
  return !origin.local && remote_pattern->matches(origin.url);
}

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::optional<std::vector<const CommandGrant*>> CommandAuthority::access(
    const CommandCall& call) const {
  const std::string key(call.key);
  // One denial with a matching context is final, whatever grants exist.
  if (const auto denied = list_.denied.find(key); denied != list_.denied.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (grant.context.matches(call.origin)) return std::nullopt;
    }
  }
  const auto allowed = list_.allowed.find(key);
  if (allowed == list_.allowed.end()) return std::nullopt;
  std::vector<const CommandGrant*> fits;
  for (const CommandGrant& grant : allowed->second) {
    if (grant.context.matches(call.origin) &&
        (any_match(grant.webviews, call.webview) || any_match(grant.windows, call.window))) {
      // The pointers refer into list_, so they must not outlive this authority.
      fits.push_back(&grant);
    }
  }
  // No fit becomes nothing rather than an empty list, because check() uses an empty list for calls
  // allowed without a grant.
  if (fits.empty()) return std::nullopt;
  return fits;
}

std::expected<std::vector<const CommandGrant*>, std::string> CommandAuthority::check(
    const CommandCall& call) const {
  // Comes before any look at origin or lists, so this key passes from every page.
  if (call.key == kChannelFetchCommand) return std::vector<const CommandGrant*>{};
  const bool area_command = call.key.starts_with("plugin:");
  // Without a manifest the origin alone decides an application command; the lists are not read.
  if (!area_command && !list_.app_manifest) {
    if (call.origin.local) return std::vector<const CommandGrant*>{};
    return std::unexpected(refusal_text(call.key));
  }
  auto granted = access(call);
  if (!granted) return std::unexpected(refusal_text(call.key));
  return std::move(*granted);
}

}  // namespace frame
