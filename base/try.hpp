#pragma once
// Early return for std::expected results, the way `?` works elsewhere.
//
//   auto v = NORETH_TRY(read_thing());      // in a function returning std::expected<_, E>
//   NORETH_TRY(write_thing());              // also for std::expected<void, E>
//   auto v = NORETH_CO_TRY(co_await op());  // in a coroutine
//
// Uses a GNU statement expression; g++ and clang both accept it.
#include <expected>
#include <utility>

namespace noreth::detail {
template <class T>
decltype(auto) take_value(T&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<T>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace noreth::detail

#define NORETH_TRY(...)                                                           \
  ({                                                                              \
    auto&& noreth_try_r_ = (__VA_ARGS__);                                         \
    if (!noreth_try_r_) return std::unexpected(std::move(noreth_try_r_).error()); \
    ::noreth::detail::take_value(std::move(noreth_try_r_));                       \
  })

#define NORETH_CO_TRY(...)                                                           \
  ({                                                                                 \
    auto&& noreth_try_r_ = (__VA_ARGS__);                                            \
    if (!noreth_try_r_) co_return std::unexpected(std::move(noreth_try_r_).error()); \
    ::noreth::detail::take_value(std::move(noreth_try_r_));                          \
  })
