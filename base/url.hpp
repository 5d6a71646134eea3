#pragma once
// Reading http and https URLs the way browsers do (the WHATWG URL Standard's parser), for
// checks that must agree with how a browser or the desktop application sees an address:
// which scheme, host and port it names, whether it carries user info, a path, a query or a
// fragment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noreth::url {

struct Url {
  std::string scheme;  // lower case
  // The parts below are read only for http and https; for other schemes they stay empty.
  bool user_info = false;  // an "@" in the authority (even with empty user and password)
  // Lower-cased domain, dotted IPv4 address or bracketed IPv6 address in its short form.
  // Domains with non-ASCII letters are only lower-cased in their ASCII letters: no IDNA
  // mapping takes place.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // Segments joined by "/" after "." and ".." were resolved; "/" at least. Not
  // percent-encoded.
  std::string path;
  std::optional<std::string> query;     // without the "?"; present also when empty
  std::optional<std::string> fragment;  // without the "#"; present also when empty
};

// The text without what the parser skips: leading and trailing C0 controls and blanks, and
// every tab, line feed and carriage return.
std::string strip_ignored(std::string_view text);

// Percent-encodes every byte but ASCII letters and digits and the characters of `keep`, as %XX
// with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view keep);
// The application/x-www-form-urlencoded form of a name or value: letters, digits and "*-._"
// kept, a blank as "+", every other byte as %XX.
std::string form_encode(std::string_view text);
// Reads it back: "+" is a blank, %XX a byte ("%" without two hex digits stays as it is). The
// bytes are not checked as UTF-8.
std::string form_decode(std::string_view text);

// Parses an absolute URL (no base). None when the text is not one: no scheme, or for http and
// https an empty or malformed host, a bad port, an unusable IPv4 or IPv6 address.
std::optional<Url> parse(std::string_view text);

}  // namespace noreth::url
