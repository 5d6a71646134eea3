/*
 * Multiplexes JSON requests over one local stream socket and passes unasked-for events to
 * subscribers. A call encodes its frame, takes the slot lock, connects if the slot is empty,
 * records itself in `pending` and queues the frame. One writer coroutine per connection drains
 * that queue into the socket, while one reader decodes incoming frames and finishes the pending
 * call with the same id. When the reader ends, it empties the slot and fails the calls still tied
 * to its connection by generation number. All of this shares one `Inner`, whose slot lock orders
 * connecting, queueing and closing.
 */
#include "desktop/app/agent/link.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/async/async_mutex.hpp"
#include "base/async/channel.hpp"
#include "base/async/timers.hpp"
#include "base/socket_frames.hpp"
#include "desktop/app/agent/read.hpp"

namespace noreth::app::agent {

using json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

AgentError AgentError::unavailable(std::string message) {
  return AgentError{std::string(kUnavailable), std::move(message)};
}

std::string AgentError::text() const {
  return code + ": " + message;
}

json AgentError::to_json() const {
  return json{{"code", code}, {"message", message}};
}

namespace {

// One live connection: the way into its writer's frame queue.
// (Constructors, not aggregates: g++ 12 mishandles aggregates made around a co_await.)
struct Conn {
  Conn(async::ChannelSender<std::string> q, std::uint64_t g) : queue(std::move(q)), generation(g) {}
  async::ChannelSender<std::string> queue;
  // Tells closed() whether the slot still holds the connection whose reader ended, or a newer one.
  std::uint64_t generation;
};

// A call waiting for its reply.
struct Pending {
  Pending(std::uint64_t g, async::ChannelSender<Reply> r) : generation(g), reply(std::move(r)) {}
  // The connection the request went out on, so that the end of one connection leaves calls on
  // another alone.
  std::uint64_t generation;
  // Destroying this without sending ends the caller's wait empty-handed; call() turns that into
  // `kClosedText`.
  async::ChannelSender<Reply> reply;
};

std::unexpected<AgentError> failure(std::string_view code, std::string message) {
  return std::unexpected(AgentError{std::string(code), std::move(message)});
}

std::unexpected<AgentError> not_running(const std::string& why) {
  return std::unexpected(
      AgentError::unavailable("The Noreth Drive agent isn't running (" + why + ")."));
}

}  // namespace

// Shared by the copies of an Agent and by the running coroutines. The const members are read
// without a lock; `slot` belongs to `slot_mutex` and `pending` to `pending_mutex`.
struct Agent::Inner {
  Inner(asio::any_io_executor ex, std::filesystem::path path, std::string v, LinkOptions o)
      : executor(std::move(ex)),
        socket(std::move(path)),
        version(std::move(v)),
        options(o),
        events(o.event_room) {}

  const asio::any_io_executor executor;
  const std::filesystem::path socket;
  const std::string version;
  const LinkOptions options;

  async::Broadcast<json> events;
  // Sent only while `slot_mutex` is held, so the up of a new connection cannot be overtaken by the
  // down of the one before it.
  async::WatchSender<bool> connected{false};
  async::WatchSender<std::uint64_t> generation{0};

  // The connection slot; taken before `pending_mutex` when both are needed.
  async::AsyncMutex slot_mutex;
  // Empty means no connection; the next call or keep_connected() fills it.
  std::optional<Conn> slot;

  // One counter for calls and hellos over the whole life of the link, so an id is not used again
  // on a later connection.
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> next_generation{1};

  std::mutex pending_mutex;  // never held across a wait
  // Keyed by request id. An entry is taken out with extract(), so of a reply, a closing connection
  // and a caller giving up, only one gets to settle it.
  std::map<std::uint64_t, Pending> pending;

