// Where the application finds the agent: the override variable, else the agent's own default.
#include "desktop/app/ids.hpp"

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace noreth::app {
namespace {

namespace fs = std::filesystem;

// Sets or unsets variables for one test and puts them back afterwards.
class Environment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    // Setting a name twice keeps the first saved value, since a later one would be the test's own.
    // A variable that was unset is saved as nullopt, which makes the destructor unset it again.
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(IdsTest, TheDataDirectoryFollowsTheOverrideElseTheAgentsDefault) {
  struct Case {
    std::optional<std::string> group, xdg, home;
    fs::path container;
  };
  // A relative XDG_DATA_HOME ("data") is passed over in favour of HOME, and with neither variable
  // the path starts at ".". The \xff rows show that a byte which is not UTF-8 comes through
  // unchanged.
  const Case cases[] = {
      {"/tmp/x", "/data", "/home/u", "/tmp/x"},
      {"", "/data", "/home/u", ""},
      {"rel/dir", std::nullopt, "/home/u", "rel/dir"},
      {std::string("/tmp/\xff"), std::nullopt, std::nullopt, std::string("/tmp/\xff")},
      {std::nullopt, "/data", "/home/u", "/data/noreth-drive"},
      {std::nullopt, "data", "/home/u", "/home/u/.local/share/noreth-drive"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/noreth-drive"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of the round, so the next case starts from the process's own variables.
    Environment env;
    env.set("NORETH_DRIVE_GROUP_CONTAINER", c.group);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(ids::container(), c.container);
    EXPECT_EQ(ids::socket_path(), c.container / "drive" / "agent.sock");
    EXPECT_EQ(ids::logs_dir(), c.container / "drive" / "logs");
  }
  Environment env;
  env.set("NORETH_DRIVE_GROUP_CONTAINER", "");
  // Joining onto an empty container adds no leading slash, so the socket path is relative to the
  // working directory.
  EXPECT_EQ(ids::socket_path(), fs::path("drive/agent.sock"));
}

}  // namespace
}  // namespace noreth::app
