// Device identity and registration.
#include "agent/core/engine/device.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;

TEST(DeviceUuid, StableAndVersionFiveLayout) {
  const std::string a = engine::device_uuid("machine", "acct", "space");
  // Pins the exact derivation. A change to the prefix, separator, part order or bit handling shows
  // up here, even if the result is still stable.
  EXPECT_EQ(a, "72ed6e8d-e9c0-53c1-bbbb-ea260883e05f");  // computed independently
  EXPECT_EQ(a, engine::device_uuid("machine", "acct", "space"));
  EXPECT_NE(a, engine::device_uuid("machine", "acct", "space2"));
  EXPECT_NE(a, engine::device_uuid("machin", "eacct", "space"));  // parts stay apart
  // Empty and very short inputs must give the same layout as ordinary ones.
  for (const auto& u : {a, engine::device_uuid("", "", ""), engine::device_uuid("m", "x", "y")}) {
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the top two bits are 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[14], '5');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(DeviceFingerprint, JoinsTheDescription) {
  DeviceKind kind{.model = "X1", .form_factor = std::nullopt, .os_version = "12"};
  // The literal is split before "12" because a hex escape takes in every hex digit that follows:
  // "\x1f12" would be read as one character. The missing form factor shows as two separators in a
  // row. The text contains the app version, so it has to change along with kAppVersion.
  EXPECT_EQ(engine::device_fingerprint("Laptop", kind),
            "Laptop\x1f"
            "0.2.1\x1fX1\x1f\x1f"
            "12");
  EXPECT_EQ(engine::device_fingerprint("Laptop", {}),
            "Laptop\x1f"
            "0.2.1\x1f\x1f\x1f");
}

// Runs the real registration against one scripted reply. `engine` is declared after `dir`, `api`
// and `reply` because its initialiser calls open(), which uses the first two and installs a
// handler that returns the third.
struct RegisterTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  Result<json> reply = json{{"device_id", "dev-1"}};
  std::shared_ptr<Engine> engine = open(std::string("machine-1"));

  std::shared_ptr<Engine> open(std::optional<std::string> machine) {
    EngineConfig config(dir.path(), "acct", "space");
    config.device_name = "Laptop";
    config.machine_id = std::move(machine);
    // Reads `reply` when a request arrives, so assigning it later changes the next answer without
    // opening the engine again.
    api->handler = [this](const FakeApi::Call&) { return reply; };
    return Engine::open(config, api).value();
  }
  Result<void> register_device() { return async::testing::block_on(engine->register_device()); }
  // An empty optional means that the key was never written, which the tests keep apart from a
  // stored empty text.
  std::optional<std::string> meta(const std::string& key) {
    return engine->db()->meta(key).value();
  }
};

TEST_F(RegisterTest, RegistersOncePerDescription) {
  ASSERT_TRUE(register_device());
  // The second call finds the stored id and an equal fingerprint, so it sends nothing.
  ASSERT_TRUE(register_device());
  auto calls = api->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, Method::Post);
  EXPECT_EQ(calls[0].path, "/drive/devices");
  const std::string uuid = engine::device_uuid("machine-1", "acct", "space");
  // Compares the serialised text, which also shows that unknown model, form factor and OS version
  // are left out and not sent as null.
  EXPECT_EQ(calls[0].body->dump(),
            json({{"appVersion", "0.2.1"}, {"id", uuid}, {"name", "Laptop"}, {"platform", "linux"}})
                .dump());
  EXPECT_EQ(meta("device_id"), "dev-1");
  EXPECT_EQ(meta("device_uuid"), uuid);
  EXPECT_EQ(meta("device_registered"), engine::device_fingerprint("Laptop", {}));

  // A description that becomes known later registers again, with the same identity.
  engine->set_device_kind(DeviceKind{.model = "X1", .form_factor = "laptop", .os_version = "12"});
  // The new kind changes the fingerprint, so this call sends a request; the one after it matches
  // again and the total stays at 2.
  ASSERT_TRUE(register_device());
  ASSERT_TRUE(register_device());
  calls = api->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body->dump(), json({{"appVersion", "0.2.1"},
                                         {"formFactor", "laptop"},
                                         {"id", uuid},
                                         {"model", "X1"},
                                         {"name", "Laptop"},
                                         {"osVersion", "12"},
                                         {"platform", "linux"}})
                                       .dump());
}

