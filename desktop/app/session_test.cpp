// The session hand-over against a scripted agent on a real socket: what each token state asks
// of the agent, one offer per connection (the one its own call opened included), an agent that
// comes late or restarts, offers made again after failing on the way, and the lines that failures
// leave.
#include "desktop/app/session.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/app/testing/fake_agent.hpp"

namespace noreth::app::session {
namespace {

using json = nlohmann::json;
using shell::TokenState;
using testing::FakeAgent;
using namespace std::chrono_literals;

constexpr const char* kApi = "http://127.0.0.1:9";

json offer(const std::string& token) {
  return json{{"api", kApi}, {"token", token}};
}

TEST(HandOverTest, WhatEachTokenStateAsksOfTheAgent) {
  const TokenState not_loaded{};
  const TokenState out = TokenState::signed_out();
  const Step sign_out{"sign_out", json::object()};
  const auto set = [](const std::string& token) { return Step{"set_session", offer(token)}; };
  struct Case {
    std::string name;
    std::vector<TokenState> states;  // looked at in this order
    std::vector<std::optional<Step>> steps;
  };
  const std::vector<Case> cases = {
      {"not loaded yet, also on later looks", {not_loaded, not_loaded}, {{}, {}}},
      {"starting signed out never signs out", {out, out, not_loaded}, {{}, {}, {}}},
      {"a token is offered at every look",
       {TokenState::of("a"), TokenState::of("a")},
       {set("a"), set("a")}},
      {"a new token without a sign-out between",
       {TokenState::of("a"), TokenState::of("b")},
       {set("a"), set("b")}},
      {"one sign-out after an offer, then nothing until the next",
       {TokenState::of("a"), out, out, TokenState::of("c"), out},
       {set("a"), sign_out, {}, set("c"), sign_out}},
      {"not loaded between keeps the offer standing",
       {TokenState::of("a"), not_loaded, out},
       {set("a"), {}, sign_out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver hand_over(kApi);
    std::vector<std::optional<Step>> steps;
    for (const TokenState& state : c.states) steps.push_back(hand_over.evaluate(state));
    EXPECT_EQ(steps, c.steps);
    // The params are written api first.
    for (const auto& step : steps) {
      if (step && step->method == "set_session") {
        EXPECT_TRUE(step->params.dump().starts_with(R"({"api":)")) << step->params.dump();
      }
    }
  }
}

class SessionTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_.path() / "group" / "drive" / "agent.sock"; }

  agent::Agent link() {
    agent::LinkOptions options;
    options.first_delay = 10ms;
    options.max_delay = 50ms;
    return agent::Agent(runtime_.executor(), socket(), "0.2.4", options);
  }
  // Starts the hand-over on `token` (the fixture's watch by default); ready once it ended.
  std::future<void> follow(const agent::Agent& agent, std::chrono::milliseconds limit = kCallLimit,
                           std::optional<async::WatchReceiver<TokenState>> token = {}) {
    return asio::co_spawn(runtime_.executor(),
                          session::follow(agent, token ? *token : token_.subscribe(), kApi, limit),
                          asio::use_future);
  }
  agent::Reply call(const agent::Agent& agent, const std::string& method) {
    return asio::co_spawn(runtime_.executor(), agent.call(method, json::object(), 1h),
                          asio::use_future)
        .get();
  }

  static std::unique_ptr<FakeAgent> agent_at(const std::filesystem::path& socket) {
    // Scripted before it listens: a link that keeps trying may be there at once.
    return std::make_unique<FakeAgent>(socket,
                                       std::map<std::string, json>{
                                           {"hello", {{"result", {{"agent_version", "0.2.4"}}}}},
                                           {"set_session", {{"result", {{"signed_in", true}}}}},
                                           {"sign_out", {{"result", json::object()}}},
                                           {"status", {{"result", {{"signed_in", true}}}}},
                                       });
  }
  // What the agent read: "connection method params".
  static std::vector<std::string> seen(const FakeAgent& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      out.push_back(std::to_string(r.connection) + " " + r.method +
                    (r.method == "hello" ? "" : " " + r.params.dump()));
    }
    return out;
  }
  static bool wait_seen(const FakeAgent& fake, std::size_t count) {
    return FakeAgent::wait_for([&] { return fake.requests().size() >= count; });
  }

