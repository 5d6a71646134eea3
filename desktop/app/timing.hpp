#pragma once
// How long the application waits for the agent and how often it looks: the limits of its calls
// and the pace of the status following. Tests shorten them.
#include <chrono>

#include "desktop/app/agent/link.hpp"

namespace noreth::app {

struct AgentTiming {
  std::chrono::milliseconds status{3000};       // "status" and "folders" reads
  std::chrono::milliseconds tray{5000};         // the tray's actions, the folder commands and
                                                // the uninstall's sign-out
  std::chrono::milliseconds sign_out{10000};    // the page's sign-out
  std::chrono::milliseconds page{15000};        // the page's calls through `drive_agent`
  std::chrono::milliseconds page_long{120000};  // its "folder_add" and "folder_check"
  std::chrono::milliseconds poll{10000};        // between regular status refreshes
  std::chrono::milliseconds throttle{1000};     // between refreshes that events ask for
  agent::LinkOptions link;
};

}  // namespace noreth::app
