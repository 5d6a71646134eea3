// The drive service API client of the sign-in against the local drive service: the exchange,
// every failure kind and message, and the records it reads.
#include "desktop/shell/api_client.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/auth.hpp"
#include "devserver/server.hpp"

namespace noreth::shell::api {
namespace {

using nlohmann::json;

// Gives each test its own local service on a port the system picks, so scripted faults and the
// request log do not carry over between tests.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devserver::Server::start({.port = 0, .log_bodies = true});
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
  }
  // The two slashes added to the base make the tests that use this client depend on with_agent
  // trimming them. Each call builds a new client with no token.
  Client client() {
    return Client::with_agent(server_->origin() + "//", "NorethDriveDesktop/0.2.1");
  }
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(ApiClientTest, TheExchangeSendsCodeAndVerifierWithoutTheTokenAndKeepsTheSession) {
  const Pkce pair = Pkce::create();
  // The service gets the challenge and issues a code for it; the exchange then has to present the
  // verifier of the same pair.
  const std::string code = server_->with_state([&](devserver::State& s) {
    return s.sign_in.issue(pair.challenge, "acct", devserver::SignIn::Clock::now());
  });
  Client c = client();
  EXPECT_EQ(c.url("/auth/handoff/exchange"), server_->origin() + "/v1/auth/handoff/exchange");
  // Without a token held beforehand, the missing authorization header checked below would prove
  // nothing.
  c.set_token("older-token");
  auto session = c.exchange_handoff(code, pair.verifier);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session->token.starts_with("session-"));
  EXPECT_EQ(session->user.id, "acct");
  EXPECT_EQ(session->workspace.id, "main");
  EXPECT_EQ(c.token(), session->token);
  // A copy of the client sees the same token.
  Client copy = c;
  // Clearing through the copy has to show in c, since both point to one Shared block.
  copy.set_token(std::nullopt);
  EXPECT_EQ(c.token(), std::nullopt);

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/auth/handoff/exchange");
  // Compared as exact text: ordered_json keeps insertion order, so code comes before verifier.
  EXPECT_EQ(requests[0].body, R"({"code":")" + code + R"(","verifier":")" + pair.verifier + "\"}");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "NorethDriveDesktop/0.2.1");
}

