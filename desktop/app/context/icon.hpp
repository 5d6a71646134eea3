#pragma once
// The default window icon: 32 x 32 RGBA pixels in the program's read-only data.
#include <array>
#include <cstdint>

namespace noreth::app {

inline constexpr std::uint32_t kIconSize = 32;
extern const std::array<std::uint8_t, kIconSize * kIconSize * 4> kWindowIcon;

}  // namespace noreth::app
