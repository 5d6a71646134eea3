#pragma once
// Base64 with the standard alphabet (RFC 4648, section 4), and the encoding of its URL-safe
// alphabet.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noreth::base64 {

// The encoding with "=" fill characters at the end.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// The URL and file name safe alphabet ("-" and "_" for "+" and "/"), without fill characters
// (RFC 4648, section 5).
std::string encode_url(std::span<const std::uint8_t> bytes);

// Reads the canonical encoding, with or without the fill characters: any character outside
// the alphabet (white space too), a misplaced "=", a length no encoding has, or unused bits
// that are not zero make it nothing.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace noreth::base64