  noreth::testing::TempDir dir_;
  async::WatchSender<TokenState> token_{TokenState{}};
  Runtime runtime_{2};
};

TEST_F(SessionTest, TheOfferOpensTheConnectionItselfAndThatConnectionBringsNoSecondOne) {
  noreth::testing::StderrCapture err;
  auto fake = agent_at(socket());
  token_.send(TokenState::of("tok-a"));
  const agent::Agent agent = link();
  follow(agent);
  ASSERT_TRUE(wait_seen(*fake, 2));
  // A call of our own on the same connection: its answer comes after the offer's.
  ASSERT_TRUE(call(agent, "status"));
  token_.send(TokenState::of("tok-b"));
  ASSERT_TRUE(wait_seen(*fake, 4));
  token_.send(TokenState::signed_out());
  ASSERT_TRUE(wait_seen(*fake, 5));
  EXPECT_EQ(seen(*fake), (std::vector<std::string>{
                             "1 hello", "1 set_session " + offer("tok-a").dump(), "1 status {}",
                             "1 set_session " + offer("tok-b").dump(), "1 sign_out {}"}));
  EXPECT_EQ(agent.generation().get(), 1u);
  EXPECT_EQ(err.text(), "");
}

TEST_F(SessionTest, WithoutAnAgentNothingIsSaidAndTheAgentThatComesLaterGetsTheSession) {
  noreth::testing::StderrCapture err;
  {
    // No agent: the offer fails quietly, and the task ends with the token watch.
    async::WatchSender<TokenState> alone(TokenState::of("tok-a"));
    auto ended = follow(link(), kCallLimit, alone.subscribe());
    alone = async::WatchSender<TokenState>(TokenState{});
    ended.get();
    EXPECT_EQ(err.peek(), "");
  }

  // The link keeps trying; the agent starts later and gets the session on its connection.
  token_.send(TokenState::of("tok-a"));
  const agent::Agent agent = link();
  runtime_.spawn(agent.keep_connected());
  follow(agent);
  auto fake = agent_at(socket());
  ASSERT_TRUE(wait_seen(*fake, 2));

  // The agent restarts: the new one gets the session again, once.
  fake.reset();
  fake = agent_at(socket());
  ASSERT_TRUE(wait_seen(*fake, 2));
  token_.send(TokenState::signed_out());
  ASSERT_TRUE(wait_seen(*fake, 3));
  EXPECT_EQ(seen(*fake),
            (std::vector<std::string>{"1 hello", "1 set_session " + offer("tok-a").dump(),
                                      "1 sign_out {}"}));
  EXPECT_EQ(err.text(), "");
}

TEST_F(SessionTest, NewConnectionsBeforeATokenSendNothing) {
  for (const TokenState& start : {TokenState{}, TokenState::signed_out()}) {
    SCOPED_TRACE(start.kind == TokenState::Kind::NotLoaded ? "not loaded yet" : "signed out");
    async::WatchSender<TokenState> token(start);
    Runtime runtime(2);
    auto fake = agent_at(socket());
    agent::LinkOptions options;
    options.first_delay = 10ms;
    const agent::Agent agent(runtime.executor(), socket(), "0.2.4", options);
    runtime.spawn(agent.keep_connected());
    runtime.spawn(session::follow(agent, token.subscribe(), kApi));
    ASSERT_TRUE(wait_seen(*fake, 1));
    fake->drop_connections();
    ASSERT_TRUE(wait_seen(*fake, 2));
    token.send(TokenState::of("tok-a"));
    ASSERT_TRUE(wait_seen(*fake, 3));
    EXPECT_EQ(seen(*fake), (std::vector<std::string>{"1 hello", "2 hello",
                                                     "2 set_session " + offer("tok-a").dump()}));
    runtime.stop();
  }
}

// Under load the agent was once too slow for the offer, or its connection ended while the offer
// was on its way: the offer is made again until the agent has taken the session, and a later
// token is offered once.
TEST_F(SessionTest, AnOfferThatFailedOnTheWayIsMadeAgainUntilTheAgentTakesIt) {
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    bool drop;  // the connection ends while the agent holds the first offer
    std::vector<std::string> seen;
    std::string err;
  };
  const std::string a = "set_session " + offer("tok-a").dump();
  const std::string b = "set_session " + offer("tok-b").dump();
  const std::vector<Case> cases = {
      // The limit is short enough for the silenced offer to time out soon, and long enough for
      // the answered one to come back in time on a busy machine.
      {"the first offer timed out",
       1s,
       false,
       {"1 hello", "1 " + a, "1 " + a, "1 status {}", "1 " + b},
       "Noreth Drive: the agent didn't take the session: timeout: The agent didn't answer "
       "set_session in time.\n"},
      {"the connection ended during the first offer",
       kCallLimit,
       true,
       {"1 hello", "1 " + a, "2 hello", "2 " + a, "2 status {}", "2 " + b},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noreth::testing::StderrCapture err;
    async::WatchSender<TokenState> token(TokenState::of("tok-a"));
    Runtime runtime(2);
    auto fake = agent_at(socket());
    fake->silence("set_session", 1);
    agent::LinkOptions options;
    options.first_delay = 10ms;
    options.max_delay = 50ms;
    const agent::Agent agent(runtime.executor(), socket(), "0.2.4", options);
    runtime.spawn(agent.keep_connected());
    runtime.spawn(session::follow(agent, token.subscribe(), kApi, c.limit));
    ASSERT_TRUE(wait_seen(*fake, 2));
    if (c.drop) fake->drop_connections();
    // The agent has the session once it answered an offer: the one after the first.
    ASSERT_TRUE(FakeAgent::wait_for(
        [&] { return std::ranges::count(fake->methods(), std::string("set_session")) == 2; }));
    ASSERT_TRUE(asio::co_spawn(runtime.executor(), agent.call("status", json::object(), 1h),
                               asio::use_future)
                    .get());
    token.send(TokenState::of("tok-b"));
    ASSERT_TRUE(wait_seen(*fake, c.seen.size()));
    EXPECT_EQ(seen(*fake), c.seen);
    EXPECT_EQ(err.text(), c.err);
    runtime.stop();
  }
}

TEST_F(SessionTest, FailuresLeaveOneLineEachAndRefusalsAreNotRetried) {
  const std::string take = "Noreth Drive: the agent didn't take the session: ";
  const std::string sign_out = "Noreth Drive: the agent didn't sign out: ";
  // The agent's own refusal of an offer, then of a sign-out.
  {
    noreth::testing::StderrCapture err;
    auto fake = agent_at(socket());
    fake->answer(
        "set_session",
        {{"error", {{"code", "keychain_unavailable"}, {"message", "The keychain is locked."}}}});
    fake->answer("sign_out", {{"error", {{"code", "internal"}, {"message", "Gone wrong."}}}});
    token_.send(TokenState::of("tok-a"));
    const agent::Agent agent = link();
    follow(agent);
    ASSERT_TRUE(FakeAgent::wait_for([&] { return err.peek().find('\n') != std::string::npos; }));
    token_.send(TokenState::signed_out());
    ASSERT_TRUE(
        FakeAgent::wait_for([&] { return err.peek().find(sign_out) != std::string::npos; }));
    EXPECT_EQ(err.text(), take + "keychain_unavailable: The keychain is locked.\n" + sign_out +
                              "internal: Gone wrong.\n");
    EXPECT_EQ(seen(*fake),
              (std::vector<std::string>{"1 hello", "1 set_session " + offer("tok-a").dump(),
                                        "1 sign_out {}"}));
  }
  // An agent that never answers the offers (made again, one line for all), then is gone before
  // the sign-out.
  {
    noreth::testing::StderrCapture err;
    async::WatchSender<TokenState> token(TokenState::of("tok-b"));
    auto fake = agent_at(socket());
    fake->silence("set_session");
    const agent::Agent agent = link();
    follow(agent, 50ms, token.subscribe());
    ASSERT_TRUE(FakeAgent::wait_for([&] { return err.peek().find('\n') != std::string::npos; }));
    EXPECT_EQ(err.peek(), take + "timeout: The agent didn't answer set_session in time.\n");
    fake.reset();
    ASSERT_TRUE(FakeAgent::wait_for([&] { return !agent.connected().get(); }));
    token.send(TokenState::signed_out());
    ASSERT_TRUE(
        FakeAgent::wait_for([&] { return err.peek().find(sign_out) != std::string::npos; }));
    const std::string text = err.text();
    EXPECT_TRUE(text.starts_with(take + "timeout: The agent didn't answer set_session in time.\n" +
                                 sign_out + "agent_unavailable: "))
        << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  }
}

}  // namespace
}  // namespace noreth::app::session