TEST_F(RegisterTest, RegistersAgainWithoutAStoredDeviceId) {
  // The fingerprint is current and the id is empty, so the missing id alone must cause the
  // request.
  ASSERT_TRUE(engine->db()->set_meta("device_id", ""));
  ASSERT_TRUE(
      engine->db()->set_meta("device_registered", engine::device_fingerprint("Laptop", {})));
  ASSERT_TRUE(register_device());
  EXPECT_EQ(api->calls().size(), 1u);
}

TEST_F(RegisterTest, ReadsTheDeviceIdFromEitherPlace) {
  struct Case {
    json reply;
    std::optional<std::string> id;
  };
  // The nested id is used when "device_id" is absent or is a number. With neither readable, or
  // with an answer that is an array, registration fails.
  const std::vector<Case> cases = {
      {{{"device", {{"id", "d2"}}}}, "d2"},
      {{{"device_id", 7}, {"device", {{"id", "d3"}}}}, "d3"},
      {{{"device_id", 7}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    // An earlier successful case leaves a matching fingerprint behind, and with an id still stored
    // the next case would send no request. The empty text is also what a failing case must leave
    // untouched.
    ASSERT_TRUE(engine->db()->set_meta("device_id", ""));
    reply = c.reply;
    auto r = register_device();
    if (c.id) {
      ASSERT_TRUE(r) << c.reply;
      EXPECT_EQ(meta("device_id"), c.id);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), Error::invalid("Device id"));
      EXPECT_EQ(meta("device_id"), "");
    }
  }
}

TEST_F(RegisterTest, FailedRequestsKeepTheOldRegistration) {
  reply = fail(Error::api("unavailable", 503));
  auto r = register_device();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("unavailable", 503));
  // The id and fingerprint are written after a readable answer, so a 503 leaves both unset and the
  // next call tries again.
  EXPECT_EQ(meta("device_id"), std::nullopt);
  EXPECT_EQ(meta("device_registered"), std::nullopt);
  EXPECT_TRUE(meta("device_uuid"));  // made once, kept
}

TEST_F(RegisterTest, WithoutMachineIdARandomUuidIsKept) {
  // Lets go of the first engine before another opens the same directory. Assigning directly would
  // have both alive during open().
  engine.reset();
  engine = open(std::nullopt);
  ASSERT_TRUE(register_device());
  const auto uuid = meta("device_uuid");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->size(), 36u);
  // Version 4 marks a random UUID, where one derived from a machine id has a 5 here.
  EXPECT_EQ((*uuid)[14], '4');
  engine->set_device_kind(DeviceKind{.model = "new"});
  ASSERT_TRUE(register_device());
  auto calls = api->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The changed kind forces a second registration. It must reuse the stored UUID, since a newly
  // drawn one would look like another device.
  EXPECT_EQ((*calls[1].body)["id"], *uuid);
}

// The device's own roots leave the item view once the device id is known.
TEST_F(RegisterTest, RefreshesHiddenIdsWithTheNewDeviceId) {
  Node root = testing::make_folder("mine");
  // Equals the id in the scripted reply. The folder is stored before registering, so the refresh
  // at the end of register_device can find it.
  root.device_id = "dev-1";
  ASSERT_TRUE(engine->db()->put_remote(root));
  ASSERT_TRUE(register_device());
  EXPECT_EQ(engine->db()->provider_hidden, (std::vector<std::string>{"mine"}));
}

}  // namespace
}  // namespace noreth
