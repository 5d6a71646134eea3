// The browser sign-in of the local drive service: the login page, the one-time code handed back
// through the application's return link, and the exchange with its PKCE check.
#include "devserver/sign_in.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "devserver/server.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start({.port = 0, .tokens = {"dev"}});
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  // Signs in through the form as a browser would; the code and the return link.
  std::pair<std::string, std::string> sign_in(const std::string& challenge,
                                              const std::string& to = "/") {
    auto page = client->Get("/login/?app=drive&native=1&challenge=" + challenge);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"challenge\" value=\"" + challenge + "\""), std::string::npos);
    auto posted = client->Post(
        "/login", httplib::Params{{"app", "drive"}, {"challenge", challenge}, {"to", to}});
    EXPECT_EQ(posted->status, 303);
    // The page's own link (the client library decodes the Location header).
    const std::string& page_text = posted->body;
    const auto from = page_text.find("href=\"") + 6;
    std::string link = page_text.substr(from, page_text.find('"', from) - from);
    for (auto at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;")) {
      link.replace(at, 5, "&");
    }
    const std::string prefix = "noreth-drive://auth#code=";
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    return {link.substr(prefix.size(), 64), link};
  }
  std::pair<int, json> exchange(const std::string& code, const std::string& verifier) {
    auto r = client->Post("/v1/auth/handoff/exchange",
                          json{{"code", code}, {"verifier", verifier}}.dump(), "application/json");
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

// A verifier and its S256 challenge, computed apart (Python's hashlib and base64).
constexpr const char* kVerifier = "dBjftJeZ4CVP-mJ0kDGWWlBwT6fYYXv4bSnTMhqeLjo";
constexpr const char* kChallenge = "bWtJDgLPn8gKYBkTARD6hzgOy7kc_wKWGVaLS4OUyGc";

TEST_F(SignInTest, ACodeIsExchangedOnceForASessionOfTheAccount) {
  EXPECT_EQ(s256_challenge(kVerifier), kChallenge);
  auto [code, link] = sign_in(kChallenge, "/files/x y");
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(link, "noreth-drive://auth#code=" + code + "&to=/files/x%20y");

  auto [status, answer] = exchange(code, kVerifier);
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string token = answer["token"];
  EXPECT_EQ(answer["user"]["id"], "acct");
  EXPECT_EQ(answer["workspace"]["id"], "main");
  // The session serves the account's requests.
  auto me = client->Get("/v1/me", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["user"]["id"], "acct");
  // A second exchange of the same code fails.
  EXPECT_EQ(exchange(code, kVerifier),
            std::make_pair(400, json{{"error", "This sign-in link has expired. Sign in again."},
                                     {"code", "handoff_expired"}}));
}

TEST_F(SignInTest, AWrongVerifierOrAnExpiredCodeGetsNoSession) {
  auto [code, link] = sign_in(kChallenge);
  EXPECT_EQ(exchange(code, "another-verifier-of-the-same-length-xxxxxxxx").second["code"],
            "pkce_mismatch");
  // The failed attempt took the code.
  EXPECT_EQ(exchange(code, kVerifier).second["code"], "handoff_expired");

  auto [late, late_link] = sign_in(kChallenge);
  auto expired = client->Post("/dev/sign-in/expire", {{"Authorization", "Bearer dev"}}, "",
                              "application/json");
  EXPECT_EQ(expired->status, 200);
  EXPECT_EQ(exchange(late, kVerifier).second["code"], "handoff_expired");
  EXPECT_EQ(exchange("", kVerifier).second["code"], "handoff_expired");
  auto incomplete = client->Post("/v1/auth/handoff/exchange", "{\"code\":1}", "application/json");
  EXPECT_EQ(incomplete->status, 400);
  EXPECT_EQ(server->with_state([](State& s) { return s.accounts.session("session-1"); }),
            std::nullopt);

  // The login page wants an app key and a challenge; an app key cannot bend the return link.
  EXPECT_EQ(client->Get("/login/?app=drive")->status, 400);
  EXPECT_EQ(client->Get("/login/?app=x%3A%2F%2Fevil&challenge=c")->status, 400);
  EXPECT_EQ(client->Post("/login", httplib::Params{{"app", "a/b"}, {"challenge", "c"}})->status,
            400);
}

}  // namespace
}  // namespace noreth::devserver