  // Drops a pending entry; its reply channel closes unanswered.
  void forget(std::uint64_t id) {
    // Declared before the lock and so destroyed after it: the reply channel closes once the mutex
    // is free again.
    std::optional<Pending> gone;
    std::lock_guard lock(pending_mutex);
    // An id that was already answered or failed gives an empty node, and nothing happens.
    if (auto node = pending.extract(id)) gone.emplace(std::move(node.mapped()));
  }
};

namespace {

using Inner = Agent::Inner;

// Hands one outcome to a waiting call; a caller that stopped waiting is not waited for.
asio::awaitable<void> complete(Pending entry, Reply outcome) {
  // Finds room at once: the channel holds one outcome and an entry is completed at most once.
  co_await entry.reply.send(std::move(outcome));
}

// Routes one received value: an event to the subscribers, a reply to its call.
asio::awaitable<void> dispatch(Inner& inner, json value) {
  if (!value.is_object()) co_return;
  // Looked at before the id, so a value with both a text "event" and an "id" is an event. With
  // {"event": 5, "id": 3} the member is no text and the value goes on as a reply.
  if (const auto event = value.find("event"); event != value.end() && event->is_string()) {
    inner.events.send(std::move(value));
    co_return;
  }
  const auto id_member = value.find("id");
  // whole() refuses ids such as -1, 1.5, "1" or null, which then count as no id.
  const std::optional<std::uint64_t> id =
      id_member == value.end() ? std::nullopt : whole(*id_member);
  if (!id) co_return;
  // Taken out under the mutex but completed after it is released, because completing is a wait.
  std::optional<Pending> entry;
  {
    std::lock_guard lock(inner.pending_mutex);
    if (auto node = inner.pending.extract(*id)) {
      entry.emplace(std::move(node.mapped()));
    }
  }
  if (!entry) co_return;  // unknown, given up, or the answer to "hello"
  Reply outcome;
  // An "error" of null counts as no error: {"error": null, "result": 7} succeeds with 7.
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    // What remains when the agent's error lacks a part: "broken" in place of an object gives code
    // "error" with an empty message, and {"message": "x"} gives code "error" with "x".
    AgentError e{"error", ""};
    if (error->is_object()) {
      if (const auto code = error->find("code"); code != error->end() && code->is_string())
        e.code = code->get<std::string>();
      if (const auto text = error->find("message"); text != error->end() && text->is_string())
        e.message = text->get<std::string>();
    }
    outcome = std::unexpected(std::move(e));
  } else if (const auto result = value.find("result"); result != value.end()) {
    outcome = std::move(*result);
  } else {
    // A reply with neither member is a success without a value.
    outcome = json(nullptr);
  }
  co_await complete(std::move(*entry), std::move(outcome));
}

// After the reader of connection `generation` ended: empties the slot if it still holds that
// connection, and fails every call that went out on it.
asio::awaitable<void> closed(std::shared_ptr<Inner> inner, std::uint64_t generation) {
  {
    // Waiting for this lock also lets a call that is registering itself finish first. Entries are
    // added under the lock with the slot's generation, so once the slot no longer holds this one,
    // no further entry of it can appear and the sweep below misses none.
    async::AsyncMutex::Guard guard = co_await inner->slot_mutex.lock();
    if (inner->slot && inner->slot->generation == generation) {
      inner->slot.reset();  // closes the frame queue, which ends the writer
      inner->connected.send(false);
    }
  }
  // Collected first and completed afterwards, since completing waits and the mutex must not be
  // held then.
  std::vector<Pending> failed;
  {
    std::lock_guard lock(inner->pending_mutex);
    for (auto it = inner->pending.begin(); it != inner->pending.end();) {
      if (it->second.generation == generation) {
        // The iterator steps on before the extraction, which takes its old element out of the map.
        failed.push_back(std::move(inner->pending.extract(it++).mapped()));
      } else {
        ++it;
      }
    }
  }
  for (Pending& entry : failed) {
    Reply outcome = std::unexpected(AgentError::unavailable(std::string(kClosedText)));
    co_await complete(std::move(entry), std::move(outcome));
  }
}

// Dispatches one frame at a time, so events and replies are handled in the order they arrived.
// Whatever ends the loop leads to closed(), which is what releases the waiting calls.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, std::shared_ptr<Inner> inner,
                                  std::uint64_t generation) {
  for (;;) {
    auto frame = co_await frames::read(*socket);
    if (!frame || !*frame) break;  // end of stream, read error, bad length or not JSON
    json value = std::move(**frame);
    co_await dispatch(*inner, std::move(value));
  }
  co_await closed(std::move(inner), generation);
}

