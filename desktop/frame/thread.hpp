#pragma once
// Running one piece of work on a thread of its own with a chosen stack size, and waiting for it.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace frame {

struct ThreadStartError {
  int errnum = 0;  // the system's error of the thread's creation
  std::string message;
};

// Starts `work` on a new thread named `name` (at most 15 bytes are kept) with a stack of
// `stack_bytes`, and waits for it to end.
std::expected<void, ThreadStartError> run_joined(std::string_view name, std::size_t stack_bytes,
                                                 const std::function<void()>& work);

// The same, handing back what `work` returned.
template <class F>
auto run_on_thread(std::string_view name, std::size_t stack_bytes, F&& work)
    -> std::expected<std::invoke_result_t<F>, ThreadStartError> {
  std::optional<std::invoke_result_t<F>> result;
  auto started = run_joined(name, stack_bytes, [&] { result.emplace(std::forward<F>(work)()); });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(*result);
}

}  // namespace frame
