#pragma once
// Reading the members of a JSON object by key, for the agent's own files.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/core/records/json_value.hpp"

namespace noreth::jsonio {

// Calls read(i, value) for every member whose key is keys[i], in text order; other keys are
// skipped. A key met twice fails with "duplicate field `<key>`"; a failure of `read` is
// returned as it is.
template <class Read>
Result<void> each_member(const Value::Object& object, std::span<const std::string_view> keys,
                         Read&& read) {
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, value] : object) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != key) continue;
      if (seen[i]) return fail(Error::json("duplicate field `" + key + "`"));
      seen[i] = true;
      NORETH_TRY(read(i, value));
      break;
    }
  }
  return {};
}

}  // namespace noreth::jsonio
