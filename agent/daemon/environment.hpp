#pragma once
// The environment variables the agent reads, behind one small type so that tests can hand in
// a fixed set instead of the process's own.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace noreth {

class Environment {
 public:
  // The process's environment, read at each lookup.
  static Environment process();
  // Exactly these variables (tests).
  explicit Environment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}

  // The value as raw bytes; none when the variable is unset.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when it is set and valid UTF-8; none otherwise.
  std::optional<std::string> text(std::string_view name) const;

 private:
  Environment() = default;
  std::optional<std::map<std::string, std::string, std::less<>>> vars_;
};

}  // namespace noreth
