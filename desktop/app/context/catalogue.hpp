#pragma once
// The permission catalogue of the desktop application: the framework's core manifest, its nine
// core areas and the add-ons dialog, notification and opener.
#include "desktop/frame/permissions.hpp"

namespace noreth::app {

frame::Catalogue permission_catalogue();

}  // namespace noreth::app
