#include "desktop/app/session.hpp"

#include <cstdint>
#include <cstdio>

#include "base/async/timers.hpp"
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

namespace {

// A failure that says nothing of the session itself: no agent, its connection ended or it did not
// answer in time. The agent's own error replies are its answer to the offer.
bool passing(const agent::AgentError& error) {
  return error.code == agent::kUnavailable || error.code == agent::kTimeout;
}

}  // namespace

asio::awaitable<void> follow(agent::Agent link, async::WatchReceiver<shell::TokenState> token,
                             std::string api, std::chrono::milliseconds limit) {
  async::WatchReceiver<std::uint64_t> generation = link.generation();
  async::WatchReceiver<bool> connected = link.connected();
  HandOver hand_over(std::move(api));
  // After an offer that failed on the way: the wait before it is made again, on the link's own
  // pace. Only while the same token is at stake.
  std::optional<std::chrono::milliseconds> again;
  std::optional<std::string> offered;  // the token of the offers since the last success
  std::string said;                    // the code of the line written about them
  for (;;) {
    token.mark_seen();
    const shell::TokenState state = token.get();
    std::optional<std::chrono::milliseconds> retry;
    // The connection a call goes over, when one is up as it starts (else the call opens one).
    std::optional<std::uint64_t> went_over;
    if (const std::optional<Step> step = hand_over.evaluate(state)) {
      if (connected.get()) went_over = generation.get();
      const bool offer = step->method == "set_session";
      if (!offer || offered != state.token) {  // a new offer: its failures are news
        said.clear();
        again.reset();
      }
      offered = offer ? std::optional<std::string>(state.token) : std::nullopt;
      const agent::Reply reply = co_await link.call(step->method, step->params, limit);
      if (!reply) {
        const agent::AgentError& error = reply.error();
        // No agent yet says nothing: its connection, or the next try, brings the offer. One
        // line for the failures of one offer that are alike.
        if (!offer || (error.code != agent::kUnavailable && error.code != said)) {
          std::fprintf(stderr, "%s: the agent didn't %s: %s\n", kProductName.data(),
                       offer ? "take the session" : "sign out", error.text().c_str());
          said = error.code;
        }
        if (offer && passing(error)) {
          retry = again ? link.options().next_delay(*again) : link.options().first_delay;
        }
      } else if (offer) {
        offered.reset();
      }
    }
    again = retry;

    // Noted only after the call: a connection that the call opened itself is no reason to look
    // again.
    generation.mark_seen();
    const std::uint64_t noted = generation.get();
    // A connection newer than the one the call went over (the agent restarted as it answered)
    // has been offered nothing: look again at once.
    if (went_over && noted != *went_over) continue;
    std::optional<async::Deadline> due;
    if (again) due.emplace(*again);
    for (;;) {
      const std::size_t woke = due ? co_await async::wait_first(generation, token, *due)
                                   : co_await async::wait_first(generation, token);
      if (generation.closed() || token.closed()) co_return;
      if (woke != 0) break;
      const std::uint64_t now = generation.get();
      if (now != 0 && now != noted) break;
    }
  }
}

}  // namespace noreth::app::session
