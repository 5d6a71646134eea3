#pragma once
// A socket server for tests: a real listener in a temporary directory, an accept loop that runs
// `serve_connection` for every connection on a multi-threaded io_context, and a scripted host.
//
// Host methods: "echo", "status" and "hello" (the last two inline, "hello" answered from memory)
// answer {"method", "params"};
// "fail" answers the Api error params.code; "gate" counts itself running, waits until the gate
// opens and counts its cancellations; anything else is "method_not_found". Any of them with a
// "size" member in its params answers a string of that many bytes instead.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "agent/daemon/ipc.hpp"
#include "agent/daemon/transport.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/watch.hpp"
#include "base/testing/files.hpp"

namespace noreth::testing {

// An io_context on one thread of its own, whose thread a test can hold.
class WorkThread {
 public:
  WorkThread() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~WorkThread() {
    release();
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  std::thread::id id() const { return thread_.get_id(); }
  // Returns once the thread is held: it runs nothing else until `release`.
  void hold() {
    std::unique_lock lock(mu_);
    released_ = false;
    asio::post(ctx_, [this] {
      std::unique_lock held(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(held, [&] { return released_; });
      held_ = false;
    });
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = true;
  std::thread thread_;
};

// Waits, with a long safety limit, until `done` holds; `done` runs under `mutex`.
inline bool wait_until(std::mutex& mutex, std::condition_variable& cv,
                       const std::function<bool()>& done) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, std::chrono::seconds(120), done);
}

class ScriptedHost final : public ipc::Host {
 public:
  using json = nlohmann::json;

  asio::awaitable<Result<json>> dispatch(std::string method, json params) override {
    note([&] {
      calls.push_back(method);
      threads.push_back(std::this_thread::get_id());
    });
    if (params.is_object() && params.contains("size")) {
      co_return json(std::string(params["size"].get<std::size_t>(), 'b'));
    }
    if (method == "echo" || method == "status" || method == "hello") {
      co_return json{{"method", method}, {"params", params}};
    }
    if (method == "fail") co_return fail(Error::api(params.value("code", "x"), 400));
    if (method == "gate") {
      async::WatchReceiver<bool> open = gate_.subscribe();
      note([&] {
        ++running;
        max_running = std::max(max_running, running);
      });
      bool cancelled = false;
      try {
        while (!open.get()) co_await open.changed();
      } catch (const std::system_error&) {
        cancelled = true;
      }
      note([&] {
        --running;
        if (cancelled) ++this->cancelled;
      });
      if (cancelled) throw std::system_error(asio::error::operation_aborted);
      co_return json{{"method", method}, {"params", params}};
    }
    co_return fail(Error::api("method_not_found", 400));
  }
  async::BroadcastReceiver<Event> subscribe() override {
    auto r = events.subscribe();
    note([&] { ++subscribed; });
    return r;
  }

  // "hello" stands for a method answered from memory.
  bool from_memory(std::string_view method) const override { return method == "hello"; }

  void open_gate() { gate_.send(true); }
  // Sends one "changed" event whose anchor is `n`, padded to about `pad` bytes.
  void send_changed(int n, std::size_t pad = 0) {
    events.send(Event{Event::Changed{std::string(pad, 's'), std::to_string(n)}});
  }

  bool wait(const std::function<bool()>& done) { return wait_until(mutex, cv, done); }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;  // where each call ran
  int running = 0;
  int max_running = 0;
  int cancelled = 0;
  int subscribed = 0;
  async::Broadcast<Event> events{512};

 private:
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    cv.notify_all();
  }
  async::WatchSender<bool> gate_{false};
};

class TestServer {
 public:
  explicit TestServer(ipc::ConnectionOptions options = {}, int threads = 4)
      : options_(std::move(options)), work_(asio::make_work_guard(ctx_)) {
    socket_path = dir_ / "agent.sock";
    auto bound = Listener::bind(ctx_.get_executor(), socket_path);
    if (!bound) throw std::runtime_error(bound.error().display());
    listener_.emplace(std::move(*bound));
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Every connection sees the shutdown and ends before the io_context stops.
  ~TestServer() {
    shutdown.send(true);
    wait_until(mutex_, cv_, [&] { return ended_.size() == accepted_; });
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Waits until `n` connections have ended and answers how each ended ("ok" or the error text).
  std::vector<std::string> ended(std::size_t n) {
    wait_until(mutex_, cv_, [&] { return ended_.size() >= n; });
    std::lock_guard lock(mutex_);
    return ended_;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  async::StopSender shutdown{false};
  std::filesystem::path socket_path;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      Result<LocalSocket> s = co_await listener_->accept();
      if (!s) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      asio::co_spawn(asio::make_strand(ctx_),
                     ipc::serve_connection(host, std::move(*s), shutdown.subscribe(), options_),
                     [this](std::exception_ptr e, Result<void> r) {
                       {
                         std::lock_guard lock(mutex_);
                         ended_.push_back(e ? "aborted" : r ? "ok" : r.error().display());
                       }
                       cv_.notify_all();
                     });
    }
  }

  TempDir dir_;
  ipc::ConnectionOptions options_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<Listener> listener_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
  std::size_t accepted_ = 0;
};

}  // namespace noreth::testing
