/*
 * Looks a variable up in the fixed map if there is one, else in the process, with a variant that
 * drops invalid UTF-8.
 */
#include "agent/daemon/environment.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace noreth {

Environment Environment::process() {
  return Environment();
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  if (vars_) {
    auto it = vars_->find(name);
    if (it == vars_->end()) return std::nullopt;
    return it->second;
  }
  // getenv needs a terminating zero, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  if (value && !utf8::valid(*value)) return std::nullopt;
  return value;
}

}  // namespace noreth
