// noreth-drive: the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app/descriptor.hpp"
#include "desktop/app/start.hpp"

// The toolkit keeps caches until the process ends; leak reports of sanitizer builds at exit would
// be noise (and would change the exit status).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

// See desktop/sanitizer-suppressions.txt.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" NORETH_SANITIZER_SUPPRESSIONS;
}

int main(int argc, char** argv) {
  noreth::shell::config::set(noreth::app::SPEC);
  const std::vector<std::string> args(argv, argv + argc);
  if (noreth::app::wants_uninstall(args)) {
    std::fprintf(stderr, "Noreth Drive: %s is not available in this version\n",
                 std::string(noreth::app::kUninstallSwitch).c_str());
    return 1;
  }
  auto app = noreth::app::make_app();
  return app->run(argc, argv);
}
