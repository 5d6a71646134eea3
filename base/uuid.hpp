#pragma once
#include <string>
#include <string_view>

namespace noreth {

// A new random UUID (version 4) in its hyphenated lowercase form, 36 characters.
std::string random_uuid();

// Whether the text is a UUID of any version: 32 hexadecimal digits (either case), bare or
// hyphenated as 8-4-4-4-12.
bool is_uuid(std::string_view text);

}  // namespace noreth