// The only writer of its socket: a frame is written whole before the next is taken, so frames of
// different calls never mix.
asio::awaitable<void> write_frames(async::ChannelReceiver<std::string> queue,
                                   std::shared_ptr<Socket> socket) {
  for (;;) {
    std::optional<std::string> frame = co_await queue.recv();
    if (!frame) break;  // the connection was dropped
    std::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(*frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Ends only the sending half; the reader can still take replies until the agent closes its side.
  // An error here changes nothing, as the writer is done either way.
  std::error_code ignored;
  socket->shutdown(Socket::shutdown_send, ignored);
}

// Opens one connection, queues its "hello" and starts its reader and writer. Called with the
// slot held.
asio::awaitable<std::expected<Conn, AgentError>> connect(std::shared_ptr<Inner> inner) {
  // Reader and writer both run on this strand, so they don't use the socket from two threads at
  // the same time.
  auto strand = asio::make_strand(inner->executor);
  auto socket = std::make_shared<Socket>(strand);
  std::error_code ec;
  std::optional<asio::local::stream_protocol::endpoint> endpoint;
  // The endpoint's constructor throws when the path is too long for a socket address; that becomes
  // an ordinary failed call.
  try {
    endpoint.emplace(inner->socket.string());
  } catch (const std::system_error& e) {
    co_return not_running(e.code().message());
  }
  co_await socket->async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return not_running(ec.message());
  // The session is handed over on this socket: only the user's own agent may be at its end.
  const auto peer = frames::peer_uid(socket->native_handle());
  if (!peer) co_return not_running(std::error_code(peer.error(), std::system_category()).message());
  if (*peer != inner->options.uid) co_return not_running("the socket belongs to another user");

  // Taken only after the peer has passed the check, so a failed or refused attempt uses up no
  // number.
  const std::uint64_t generation = inner->next_generation.fetch_add(1);
  auto [queue, frames_out] = async::Channel<std::string>::make(inner->options.queue_frames);
  const json hello = {{"id", inner->next_id.fetch_add(1)},
                      {"method", "hello"},
                      {"params", {{"client", "app"}, {"version", inner->version}}}};
  auto frame = frames::encode(hello);
  if (!frame) co_return failure(kBadRequest, frame.error().text);
  // Queued before the writer starts and before the caller can fill the slot, which puts hello
  // ahead of any request. Its answer is not awaited: requests may follow right behind it.
  if (!co_await queue.send(std::move(*frame))) {
    co_return std::unexpected(AgentError::unavailable("writer stopped"));
  }
  asio::co_spawn(strand, write_frames(std::move(frames_out), socket), asio::detached);
  asio::co_spawn(strand, read_frames(socket, inner, generation), asio::detached);
  // A reader that ends at once cannot undo this too early: closed() needs the slot lock, which the
  // caller keeps until the connection is in the slot.
  inner->connected.send(true);
  inner->generation.send(generation);
  co_return Conn(std::move(queue), generation);
}

// The slot's lock, unless `deadline` passes first.
asio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_until(async::AsyncMutex& mutex,
                                                                    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::awaitable<async::AsyncMutex::Guard> locking = mutex.lock();
  asio::awaitable<void> waiting = timer.async_wait(asio::use_awaitable);
  // `||` resumes with whichever finishes first and cancels the other; index 0 is the lock, index 1
  // the timer.
  auto first = co_await (std::move(locking) || std::move(waiting));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// `closed` means the writer is gone and the connection is of no more use; `late` means only that
// no room came free in time.
enum class Queued { sent, closed, late };

// Puts a frame into the writer's queue, waiting for room until `deadline`.
asio::awaitable<Queued> queue_until(async::ChannelSender<std::string>& queue, std::string frame,
                                    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::awaitable<bool> sending = queue.send(std::move(frame));
  asio::awaitable<void> waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(sending) || std::move(waiting));
  if (first.index() != 0) co_return Queued::late;
  co_return std::get<0>(first) ? Queued::sent : Queued::closed;
}

// One text for all three waits of a call: for the slot lock, for room in the queue and for the
// reply.
std::unexpected<AgentError> too_late(const std::string& method) {
  return failure(kTimeout, "The agent didn't answer " + method + " in time.");
}

}  // namespace

Agent::Agent(asio::any_io_executor executor, std::filesystem::path socket, std::string version,
             LinkOptions options)
    : inner_(std::make_shared<Inner>(std::move(executor), std::move(socket), std::move(version),
                                     options)) {}

asio::awaitable<Reply> Agent::call(std::string method, json params,
                                   std::chrono::milliseconds limit) const {
  // The call goes on with this copy, so the handle may go away while it waits.
  const std::shared_ptr<Inner> inner = inner_;
  const std::uint64_t id = inner->next_id.fetch_add(1);
  // Room for one outcome, so the reader never has to wait for the caller.
  auto [reply, replies] = async::Channel<Reply>::make(1);
  const json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  // Encoded before any lock is taken, so a request that can't be written neither connects nor
  // delays other calls.
  auto frame = frames::encode(request);
  if (!frame) {
    co_return failure(
        kBadRequest, frame.error().too_large ? std::string("frame too large") : frame.error().text);
  }

  // Counted from here: an agent that stops reading must not hold a caller longer than its limit.
  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<async::AsyncMutex::Guard> guard = co_await lock_until(inner->slot_mutex, deadline);
  if (!guard) co_return too_late(method);
  if (!inner->slot) {
    auto conn = co_await connect(inner);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    inner->slot.emplace(std::move(*conn));
  }
  {
    // Must come before the frame is queued: a quick reply would otherwise find no entry, be
    // dropped, and leave the caller to its timeout.
    std::lock_guard lock(inner->pending_mutex);
    inner->pending.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                           std::forward_as_tuple(inner->slot->generation, std::move(reply)));
  }
  // The slot lock is still held here, so other callers line up behind this one; each of them waits
  // no longer than its own deadline.
  const Queued queued = co_await queue_until(inner->slot->queue, std::move(*frame), deadline);
  if (queued == Queued::closed) {
    inner->slot.reset();  // the writer ended; the next call connects again
    inner->forget(id);
    co_return std::unexpected(AgentError::unavailable(std::string(kClosedText)));
  }
  // The connection stays, since a full queue doesn't mean that it ended; only this call is given
  // up.
  if (queued == Queued::late) {
    inner->forget(id);
    co_return too_late(method);
  }
  // Released before waiting for the reply, which is what lets many calls be in flight together.
  guard->unlock();

  async::Deadline until(deadline);
  if (co_await async::wait_first(replies, until) == 0) {
    std::optional<Reply> outcome = replies.take();
    if (!outcome) co_return std::unexpected(AgentError::unavailable(std::string(kClosedText)));
    co_return std::move(*outcome);
  }
  // With the entry gone, a reply that still arrives matches nothing and is dropped.
  inner->forget(id);
  co_return too_late(method);
}

