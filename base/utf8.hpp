#pragma once
// UTF-8 checks for names and texts that come from the file system.
#include <string>
#include <string_view>

namespace noreth::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommended practice).
std::string lossy(std::string_view bytes);
// The characters of the bytes, in order: each well-formed sequence gives its scalar value, each
// byte of an ill-formed subpart gives U+DC00 plus the byte (a lone surrogate, which well-formed
// text cannot hold), so distinct byte strings give distinct sequences.
std::u32string code_points(std::string_view bytes);

}  // namespace noreth::utf8
