#pragma once
// Random UUIDs (version 4, RFC 9562) from the kernel's random source.
#include <string>

namespace noreth {

// A new random UUID in its hyphenated lowercase form (36 characters).
std::string uuid_v4();

}  // namespace noreth
