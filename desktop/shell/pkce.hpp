#pragma once
// The pieces of the browser sign-in that know nothing of windows or storage: the PKCE pair
// (RFC 7636, method S256), the address of the service's login page, and the reading of the
// return address that the login page sends the browser to.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace noreth::shell {

struct Pkce {
  std::string verifier;   // base64url (no fill) of 32 random bytes: 43 characters
  std::string challenge;  // base64url (no fill) of the verifier's SHA-256: 43 characters

  // A fresh pair from the system's random source.
  static Pkce create();
  // The pair of a given verifier, taken as it is.
  static Pkce from_verifier(std::string verifier);
};

namespace pkce {

// "<auth base>/login/?app=<app>&native=1&challenge=<challenge>": the base without its trailing
// "/", read as a URL (host in lower case) and the pairs appended form-encoded after any query
// it has. None when the base does not read as an http or https URL (or carries user info).
std::optional<std::string> sign_in_url(std::string_view auth_base, std::string_view app,
                                       std::string_view challenge);

// The code and in-app path of a sign-in return "<scheme>://auth#code=<64 lower-case hex>&to=<path>"
// (between "auth" and "#" only nothing, "/", or a query), or none. The fragment is read as form
// pairs (the last code and to count); a path that is missing, empty, relative or starts with "//"
// becomes "/".
std::optional<std::pair<std::string, std::string>> parse_auth_return(std::string_view url,
                                                                     std::string_view scheme);

}  // namespace pkce
}  // namespace noreth::shell
