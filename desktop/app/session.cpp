#include "desktop/app/session.hpp"

#include <cstdint>
#include <cstdio>

#include "base/async/wait.hpp"
#include "desktop/app/context/identity.hpp"

namespace noreth::app::session {

using json = nlohmann::json;

std::optional<Step> HandOver::evaluate(const shell::TokenState& state) {
  switch (state.kind) {
    case shell::TokenState::Kind::Token:
      handed_over_ = true;
      return Step{"set_session", json{{"api", api_}, {"token", state.token}}};
    case shell::TokenState::Kind::SignedOut:
      if (!handed_over_) return std::nullopt;
      handed_over_ = false;
      return Step{"sign_out", json::object()};
    case shell::TokenState::Kind::NotLoaded:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> follow(agent::Agent link, async::WatchReceiver<shell::TokenState> token,
                             std::string api, std::chrono::milliseconds limit) {
  async::WatchReceiver<std::uint64_t> generation = link.generation();
  HandOver hand_over(std::move(api));
  for (;;) {
    token.mark_seen();
    if (const std::optional<Step> step = hand_over.evaluate(token.get())) {
      const agent::Reply reply = co_await link.call(step->method, step->params, limit);
      if (!reply) {
        const bool offer = step->method == "set_session";
        // No agent yet: the connection that comes with it brings the next offer.
        if (!offer || reply.error().code != agent::kUnavailable) {
          std::fprintf(stderr, "%s: the agent didn't %s: %s\n", kProductName.data(),
                       offer ? "take the session" : "sign out", reply.error().text().c_str());
        }
      }
    }

    // Noted only after the call: a connection that the call opened itself is no reason to look
    // again.
    generation.mark_seen();
    const std::uint64_t noted = generation.get();
    for (;;) {
      const std::size_t woke = co_await async::wait_first(generation, token);
      if (generation.closed() || token.closed()) co_return;
      if (woke == 1) break;
      const std::uint64_t now = generation.get();
      if (now != 0 && now != noted) break;
    }
  }
}

}  // namespace noreth::app::session
