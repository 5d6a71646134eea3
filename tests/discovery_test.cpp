// Discovery against the local drive service: one engine per drive space of the signed-in
// account, the registry, restarts on a change of account or service, the offline start.
#include <gtest/gtest.h>

#include "tests/agent_fixture.hpp"

namespace noreth::testing {
namespace {

using devserver::AccountSpace;

class DiscoveryTest : public AgentDriveTest {};

TEST_F(DiscoveryTest, StartsOneEnginePerDriveSpace) {
  set_spaces("acct", {{"main", "My Drive", "drive"},
                      {"pics", "Photos", "photos"},
                      {"team", "", "drive"},
                      {"zed", "", "drive"}});
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"main", "team", "zed"}); }));
  EXPECT_EQ(engine("main")->config().space_name, "My Drive");
  EXPECT_EQ(engine("team")->config().space_name, "");
  EXPECT_EQ(agent->reported_account(), "acct");
  EXPECT_EQ(registry(), (Registry{"acct", {{"main", "My Drive"}, {"team", ""}, {"zed", ""}}}));
  EXPECT_TRUE(log.has("space main: started"));
  EXPECT_TRUE(log.has("space team: started"));
  ASSERT_TRUE(eventually([&] { return received_count("status team") >= 1; }));
  EXPECT_GE(received_count("status main"), 1u);

  // Each engine syncs through a token of its own space, exchanged once.
  ASSERT_TRUE(eventually([&] {
    auto e = engine("main");
    return e->db()->meta("cursor").value().has_value();
  }));
  EXPECT_EQ(exchanges("main"), 1u);
  EXPECT_EQ(exchanges("pics"), 0u);
}

// Elements of other kinds are passed over; a drive space without a text name is "Drive".
TEST_F(DiscoveryTest, ASpaceWithoutNameIsCalledDrive) {
  server->script("GET", "/v1/spaces",
                 devserver::Fault{.status = 200,
                                  .body = R"({"spaces":[{"id":"a","kind":"drive"},)"
                                          R"({"id":"b","kind":"drive","name":7},)"
                                          R"({"id":"c","kind":"other"},{"kind":"drive2"},5]})"});
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"a", "b"}); }));
  EXPECT_EQ(registry(), (Registry{"acct", {{"a", "Drive"}, {"b", "Drive"}}}));
}

TEST_F(DiscoveryTest, AnswersThatAreNotUnderstoodFailThePass) {
  struct Case {
    std::string path;
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"/v1/me", R"({"user":{}})", "discovery: invalid"},
      {"/v1/me", R"({"id":"acct"})", "discovery: invalid"},
      {"/v1/spaces", R"({"spaces":{}})", "discovery: invalid"},
      {"/v1/spaces", R"({"spaces":[{"id":"ok","kind":"drive"},{"id":5,"kind":"drive"}]})",
       "discovery: invalid"},
  };
  for (const auto& c : cases) {
    server->script("GET", c.path, devserver::Fault{.status = 200, .body = c.body});
    LogTail tail;
    start(session());
    wait_passes(1);
    EXPECT_TRUE(agent->engines().value().empty()) << c.body;
    EXPECT_EQ(tail.count(c.line), 1u) << c.body;
    EXPECT_EQ(registry(), std::nullopt);
    stop_agent();
  }
}

TEST_F(DiscoveryTest, ASecondSpaceAppearingStartsASecondEngine) {
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"main"}); }));
  auto first = engine("main");

  set_spaces("acct", {{"main", "My Drive", "drive"}, {"second", "Second", "drive"}});
  another_pass();
  ASSERT_TRUE(eventually([&] { return running({"main", "second"}); }));
  EXPECT_EQ(engine("main"), first);  // the first engine goes on
  EXPECT_TRUE(eventually([&] {
    return registry() == Registry{"acct", {{"main", "My Drive"}, {"second", "Second"}}};
  }));

  // A space the service no longer lists keeps its engine; the registry drops it. The pass that
  // started the second engine may still be ending when the session changes and be the pass
  // counted, so the test waits for the registry the next pass writes.
  set_spaces("acct", {{"second", "Second", "drive"}});
  another_pass();
  EXPECT_TRUE(
      eventually([&] { return registry() == Registry{"acct", {{"second", "Second"}}}; }));
  EXPECT_TRUE(running({"main", "second"}));
}

