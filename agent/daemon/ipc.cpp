#include "agent/daemon/ipc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/daemon/log.hpp"
#include "agent/daemon/transport.hpp"
#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"

namespace noreth::ipc {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Answers = async::ChannelSender<json>;

// A handed-on request's hold on its connection's limits. Members are destroyed in reverse order:
// the queue permit is given back before the semaphores it refers to can go.
class Hold {
 public:
  Hold(std::shared_ptr<async::AsyncSemaphore> queue, std::shared_ptr<async::AsyncSemaphore> run,
       async::AsyncSemaphore::Permit queued)
      : queue_(std::move(queue)), run_(std::move(run)), queued_(std::move(queued)) {}
  async::AsyncSemaphore& run() { return *run_; }

 private:
  std::shared_ptr<async::AsyncSemaphore> queue_;
  std::shared_ptr<async::AsyncSemaphore> run_;
  async::AsyncSemaphore::Permit queued_;
};

std::string ms_text(Clock::duration d) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

// A request task: waits for a run permit (in request order), answers, then gives back the run
// permit and the queue permit, in that order.
asio::awaitable<void> run_request(std::unique_ptr<Hold> hold, std::shared_ptr<Host> host,
                                  Request request, Clock::time_point queued_at, Answers answers) {
  async::AsyncSemaphore::Permit running = co_await hold->run().acquire();
  json answer = co_await response(std::move(host), std::move(request), queued_at);
  co_await answers.send(std::move(answer));  // dropped when the connection has gone
  running.release();
  hold.reset();
}

void reap(async::TaskSet<void>& tasks) {
  while (tasks.try_next()) {
  }
}

// The reader task: reads and schedules requests until the peer closes, a frame is bad or a read
// fails. Its end cancels every request task it handed on; answers already queued stay queued.
asio::awaitable<void> read_requests(Socket socket, Answers answers, std::shared_ptr<Host> host,
                                    ConnectionOptions options) {
  auto queue = std::make_shared<async::AsyncSemaphore>(options.outstanding);
  auto run = std::make_shared<async::AsyncSemaphore>(options.running);
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const asio::any_io_executor work = options.work ? *options.work : own;
  async::TaskSet<void> requests(work);
  for (;;) {
    Result<std::optional<json>> frame = co_await read_frame(socket);
    if (!frame || !*frame) break;
    std::expected<Request, json> request = read_request(std::move(**frame));
    if (!request) {
      json answer = std::move(request.error());
      co_await answers.send(std::move(answer));
      continue;
    }
    Clock::time_point queued_at = Clock::now();
    if (is_inline(request->method)) {
      json answer;
      if (!options.work || host->from_memory(request->method)) {
        answer = co_await response(host, std::move(*request), queued_at);
      } else {
        // Answered before the next request is read, as every inline one, but run on the work's
        // executor.
        auto answering = asio::co_spawn(work, response(host, std::move(*request), queued_at),
                                        asio::use_awaitable);
        answer = co_await std::move(answering);
      }
      co_await answers.send(std::move(answer));
      reap(requests);
      continue;
    }
    std::optional<async::AsyncSemaphore::Permit> queued = queue->try_acquire();
    if (!queued) {
      json answer = queue_full_answer(std::move(request->id));
      co_await answers.send(std::move(answer));
      continue;
    }
    auto hold = std::make_unique<Hold>(queue, run, std::move(*queued));
    requests.spawn(run_request(std::move(hold), host, std::move(*request), queued_at, answers));
    reap(requests);
  }
}

// Writes one frame within `limit`, counted from before its encoding; a write still unfinished
// then is abandoned where it stands.
asio::awaitable<Result<void>> write_within(Socket& socket, const json& value,
                                           Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<Result<void>> write = write_frame(socket, value);
  asio::awaitable<void> expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(write) || std::move(expiry);
  std::variant<Result<void>, std::monostate> first = co_await std::move(race);
  if (first.index() == 1) co_return fail(Error::invalid(std::string(kStoppedReading)));
  co_return std::move(std::get<0>(first));
}

// The connection's writing loop: shutdown first, then answers, then events.
asio::awaitable<Result<void>> pump(Socket& socket, async::ChannelReceiver<json>& answers,
                                   async::BroadcastReceiver<Event>& events,
                                   async::StopFlag& shutdown, Clock::duration limit) {
  bool watch_shutdown = true;
  for (;;) {
    if (watch_shutdown && shutdown.get()) co_return Result<void>{};
    std::size_t which = 0;
    if (watch_shutdown) {
      which = co_await async::wait_first(shutdown, answers, events);
    } else {
      which = 1 + co_await async::wait_first(answers, events);
    }
    json frame;
    if (which == 0) {
      // A flag that lost its sender without turning true can never turn true: stop watching it
      // rather than waking on it again and again.
      if (shutdown.closed() && !shutdown.get()) watch_shutdown = false;
      continue;
    }
    if (which == 1) {
      std::optional<json> answer = answers.take();
      if (!answer) co_return Result<void>{};  // the reader and every request task have ended
      frame = std::move(*answer);
    } else {
      std::optional<async::BroadcastReceiver<Event>::Result> got = events.try_recv();
      if (got && got->has_value()) {
        frame = (*got)->to_value();
      } else if (got && got->error().kind == async::RecvError::Kind::lagged) {
        frame = resync_notice();
      } else {
        co_return Result<void>{};  // the broadcast has closed
      }
    }
    Result<void> written = co_await write_within(socket, frame, limit);
    if (!written) co_return written;
  }
}

}  // namespace

