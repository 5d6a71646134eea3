/*
 * Turns the account's session token into a token for one space and keeps the latest result in a
 * single cache entry. `token` asks the session source first, then takes the cache lock and, on a
 * miss, runs `exchange` with the lock still held. That is why `exchange` can drop the entry
 * without locking, and why it must not call `invalidate`, which waits for the same lock.
 */
#include "agent/daemon/auth.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/engine/request_helpers.hpp"
#include "agent/daemon/log.hpp"

namespace noreth {

namespace {

// The text at object[outer][key], when there is one.
const std::string* inner_text(const nlohmann::json& object, const char* outer, const char* key) {
  // A missing key or a value of another type gives null instead of an exception. The result points
  // into `object` and is valid only as long as that lives.
  if (!object.is_object()) return nullptr;
  auto o = object.find(outer);
  if (o == object.end() || !o->is_object()) return nullptr;
  auto k = o->find(key);
  if (k == o->end() || !k->is_string()) return nullptr;
  return &k->get_ref<const std::string&>();
}

// A missing text matches nothing, not even an empty expected value.
bool equals(const std::string* text, const std::string& expected) {
  return text != nullptr && *text == expected;
}

}  // namespace

SpaceTokens::SpaceTokens(std::shared_ptr<DriveApi> api, std::shared_ptr<TokenSource> sessions,
                         std::string account, std::string space, Clock clock)
    : api_(std::move(api)),
      sessions_(std::move(sessions)),
      account_(std::move(account)),
      space_(std::move(space)),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SpaceTokens::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

asio::awaitable<Result<std::optional<std::string>>> SpaceTokens::token() {
  auto asking = sessions_->token();
  auto session_token = co_await std::move(asking);
  if (!session_token) co_return fail(std::move(session_token).error());
  if (!*session_token) {
    // The entry goes too, so a later session with the same token has to be exchanged again.
    auto guard = co_await cache_lock_.lock();
    cache_.reset();
    co_return std::optional<std::string>();
  }
  const std::string& current = **session_token;

  auto guard = co_await cache_lock_.lock();
  // The cast drops fractions: an age of 3599.9 s counts as 3599 and is reused, 3600 s is not.
  if (cache_ && cache_->session_token == current &&
      std::chrono::duration_cast<std::chrono::seconds>(now() - cache_->made) <= kKeep) {
    co_return std::optional<std::string>(cache_->space_token);
  }
  auto exchanging = exchange(current);
  auto space_token = co_await std::move(exchanging);
  if (!space_token) co_return fail(std::move(space_token).error());
  log::conceal(*space_token);
  // The age counts from the end of the exchange. A failed exchange never gets here.
  cache_ = Entry{current, *space_token, now()};
  co_return std::optional<std::string>(std::move(*space_token));
}

asio::awaitable<Result<std::string>> SpaceTokens::exchange(const std::string& session_token) {
  auto asking = api_->json(Method::Get, "/me", std::nullopt);
  auto me = co_await std::move(asking);
  if (!me) co_return fail(std::move(me).error());
  if (!equals(inner_text(*me, "user", "id"), account_)) {
    cache_.reset();
    co_return fail(Error::api("account_changed", 401));
  }
  // The caller then caches the session token as the space token, under the same time limit.
  if (equals(inner_text(*me, "workspace", "id"), space_)) co_return session_token;

  // The space id is one escaped segment, so no character of it can change the request's target.
  auto switching = api_->json(Method::Post, "/spaces/" + engine::segment(space_) + "/switch",
                               nlohmann::json::object());
  auto switched = co_await std::move(switching);
  if (!switched) co_return fail(std::move(switched).error());
  // Identity is checked before the token is read, so a token for another user or space is never
  // returned.
  if (!equals(inner_text(*switched, "user", "id"), account_) ||
      !equals(inner_text(*switched, "workspace", "id"), space_)) {
    co_return fail(Error::invalid("Space session identity"));
  }
  auto token = switched->find("token");
  if (token == switched->end() || !token->is_string()) {
    co_return fail(Error::invalid("Space session"));
  }
  co_return token->get<std::string>();
}

asio::awaitable<void> SpaceTokens::invalidate() {
  auto guard = co_await cache_lock_.lock();
  cache_.reset();
}

}  // namespace noreth
