#pragma once
// The browser sign-in of the local drive service, as the desktop application meets it:
//
//   GET  /login/?app=A&native=1&challenge=C   the login page: a form that signs the drive's
//                                              account in
//   POST /login  (form: app, challenge, to)    hands out a one-time code and sends the browser
//                                              to "noreth-A://auth#code=<code>&to=<to>" (303,
//                                              with the same link in the page)
//   POST /v1/auth/handoff/exchange {"code", "verifier"}
//        the code's PKCE check: the base64url SHA-256 of the verifier (no fill) must be the
//        challenge the code was made for (RFC 7636, S256). A code is taken by its first
//        exchange, whatever its outcome. Success: {"token", "user", "workspace"} with a new
//        session token of the account; failures: 400 {"error", "code"} with the codes
//        "handoff_expired" (unknown, used or expired code) and "pkce_mismatch".
//   POST /dev/sign-in/expire                   (test switch) every code handed out expires
//
// Not thread-safe: it lives in the server's State, under the state lock.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace noreth::devserver {

class SignIn {
 public:
  using Clock = std::chrono::steady_clock;

  struct Code {
    std::string challenge;
    std::string account;
    Clock::time_point expires;
  };
  struct Failure {
    std::string code;
    std::string error;
  };
  struct Exchanged {
    std::string token;
    nlohmann::json answer;
  };

  // A new 64-digit lower-case hex code for the challenge.
  std::string issue(std::string challenge, std::string account, Clock::time_point now);
  // Takes the code and checks the verifier against its challenge.
  std::variant<Exchanged, Failure> exchange(std::string_view code, std::string_view verifier,
                                            Clock::time_point now);
  void expire_all();
  std::size_t exchanges() const { return exchanges_; }

  std::chrono::seconds lifetime{600};

 private:
  std::map<std::string, Code, std::less<>> codes_;
  std::size_t exchanges_ = 0;
  std::size_t issued_tokens_ = 0;
};

// The base64url SHA-256 of a verifier, without fill: the S256 challenge.
std::string s256_challenge(std::string_view verifier);

class Server;
void add_sign_in_routes(Server& server);

}  // namespace noreth::devserver
