#pragma once
// The framework's own page commands, by area: app, event, image, menu, notification, path,
// resources, tray, webview and window, called as "plugin:<area>|<command>". What each takes and
// answers is listed in desktop/app/page-api.md. The command authority has already let the call
// through; these answer it on the main thread (or later, for calls that wait on the desktop).
namespace frame {
class App;
class Invoke;
}  // namespace frame

namespace frame::core {

// Answers a "plugin:" call of one of the areas; false for an area or command it does not know.
bool run(App& app, const Invoke& call);

}  // namespace frame::core
