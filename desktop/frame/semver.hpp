#pragma once
// Semantic versions: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+", read strictly (no leading zeros in numbers, no empty identifiers).
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/frame/error.hpp"

namespace frame {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // the text after "-", without it; empty when there is none
  std::string build;  // the text after "+", without it; empty when there is none

  static Result<SemVer> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace frame
