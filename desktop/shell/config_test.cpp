/*
 * Checks how service addresses are chosen, cleaned and kept, which hosts belong to the site, and
 * that the descriptor is required. The first test uses a variable of its own through env_url, so
 * it leaves the once-per-process bases untouched for the second.
 */
#include "desktop/shell/config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/shell/test_descriptor.hpp"

namespace noreth::shell {
namespace {

TEST(ShellConfigTest, EnvironmentOverridesOfServiceAddresses) {
  struct Case {
    const char* value;  // null: unset
    std::string base;
    std::string host;
  };
  const std::vector<Case> cases = {
      {nullptr, "https://fallback.example", "fallback.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "127.0.0.1"},
      {"https://API.Example.COM/base/", "https://API.Example.COM/base", "api.example.com"},
      {"api.example.com", "https://fallback.example", "fallback.example"},
      {"HTTPS://api.example.com", "https://fallback.example", "fallback.example"},
      {"ftp://api.example.com", "https://fallback.example", "fallback.example"},
      {"https://", "https:", ""},
      {"https:////", "https:", ""},
      {"https://x.example/?q=1#f", "https://x.example/?q=1#f", "x.example"},
      {"http://bad\xff.example", "https://fallback.example", "fallback.example"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("NORETH_TEST_BASE");
    } else {
      ::setenv("NORETH_TEST_BASE", c.value, 1);
    }
    const std::string base = config::env_url("NORETH_TEST_BASE", "https://fallback.example/");
    EXPECT_EQ(base, c.base) << (c.value ? c.value : "unset");
    EXPECT_EQ(config::host_of(base), c.host) << base;
  }
}

// The variables must be set before the first call, because that call fixes each value for the rest
// of the process.
TEST(ShellConfigTest, BasesAreWorkedOutOnceOnFirstUse) {
  config::set(testing::kSpec);
  ::setenv("NORETH_API", "http://localhost:9/", 1);
  ::unsetenv("NORETH_UPDATES");
  ::unsetenv("NORETH_AUTH");
  EXPECT_EQ(config::api_base(), "http://localhost:9");
  EXPECT_EQ(config::api_host(), "localhost");
  EXPECT_EQ(updates::base(), "https://updates.noreth.com");
  ::setenv("NORETH_API", "http://other:1", 1);
  ::setenv("NORETH_UPDATES", "http://later", 1);
  EXPECT_EQ(config::api_base(), "http://localhost:9");
  EXPECT_EQ(updates::base(), "https://updates.noreth.com");
  EXPECT_EQ(config::auth_base(), "https://accounts.noreth.com");
  // A second descriptor is ignored.
  Spec other = testing::kSpec;
  other.title = "Other";
  config::set(other);
  EXPECT_EQ(config::spec().title, "Noreth Drive");
}

// ".noreth.com" passes because the byte before the domain is a dot; in "evilnoreth.com" it is "l".
TEST(ShellConfigTest, TheMakersSite) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"noreth.com", true},       {"drive.noreth.com", true},
      {"a.b.noreth.com", true},   {"evilnoreth.com", false},
      {"noreth.com.evil", false}, {"noreth.co", false},
      {"NORETH.COM", false},      {"", false},
      {".noreth.com", true},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(config::noreth_site(host), want) << host;
}

// GoogleTest runs suites named *DeathTest first, so no other test has installed a descriptor yet.
TEST(ShellConfigDeathTest, ReadingTheDescriptorBeforeItIsSetStops) {
  EXPECT_DEATH(config::spec(), "noreth_shell::config::set runs before anything else");
}

}  // namespace
}  // namespace noreth::shell
