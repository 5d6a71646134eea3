#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace noreth {

// A new random UUID (version 4) in its hyphenated lowercase form, 36 characters.
std::string random_uuid();
// Fills the bytes from the kernel's random source (getrandom); a failure ends the program.
void random_bytes(std::span<std::uint8_t> out);
// The version-4 UUID text of 16 bytes: the high half of byte 6 becomes 4 and the top two bits of
// byte 8 become 10 (the RFC 4122 variant); then lowercase hexadecimal in groups 8-4-4-4-12.
std::string uuid_v4(std::span<const std::uint8_t, 16> bytes);

// Whether the text is a UUID of any version: 32 hexadecimal digits (either case), bare or
// hyphenated as 8-4-4-4-12.
bool is_uuid(std::string_view text);

}  // namespace noreth
