#pragma once
// The per-space token source: each space's engine talks to the service with a token scoped to
// its space, which this source obtains once from the session token and keeps for up to an hour.
//
// An exchange asks the account-level client (whose own tokens are the session's) for the
// account, GET "/me"; when the account already works in the space the session token serves as
// the space token, otherwise POST "/spaces/{space}/switch" {} hands out a new one. The cached
// token is reused while the session token is the same and it is younger than 3600 s; the
// service's refusal (`invalidate`), an account that no longer matches or the end of the session
// drops it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/core/service/drive_api.hpp"
#include "base/async/async_mutex.hpp"

namespace noreth {

class SpaceTokens final : public TokenSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A cached token is reused while its age in whole seconds is at most this.
  static constexpr std::chrono::seconds kKeep{3599};

  // `api`: the account-level client of the space's service origin; `sessions`: where the
  // session token comes from; `clock`: the steady clock when empty.
  SpaceTokens(std::shared_ptr<DriveApi> api, std::shared_ptr<TokenSource> sessions,
              std::string account, std::string space, Clock clock = {});

  // The space token; none without a session. Failures: the session source's or a request's
  // own; Api "account_changed" (401) when "/me" names another user (or none); Invalid "Space
  // session identity" when the switch answer names another user or workspace; Invalid "Space
  // session" when it carries no token. Concurrent callers wait for one exchange and share it.
  asio::awaitable<Result<std::optional<std::string>>> token() override;
  // Drops the cached token (after any exchange under way); the next call exchanges again.
  asio::awaitable<void> invalidate() override;

  const std::string& account() const { return account_; }
  const std::string& space() const { return space_; }

 private:
  struct Entry {
    std::string session_token;  // what it was made from
    std::string space_token;
    std::chrono::steady_clock::time_point made;
  };

  std::chrono::steady_clock::time_point now() const;
  // The exchange of steps "/me" and switch; the cache lock is held by the caller.
  asio::awaitable<Result<std::string>> exchange(const std::string& session_token);

  std::shared_ptr<DriveApi> api_;
  std::shared_ptr<TokenSource> sessions_;
  std::string account_;
  std::string space_;
  Clock clock_;
  async::AsyncMutex cache_lock_;  // held across an exchange: one per space at a time
  std::optional<Entry> cache_;    // guarded by cache_lock_
};

}  // namespace noreth
