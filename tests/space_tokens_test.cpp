// The per-space token source against the local drive service: one exchange per space and
// hour, and exactly one more after the service refused the space token.
#include <gtest/gtest.h>

#include "agent/daemon/auth.hpp"
#include "tests/agent_fixture.hpp"

namespace noreth::testing {
namespace {

// Drives requests for one space through two stacked HTTP clients. The account client signs with
// the session, the token source uses it to exchange that session for a space token, and the space
// client signs its drive requests with what the source hands out. An exchange shows up in the
// server's log as a GET of /v1/me and in the service's own count for the space. The source reads
// its time from the fixture, so a test ages a token by moving that time. Tests then compare both
// counts.
class SpaceTokensDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions->replace(Session{"sess-1", server->origin(), std::nullopt});
    HttpApi::Options options;
    options.pool = &pool;
    account_api = HttpApi::create(server->origin(), sessions, options).value();
    tokens = std::make_shared<SpaceTokens>(account_api, sessions, "acct", "main", [this] {
      return std::chrono::steady_clock::time_point(offset.load());
    });
    space_api = HttpApi::create(server->origin(), tokens, options).value();
  }
  // The clients are released from the outermost inwards and before the server they talk to. The
  // pool and the sessions are members, so they outlive this call and the clients that were given
  // them.
  void TearDown() override {
    space_api.reset();
    tokens.reset();
    account_api.reset();
    server.reset();
  }

  // One drive request of the space; its outcome.
  Result<nlohmann::json> request() {
    return async::testing::block_on(
        space_api->json(Method::Get, "/drive/sync/snapshot", std::nullopt));
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::size_t exchanges() const {
    return server->with_state([](devserver::State& s) { return s.accounts.exchanges("main"); });
  }

  std::unique_ptr<devserver::Server> server = start_service();
  async::BlockingPool pool;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(std::make_shared<MemoryVault>());
  std::shared_ptr<HttpApi> account_api;
  std::shared_ptr<SpaceTokens> tokens;
  std::shared_ptr<HttpApi> space_api;
  // The time the token source sees, counted from the clock's epoch. It stands still until a test
  // stores a new value, so ages are exact.
  std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::hours(100)};
};

TEST_F(SpaceTokensDriveTest, OneExchangePerSpaceAndHour) {
  // Requests arriving together wait for one exchange.
  auto together = [this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // An awaitable does not start until it is awaited, so both requests begin together at the `&&`
    // below, before a token has been fetched.
    auto a = space_api->json(Method::Get, "/drive/sync/snapshot", std::nullopt);
    auto b = space_api->json(Method::Get, "/drive/sync/snapshot", std::nullopt);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return ra.has_value() && rb.has_value();
  };
  EXPECT_TRUE(async::testing::block_on(together(), 3));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(request().has_value());
  EXPECT_EQ(count("GET", "/v1/me"), 1u);
  EXPECT_EQ(exchanges(), 1u);

  // 3,599,900 ms is 100 ms short of an hour, so the first token still serves. The next 100 ms make
  // exactly 3,600,000 ms, and at that point the source already exchanges again.
  offset = offset.load() + std::chrono::milliseconds(3'599'900);
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ(count("GET", "/v1/me"), 1u);
  offset = offset.load() + std::chrono::milliseconds(100);
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ(count("GET", "/v1/me"), 2u);
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(SpaceTokensDriveTest, ExactlyOneNewExchangeAfterARefusal) {
  ASSERT_TRUE(request().has_value());
  const std::string first =
      server->with_state([](devserver::State& s) { return *s.accounts.last_space_token("main"); });
  // The service forgets the token while the source still holds it, so the source learns of it from
  // the 401 to the next request.
  server->revoke_token(first);

  // The refusal reaches the caller and is not retried within the same request. The new exchange
  // comes with the request after it.
  auto refused = request();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::api("auth_needed", 401));
  EXPECT_EQ(exchanges(), 1u);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(request().has_value());
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_EQ(count("GET", "/v1/me"), 2u);
  // The refused token was never sent again.
  std::size_t with_first = 0;
  for (const auto& r : server->requests()) with_first += r.header("authorization") == "Bearer " + first;
  // The two are the first successful request and the refused one.
  EXPECT_EQ(with_first, 2u);
}

// "/", "?" and "#" in a space id stay inside its one path segment.
TEST_F(SpaceTokensDriveTest, ASpaceIdCannotRetargetTheSwitch) {
  // A space "team" exists as well, so an id cut at its "/" would show as an exchange for "team".
  const std::string odd = "team/x?y#z";
  server->with_state([&](devserver::State& s) {
    s.accounts.set_spaces("acct", {{odd, "Odd", "drive"}, {"team", "Team", "drive"}});
  });
  SpaceTokens source(account_api, sessions, "acct", odd);
  auto token = async::testing::block_on(source.token());
  ASSERT_TRUE(token.has_value());
  // The outer value says the call did not fail, the inner one that there is a token.
  EXPECT_TRUE(token->has_value());
  server->with_state([&](devserver::State& s) {
    EXPECT_EQ(s.accounts.exchanges(odd), 1u);
    EXPECT_EQ(s.accounts.exchanges("team"), 0u);
  });
}

TEST_F(SpaceTokensDriveTest, AnAccountThatNoLongerMatches) {
  // "sess-x" is a session of the account "other", while the source was made for "acct".
  server->with_state([](devserver::State& s) { devserver::allow_session(s, "sess-x", "other"); });
  sessions->replace(Session{"sess-x", server->origin(), std::nullopt});
  auto failed = request();
  EXPECT_EQ(failed.error(), Error::api("account_changed", 401));
  EXPECT_EQ(exchanges(), 0u);
  // Signed out: no token, no request.
  sessions->replace(std::nullopt);
  // Taken after signing out, so it shows that the 401 below is made locally, without even a
  // request for the account.
  const std::size_t before = server->request_count();
  EXPECT_EQ(request().error(), Error::api("auth_needed", 401));
  EXPECT_EQ(server->request_count(), before);
}

}  // namespace
}  // namespace noreth::testing
