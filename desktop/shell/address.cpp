/*
 * Splits an address into a lowercased scheme, host, path, query and fragment, keeping the stripped
 * text beside them. http and https go through url::parse; other schemes are cut up here without
 * further checks. Failure returns nothing and fills `error` when one is given.
 */
#include "desktop/shell/address.hpp"

#include <cctype>

#include "base/url.hpp"

namespace noreth::shell {

std::optional<Address> parse_address(std::string_view raw, AddressError* error) {
  auto failed = [&](const char* message) -> std::optional<Address> {
    if (error != nullptr) error->message = message;
    return std::nullopt;
  };
  const std::string text = url::strip_ignored(raw);
  const std::size_t colon = text.find(':');
  // The colon tests come first: once a colon is found past position 0, text[0] exists.
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return failed("relative URL without a base");
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return failed("relative URL without a base");
    }
  }
  Address a;
  a.text = text;
  for (std::size_t i = 0; i < colon; ++i) {
    a.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  if (a.scheme == "http" || a.scheme == "https") {
    auto parsed = url::parse(text);
    if (!parsed) return failed("invalid URL");
    a.host = parsed->host;
    a.path = parsed->path;
    a.query = parsed->query;
    a.fragment = parsed->fragment;
    return a;
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is cut before the query, because a '?' after the '#' belongs to the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    a.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    a.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!authority.starts_with('[')) {
      if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
      }
    }
    a.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  a.path = std::string(rest);
  return a;
}

}  // namespace noreth::shell