// Runs the exchange against one scripted answer per row, then tries a time-out and a refused
// connection with calls of their own.
TEST_F(ApiClientTest, FailuresBecomeOneErrorWithTheUsersSentence) {
  const std::string path = "/v1/auth/handoff/exchange";
  struct Case {
    const char* what;
    devserver::Fault fault;
    // A default ApiError, with its empty message, marks a row whose exchange should succeed.
    ApiError error;
    // Empty where the sentence is not checked.
    std::string page_text;  // what the page is told
  };
  const std::string unread =
      "Noreth sent something this app couldn't read. Check your connection and try again.";
  // The rows sit at the edges of the rules: an "error" that is not a string gives the status
  // sentence, a repeated key refuses the record, null passes for title but not for name. The last
  // one drops the connection at 10 of 1000 body bytes, so the status 200 is known although the
  // body never completes.
  const std::vector<Case> cases = {
      {"401 with the service's text",
       {.status = 401, .body = R"({"error":"Code expired"})"},
       {ErrorKind::Unauthorized, "Code expired", std::nullopt, 401},
       "That sign-in didn't go through (Code expired). Try again."},
      {"502 with a page",
       {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       {ErrorKind::Other, "Noreth answered 502.", std::nullopt, 502},
       "That sign-in didn't go through (Noreth answered 502.). Try again."},
      {"200 with nothing",
       {.status = 200, .body = ""},
       {ErrorKind::Other, unread, std::nullopt, 200},
       "That sign-in didn't go through (" + unread + "). Try again."},
      {"429 with error and code",
       {.status = 429, .body = R"({"error":"Slow down","code":"rate"})"},
       {ErrorKind::TooMany, "Slow down", "rate", 429},
       ""},
      {"503 empty",
       {.status = 503, .body = ""},
       {ErrorKind::Other, "Noreth answered 503.", std::nullopt, 503},
       ""},
      {"403",
       {.status = 403, .body = "{}"},
       {ErrorKind::Forbidden, "Noreth answered 403.", std::nullopt, 403},
       ""},
      {"404",
       {.status = 404, .body = "{}"},
       {ErrorKind::NotFound, "Noreth answered 404.", std::nullopt, 404},
       ""},
      {"400",
       {.status = 400, .body = R"({"error":1})"},
       {ErrorKind::OtherClient, "Noreth answered 400.", std::nullopt, 400},
       ""},
      {"user without email and role",
       {.status = 200,
        .body = R"({"token":"t","user":{"id":"u","name":"n"},"workspace":{"id":"w","name":"W"}})"},
       {},
       ""},
      {"workspace without id",
       {.status = 200,
        .body = R"({"token":"t","user":{"id":"u","name":"n"},"workspace":{"name":"W"}})"},
       {ErrorKind::Other, unread, std::nullopt, 200},
       ""},
      {"a key twice",
       {.status = 200,
        .body =
            R"({"token":"t","token":"u","user":{"id":"u","name":"n"},"workspace":{"id":"w","name":"W"}})"},
       {ErrorKind::Other, unread, std::nullopt, 200},
       ""},
      {"null title",
       {.status = 200,
        .body =
            R"({"token":"t","user":{"id":"u","name":"n","title":null},"workspace":{"id":"w","name":"W","kind":null}})"},
       {},
       ""},
      {"null name",
       {.status = 200,
        .body = R"({"token":"t","user":{"id":"u","name":null},"workspace":{"id":"w","name":"W"}})"},
       {ErrorKind::Other, unread, std::nullopt, 200},
       ""},
      {"dropped mid-body",
       {.status = 200, .body = std::string(1000, ' '), .drop_at = 10},
       {ErrorKind::Unreachable, "The connection dropped. Try again.", std::nullopt, 200},
       "Couldn't reach Noreth. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    // Scripted afresh for each pass, and the client is new too, so a token kept by a successful
    // row does not reach the next.
    server_->script("POST", path, c.fault);
    auto session = client().exchange_handoff("code", "verifier");
    if (c.error.message.empty()) {
      ASSERT_TRUE(session) << c.what << ": " << session.error().message;
      // Both succeeding rows leave out email and role, which read_session then leaves as empty
      // strings.
      EXPECT_EQ(session->user.email, "") << c.what;
      EXPECT_EQ(session->user.role, "") << c.what;
      continue;
    }
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error(), c.error) << c.what << ": " << session.error().message;
    if (!c.page_text.empty()) {
      EXPECT_EQ(auth::failure_message(session.error()), c.page_text) << c.what;
    }
  }

  // No answer in time, and nobody listening.
  devserver::Fault stall;
  // The service holds back for 60 seconds while the client waits 300 milliseconds. send_timed is
  // called directly because send fixes the limit at 20 seconds.
  stall.stall_before = devserver::Millis(60'000);
  stall.status = 200;
  server_->script("POST", path, stall);
  auto late =
      client().send_timed(Request{"POST", "/auth/handoff/exchange", {}},
                          std::chrono::milliseconds(300), true, [](const json&) { return true; });
  ASSERT_FALSE(late);
  // Status 0, since no status line arrived before the limit.
  EXPECT_EQ(late.error(),
            (ApiError{ErrorKind::Timeout, "Noreth took too long to answer.", std::nullopt, 0}));
  EXPECT_EQ(auth::failure_message(late.error()),
            "Couldn't reach Noreth. Check your connection and try again.");
  server_->clear_faults();
  // Port 1 on the loopback address is expected to have no listener, so the connection fails
  // without a status and not by time-out: Unreachable with status 0.
  auto gone = Client::with_agent("http://127.0.0.1:1", "x").exchange_handoff("c", "v");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            (ApiError{ErrorKind::Unreachable, "Can't reach Noreth. Check your connection.",
                      std::nullopt, 0}));
}

}  // namespace
}  // namespace noreth::shell::api
