/*
 * Checks how SpaceTokens turns a session token into a space token, keeps it and lets go of it. An
 * exchange asks /me for the account and then calls the space's switch path, so the fake API's list
 * of calls shows whether a token came from the cache or from a new exchange. The fake handler and
 * the clock read the fixture's members at the time of the call, so a test changes the server's
 * answers or the time by assigning to them after the source exists.
 */
#include "agent/daemon/auth.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "agent/core/engine/fake_api.hpp"
#include "agent/daemon/daemon_testing.hpp"
#include "base/async/testing.hpp"
#include "base/async/wake.hpp"

namespace noreth {
namespace {

using namespace std::chrono_literals;
using async::testing::block_on;
using nlohmann::json;
using testing::FakeApi;

// A service that knows one account "u1", working in `workspace`, and hands out space tokens
// "space-1", "space-2", ... on every switch.
class TokensTest : public ::testing::Test {
 protected:
  // Runs a second time when a test swaps `api`: the handler is set on one FakeApi object, so a new
  // object needs its own.
  void SetUp() override {
    sessions->replace(Session{"session-1", "https://h", std::nullopt});
    api->handler = [this](const FakeApi::Call& call) -> Result<json> {
      if (call.path == "/me") return me;
      if (call.path.starts_with("/spaces/") && call.path.ends_with("/switch")) {
        if (switch_answer) return *switch_answer;
        // The answer names the account and space that make() used, because the source refuses a
        // token issued for others. Only this branch raises `issued`, so "space-2" means that
        // exactly one token was handed out before it.
        return json{{"token", "space-" + std::to_string(++issued)},
                    {"user", {{"id", "u1"}}},
                    {"workspace", {{"id", space}}}};
      }
      return fail(Error::api("not_found", 404));
    };
  }

  std::shared_ptr<SpaceTokens> make(std::string space_id = "s1") {
    space = space_id;
    // Time comes from `offset`, so an hour passes by assignment. The lambda holds `this`, so the
    // source must not be used after the fixture is gone.
    return std::make_shared<SpaceTokens>(api, sessions, "u1", space_id, [this] {
      return std::chrono::steady_clock::time_point(offset.load());
    });
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : api->calls()) out.push_back(c.path);
    return out;
  }
  std::optional<std::string> token(SpaceTokens& source) {
    // value() needs a successful result; a test that expects a failure calls block_on itself.
    return block_on(source.token()).value();
  }

  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<Sessions> sessions =
      std::make_shared<Sessions>(std::make_shared<testing::MemoryVault>());
  // With a null workspace the source has to switch; naming the wanted space here makes the switch
  // needless.
  json me = {{"user", {{"id", "u1"}}}, {"workspace", nullptr}};
  // Unset means the numbered tokens; a value replaces every switch answer until it is reset.
  std::optional<Result<json>> switch_answer;
  std::string space;
  int issued = 0;
  std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::hours(1000)};
};

TEST_F(TokensTest, ExchangesOnceAndKeepsTheTokenForAnHour) {
  auto source = make();
  EXPECT_EQ(token(*source), "space-1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(token(*source), "space-1");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/me", "/spaces/s1/switch"}));

  // 3599.9 s after the exchange the token is still the kept one, and the count stays at two calls.
  // The next 100 ms reach 3600 s, which already counts as expired, and a second pair of calls
  // follows.
  offset = offset.load() + 3599s + 900ms;
  EXPECT_EQ(token(*source), "space-1");
  EXPECT_EQ(api->calls().size(), 2u);
  offset = offset.load() + 100ms;  // 3600 s after the exchange
  EXPECT_EQ(token(*source), "space-2");
  EXPECT_EQ(api->calls().size(), 4u);
}

TEST_F(TokensTest, ConcurrentCallersShareOneExchange) {
  auto source = make();
  async::Wake open;
  // The gate holds /me back, so the first exchange is still under way when the second caller
  // arrives.
  api->gate = [&open](const FakeApi::Call& call) -> asio::awaitable<void> {
    if (call.path == "/me") co_await open.wait();
  };
  asio::io_context ctx;
  auto first = async::testing::start(ctx, source->token());
  auto second = async::testing::start(ctx, source->token());
  async::testing::settle(ctx);
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  open.notify();
  async::testing::settle(ctx);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(first->value->value(), "space-1");
  EXPECT_EQ(second->value->value(), "space-1");
  // One pair of calls for two callers: the second waited for the running exchange and started
  // none.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/me", "/spaces/s1/switch"}));
}

TEST_F(TokensTest, ANewSessionTokenOrARefusalExchangesAgain) {
  auto source = make();
  EXPECT_EQ(token(*source), "space-1");
  sessions->replace(Session{"session-2", "https://h", std::nullopt});
  EXPECT_EQ(token(*source), "space-2");
  block_on(source->invalidate());
  EXPECT_EQ(token(*source), "space-3");
  EXPECT_EQ(token(*source), "space-3");
  // Three exchanges of two calls each; the last token() was answered from the cache.
  EXPECT_EQ(api->calls().size(), 6u);
}