asio::awaitable<void> Agent::keep_connected() const {
  const std::shared_ptr<Inner> inner = inner_;
  async::WatchReceiver<bool> up = inner->connected.subscribe();
  // With the default options the waits are 1, 2, 4, 8, 16 and then 30 seconds.
  std::chrono::milliseconds delay = inner->options.first_delay;
  for (;;) {
    bool connected = false;
    {
      async::AsyncMutex::Guard guard = co_await inner->slot_mutex.lock();
      if (!inner->slot) {
        auto conn = co_await connect(inner);
        if (conn) inner->slot.emplace(std::move(*conn));
      }
      connected = inner->slot.has_value();
    }
    if (!connected) {
      // Waited outside the slot lock, so a call can connect by itself in the meantime.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      delay = inner->options.next_delay(delay);
      continue;
    }
    delay = inner->options.first_delay;
    // Reading the value before waiting catches a connection that ended since the lock was
    // released; the loop then connects again without a delay.
    while (up.get()) {
      if (!co_await up.changed()) co_return;
    }
  }
}

async::BroadcastReceiver<json> Agent::events() const {
  return inner_->events.subscribe();
}

async::WatchReceiver<bool> Agent::connected() const {
  return inner_->connected.subscribe();
}

async::WatchReceiver<std::uint64_t> Agent::generation() const {
  return inner_->generation.subscribe();
}

const LinkOptions& Agent::options() const {
  return inner_->options;
}

}  // namespace noreth::app::agent
