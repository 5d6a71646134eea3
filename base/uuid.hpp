#pragma once
#include <string>

namespace noreth {

// A new random UUID (version 4) in its hyphenated lowercase form, 36 characters.
std::string random_uuid();

}  // namespace noreth