TEST_F(DiscoveryTest, AnotherAccountRestartsTheEngines) {
  server->with_state([](devserver::State& s) {
    devserver::allow_session(s, "sess-other", "other");
    s.accounts.set_spaces("other", {{"b1", "Team B", "drive"}});
  });
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"main"}); }));
  std::weak_ptr<Engine> first = engine("main");

  another_pass(session("sess-other"));
  ASSERT_TRUE(eventually([&] { return running({"b1"}); }));
  EXPECT_TRUE(eventually([&] { return first.expired(); }));
  EXPECT_EQ(log.count("session: another account, restarting the spaces"), 1u);
  EXPECT_EQ(agent->reported_account(), "other");
  EXPECT_EQ(registry(), (Registry{"other", {{"b1", "Team B"}}}));
}

TEST_F(DiscoveryTest, AnotherServiceOriginRestartsTheEngines) {
  auto other = start_service();
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"main"}); }));
  std::weak_ptr<Engine> first = engine("main");

  another_pass(Session{"sess-1", other->origin(), std::nullopt});
  ASSERT_TRUE(eventually([&] {
    auto e = agent->engine("main");
    return e && *e != first.lock() && (*e)->config().service_origin == other->origin();
  }));
  EXPECT_TRUE(eventually([&] { return first.expired(); }));
  EXPECT_EQ(log.count("session: another server, restarting the spaces"), 1u);
  EXPECT_GE(other->request_count(), 2u);  // "/me" and "/spaces" of the new service
  // The engine of the new service exchanges its token there.
  ASSERT_TRUE(eventually([&] {
    return other->with_state([](devserver::State& s) { return s.accounts.exchanges("main"); }) ==
           1u;
  }));
  stop_agent();  // before the other service goes
}

// The service cannot be reached: the spaces come from the configuration or the registry, only
// while nothing runs and only when the session's account agrees.
TEST_F(DiscoveryTest, AStartWithoutNetworkRunsTheKnownSpaces) {
  struct Case {
    std::string name;
    std::optional<Registry> registry;
    std::optional<std::string> configured_account;
    std::vector<SpaceConfig> configured_spaces;
    std::optional<std::string> session_account;
    std::vector<std::string> running;
  };
  const Case cases[] = {
      {"registry", Registry{"acct", {{"main", "My Drive"}, {"b", "B"}}}, std::nullopt, {},
       std::nullopt, {"b", "main"}},
      {"registry of the session's account", Registry{"acct", {{"main", "My Drive"}}},
       std::nullopt, {}, "acct", {"main"}},
      {"registry of another account", Registry{"acct", {{"main", "My Drive"}}}, std::nullopt,
       {}, "someone", {}},
      {"configured spaces, registry not read", Registry{"acct", {{"main", "My Drive"}}}, "cfg",
       {{"c1", "Configured"}}, std::nullopt, {"c1"}},
      {"no registry", std::nullopt, std::nullopt, {}, std::nullopt, {}},
  };
  auto gone = start_service();
  const std::string offline = gone->origin();
  gone.reset();  // nothing listens there any more
  for (const auto& c : cases) {
    TempDir root;
    Config cfg = config();
    cfg.group_container = root.path();
    cfg.account = c.configured_account;
    cfg.spaces = c.configured_spaces;
    if (c.registry) {
      std::filesystem::create_directories(root / "drive");
      ASSERT_TRUE(save_registry(root / "drive", *c.registry).has_value());
    }
    LogTail tail;
    start(Session{"sess-1", offline, c.session_account}, cfg);
    wait_passes(1);
    if (!c.running.empty()) {
      EXPECT_TRUE(eventually([&] { return running(c.running); })) << c.name;
    }
    // More passes fail alike: one line for the run of equal failures.
    another_pass();
    another_pass();
    EXPECT_TRUE(running(c.running)) << c.name;
    EXPECT_EQ(tail.count("discovery: offline"), 1u) << c.name;
    if (c.registry) {
      EXPECT_EQ(read_registry(root / "drive").value(), c.registry) << c.name;
    }
    stop_agent();
  }
}

