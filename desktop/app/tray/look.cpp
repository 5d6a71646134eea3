/*
 * Reduces the agent's status and folder list to one appearance, then paints that appearance onto a
 * copy of the icon. `look` is a chain of early returns in which the first match wins, so the order
 * of its rules is their precedence. `draw` either greys the whole copy or blends a badge into it
 * pixel by pixel, with the colour from `dot_colour` and the results stored through `byte`. Neither
 * keeps state between calls.
 */
#include "desktop/app/tray/look.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/app/agent/read.hpp"
#include "desktop/app/agent/status.hpp"

namespace noreth::app::tray {

using json = nlohmann::json;
using agent::count;
using agent::list;
using agent::text_is;

Look look(bool unreachable, const json& status, const json* folders) {
  if (unreachable) return Look::Offline;
  // Needs a real false: a "signed_in" of "x" falls through to the later rules.
  if (agent::boolean_is(status, "signed_in", false)) return Look::Attention;
  const json& spaces = list(&status, "spaces");
  const json& items = list(folders, "items");
  if (std::ranges::any_of(spaces, [](const json& s) { return count(s, "errors") != 0; }))
    return Look::Error;
  if (std::ranges::any_of(items, [](const json& f) { return text_is(f, "state", "error"); }))
    return Look::Error;
  if (std::ranges::any_of(items, [](const json& f) { return !list(&f, "problems").empty(); }))
    return Look::Attention;
  // Compares the summary, not the "paused" field, so a status with "paused" false whose one space
  // is in state "paused" also gives Paused.
  if (agent::summary(agent::Reply(status)) == agent::kPaused) return Look::Paused;
  if (std::ranges::any_of(spaces, [](const json& s) { return text_is(s, "state", "offline"); }))
    return Look::Offline;
  if (std::ranges::any_of(spaces, [](const json& s) {
        return count(s, "uploading") + count(s, "pending_ops") != 0;
      }))
    return Look::Syncing;
  if (std::ranges::any_of(items, [](const json& f) {
        return count(f, "uploading") + count(f, "downloading") + count(f, "pending") != 0 ||
               text_is(f, "state", "scanning");
      }))
    return Look::Syncing;
  return Look::UpToDate;
}

namespace {

struct Colour {
  double r, g, b;
};

// Error takes the default; `draw` returns before this call for UpToDate and Offline.
Colour dot_colour(Look look) {
  switch (look) {
    case Look::Syncing:
      return {37, 99, 235};
    case Look::Paused:
      return {113, 113, 122};
    case Look::Attention:
      return {217, 119, 6};
    default:
      return {220, 38, 38};
  }
}

double clamp(double v) {
  return std::clamp(v, 0.0, 255.0);
}

// Stored into a byte: the fraction dropped after the clamp.
std::uint8_t byte(double v) {
  return static_cast<std::uint8_t>(clamp(v));
}

}  // namespace

Picture draw(const Picture& base, Look look) {
  Picture out = base;
  // Widened to 64 bits before `pixel` multiplies: 65536 by 65536 pixels would wrap to 0 in 32.
  const std::uint64_t w = base.width, h = base.height;
  if (look == Look::UpToDate || w == 0 || h == 0) return out;
  std::vector<std::uint8_t>& px = out.rgba;
  // A pixel is touched only when all four of its bytes lie in the buffer.
  const auto pixel = [&](std::uint64_t x, std::uint64_t y) -> std::uint8_t* {
    const std::uint64_t at = (y * w + x) * 4;
    return at + 4 <= px.size() ? px.data() + at : nullptr;
  };

  if (look == Look::Offline) {
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        std::uint8_t* p = pixel(x, y);
        if (p == nullptr) continue;
        const std::uint8_t g = byte(0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2]);
        p[0] = p[1] = p[2] = g;
        p[3] = byte(std::round(0.5 * p[3]));
      }
    }
    return out;
  }

  // The badge scales with the shorter side. At 32 pixels the centre is (24.32, 23.68), the dot's
  // radius 6.72 and the clearance circle's 9.6.
  const double s = static_cast<double>(std::min(w, h));
  const double cx = 0.76 * s, cy = 0.74 * s, r = 0.21 * s, q = 0.30 * s;
  const Colour colour = dot_colour(look);
  const double k_colour[3] = {colour.r, colour.g, colour.b};
  // Sixteen sample points per pixel smooth the edges: 8 of them inside the dot give a coverage of
  // 0.5.
  static constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = pixel(x, y);
      if (p == nullptr) continue;
      int in_dot = 0, in_clearance = 0, in_glyph = 0;
      for (const double i : kOffsets) {
        for (const double j : kOffsets) {
          const double dx = static_cast<double>(x) + i - cx;
          const double dy = static_cast<double>(y) + j - cy;
          const double d = std::sqrt(dx * dx + dy * dy);
          in_dot += d <= r ? 1 : 0;
          in_clearance += d <= q ? 1 : 0;
          // Two upright bars, mirrored about the centre; at 32 pixels they span 1.08 to 3.76
          // sideways and 4.17 up and down.
          if (look == Look::Paused && std::abs(dy) <= 0.62 * r && std::abs(dx) >= 0.16 * r &&
              std::abs(dx) <= 0.56 * r) {
            ++in_glyph;
          }
        }
      }
      const double c = in_dot / 16.0;
      // What is left of the icon's own alpha once the clearance circle has cut into it.
      const double a_b = (1.0 - in_clearance / 16.0) * p[3] / 255.0;
      const double g = in_glyph / 16.0;
      const double a = c + (1.0 - c) * a_b;
      // At zero alpha the division below has no divisor, so the colour bytes stay as they were.
      if (a > 0) {
        for (int ch = 0; ch < 3; ++ch) {
          const double mark = k_colour[ch] * (1.0 - g) + 255.0 * g;
          // The sum is weighted by alpha; dividing by `a` brings it back to straight alpha.
          p[ch] = byte(std::round((mark * c + p[ch] * a_b * (1.0 - c)) / a));
        }
      }
      p[3] = byte(std::round(255.0 * a));
    }
  }
  return out;
}

}  // namespace noreth::app::tray
