#pragma once
// The browser sign-in and the sign-in token.
//
// The page calls `auth_begin`: a PKCE pair is made and kept as the pending sign-in, and the
// service's login page opens in the browser with the pair's challenge (with NORETH_SIGNIN_PRINT
// set, its address is printed on standard error instead). The login page sends the browser to
// "<scheme>://auth#code=...&to=...", which reaches `auth::handle_return` through a second start
// or the deep-link add-on; the pending pair is taken and its verifier exchanged with the code at
// the drive service. The session token is published on the token watch and kept in the secret
// store (service: the descriptor's identifier, account: the API host), and the page hears
// "noreth://signed-in" {to}, or "noreth://sign-in-failed" {message}.
//
// Every write and delete of the stored token goes through one serial writer, in the order the
// token changed. The stored token is read at start on a thread of its own that nobody waits for
// (a second start that only hands over its arguments never waits for the store), and is
// published only while nothing newer has been.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/watch.hpp"
#include "desktop/shell/pkce.hpp"

namespace frame {
class App;
}

namespace noreth::shell {

namespace api {
struct ApiError;
}

inline constexpr std::string_view kSignedInEvent = "noreth://signed-in";
inline constexpr std::string_view kSignInFailedEvent = "noreth://sign-in-failed";
// The longest token the page may hand over, in bytes.
inline constexpr std::size_t kLongestToken = 8191;

// The token watch's value.
struct TokenState {
  enum class Kind { NotLoaded, SignedOut, Token };
  Kind kind = Kind::NotLoaded;
  std::string token;  // with Kind::Token

  static TokenState signed_out() { return {Kind::SignedOut, {}}; }
  static TokenState of(std::string token) { return {Kind::Token, std::move(token)}; }
  friend bool operator==(const TokenState&, const TokenState&) = default;
};

// Where the token is stored. Calls block; they run on the serial writer.
class TokenVault {
 public:
  virtual ~TokenVault() = default;
  // Runs on the thread that starts the reading of the stored token, before the reading starts.
  virtual void prepare() {}
  virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  virtual std::expected<void, std::string> write(const std::string& token) = 0;
  // Whether a stored token was deleted.
  virtual std::expected<bool, std::string> erase() = 0;
};

// The desktop's secret store: the entry (identifier, API host).
std::shared_ptr<TokenVault> keychain_vault();

class Auth : public std::enable_shared_from_this<Auth> {
 public:
  // The watch at "not loaded yet", nothing pending.
  static std::shared_ptr<Auth> create(std::shared_ptr<TokenVault> vault = keychain_vault());
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Reads the stored token and publishes it (or signed out); returns at once, with what ends
  // when the reading has been published or skipped.
  std::shared_future<void> load();
  // Publishes the token (signed out for none) at once, then stores or deletes it.
  void set(std::optional<std::string> token);
  // Publishes signed out, deletes the stored token and waits for that: whether one was deleted.
  bool forget_now();

  // A receiver of the token watch: it reads the current value and wakes at every publication.
  async::WatchReceiver<TokenState> subscribe() const { return sender_.subscribe(); }
  TokenState current() const { return sender_.get(); }
  // Runs `done` with the token state once it is no longer "not loaded yet": at once when it is
  // not, else on the thread that publishes it; with none when the watch ends first.
  void when_loaded(std::function<void(const std::optional<TokenState>&)> done);

  // The pending sign-in.
  std::mutex pending_mutex;
  std::optional<Pkce> pending;

 private:
  explicit Auth(std::shared_ptr<TokenVault> vault);
  void publish(TokenState state, bool only_if_not_loaded = false);
  // Queues blocking work on the serial writer.
  void queue(std::function<void()> job);
  void writer();

  std::shared_ptr<TokenVault> vault_;
  std::mutex publish_mutex_;
  async::WatchSender<TokenState> sender_{TokenState{}};
  std::vector<std::function<void(const std::optional<TokenState>&)>> loaded_waiters_;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread writer_;  // last: it stops first
};

namespace auth {

// Deletes the stored token without an Auth; true only when one was stored and deleted.
bool delete_saved();

// The page's commands. `auth_begin` answers nothing or the error text of a failed launch.
std::optional<std::string> auth_begin(frame::App& app, Auth& auth, bool again);
void auth_cancel(Auth& auth);
// Absent, empty or longer than kLongestToken bytes: signs out.
void auth_set_token(Auth& auth, const std::optional<std::string>& token);

// Whether the address is a sign-in return (whatever became of it); a return finding a pending
// sign-in starts its exchange.
bool handle_return(frame::App& app, const std::string& url);

// The sentence the page is told when an exchange failed.
std::string failure_message(const api::ApiError& error);

}  // namespace auth
}  // namespace noreth::shell
