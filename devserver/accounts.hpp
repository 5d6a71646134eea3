#pragma once
// The account side of the local drive service: the session tokens and whose they are, the
// spaces each account holds, and the space tokens that a switch hands out.
//
// Session tokens are what the desktop application signs in with; they serve only the account
// requests (GET /v1/me, GET /v1/spaces, POST /v1/spaces/{id}/switch) unless the session works
// in a space already, in which case the drive requests accept it too. Space tokens, handed out
// by a switch, serve the drive requests and never the account requests. Every space of every
// account is served by the service's one in-memory drive.
//
// Answers:
//   GET  /v1/me                  {"user": {"id": A}, "workspace": {"id": W} or null}
//   GET  /v1/spaces              {"spaces": [{"id", "name", "kind"}]}
//   POST /v1/spaces/{id}/switch  {"token": T, "user": {"id": A}, "workspace": {"id": id}}
//                                ("space_not_found" 404 for a space the account does not hold)
// A request without a session token answers 401 {"code": "auth_needed"}.
//
// The space tokens handed out (and whose account and space each serves) are kept with the drive
// when the service keeps one (drive_store.hpp), so that a service started again accepts them.
//
// Not thread-safe: it lives in the server's State, under the state lock.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"

namespace noreth::devserver {

struct AccountSpace {
  std::string id;
  std::string name;
  std::string kind = "drive";
  nlohmann::json to_json() const;
};

// Holds the requests that pass it until it is opened, so that a test can act while a request
// is under way. Thread-safe.
class Gate {
 public:
  // Waits until the gate is opened (or `max` has passed).
  void pass(std::chrono::milliseconds max = std::chrono::milliseconds(30'000));
  void open();
  // Waits until `count` requests are held (false after `max`).
  bool wait_for_held(std::size_t count,
                     std::chrono::milliseconds max = std::chrono::milliseconds(10'000)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t held_ = 0;
};

class Accounts {
 public:
  struct Session {
    std::string account;
    std::optional<std::string> workspace;  // the space the account works in now
  };
  // What a space token handed out by a switch serves.
  struct SpaceToken {
    std::string account;
    std::string space;
    friend bool operator==(const SpaceToken&, const SpaceToken&) = default;
  };

  // `account` holds one drive space, "main" named "My Drive".
  explicit Accounts(std::string account = "acct");

  void add_session(std::string token, std::string account,
                   std::optional<std::string> workspace = std::nullopt);
  void remove_session(const std::string& token);
  std::optional<Session> session(std::string_view token) const;

  // The spaces of an account, in the order GET /v1/spaces lists them.
  void set_spaces(const std::string& account, std::vector<AccountSpace> spaces);
  std::vector<AccountSpace> spaces(const std::string& account) const;

  // The answers of the three requests for the bearer token `token`.
  Result<nlohmann::json> me(std::string_view token) const;
  Result<nlohmann::json> list_spaces(std::string_view token) const;
  // Hands out a new space token ("space-token-<n>") for the space.
  Result<nlohmann::json> switch_space(std::string_view token, std::string_view space);

  // Switches answered for the space so far, and the last space token handed out for it.
  std::size_t exchanges(std::string_view space) const;
  std::optional<std::string> last_space_token(std::string_view space) const;
  // The space tokens handed out and not forgotten, by token.
  const std::map<std::string, SpaceToken, std::less<>>& space_tokens() const {
    return space_tokens_;
  }
  void forget_space_token(std::string_view token);

  // When set, GET /v1/spaces waits at this gate before it answers.
  std::shared_ptr<Gate> spaces_gate;

 private:
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, std::vector<AccountSpace>, std::less<>> spaces_;
  std::map<std::string, std::size_t, std::less<>> exchanges_;
  std::map<std::string, std::string, std::less<>> last_token_;
  std::map<std::string, SpaceToken, std::less<>> space_tokens_;
  std::size_t issued_ = 0;

  friend class DriveStore;  // keeps the switches' tokens on disk (drive_store.hpp)
};

struct State;
// Adds a session token of `account`; when it works in a space, the drive requests accept it
// as well.
void allow_session(State& state, std::string token, std::string account,
                   std::optional<std::string> workspace = std::nullopt);

class Server;
// GET /v1/me, GET /v1/spaces, POST /v1/spaces/{id}/switch.
void add_account_routes(Server& server);

}  // namespace noreth::devserver
