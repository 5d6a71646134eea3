#pragma once
// Addresses as the shell sorts them: http and https read as browsers do (lower-case host,
// resolved path), any other scheme split into host, path, query and fragment as written.
#include <optional>
#include <string>
#include <string_view>

namespace noreth::shell {

struct Address {
  std::string text;                 // as the parser read it: without the blanks and controls
                                    // around it, tabs and line breaks it skips
  std::string scheme;               // lower case
  std::optional<std::string> host;  // none without "//"; http(s) hosts in lower case
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The address, or the parser's message ("relative URL without a base", "invalid URL").
struct AddressError {
  std::string message;
};
std::optional<Address> parse_address(std::string_view text, AddressError* error = nullptr);

}  // namespace noreth::shell
