#pragma once
// The script that every frame of a window gets before its own scripts: the page's side of
// commands and events, `window.__TRELLIS__` with `invoke(name, args)` and
// `listen(name, handler)`.
#include <string_view>

namespace frame {

extern const std::string_view kPageApiScript;
// Run in the isolated event world with the arguments `origin` and `message` (the event and its
// payload as JSON text): hands the message to the page only when the page is of the origin.
extern const std::string_view kEventDeliveryScript;

}  // namespace frame
