/*
 * Computes the panel's corner from numbers alone, without touching a window. The icon is brought
 * to physical pixels, its centre picks the monitor, and the centre's position against the work
 * area gives a first corner, which is then limited to that area and rounded. With no monitor to go
 * by, the corner lies just below the icon and is not limited.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/app/panel.hpp"

namespace noreth::app::panel {

namespace {

// Rounded half away from zero and limited to a signed 32-bit number; not a number gives 0.
std::int32_t whole(double v) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so these checks come
  // before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// v limited to [low, high]; `low` when the range is empty.
double limit(double v, double low, double high) {
  // std::clamp requires low <= high, which fails when the work area is smaller than the panel with
  // its margins.
  if (high < low) return low;
  return std::clamp(v, low, high);
}

}  // namespace

Point place(const IconRect& icon, const std::vector<Monitor>& monitors,
            const std::optional<Monitor>& primary) {
  double factor = 1;
  if (icon.logical && primary && std::isfinite(primary->scale) && primary->scale > 0) {
    factor = primary->scale;
  }
  const double scale = icon.logical ? factor : 1;
  const double px = icon.x * scale, py = icon.y * scale;
  const double sw = icon.width * scale, sh = icon.height * scale;
  const double cx = px + sw * 0.5, cy = py + sh * 0.5;

  std::optional<Monitor> chosen;
  for (const Monitor& m : monitors) {
    // The far edges are excluded, so of two monitors meeting at x = 1920 only the right one holds
    // a centre there.
    if (m.full.x <= cx && cx < m.full.x + m.full.width && m.full.y <= cy &&
        cy < m.full.y + m.full.height) {
      chosen = m;
      break;
    }
  }
  if (!chosen) chosen = primary;
  if (!chosen) return Point{whole(px), whole(py + sh + kGap)};

  const Monitor& m = *chosen;
  const Area& work = m.work;
  const double w = kWidth * m.scale, h = kHeight * m.scale;
  double left = 0, top = 0;
  if (cx < work.x) {
    left = work.x + kMargin;
    top = py + sh - h;
  } else if (cx > work.x + work.width) {
    left = work.x + work.width - w - kMargin;
    top = py + sh - h;
  } else {
    left = cx - w * 0.5;
    // At scale 1 on a 1080 high monitor, an icon at y = 1050 has its centre below 540, so top is
    // 1050 - 480 - 6 = 564.
    top = m.full.y + m.full.height * 0.5 > cy ? py + sh + kGap : py - h - kGap;
  }
  const double x = limit(left, work.x + kMargin, work.x + work.width - w - kMargin);
  const double y = limit(top, work.y, work.y + work.height - h - kMargin);
  return Point{whole(x), whole(y)};
}

}  // namespace noreth::app::panel
