// The account requests of the local drive service: sessions, spaces, switches and the tokens
// each kind of request accepts.
#include "devserver/accounts.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devserver/server.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;

// The three sessions cover the cases that matter: "sess-a" works in no space, "sess-home" works in
// "main", and "sess-b" belongs to another account. Requests go over real HTTP, while the tests
// reach the server's state only through with_state.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which the client then asks the server for.
    auto started = Server::start({.port = 0, .tokens = {"drive-token"}, .keepalive = Millis(60'000)});
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    server->with_state([](State& s) {
      allow_session(s, "sess-a", "acct");
      allow_session(s, "sess-home", "acct", "main");
      allow_session(s, "sess-b", "other");
      s.accounts.set_spaces("other", {{"b1", "Team B", "drive"}, {"p1", "Photos", "photos"}});
    });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_url_encode(false);  // paths go out as written
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }
  httplib::Headers as(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  // Status and JSON body of a request.
  std::pair<int, json> get(const std::string& path, const std::string& token) {
    auto r = client->Get(path, as(token));
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so a test
    // that looks only at the status still works.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> post(const std::string& path, const std::string& token) {
    auto r = client->Post(path, as(token), "{}", "application/json");
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(AccountsTest, AccountRequestsAnswerForTheSessionsAccount) {
  EXPECT_EQ(get("/v1/me", "sess-a"),
            std::make_pair(200, json{{"user", {{"id", "acct"}}}, {"workspace", nullptr}}));
  EXPECT_EQ(get("/v1/me", "sess-home"),
            std::make_pair(200, json{{"user", {{"id", "acct"}}}, {"workspace", {{"id", "main"}}}}));
  // The fixture never sets this space; it is the one the Accounts constructor gives its account.
  // The extra pair of braces makes the value an array holding one object.
  EXPECT_EQ(get("/v1/spaces", "sess-a"),
            std::make_pair(200, json{{"spaces", {{{"id", "main"}, {"name", "My Drive"},
                                                  {"kind", "drive"}}}}}));
  EXPECT_EQ(get("/v1/spaces", "sess-b").second["spaces"].size(), 2u);
  // Drive tokens and unknown tokens are no session.
  for (const char* token : {"drive-token", "nobody"}) {
    EXPECT_EQ(get("/v1/me", token), std::make_pair(401, json{{"code", "auth_needed"}}));
    EXPECT_EQ(get("/v1/spaces", token).first, 401);
    // The space exists, yet the answer is 401 and not 404, because the session is looked up before
    // the space.
    EXPECT_EQ(post("/v1/spaces/main/switch", token).first, 401);
  }
}

TEST_F(AccountsTest, ASwitchHandsOutADriveTokenAndIsCounted) {
  // The session token alone serves no drive request; a session working in the space does.
  EXPECT_EQ(get("/v1/drive/changes?cursor=0.0", "sess-a").first, 401);
  // Only the acceptance of the token is tested, so whatever else the drive answers for this cursor
  // will do.
  EXPECT_NE(get("/v1/drive/changes?cursor=0.0", "sess-home").first, 401);

  auto [status, answer] = post("/v1/spaces/main/switch", "sess-a");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["user"], (json{{"id", "acct"}}));
  EXPECT_EQ(answer["workspace"], (json{{"id", "main"}}));
  const std::string token = answer["token"];
  EXPECT_NE(get("/v1/drive/changes?cursor=0.0", token).first, 401);
  // A space token is no session.
  EXPECT_EQ(get("/v1/me", token).first, 401);

  // Switching to the same space again issues a new token instead of returning the earlier one, and
  // the count below rises to 2.
  EXPECT_NE(post("/v1/spaces/main/switch", "sess-a").second["token"], token);
  server->with_state([&](State& s) {
    EXPECT_EQ(s.accounts.exchanges("main"), 2u);
    EXPECT_EQ(s.accounts.exchanges("b1"), 0u);
    EXPECT_NE(s.accounts.last_space_token("main"), token);
  });
  // Only the account's own spaces.
  EXPECT_EQ(post("/v1/spaces/b1/switch", "sess-a"),
            std::make_pair(404, json{{"code", "space_not_found"}}));
}

TEST_F(AccountsTest, EscapedSpaceIdsAreReadWhole) {
  server->with_state([](State& s) {
    // The plain "a" is a decoy: it would be the space found if the escaped id were cut at its
    // slash.
    s.accounts.set_spaces("acct", {{"a/b?c#d e", "Odd", "drive"}, {"a", "Plain", "drive"}});
  });
  // The escapes %2F, %3F and %23 stand for a slash, a question mark and a hash, and the plus is
  // read as a space. This relies on the client sending paths unencoded, or the percent signs would
  // be escaped again.
  auto [status, answer] = post("/v1/spaces/a%2Fb%3Fc%23d+e/switch", "sess-a");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["workspace"], (json{{"id", "a/b?c#d e"}}));
  // The id as a path would have been: another target.
  EXPECT_EQ(post("/v1/spaces/a/b/switch", "sess-a").first, 404);
  server->with_state([](State& s) {
    EXPECT_EQ(s.accounts.exchanges("a/b?c#d e"), 1u);
    // Neither request may have counted as a switch to the decoy.
    EXPECT_EQ(s.accounts.exchanges("a"), 0u);
  });
}

TEST_F(AccountsTest, AGateHoldsTheSpacesRequestUntilOpened) {
  auto gate = std::make_shared<Gate>();
  server->with_state([&](State& s) { s.accounts.spaces_gate = gate; });
  std::pair<int, json> answer;
  std::thread asking([&] {
    // The second thread uses a client of its own, so the fixture's client is not shared between
    // threads.
    httplib::Client other("127.0.0.1", server->port());
    auto r = other.Get("/v1/spaces", as("sess-a"));
    answer = {r->status, json::parse(r->body, nullptr, false)};
  });
  // Without this wait the spaces could be replaced before the request arrives, and the test would
  // pass without the gate holding anything.
  ASSERT_TRUE(gate->wait_for_held(1));
  // This needs the state lock, so the held request must not keep that lock while it waits at the
  // gate.
  server->with_state([](State& s) { s.accounts.set_spaces("acct", {{"x", "X", "drive"}}); });
  gate->open();
  // The other thread writes the answer, so it may be read only after the join. Seeing "x" then
  // shows that the list is read after the gate opens.
  asking.join();
  EXPECT_EQ(answer.second["spaces"][0]["id"], "x");
}

}  // namespace
}  // namespace noreth::devserver
