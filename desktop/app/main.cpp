// noreth-drive: the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app/descriptor.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/uninstall.hpp"

// The toolkit keeps caches until the process ends; leak reports of sanitizer builds at exit would
// be noise (and would change the exit status).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

// See desktop/sanitizer-suppressions.txt.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" NORETH_SANITIZER_SUPPRESSIONS;
}

namespace {

constexpr const char* kHelp =
    "usage: noreth-drive [noreth-drive://open/PATH]\n"
    "Runs the Noreth Drive desktop application: its window shows the drive's web app, and it\n"
    "keeps running when the window is closed. A second start brings the window back and hands\n"
    "it the noreth-drive: link given, if any. Ctrl-C or the menu's Quit item ends it. It needs a\n"
    "display (DISPLAY or WAYLAND_DISPLAY).\n"
    "\n"
    "  -h, --help    print this text\n"
    "  --uninstall   stop the sync agent and remove it from the login items, delete the stored\n"
    "                sign-in and session, move the data to the Trash, print a report and end\n"
    "\n"
    "NORETH_API, NORETH_AUTH and NORETH_UPDATES override the service addresses (http or https).\n";

bool wants_help(const std::vector<std::string>& args) {
  return args.size() == 2 && (args[1] == "--help" || args[1] == "-h");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Before anything touches the toolkit, which needs a display.
  if (wants_help(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  noreth::shell::config::set(noreth::app::SPEC);
  if (noreth::app::wants_uninstall(args)) noreth::app::uninstall::from_command_line();
  auto app = noreth::app::make_app();
  return app->run(argc, argv);
}
