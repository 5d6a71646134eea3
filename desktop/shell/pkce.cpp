/*
 * Makes the PKCE pair, builds the login address that carries its challenge, and reads the address
 * that comes back with the code. The verifier is not part of the login address, so the caller must
 * keep it until the code arrives. The functions hold no state, and both address functions answer
 * with none for input they refuse.
 */
#include "desktop/shell/pkce.hpp"

#include <array>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace noreth::shell {

namespace {

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Pkce Pkce::create() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  return from_verifier(base64::encode_url(bytes));
}

Pkce Pkce::from_verifier(std::string verifier) {
  hash::Sha256 sha;
  sha.update(verifier);
  // The hash covers the verifier's base64url text, not the 32 bytes behind it, as S256 asks. It
  // must be finished before the verifier is moved into the result.
  const hash::Digest digest = sha.finish();
  return Pkce{std::move(verifier), base64::encode_url(digest)};
}

namespace pkce {

std::optional<std::string> sign_in_url(std::string_view auth_base, std::string_view app,
                                       std::string_view challenge) {
  while (auth_base.ends_with('/')) auth_base.remove_suffix(1);
  const auto url = url::parse(std::string(auth_base) + "/login/");
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      url->user_info) {
    return std::nullopt;
  }
  std::string text = url->scheme + "://" + url->host;
  if (url->port) text += ":" + std::to_string(*url->port);
  // What a URL's path, query and fragment carry as they are (RFC 3986); anything else escaped.
  constexpr std::string_view kPath = "-._~!$&'()*+,;=:@/%";
  // "%" is among the characters kept, so escapes already in the path are not escaped a second
  // time.
  text += url::percent_encode(url->path, kPath);
  std::string query =
      url->query ? url::percent_encode(*url->query, std::string(kPath) + "?") : std::string();
  if (!query.empty()) query += "&";
  query += "app=" + url::form_encode(app) + "&native=1&challenge=" + url::form_encode(challenge);
  text += "?" + query;
  if (url->fragment) text += "#" + url::percent_encode(*url->fragment, std::string(kPath) + "?#");
  return text;
}

std::optional<std::pair<std::string, std::string>> parse_auth_return(std::string_view url,
                                                                     std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://auth";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = url.substr(prefix.size());
  const std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  // The prefix test alone would also accept "://authx" or "://auth/x"; what stands before the "#"
  // rules them out.
  const std::string_view between = rest.substr(0, hash);
  if (!(between.empty() || between == "/" || between.starts_with('?') ||
        between.starts_with("/?"))) {
    return std::nullopt;
  }
  std::optional<std::string> code;
  std::optional<std::string> to;
  std::string_view pairs = rest.substr(hash + 1);
  while (!pairs.empty()) {
    const std::size_t amp = pairs.find('&');
    // Without a further "&" the position is npos, and substr then takes all that is left.
    const std::string_view pair = pairs.substr(0, amp);
    pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Keys are decoded before they are compared, and bytes that are not UTF-8 become U+FFFD, so
    // "%FF" does not spoil the strings.
    const std::string key = utf8::lossy(url::form_decode(pair.substr(0, eq)));
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : utf8::lossy(url::form_decode(pair.substr(eq + 1)));
    if (key == "code") code = value;
    if (key == "to") to = value;
  }
  if (!code || code->size() != 64 || !lower_hex(*code)) return std::nullopt;
  std::string path = to.value_or("");
  // The test runs on the decoded path, so "%2F%2Fother" is caught as "//other", which a browser
  // would read as a host name. Double slashes further on, as in "/a//b", stay.
  if (path.empty() || !path.starts_with('/') || path.starts_with("//")) path = "/";
  return std::pair{std::move(*code), std::move(path)};
}

}  // namespace pkce
}  // namespace noreth::shell
