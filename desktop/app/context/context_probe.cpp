// Runs the desktop application's context step as its start-up does, and nothing after it.
//
//   noreth-drive-context-probe [--version-text T] [--window-pattern P]... [--stack-bytes N]
//
// The options replace the built-in version text, window patterns and stack size. On success it
// prints "context ready" with the number of allowed commands and exits 0; a failed build ends it
// as it ends the application: one line on standard error and status 101.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/context/context.hpp"
#include "desktop/app/context/web_assets.hpp"

int main(int argc, char** argv) {
  noreth::app::ContextInputs inputs;
  std::vector<std::string_view> patterns;
  std::size_t stack = noreth::app::kContextStack;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--version-text") {
      inputs.version_text = value;
    } else if (option == "--window-pattern") {
      patterns.emplace_back(value);
    } else if (option == "--stack-bytes") {
      stack = std::strtoull(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "noreth-drive-context-probe: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "noreth-drive-context-probe: an option lacks its value\n");
    return 2;
  }
  if (!patterns.empty()) inputs.window_patterns = patterns;

  const frame::Context context =
      noreth::app::context_or_exit(noreth::app::web_assets(), inputs, stack);
  std::printf("context ready: %zu allowed commands\n",
              context.authority.allow_list().allowed.size());
  return 0;
}