TEST_F(TokensTest, TheCurrentWorkspaceUsesTheSessionTokenItself) {
  // The session already works in "s1", so /me alone settles the matter and no switch path is
  // called.
  me["workspace"] = {{"id", "s1"}};
  auto source = make();
  EXPECT_EQ(token(*source), "session-1");
  EXPECT_EQ(token(*source), "session-1");
  EXPECT_EQ(paths(), std::vector<std::string>{"/me"});
}

TEST_F(TokensTest, WithoutASessionThereIsNoTokenAndTheCacheIsEmptied) {
  auto source = make();
  EXPECT_EQ(token(*source), "space-1");
  sessions->replace(std::nullopt);
  EXPECT_EQ(token(*source), std::nullopt);
  // The session is the same as at the start, so a cache that had survived the gap would give
  // "space-1" again.
  sessions->replace(Session{"session-1", "https://h", std::nullopt});
  EXPECT_EQ(token(*source), "space-2");
}

TEST_F(TokensTest, FailuresOfTheExchange) {
  struct Case {
    std::string name;
    json me;
    std::optional<Result<json>> switch_answer;
    Error error;
    bool emptied;  // the cached token of the session is dropped
  };
  const json user = {{"id", "u1"}};
  const Case cases[] = {
      {"another user", {{"user", {{"id", "u2"}}}}, std::nullopt,
       Error::api("account_changed", 401), true},
      {"no user", {{"workspace", nullptr}}, std::nullopt, Error::api("account_changed", 401), true},
      {"a user id that is no text", {{"user", {{"id", 7}}}}, std::nullopt,
       Error::api("account_changed", 401), true},
      {"switch to another workspace", {{"user", user}},
       json{{"token", "x"}, {"user", user}, {"workspace", {{"id", "s2"}}}},
       Error::invalid("Space session identity"), false},
      {"switch for another user", {{"user", user}},
       json{{"token", "x"}, {"user", {{"id", "u2"}}}, {"workspace", {{"id", "s1"}}}},
       Error::invalid("Space session identity"), false},
      {"switch without token", {{"user", user}},
       json{{"token", 5}, {"user", user}, {"workspace", {{"id", "s1"}}}},
       Error::invalid("Space session"), false},
      {"switch refused", {{"user", user}}, Result<json>(fail(Error::api("forbidden", 403))),
       Error::api("forbidden", 403), false},
  };
  // Each round needs a fresh API, count and source, so that its first token is "space-1" again.
  // SetUp() leaves `me` and `switch_answer` alone; the end of the round puts them back.
  for (const auto& c : cases) {
    api = std::make_shared<FakeApi>();
    issued = 0;
    SetUp();
    auto source = make();
    EXPECT_EQ(token(*source), "space-1") << c.name;
    // The session token changes, so the next call exchanges and meets the failure.
    sessions->replace(Session{"session-2", "https://h", std::nullopt});
    me = c.me;
    switch_answer = c.switch_answer;
    auto failed = block_on(source->token());
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
    // Back to the first session: its token is reused unless the cache was emptied.
    sessions->replace(Session{"session-1", "https://h", std::nullopt});
    me = {{"user", user}, {"workspace", nullptr}};
    switch_answer.reset();
    const std::size_t before = api->calls().size();
    // The cases that empty the cache fail at /me, before a switch could raise `issued`, so the new
    // token is "space-2" and costs two calls. In the others the token of "session-1" outlives the
    // failed exchange for "session-2" and costs none.
    EXPECT_EQ(token(*source), c.emptied ? "space-2" : "space-1") << c.name;
    EXPECT_EQ(api->calls().size(), before + (c.emptied ? 2 : 0)) << c.name;
  }
}

TEST_F(TokensTest, TheSpaceIdIsOneEscapedPathSegment) {
  auto source = make("team/a?b#c d");
  EXPECT_EQ(token(*source), "space-1");
  // Unescaped, the "/" would add a path segment, and "?" and "#" would end the path; the blank
  // becomes "+".
  EXPECT_EQ(paths(), (std::vector<std::string>{"/me", "/spaces/team%2Fa%3Fb%23c+d/switch"}));
}

TEST_F(TokensTest, SpaceTokensAreHiddenInTheLog) {
  testing::LogTail log;
  auto source = make();
  EXPECT_EQ(token(*source), "space-1");
  // The token must be obtained first: the line is written by code that knows nothing of tokens,
  // yet the text is replaced.
  log::line("sync: sent space-1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"sync: sent [hidden]"});
}

}  // namespace
}  // namespace noreth
