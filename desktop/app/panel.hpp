#pragma once
// The panel: a small window labelled "menubar" that drops out of the tray icon, shown beside
// the icon on the monitor that holds it and hidden by a second click. This application creates
// no such window, so both operations find none and return at once; what they do with one is
// kept here for a page that brings one.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/frame/app.hpp"

namespace noreth::app::panel {

inline constexpr std::string_view kWindow = "menubar";
inline constexpr std::string_view kEvent = "noreth-drive://panel";
inline constexpr double kWidth = 360;   // logical pixels
inline constexpr double kHeight = 480;  // logical pixels
inline constexpr double kMargin = 8;    // physical pixels to the work area's edges
inline constexpr double kGap = 6;       // physical pixels to the icon
inline constexpr std::chrono::milliseconds kReopenGuard{300};

// The tray icon's place on the screen, in physical pixels or (`logical`) in logical ones.
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool logical = false;
};

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};
// One monitor in physical pixels.
struct Monitor {
  Area full;
  Area work;  // without panels and docks
  double scale = 1;
};

struct Point {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Where the panel's top left corner goes, in physical pixels: beside the icon on the monitor
// whose full area holds the icon's centre (else the primary one), inside its work area.
Point place(const IconRect& icon, const std::vector<Monitor>& monitors,
            const std::optional<Monitor>& primary);

// The panel's optional shared state: when it was last hidden (for the re-open guard).
struct Panel {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> hidden_at;
};

// Hides the panel when it shows (main thread).
void hide(frame::App& app);
// Shows the panel beside the icon, or hides it when it shows (main thread).
void toggle(frame::App& app, const IconRect& icon);

}  // namespace noreth::app::panel
