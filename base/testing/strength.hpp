#pragma once
// How hard the long randomized and fault tests push. The suite runs them at CI strength, which
// keeps a whole run within CI's time budget; `scripts/soak` runs them at soak strength
// (NORETH_SOAK=1: more kill moments, more rounds, longer fuzzing), which finds rarer faults with
// the same seeds machinery. A test's own variable (for example NORETH_FAULT_MOMENTS) overrides
// both.
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace noreth::testing {

// Whether this run is a soak: NORETH_SOAK is set to anything but "" or "0".
inline bool soak() {
  const char* text = std::getenv("NORETH_SOAK");
  return text != nullptr && std::string_view(text) != "" && std::string_view(text) != "0";
}

// The number the environment variable `name` gives when it is set; otherwise `soak_value` in a
// soak and `ci_value` in any other run.
inline std::size_t strength(const char* name, std::size_t ci_value, std::size_t soak_value) {
  if (const char* text = std::getenv(name); text != nullptr && *text != '\0')
    return std::strtoull(text, nullptr, 10);
  return soak() ? soak_value : ci_value;
}

}  // namespace noreth::testing
