#pragma once
// The connection service of the agent's socket.
//
// Each accepted connection gets one connection task (`serve_connection`): it admits the peer,
// pushes every agent event to it and is the only writer of its socket. Its reader task reads
// request frames one at a time: the inline methods (`is_inline`) are answered inside the reader,
// in request order; every other request is handed to a request task, at most `running` of them
// executing and at most `outstanding` handed on (waiting or executing) per connection; a request
// beyond that is answered at once with "timeout" / "Transfer queue full; retry later". Answers
// reach the writer through one bounded channel, and a ready answer is written before a ready
// event. Every frame must be written within the write limit, or the connection ends.
//
// What the service needs of the agent is the `Host` seam: method dispatch and event subscription.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/replies.hpp"
#include "agent/daemon/ipc_frame.hpp"
#include "agent/daemon/ipc_request.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/watch.hpp"

namespace noreth::ipc {

// What the connection service asks of the agent. Called from many tasks at once.
class Host {
 public:
  virtual ~Host() = default;
  // Runs one method; its result value, or the failure that becomes the error answer.
  virtual asio::awaitable<Result<nlohmann::json>> dispatch(std::string method,
                                                           nlohmann::json params) = 0;
  // A new receiver of the agent's events: every event sent after the call, in order.
  virtual async::BroadcastReceiver<Event> subscribe() = 0;
  // Whether the method is answered from state in memory, without waiting for any work (see
  // ConnectionOptions::work).
  virtual bool from_memory(std::string_view /*method*/) const { return false; }
};

struct ConnectionOptions {
  ConnectionOptions() {}
  // The user whose peers are admitted.
  uid_t agent_uid = ::geteuid();
  // Time allowed for writing one frame; then the connection ends ("IPC client stopped reading").
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
  std::size_t running = 16;       // queued requests executing at once
  std::size_t outstanding = 128;  // queued requests handed on, waiting or executing
  std::size_t answers = 32;       // answers waiting for the writer
  // Where the requests run: none, on the connection's own executor. Given, every request runs
  // there except an inline one that the host answers from memory, which the connection answers
  // itself: served on a thread of its own, a connection then answers those at once however busy
  // the work's threads are (a long step of a folder pass holds one of them).
  std::optional<asio::any_io_executor> work;
};

inline constexpr std::string_view kStoppedReading = "IPC client stopped reading";

// Connections served at once, at most; one more is closed as soon as it is accepted. Each
// holds two descriptors (its read and write halves).
inline constexpr std::size_t kMaxConnections = 256;
// The connections served at once under a limit of `descriptors` open files: kMaxConnections,
// and no more than keep half of the descriptors free for the engines' own work (databases,
// spool copies, transfers, folder watchers). At least one.
std::size_t connection_cap(std::uint64_t descriptors);

// Serves one accepted connection until it ends: peer refused (nothing is written), shutdown,
// a write failing or over its limit, the event broadcast closed, or the reader ended (peer
// closed, bad frame, read error) and every answer already queued has been written. Answers the
// reason it ended (success for an orderly end); a connection task's caller discards it.
//
// Shutdown: once the flag reads true the connection ends, dropping running requests. A flag
// whose sender is gone while it reads false is no longer watched: the connection serves on.
asio::awaitable<Result<void>> serve_connection(std::shared_ptr<Host> host, Socket socket,
                                               async::StopFlag shutdown,
                                               ConnectionOptions options = {});

// Runs one request through `Host::dispatch` and builds its answer; writes `timing_line` to the
// log when the debug switch is on. `queued_at` is when the request was read.
asio::awaitable<nlohmann::json> response(std::shared_ptr<Host> host, Request request,
                                         std::chrono::steady_clock::time_point queued_at);

// "ipc method=<method> queue_ms=<q> dispatch_ms=<d> result=<ok or the error code>", both times
// in milliseconds with three decimals.
std::string timing_line(std::string_view method, std::chrono::steady_clock::duration queued,
                        std::chrono::steady_clock::duration dispatched, std::string_view result);

}  // namespace noreth::ipc
