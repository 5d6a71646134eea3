/*
 * Sends JSON requests to the service and turns each outcome into a JSON value or one ApiError.
 * exchange_handoff builds the body and calls send, which goes through send_timed: that adds the
 * headers, fetches, tells transport failures from HTTP statuses, parses the answer and lets the
 * caller's read function accept or refuse it. For the exchange this is read_session, which fills
 * the Session as it checks it. Base, user agent and token sit in one Shared block; after
 * with_agent only the token changes, under its own mutex.
 */
#include "desktop/shell/api_client.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "desktop/frame/http.hpp"
#include "desktop/shell/json_text.hpp"

namespace noreth::shell::api {

namespace types {
namespace {

// A required text, or a missing or null optional one; false for anything else.
bool text(const nlohmann::json& object, const char* key, std::string& out, bool required,
          std::optional<std::string>* optional = nullptr) {
  const auto found = object.find(key);
  if (found == object.end()) return !required;
  if (found->is_string()) {
    if (optional != nullptr) {
      *optional = found->get<std::string>();
    } else {
      out = found->get<std::string>();
    }
    return true;
  }
  // Null passes only for a key read into an optional: "title":null is accepted and leaves the
  // title empty, while "name":null or "email":null refuses the whole record.
  return optional != nullptr && found->is_null();
}

}  // namespace

std::optional<Session> read_session(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Session s;
  // Stands in for the out parameter of the optional keys; text never writes it there, because it
  // stores into the optional instead.
  std::string ignored;
  if (!text(value, "token", s.token, true)) return std::nullopt;
  const auto user = value.find("user");
  const auto workspace = value.find("workspace");
  if (user == value.end() || !user->is_object() || workspace == value.end() ||
      !workspace->is_object()) {
    return std::nullopt;
  }
  if (!text(*user, "id", s.user.id, true) || !text(*user, "email", s.user.email, false) ||
      !text(*user, "name", s.user.name, true) ||
      !text(*user, "title", ignored, false, &s.user.title) ||
      !text(*user, "role", s.user.role, false) ||
      !text(*user, "avatar_url", ignored, false, &s.user.avatar_url)) {
    return std::nullopt;
  }
  if (!text(*workspace, "id", s.workspace.id, true) ||
      !text(*workspace, "name", s.workspace.name, true) ||
      !text(*workspace, "kind", ignored, false, &s.workspace.kind)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace types

namespace {

ErrorKind kind_of(int status) {
  switch (status) {
    case 401:
      return ErrorKind::Unauthorized;
    case 403:
      return ErrorKind::Forbidden;
    case 404:
      return ErrorKind::NotFound;
    case 429:
      return ErrorKind::TooMany;
    default:
      return status >= 400 && status < 500 ? ErrorKind::OtherClient : ErrorKind::Other;
  }
}

}  // namespace

Client Client::with_agent(std::string_view base, std::string_view user_agent) {
  Client client;
  // Copies of the returned client hold this same block, so a token set through one copy is seen by
  // the others.
  client.shared_ = std::make_shared<Shared>();
  while (base.ends_with('/')) base.remove_suffix(1);
  client.shared_->base = std::string(base);
  client.shared_->user_agent = std::string(user_agent);
  return client;
}

std::string Client::url(std::string_view path) const {
  return shared_->base + "/v1" + std::string(path);
}

std::optional<std::string> Client::token() const {
  std::shared_lock lock(shared_->token_mutex);
  return shared_->token;
}

void Client::set_token(std::optional<std::string> token) {
  std::unique_lock lock(shared_->token_mutex);
  shared_->token = std::move(token);
}

std::expected<nlohmann::json, ApiError> Client::send_timed(
    const Request& request, std::chrono::milliseconds limit, bool without_token,
    const std::function<bool(const nlohmann::json&)>& read, std::stop_token stop) const {
  frame::http::Request http;
  http.method = request.method;
  http.url = url(request.path);
  http.timeout = limit;
  http.connect_timeout = kConnectLimit;
  http.headers = {{"User-Agent", shared_->user_agent}, {"accept", "application/json"}};
  if (!without_token) {
    if (auto held = token()) http.headers.emplace_back("Authorization", "Bearer " + *held);
  }
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw out of dump.
    http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto answer = frame::http::fetch(http, std::move(stop));
  if (!answer) {
    const auto& failure = answer.error();
    // A non-zero status means the answer had begun before the transfer failed. This test comes
    // first, so a time-out that carries a status is reported as Unreachable with that status, not
    // as Timeout.
    if (failure.status != 0) {
      return std::unexpected(ApiError{ErrorKind::Unreachable, "The connection dropped. Try again.",
                                      std::nullopt, static_cast<std::uint16_t>(failure.status)});
    }
    if (failure.kind == frame::http::FailureKind::Timeout) {
      return std::unexpected(
          ApiError{ErrorKind::Timeout, "Noreth took too long to answer.", std::nullopt, 0});
    }
    return std::unexpected(ApiError{ErrorKind::Unreachable,
                                    "Can't reach Noreth. Check your connection.", std::nullopt, 0});
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  const std::string body = utf8::lossy(answer->body);
  if (answer->status >= 200 && answer->status <= 299) {
    // An empty body is read as null, so the reader decides: read_session refuses it because it is
    // not an object, and a 200 with no body ends as Other with status 200.
    const nlohmann::json value = parse_unique(body.empty() ? std::string_view("null") : body);
    if (value.is_discarded() || !read(value)) {
      return std::unexpected(ApiError{
          ErrorKind::Other,
          "Noreth sent something this app couldn't read. Check your connection and try again.",
          std::nullopt, status});
    }
    return value;
  }
  const nlohmann::json error = parse_unique(body);
  const std::string* message = string_member(error, "error");
  const std::string* code = string_member(error, "code");
  // A missing or non-string "error" falls back to the status: {"error":1} with 400 gives "Noreth
  // answered 400."
  return std::unexpected(ApiError{
      kind_of(answer->status),
      message != nullptr ? *message : "Noreth answered " + std::to_string(answer->status) + ".",
      code != nullptr ? std::optional<std::string>(*code) : std::nullopt, status});
}

std::expected<types::Session, ApiError> Client::exchange_handoff(std::string_view code,
                                                                 std::string_view verifier,
                                                                 std::stop_token stop) {
  nlohmann::ordered_json body;
  body["code"] = std::string(code);
  body["verifier"] = std::string(verifier);
  std::optional<types::Session> session;
  // The reader runs inside send and stores the record it has just checked, so the JSON is
  // converted once and session holds a value whenever send succeeds.
  auto answer = send(
      Request{"POST", "/auth/handoff/exchange", std::move(body)}, true,
      [&](const nlohmann::json& value) {
        session = types::read_session(value);
        return session.has_value();
      },
      std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Copies the token before the session is moved out. On failure the function has already
  // returned, so an earlier token stays in place.
  set_token(session->token);
  return std::move(*session);
}

}  // namespace noreth::shell::api
