#pragma once
// Helpers for the kit's tests: start a coroutine on an io_context and look at how it ended.
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace noreth::async::testing {

template <class T>
struct Spawned {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      return e.code() == asio::error::operation_aborted;  // asio's own category
    } catch (...) {
      return false;
    }
  }
};

// Spawns `task` on `ctx`; `cancel`, when given, can cancel it.
template <class T>
std::shared_ptr<Spawned<T>> start(asio::io_context& ctx, asio::awaitable<T> task,
                                  asio::cancellation_signal* cancel = nullptr) {
  auto s = std::make_shared<Spawned<T>>();
  auto slot = cancel ? cancel->slot() : asio::cancellation_slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task),
                   asio::bind_cancellation_slot(slot, [s](std::exception_ptr e) {
                     s->done = true;
                     s->error = e;
                     if (!e) s->value.emplace();
                   }));
  } else {
    asio::co_spawn(ctx, std::move(task),
                   asio::bind_cancellation_slot(slot, [s](std::exception_ptr e, T v) {
                     s->done = true;
                     s->error = e;
                     if (!e) s->value.emplace(std::move(v));
                   }));
  }
  return s;
}

// Runs every handler that is ready now, without waiting for timers to fall due.
inline void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace noreth::async::testing

namespace noreth::async::testing {

// Runs `task` on a fresh io_context served by `threads` threads (the caller's among them)
// until it ends and hands back its value (rethrowing what it threw). For tests of code that is
// asynchronous but needs no other task to progress.
template <class T>
T block_on(asio::awaitable<T> task, int threads = 1) {
  asio::io_context ctx;
  auto s = start(ctx, std::move(task));
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : more) t.join();
  if (s->error) std::rethrow_exception(s->error);
  if constexpr (!std::is_void_v<T>) return std::move(*s->value);
}

}  // namespace noreth::async::testing
