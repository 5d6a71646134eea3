#pragma once
// A small client of the drive service API for the browser sign-in: its one request is the
// exchange of a sign-in code for a session. Every failure is one ApiError with a sentence for
// the user (or the service's own error text); nothing is retried or logged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace noreth::shell::api {

enum class ErrorKind : std::uint8_t {
  Unreachable = 0,  // the request failed without a time-out, or its body could not be read
  Timeout = 1,      // no answer in time
  Unauthorized = 2,
  Forbidden = 3,
  NotFound = 4,
  TooMany = 5,
  OtherClient = 6,  // any other 4xx
  Other = 7,        // any other status, or a successful answer that is not the expected record
};

struct ApiError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  std::optional<std::string> code;
  std::uint16_t status = 0;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

namespace types {
struct User {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> title;
  std::string role;
  std::optional<std::string> avatar_url;
};
struct Workspace {
  std::string id;
  std::string name;
  std::optional<std::string> kind;
};
struct Session {
  std::string token;
  User user;
  Workspace workspace;
};
// The session record of a successful exchange; none when a key is missing, of the wrong type
// or given twice.
std::optional<Session> read_session(const nlohmann::json& value);
}  // namespace types

struct Request {
  std::string method = "GET";
  std::string path;  // below "/v1", beginning with "/"
  std::optional<nlohmann::ordered_json> body;
};

class Client {
 public:
  static Client with_agent(std::string_view base, std::string_view user_agent);

  // The full address of an API path: the base, "/v1", the path.
  std::string url(std::string_view path) const;
  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);

  // The request step; `read` takes the successful answer's JSON (null for an empty body) and
  // gives false when it is not the expected record.
  std::expected<nlohmann::json, ApiError> send_timed(
      const Request& request, std::chrono::milliseconds limit, bool without_token,
      const std::function<bool(const nlohmann::json&)>& read, std::stop_token stop = {}) const;
  std::expected<nlohmann::json, ApiError> send(
      const Request& request, bool without_token,
      const std::function<bool(const nlohmann::json&)>& read, std::stop_token stop = {}) const {
    return send_timed(request, kRequestLimit, without_token, read, std::move(stop));
  }

  // POST /v1/auth/handoff/exchange {"code","verifier"}, never with the token; the session's
  // token is kept on success.
  std::expected<types::Session, ApiError> exchange_handoff(std::string_view code,
                                                           std::string_view verifier,
                                                           std::stop_token stop = {});

  static constexpr std::chrono::milliseconds kRequestLimit{20'000};
  static constexpr std::chrono::milliseconds kConnectLimit{10'000};

 private:
  struct Shared {
    std::string base;
    std::string user_agent;
    mutable std::shared_mutex token_mutex;
    std::optional<std::string> token;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace noreth::shell::api
