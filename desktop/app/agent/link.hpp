#pragma once
// The application's link to the sync agent: one connection to the agent's socket shared by every
// caller, many calls in flight at once (replies matched by id), the agent's pushed events handed
// to subscribers, and a task that keeps the connection up. Every connection begins with "hello".
//
// All of it runs on the asio executor given at construction; nothing here ever waits on the
// caller's thread, so a silent agent cannot hold up the GTK main thread. Calls made from the
// main thread are started as tasks on that executor.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/watch.hpp"

namespace noreth::app::agent {

inline constexpr std::string_view kUnavailable = "agent_unavailable";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kClosedText = "The connection to the Noreth Drive agent closed.";

// The error of a failed call: the link's own codes above, or the agent's code and message.
struct AgentError {
  std::string code;
  std::string message;

  static AgentError unavailable(std::string message);
  // "code: message".
  std::string text() const;
  // {"code", "message"}: what the page receives.
  nlohmann::json to_json() const;
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

using Reply = std::expected<nlohmann::json, AgentError>;

struct LinkOptions {
  // The user the agent must run as: a socket whose peer is anyone else is not the agent.
  uid_t uid = ::geteuid();
  // Waits between failed connection attempts of `keep_connected`: doubled after each, capped.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  // The wait after `delay` on this pace: doubled, capped at `max_delay`.
  std::chrono::milliseconds next_delay(std::chrono::milliseconds delay) const {
    return std::min(delay * 2, max_delay);
  }
  // Frames that may wait for the writer of one connection.
  std::size_t queue_frames = 64;
  // Events kept for a subscriber that falls behind.
  std::size_t event_room = 256;
};

// A cheap handle: copies share one link.
class Agent {
 public:
  Agent(asio::any_io_executor executor, std::filesystem::path socket, std::string version,
        LinkOptions options = {});

  // One request and its reply, connecting first when no connection is up. `limit` bounds the
  // whole call from the moment it starts to queue its request: the wait for the connection, for
  // room in the frame queue and for the reply. Failures: "agent_unavailable" (no agent, the
  // connection ended), "timeout", "bad_request" (the request cannot be written or is too large),
  // or the agent's own error.
  asio::awaitable<Reply> call(std::string method, nlohmann::json params,
                              std::chrono::milliseconds limit) const;

  // Keeps a connection up for as long as it runs: connects at once, retries after failures
  // with a growing delay, and connects again as soon as a connection ends.
  asio::awaitable<void> keep_connected() const;

  // Every event the agent pushes (objects whose "event" member is a text), unchanged.
  async::BroadcastReceiver<nlohmann::json> events() const;
  // Whether a connection is up; set on every connect and end (each counts as a change).
  async::WatchReceiver<bool> connected() const;
  // The number of the latest connection: 1, 2, 3, ... (0 before the first).
  async::WatchReceiver<std::uint64_t> generation() const;
  // The options the link was made with.
  const LinkOptions& options() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace noreth::app::agent
