#include "desktop/app/context/icon.hpp"

namespace noreth::app {
namespace {

// A blue rounded square with a white disc, drawn once by the compiler.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  constexpr int n = static_cast<int>(kIconSize);
  constexpr int radius = 7;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance outside the rounded square's inner rectangle, squared.
      const int dx = x < radius ? radius - x : (x > n - 1 - radius ? x - (n - 1 - radius) : 0);
      const int dy = y < radius ? radius - y : (y > n - 1 - radius ? y - (n - 1 - radius) : 0);
      const bool inside = dx * dx + dy * dy <= radius * radius;
      const int cx = 2 * x - (n - 1), cy = 2 * y - (n - 1);  // doubled, centred
      const bool disc = cx * cx + cy * cy <= 16 * 16;
      auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
      if (!inside) continue;  // transparent
      p[0] = disc ? 0xff : 0x1f;
      p[1] = disc ? 0xff : 0x5f;
      p[2] = disc ? 0xff : 0xd6;
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

constexpr std::array<std::uint8_t, kIconSize* kIconSize* 4> kWindowIcon = draw_icon();

}  // namespace noreth::app
