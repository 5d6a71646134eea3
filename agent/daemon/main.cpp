// noreth-drive-agent: the per-user sync agent.
//
// Builds the multi-threaded runtime and runs the agent on it: configuration (--help, --version
// and --check-keychain answered there), the log, the agent itself, and the signal task that
// sets the shutdown flag on SIGTERM or SIGINT. Exit status 0 after an orderly stop, 1 after a
// fatal error ("noreth-drive-agent: <text>" on standard error).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "agent/core/store/sqlite.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/config.hpp"
#include "agent/daemon/fatal.hpp"
#include "agent/daemon/keychain.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/platform.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/task_set.hpp"
#include "base/memory.hpp"
#include "base/priority.hpp"
#include "base/version.hpp"

namespace noreth {
namespace {

// How much less the agent's threads weigh with the scheduler than the socket's thread (nice
// levels; see priority::lower_calling_thread).
constexpr int kWorkNice = 5;

// Sets the shutdown flag at the first SIGTERM or SIGINT. When the handlers cannot be installed
// it says so in the log and ends without touching the flag, whose sender `run` keeps: the agent
// then serves on until it is killed.
asio::awaitable<void> watch_signals(std::shared_ptr<async::StopSender> shutdown) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code ec;
  signals.add(SIGTERM, ec);
  if (!ec) signals.add(SIGINT, ec);
  if (ec) {
    log::line("agent: no signal handlers: ", ec.message());
    co_return;
  }
  co_await signals.async_wait(asio::use_awaitable);
  shutdown->send(true);
}

// The thread that serves the socket (see Agent::serve), so that the answers given from memory
// (the folder list) never wait behind the work on the runtime's threads. Started before any other
// thread: it keeps the process's nice level while the threads started after it take a lower one
// (see main()), and it takes a heap of the allocator before they do, the last one to be shared
// (see memory::kHeaps): sharing one with a folder pass's threads, it waited for their hold of
// the heap up to 50 ms at a time on a busy machine.
class SocketThread {
 public:
  SocketThread() : work_(asio::make_work_guard(ctx_)) {
    std::latch allocated(1);
    thread_ = std::thread([this, &allocated] {
      // A thread's heap is chosen at its first allocation.
      void* volatile first = std::malloc(1);
      std::free(first);
      allocated.count_down();
      ctx_.run();
    });
    allocated.wait();
  }
  SocketThread(const SocketThread&) = delete;
  SocketThread& operator=(const SocketThread&) = delete;
  ~SocketThread() { stop(); }

  asio::io_context& context() { return ctx_; }
  // Ends its run and waits for the thread.
  void stop() {
    work_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

asio::awaitable<Result<void>> run(int argc, char** argv, async::BlockingPool& pool,
                                  SocketThread& socket) {
  auto config = Config::from_process(argc, argv);
  if (!config) co_return fail(std::move(config).error());

  if (config->check_keychain) {
    const std::string service = config->session_service;
    auto probe = [service](std::stop_token) { return keychain::check(service); };
    Result<std::string> report = co_await pool.run(probe);
    if (!report) co_return fail(std::move(report).error());
    std::printf("%s\n", report->c_str());
    std::fflush(stdout);
    co_return Result<void>{};
  }

  if (auto opened = log::init(config->logs_dir()); !opened) {
    std::fprintf(stderr, "%s: no log file (%s)\n", config::kProgramName.data(),
                 opened.error().display().c_str());
  }
  log::line("agent ", kAppVersion, " starting (group ", config->group_container, ", default api ",
            config->api_origin, ")");
  sqlite::set_report([](std::string_view line) { log::line(line); });

  auto vault = std::make_shared<KeychainVault>(config->session_service);
  auto executor = co_await asio::this_coro::executor;
  AgentOptions options;
  options.pool = &pool;
  auto agent = Agent::create(std::move(*config), std::move(vault), executor, options);

  auto shutdown = std::make_shared<async::StopSender>(false);
  async::TaskSet<void> signal_task(executor);
  signal_task.spawn(watch_signals(shutdown));

  // A limit raised as far as allowed, of which the socket's connections take at most half.
  const std::uint64_t descriptors = platform::raise_open_files();
  ServeOptions serve_options;
  serve_options.max_connections = ipc::connection_cap(descriptors);
  log::line("agent: ", descriptors, " descriptors, at most ", serve_options.max_connections,
            " connections");
  Result<void> served;
  try {
    auto serving =
        asio::co_spawn(socket.context(), Agent::serve(agent, shutdown->subscribe(), serve_options),
                       asio::use_awaitable);
    served = co_await std::move(serving);
  } catch (const std::exception& e) {
    served = fail(Error::invalid(std::string("Agent stopped: ") + e.what()));
  }
  socket.stop();

  co_await signal_task.shutdown();
  log::line("agent: stopped");
  co_return served;
}

}  // namespace
}  // namespace noreth

int main(int argc, char** argv) {
  // A long-lived process: a few heaps shared by its threads (see memory.hpp).
  noreth::memory::settle_for_long_life();
  std::signal(SIGPIPE, SIG_IGN);
  noreth::Result<void> outcome;
  {
    noreth::SocketThread socket;
    // Every thread started from here on (the runtime's, the blocking pool's, the walks' and the
    // stores') inherits the lower level: the folder passes' work leaves the processor to the
    // socket's thread. (An agent started at the lowest level, as the benchmarks start it, has
    // none lower to give them.)
    noreth::priority::lower_calling_thread(noreth::kWorkNice);
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> workers;
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ctx] { ctx.run(); });
    {
      // Destroyed before the runtime, so every blocking job has ended when the runtime goes.
      noreth::async::BlockingPool pool;
      std::future<noreth::Result<void>> done;
      try {
        done = asio::co_spawn(ctx, noreth::run(argc, argv, pool, socket), asio::use_future);
        outcome = done.get();
      } catch (const std::exception& e) {
        outcome = noreth::fail(noreth::Error::invalid(std::string("Agent stopped: ") + e.what()));
      }
      work.reset();
      ctx.stop();
      for (auto& t : workers) t.join();
      // Jobs of the process-wide pool (scans, reads and hashes of the engines just stopped) hold
      // work on `ctx` and post their results to it: they must end before it goes.
      noreth::async::BlockingPool::shared().shutdown();
    }
  }
  if (!outcome) noreth::exit_fatal(outcome.error());
  return 0;
}
