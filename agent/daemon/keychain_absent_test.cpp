// The secret store when there is no secret service at all: no session bus to reach.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/daemon/daemon_testing.hpp"
#include "agent/daemon/keychain.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

// Runs each test with a session bus address that leads nowhere: the socket path lies in the
// fixture's own temporary directory, where nothing creates it.
class KeychainAbsentTest : public ::testing::Test {
 protected:
  // The variables are set before the test body makes its first store call; without DISPLAY there
  // is no X display through which D-Bus could start a bus of its own.
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  testing::TempDir dir;
};

TEST_F(KeychainAbsentTest, EveryOperationIsUnavailable) {
  KeychainVault vault("test.absent");
  EXPECT_EQ(vault.load().error(), "Credential store unavailable");
  EXPECT_EQ(vault.save(Session{"t", "https://h", std::nullopt}).error(),
            "Credential store unavailable");
  EXPECT_EQ(vault.clear().error(), "Credential store unavailable");
  // The probe meets the same failure, here wrapped as Invalid.
  EXPECT_EQ(keychain::check("test.absent").error(),
            Error::invalid("Credential store unavailable"));
}

// A failed load is not fatal: the session stays empty, the failure text is kept for error(), and
// one line is logged.
TEST_F(KeychainAbsentTest, StartUpGoesOnSignedOut) {
  async::BlockingPool pool;
  testing::LogTail log;
  Sessions sessions(std::make_shared<KeychainVault>("test.absent"), &pool);
  async::testing::block_on(sessions.load());
  EXPECT_EQ(sessions.current(), std::nullopt);
  EXPECT_EQ(sessions.error(), "Credential store unavailable");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "session: couldn't read the Keychain: Credential store unavailable"});
  // Handing over a session: refused, and the agent stays signed out.
  auto set = async::testing::block_on(sessions.set(Session{"t", "https://h", std::nullopt}));
  // The caller gets a fixed API code instead of the store's text.
  EXPECT_EQ(set.error(), Error::api("keychain_unavailable", 500));
  EXPECT_EQ(sessions.current(), std::nullopt);
}

}  // namespace
}  // namespace noreth
