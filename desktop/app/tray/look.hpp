#pragma once
// The tray picture's look: which of six appearances the agent's state calls for, and the
// picture of each, drawn in software from the application's icon (a coloured dot in the lower
// right corner, or the whole icon greyed and faded).
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace noreth::app::tray {

enum class Look : std::uint8_t {
  UpToDate = 0,   // the icon unchanged
  Syncing = 1,    // a blue dot
  Paused = 2,     // a grey dot with two white bars
  Attention = 3,  // an amber dot
  Error = 4,      // a red dot
  Offline = 5,    // greys at half opacity, no dot
};

// 8-bit RGBA, rows top to bottom, straight (not premultiplied) alpha.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Picture&, const Picture&) = default;
};

// The look for the latest refresh: `unreachable` when its "status" call failed (the status is
// then not read); `folders` is none when the "folders" call failed.
Look look(bool unreachable, const nlohmann::json& status, const nlohmann::json* folders);

// The picture of a look, the same size as `base`.
Picture draw(const Picture& base, Look look);

}  // namespace noreth::app::tray
