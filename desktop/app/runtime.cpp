/*
 * Runs coroutines on a set of threads that share one io_context. The work guard keeps the threads
 * waiting while there is nothing to do, until stop releases it, stops the context and joins them.
 */
#include "desktop/app/runtime.hpp"

#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "desktop/app/context/identity.hpp"

namespace noreth::app {

Runtime::Runtime(std::size_t threads) : guard_(io_.get_executor()) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    // A thread can't join itself, and one already joined is no longer joinable, which makes a
    // second stop harmless.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void Runtime::spawn(asio::awaitable<void> task) {
  // An exception leaving this handler would come out of run() and end the process.
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a background task failed: %s\n", kProductName.data(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a background task failed\n", kProductName.data());
    }
  });
}

}  // namespace noreth::app
