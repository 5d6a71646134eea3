#pragma once
// The framework's error value: a message for the developer or the diagnostics line. Failures
// are returned, never thrown.
#include <expected>
#include <string>

namespace frame {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace frame