std::size_t connection_cap(std::uint64_t descriptors) {
  // Two descriptors a connection: a quarter of the limit in connections holds half of it.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 4, 1, kMaxConnections));
}

std::string timing_line(std::string_view method, Clock::duration queued, Clock::duration dispatched,
                        std::string_view result) {
  std::string line = "ipc method=";
  line += method;
  line += " queue_ms=" + ms_text(queued);
  line += " dispatch_ms=" + ms_text(dispatched);
  line += " result=";
  line += result;
  return line;
}

asio::awaitable<json> response(std::shared_ptr<Host> host, Request request,
                               Clock::time_point queued_at) {
  Clock::time_point started = Clock::now();
  Result<json> outcome = co_await host->dispatch(request.method, std::move(request.params));
  Clock::time_point ended = Clock::now();
  if (log::debug_enabled()) {
    std::string word = outcome ? std::string("ok") : outcome.error().client_code();
    log::debug(timing_line(request.method, started - queued_at, ended - started, word));
  }
  if (!outcome) co_return error_answer(std::move(request.id), outcome.error());
  co_return success_answer(std::move(request.id), std::move(*outcome));
}

asio::awaitable<Result<void>> serve_connection(std::shared_ptr<Host> host, Socket socket,
                                               async::StopFlag shutdown,
                                               ConnectionOptions options) {
  NORETH_CO_TRY(transport::check_peer(socket, options.agent_uid));

  // The read half is the accepted socket; the write half a second descriptor of the same
  // connection, so the reader and the writer never share a socket object. The connection
  // closes when both are gone.
  auto executor = co_await asio::this_coro::executor;
  int fd = ::dup(socket.native_handle());
  if (fd < 0) co_return fail(Error::io(errno));
  Socket writer(executor);
  std::error_code ec;
  writer.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(Error::io(ec.value()));
  }

  async::BroadcastReceiver<Event> events = host->subscribe();
  auto channel = async::Channel<json>::make(options.answers);
  async::ChannelReceiver<json> answers = std::move(channel.second);
  async::TaskSet<void> reader(executor);
  reader.spawn(read_requests(std::move(socket), std::move(channel.first), host, options));

  Result<void> outcome;
  std::exception_ptr aborted;
  try {
    outcome = co_await pump(writer, answers, events, shutdown, options.write_limit);
  } catch (const std::system_error&) {
    aborted = std::current_exception();  // the connection task itself was cancelled
  }
  // Wait for the reader to end before anything it uses goes; a cancelled task must forget its
  // cancellation to wait at all.
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  co_await reader.shutdown();
  if (aborted) std::rethrow_exception(aborted);
  co_return outcome;
}

}  // namespace noreth::ipc
