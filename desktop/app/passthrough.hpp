#pragma once
// The page's way to the agent (`drive_agent`): the methods it may call, each with its time limit
// and whether a success changes the sync state (and so starts a status refresh). Any other
// method is refused before anything reaches the agent.
#include <chrono>
#include <string_view>

#include "desktop/app/timing.hpp"

namespace noreth::app::passthrough {

struct Rule {
  std::string_view method;
  bool long_call;  // "folder_add" and "folder_check": the long limit
  bool refresh;    // a success starts a refresh
};

// The rule of an allowed method (exact bytes); none for any other.
const Rule* allowed(std::string_view method);
// The text of a refusal: "{method} isn't for the window".
std::string refusal(std::string_view method);
std::chrono::milliseconds limit(const Rule& rule, const AgentTiming& timing);

}  // namespace noreth::app::passthrough
