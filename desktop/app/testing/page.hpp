#pragma once
// Driving the application's page from a window test as page script would: starting the
// application, running script in the page, calling commands through the page's own bridge, and
// listening to events.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app/start.hpp"
#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/window.hpp"

namespace noreth::app::testing {

// The talk with the agent at a quick pace; calls keep their production limits (a loaded
// machine's real agent needs them).
inline AgentTiming quick_timing() {
  using namespace std::chrono_literals;
  AgentTiming t;
  t.poll = 500ms;
  t.throttle = 100ms;
  t.link.first_delay = 20ms;
  t.link.max_delay = 200ms;
  return t;
}

// The service addresses at their defaults, and no update check: no test asks the maker's
// services.
inline void offline_services() {
  for (const char* name : {"NORETH_API", "NORETH_AUTH", "NORETH_UPDATES"}) ::unsetenv(name);
  ::setenv("NORETH_NO_WEB_UPDATE", "1", 1);
  ::setenv("NORETH_NO_APP_UPDATE", "1", 1);
}

// Starts the application as the running instance and waits until its main window shows the
// application's page; null (with the test failed) when it does not start.
inline std::unique_ptr<frame::App> start_app(StartOptions options,
                                             const std::vector<std::string>& argv = {
                                                 "noreth-drive"}) {
  auto app = make_app(std::move(options));
  auto started = app->start(argv);
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  frame::Window* main = started ? app->window("main") : nullptr;
  EXPECT_NE(main, nullptr);
  if (main == nullptr) return nullptr;
  EXPECT_TRUE(frame::testing::wait_until([&] {
    return main->committed_url() == "trellis://localhost/index.html" &&
           !webkit_web_view_is_loading(main->web_view());
  }));
  return app;
}

// Runs script in the page and answers its result as JSON text ("error: ..." on failure).
inline std::string eval(frame::Window& window, const std::string& script) {
  std::optional<std::string> result;
  window.evaluate(script,
                  [&](bool ok, std::string text) { result = (ok ? "" : "error: ") + text; });
  EXPECT_TRUE(frame::testing::wait_until([&] { return result.has_value(); })) << script;
  return result.value_or("no result");
}

// Calls a command from the page: {"value": ...} or {"error": ...}.
inline nlohmann::json invoke(frame::Window& window, const std::string& command,
                             const nlohmann::json& args) {
  eval(window, "window.__out = undefined; window.__TRELLIS__.invoke(" +
                   nlohmann::json(command).dump() + ", " + args.dump() +
                   ").then(v => window.__out = {value: v}, e => window.__out = {error: e}); 0");
  std::string out;
  EXPECT_TRUE(frame::testing::wait_until([&] {
    out = eval(window, "window.__out === undefined ? 'pending' : window.__out");
    return out != "\"pending\"";
  })) << command;
  return nlohmann::json::parse(out, nullptr, false);
}

// Collects the payloads of an event in the page from now on.
inline void listen(frame::Window& window, const std::string& event) {
  const std::string name = nlohmann::json(event).dump();
  eval(window, "window.__events = window.__events || {}; window.__events[" + name +
                   "] = []; window.__TRELLIS__.listen(" + name + ", m => window.__events[" + name +
                   "].push(m.payload)); 0");
}
inline nlohmann::json heard(frame::Window& window, const std::string& event) {
  return nlohmann::json::parse(
      eval(window, "window.__events[" + nlohmann::json(event).dump() + "]"), nullptr, false);
}
inline bool wait_heard(frame::Window& window, const std::string& event, std::size_t count) {
  return frame::testing::wait_until([&] {
    const auto got = heard(window, event);
    return got.is_array() && got.size() >= count;
  });
}

}  // namespace noreth::app::testing
