/*
 * Holds the table of agent methods open to the page. The router looks a method up with allowed,
 * then takes the call's time limit and the refresh decision from the rule it got; a null result
 * leads to the refusal text instead.
 */
#include "desktop/app/passthrough.hpp"

#include <array>
#include <string>

namespace noreth::app::passthrough {

namespace {

// Keep the size equal to the number of rows: a spare element would have an empty name and so allow
// an empty method.
constexpr std::array<Rule, 21> kRules = {{
    {"pin", false, false},
    {"pins", false, false},
    {"pause", false, true},
    {"unpin", false, false},
    {"status", false, false},
    {"resume", false, true},
    {"web_url", false, false},
    {"folders", false, false},
    {"share_link", false, false},
    {"folder_add", true, true},
    {"settings_get", false, false},
    {"settings_set", false, false},
    {"folder_check", true, false},
    {"folder_pause", false, true},
    {"known_folders", false, false},
    {"folder_update", false, true},
    {"folder_remove", false, true},
    {"folder_resume", false, true},
    {"folder_restore", false, true},
    {"folder_activity", false, false},
    {"folder_confirm_delete", false, true},
}};

}  // namespace

// The pointer leads into a static table, so it stays valid while a coroutine waits.
const Rule* allowed(std::string_view method) {
  for (const Rule& rule : kRules) {
    if (rule.method == method) return &rule;
  }
  return nullptr;
}

std::string refusal(std::string_view method) {
  return std::string(method) + " isn't for the window";
}

std::chrono::milliseconds limit(const Rule& rule, const AgentTiming& timing) {
  return rule.long_call ? timing.page_long : timing.page;
}

}  // namespace noreth::app::passthrough
