#pragma once
// Hands the sign-in over to the sync agent: the application signs the user in, the agent talks
// to the service. Whenever the application holds a token, and again on every new connection to
// the agent, the agent is given it with the service origin ("set_session"); when the token goes
// away after it was offered, the agent is told "sign_out".
#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/watch.hpp"
#include "desktop/app/agent/link.hpp"
#include "desktop/shell/auth.hpp"

namespace noreth::app::session {

inline constexpr std::chrono::milliseconds kCallLimit{10000};

// A call to make: the method and its params.
struct Step {
  std::string method;
  nlohmann::json params;
  friend bool operator==(const Step&, const Step&) = default;
};

// What each look at the token state asks of the agent. A token is offered every time
// ({"api", "token"}); a sign-out goes only once after a token was offered, whatever became of
// that offer. Nothing while the stored token has not been read yet.
class HandOver {
 public:
  explicit HandOver(std::string api) : api_(std::move(api)) {}
  std::optional<Step> evaluate(const shell::TokenState& state);

 private:
  std::string api_;
  bool handed_over_ = false;
};

// Runs until the token watch or the link's connection count ends. One call at a time; only the
// latest token state counts, and a connection that a call opened itself brings no second look.
// A "set_session" that failed on the way (no agent, the connection ended, no answer in time) is
// made again on the link's pace (its connection delays, growing) or with the next connection,
// until the agent has answered it or the token changed. A failure leaves one line on standard
// error, once for alike failures of one token's offers; "agent_unavailable" of an offer says
// nothing. The agent's refusal of an offer, and a failed "sign_out", are not retried.
asio::awaitable<void> follow(agent::Agent link, async::WatchReceiver<shell::TokenState> token,
                             std::string api, std::chrono::milliseconds limit = kCallLimit);

}  // namespace noreth::app::session