TEST_F(DiscoveryTest, ATokenOfAnotherAccountSyncsNothing) {
  start(session("sess-1", "someone-else"));
  wait_passes(1);
  another_pass();
  EXPECT_TRUE(agent->engines().value().empty());
  EXPECT_EQ(log.count("session: the token is another account's than set_session said; not syncing"),
            2u);
  EXPECT_EQ(received_count("auth_needed"), 2u);
  EXPECT_EQ(registry(), std::nullopt);
}

TEST_F(DiscoveryTest, WithoutAUsableSessionEveryPassAsksForOne) {
  // No session at all, then a token the service refuses.
  start(std::nullopt);
  wait_passes(1);
  another_pass(std::nullopt);
  EXPECT_EQ(received_count("auth_needed"), 2u);
  EXPECT_TRUE(log.lines().empty());

  another_pass(session("revoked"));
  another_pass(session("revoked"));
  EXPECT_EQ(received_count("auth_needed"), 4u);
  EXPECT_EQ(log.count("discovery: auth_needed"), 1u);
  EXPECT_TRUE(agent->engines().value().empty());
}

TEST_F(DiscoveryTest, ConfiguredSpacesLimitWhatStarts) {
  set_spaces("acct", {{"main", "My Drive", "drive"}, {"extra", "Extra", "drive"}});
  Config cfg = config();
  cfg.account = "cfg-account";  // plays no part while the service answers
  cfg.spaces = {{"main", "Mine"}};
  start(session(), cfg);
  ASSERT_TRUE(eventually([&] { return running({"main"}); }));
  another_pass();
  EXPECT_TRUE(running({"main"}));
  EXPECT_EQ(registry(), (Registry{"acct", {{"main", "My Drive"}, {"extra", "Extra"}}}));
  EXPECT_EQ(agent->reported_account(), "acct");
}

TEST_F(DiscoveryTest, APausedAgentStartsItsEnginesPaused) {
  std::filesystem::create_directories(dir / "drive");
  const Settings paused{std::nullopt, true, std::nullopt};
  ASSERT_TRUE(paused.save(dir / "drive/settings.json").has_value());
  start(session());
  ASSERT_TRUE(eventually([&] { return running({"main"}); }));
  EXPECT_TRUE(engine("main")->paused());
}

// A pass that was under way when the user signed out must not save the registry or start
// engines after the sign-out stopped them.
TEST_F(DiscoveryTest, APassUnderWayDuringASignOutIsDropped) {
  auto gate = std::make_shared<devserver::Gate>();
  server->with_state([&](devserver::State& s) { s.accounts.spaces_gate = gate; });
  start(session());
  ASSERT_TRUE(gate->wait_for_held(1));

  ASSERT_TRUE(async::testing::block_on(agent->sign_out()).has_value());
  EXPECT_EQ(received_count("auth_needed"), 1u);  // the sign-out's own
  gate->open();

  // The stale pass ends; the next one finds no session and asks for one.
  ASSERT_TRUE(eventually([&] { return received_count("auth_needed") >= 2; }));
  EXPECT_TRUE(agent->engines().value().empty());
  EXPECT_FALSE(agent->running("main"));
  EXPECT_EQ(registry(), std::nullopt);
  EXPECT_FALSE(log.has("space main: started"));
  EXPECT_EQ(exchanges("main"), 0u);
}

}  // namespace
}  // namespace noreth::testing
