#pragma once
// The web application's files compiled into the program (generated at build time).
#include "desktop/frame/assets.hpp"

namespace noreth::app {

frame::EmbeddedAssets web_assets();

}  // namespace noreth::app
