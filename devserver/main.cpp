// noreth-drive-devserver: the local drive service as a program.
//
//   noreth-drive-devserver [--port N] [--token T]... [--session S]... [--account A] [--data DIR]
//                          [--page-max P]
//
// Serves on http://127.0.0.1:N (N = 0, the default, picks a free port) and prints the port
// on its first line. The drive belongs to account A ("acct" by default), whose one space is
// "main"; tokens T serve the drive requests, session tokens S the account requests (/me,
// /spaces and the switch to a space, which hands out a drive token). POST /dev/drive changes
// the drive. With --data the drive is kept on disk in DIR (drive.db), with the space tokens
// handed out, and a later start over the same DIR serves it again and accepts those tokens.
// --page-max (a test switch) answers at most P changes per feed page and P nodes per snapshot page,
// so that a small drive spans many pages. POST /dev/faults scripts faults into the next answers
// (see routes_dev.cpp). Stops on SIGTERM or SIGINT. A port another program listens on, or a data
// directory another service holds, is refused with a message on stderr and status 1, before
// anything is served or written. --help prints the options on stdout; a wrong argument prints the
// usage on stderr with status 2.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: noreth-drive-devserver [--port N] [--token T]... [--session S]... [--account A] "
    "[--data DIR] [--page-max P]\n";

constexpr const char* kHelp =
    "Runs the local stand-in for the drive service on http://127.0.0.1:N until SIGTERM or\n"
    "Ctrl-C, and prints N on its first line.\n"
    "\n"
    "  --port N      the port to listen on (0, the default: any free port); a port another\n"
    "                program listens on is refused\n"
    "  --token T     a bearer token the drive requests accept (repeatable)\n"
    "  --session S   a session token of account A for /v1/me, /v1/spaces and the switch to a\n"
    "                space, which hands out a drive token (repeatable)\n"
    "  --account A   the account the drive belongs to (default acct; its one space is main)\n"
    "  --data DIR    keep the drive on disk in DIR/drive.db and serve it again at the next\n"
    "                start; one service at a time may hold DIR\n"
    "  --page-max P  answer at most P changes per feed page and P nodes per snapshot page\n"
    "\n"
    "POST /dev/drive changes the drive as another user would, e.g.\n"
    "  curl -H 'Authorization: Bearer T' -d '{\"op\":\"list\",\"parent\":\"root\"}' "
    "http://127.0.0.1:N/dev/drive\n"
    "(ops: create_folder, create_file, edit, rename, move, trash, revoke_access, grant_access,\n"
    "space_access_changed, lose_space, regain_space, expire_cursors, list; see the README).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  noreth::devserver::Server::Options options;
  std::vector<std::string> sessions;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if ((arg == "--port" || arg == "--token" || arg == "--session" || arg == "--account" ||
         arg == "--data" || arg == "--page-max") &&
        i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--data") {
        options.data_dir = value;
        continue;
      }
      if (arg == "--token") {
        options.tokens.push_back(value);
        continue;
      }
      if (arg == "--session") {
        sessions.push_back(value);
        continue;
      }
      if (arg == "--account") {
        options.drive.account = value;
        continue;
      }
      char* end = nullptr;
      if (arg == "--page-max") {
        const long max = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || max < 1) return usage();
        options.drive.change_page_max = options.drive.snapshot_page_max =
            static_cast<std::size_t>(max);
        continue;
      }
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = noreth::devserver::Server::start(options);
  if (!server) {
    const std::string& detail = server.error().detail();
    std::fprintf(stderr, "noreth-drive-devserver: %s\n",
                 (detail.empty() ? server.error().display() : detail).c_str());
    return 1;
  }
  (*server)->with_state([&](noreth::devserver::State& state) {
    for (const auto& token : sessions) {
      noreth::devserver::allow_session(state, token, options.drive.account);
    }
  });
  std::printf("%d\n", (*server)->port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  (*server)->stop();
  return 0;
}
