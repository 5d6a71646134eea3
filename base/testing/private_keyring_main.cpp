// The main of test programs that use the secret store: they run against a real gnome-keyring on
// a private D-Bus session of their own. Unless it already runs inside one, the program starts
// itself again under dbus-run-session, with an unlocked keyring (empty password) and HOME and
// the XDG folders in a scratch folder, so that neither the user's keyring nor a neighbouring
// test's is touched.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* kMarker = "NORETH_PRIVATE_KEYRING";

bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

int run_on_private_bus(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "noreth-keyring-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path scratch = pattern;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    for (const char* sub : {"data", "config", "cache", "run"}) {
      std::filesystem::create_directories(scratch / sub);
    }
    std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
    ::setenv(kMarker, "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    std::vector<const char*> args = {
        "dbus-run-session", "--", "sh", "-c",
        "echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
        "\"$@\""};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.push_back(self.c_str());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::getenv(kMarker) == nullptr && !only_listing(argc, argv)) {
    return run_on_private_bus(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
