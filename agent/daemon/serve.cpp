// The agent's serving life: drive directory, single-instance lock, socket, stored session,
// background tasks, the accept loop and the orderly shutdown.
#include <exception>
#include <filesystem>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "agent/core/store/files.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/platform.hpp"
#include "agent/daemon/transport.hpp"
#include "base/async/channel.hpp"
#include "base/async/task_handle.hpp"
#include "base/async/task_set.hpp"
#include "base/async/wait.hpp"

namespace noreth {

namespace {

constexpr std::string_view kLockName = "agent.lock";
constexpr std::string_view kAlreadyRunning = "Drive agent is already running";
constexpr std::string_view kBackgroundStopped = "Background worker stopped";

// The socket's view of the agent.
class AgentHost final : public ipc::Host {
 public:
  explicit AgentHost(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
  asio::awaitable<Result<nlohmann::json>> dispatch(std::string method,
                                                   nlohmann::json params) override {
    auto dispatching = agent_->dispatch(std::move(method), std::move(params));
    co_return co_await std::move(dispatching);
  }
  async::BroadcastReceiver<Event> subscribe() override { return agent_->subscribe(); }
  // The folder list is read from the records' texts the engines keep in memory.
  bool from_memory(std::string_view method) const override { return method == "folders"; }

 private:
  std::shared_ptr<Agent> agent_;
};

Result<void> prepare_drive_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  return platform::permissions(dir, 0700);
}

// Takes the exclusive lock of agent.lock without waiting (see files::try_lock).
Result<files::HeldLock> take_lock(const std::filesystem::path& dir) {
  auto held = NORETH_TRY(files::try_lock(dir / kLockName));
  if (!held) return fail(Error::invalid(std::string(kAlreadyRunning)));
  return std::move(*held);
}

// Accepts connections one after another and hands each outcome to the accept loop. Owns the
// listener with the loop, so a cancelled accept never outlives it.
asio::awaitable<void> accept_into(std::shared_ptr<Listener> listener,
                                  async::ChannelSender<Result<LocalSocket>> out) {
  for (;;) {
    Result<LocalSocket> accepted = co_await listener->accept();
    if (!co_await out.send(std::move(accepted))) co_return;
  }
}

// A connection task: its outcome is not looked at.
asio::awaitable<void> connection(std::shared_ptr<ipc::Host> host, LocalSocket socket,
                                 async::StopFlag shutdown, ipc::ConnectionOptions options) {
  co_await ipc::serve_connection(std::move(host), std::move(socket), std::move(shutdown),
                                 std::move(options));
}

// The result of the agent when a background task ended by itself.
Result<void> background_outcome(std::expected<Result<void>, std::exception_ptr> ended) {
  if (!ended) return fail(Error::invalid(std::string(kBackgroundStopped)));
  return std::move(*ended);
}

}  // namespace

asio::awaitable<Result<void>> Agent::serve(std::shared_ptr<Agent> agent, async::StopFlag shutdown,
                                           ServeOptions options) {
  const std::filesystem::path drive_dir = agent->config().drive_dir();
  NORETH_CO_TRY(prepare_drive_dir(drive_dir));
  auto locked = take_lock(drive_dir);
  if (!locked) co_return fail(std::move(locked).error());
  files::HeldLock lock = std::move(*locked);

  auto executor = co_await asio::this_coro::executor;
  auto bound = Listener::bind(executor, agent->config().socket_path());
  if (!bound) {
    lock.close();
    co_return fail(std::move(bound).error());
  }
  auto listener = std::make_shared<Listener>(std::move(*bound));

  {
    auto loading = agent->sessions()->load();
    co_await std::move(loading);
  }
  // The agent's tasks and the requests' work run on the agent's executor; the socket (accepting,
  // reading, writing, and answering what is answered from memory) on this one, which main() gives
  // a thread of its own.
  async::TaskHandle::spawn(agent->executor(), Agent::warm_device_kind(agent));
  ServeOptions served = options;
  served.connection.work = agent->executor();

  async::TaskSet<Result<void>> background(agent->executor());
  background.spawn(Agent::discover(agent, shutdown));
  background.spawn(Agent::pause_timer(agent, shutdown));

  auto channel = async::Channel<Result<LocalSocket>>::make(1);
  async::ChannelReceiver<Result<LocalSocket>> accepted = std::move(channel.second);
  async::TaskSet<void> acceptor(executor);
  acceptor.spawn(accept_into(listener, std::move(channel.first)));

  auto host = std::make_shared<AgentHost>(agent);
  async::TaskSet<void> connections(executor);
  std::optional<Result<void>> ended_by_background;
  // A flag whose sender is gone without turning true can never turn true: it is no longer
  // watched, and the agent serves on.
  bool watch_shutdown = true;
  bool refusing = false;  // connections are being refused (said once in the log)

  for (;;) {
    if (watch_shutdown && shutdown.get()) break;
    // The order of the sources is the order in which ready events are taken.
    std::size_t which = 0;
    if (!connections.empty()) {
      which = watch_shutdown
                  ? co_await async::wait_first(shutdown, accepted, connections.ended(), background.ended())
                  : 1 + co_await async::wait_first(accepted, connections.ended(), background.ended());
    } else {
      which = watch_shutdown ? co_await async::wait_first(shutdown, accepted, background.ended())
                             : 1 + co_await async::wait_first(accepted, background.ended());
      if (which == 2) which = 3;
    }
    if (which == 0) {
      if (shutdown.closed() && !shutdown.get()) watch_shutdown = false;
      continue;
    }
    if (which == 1) {
      std::optional<Result<LocalSocket>> next = accepted.take();
      if (!next) break;  // the acceptor is gone: nothing more can come in
      if (!*next) {
        log::line("ipc: accept failed: ", next->error().display());
        asio::steady_timer pause(executor, options.accept_pause);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      // Ended connections no longer count; one beyond the limit is closed unread, so that idle
      // clients cannot take the descriptors the engines need.
      while (connections.try_next()) {
      }
      if (connections.size() >= options.max_connections) {
        if (!refusing) {
          log::line("ipc: ", options.max_connections,
                    " connections open; refusing new ones until one ends");
        }
        refusing = true;
        next.reset();  // closes the accepted socket
        continue;
      }
      refusing = false;
      connections.spawn(connection(host, std::move(**next), shutdown, served.connection));
      continue;
    }
    if (which == 2) {
      connections.try_next();  // its outcome is not looked at
      continue;
    }
    std::optional<async::Finished<Result<void>>> finished = background.try_next();
    if (!finished) continue;
    ended_by_background = background_outcome(std::move(finished->result));
    break;
  }

  if (ended_by_background) {
    // The remaining tasks are dropped, not awaited; the spaces end with the process.
    connections.cancel_all();
    background.cancel_all();
    co_await acceptor.shutdown();
    listener.reset();
    lock.close();
    co_return std::move(*ended_by_background);
  }

  co_await connections.shutdown();
  co_await background.shutdown();
  agent->stop_all();
  co_await acceptor.shutdown();
  listener.reset();
  lock.close();
  co_return Result<void>{};
}

}  // namespace noreth
