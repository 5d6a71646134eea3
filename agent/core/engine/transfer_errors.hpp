#pragma once
// Rules the executor and the job bodies share about failures.
#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"

namespace noreth::engine::transfer {

// True for failures that stop an executor run from taking more work: the service is
// unreachable, refuses the token, rate-limits, fails on its side, or the space is gone.
bool halts(const Error& error);

// A copy of equal meaning, for giving one failure of a whole job to each of its operations.
// Database and Json failures become Invalid with their text; Network becomes Api "offline"/0.
Error replicate(const Error& error);

// The failure of one item of a batch answer: its own "code" or "error" under its "status"
// (500 when that is missing or not an integer from 100 to 999).
Error item_error(const nlohmann::json& item);

}  // namespace noreth::engine::transfer
