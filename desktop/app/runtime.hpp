#pragma once
// The application's async runtime: a few threads running one asio io_context, on which the
// agent link, the status following and the asynchronous page commands run. The GTK main thread
// only starts tasks here and never waits for them.
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace noreth::app {

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  // Stops and joins the threads; unfinished tasks are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // Starts a task; it is not awaited. An exception that ends it leaves one line on standard
  // error.
  void spawn(asio::awaitable<void> task);
  // Stops running tasks and joins the threads (idempotent).
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace noreth::app
