#pragma once
// The agent against the local drive service: a service whose account "acct" signs in with the
// session token "sess-1", an agent over a multi-threaded io_context with its discovery task,
// and helpers to wait for what discovery does.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "agent/core/engine/engine_runner.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/daemon_testing.hpp"
#include "agent/daemon/registry.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"
#include "base/testing/files.hpp"
#include "devserver/server.hpp"

namespace noreth::testing {

using namespace std::chrono_literals;

inline std::unique_ptr<devserver::Server> start_service() {
  auto started = devserver::Server::start({.port = 0, .tokens = {}, .keepalive = 60s});
  EXPECT_TRUE(started.has_value());
  auto server = std::move(*started);
  server->with_state(
      [](devserver::State& s) { devserver::allow_session(s, "sess-1", "acct"); });
  return server;
}

class AgentDriveTest : public ::testing::Test {
 protected:
  AgentDriveTest() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~AgentDriveTest() override {
    stop_agent();
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    // The background removals of finished spool copies end before the folder goes.
    engine::SpoolRemovals::settle_all();
  }

  // Ends discovery, stops every engine and waits until each engine the agent ran has ended
  // (once its cancelled run task let go of it); then drops the agent.
  void stop_agent() {
    stop_discovery();
    if (!agent) return;
    for (const auto& e : all_engines()) seen.push_back(e);
    agent->stop_all();
    EXPECT_TRUE(eventually([&] {
      return std::all_of(seen.begin(), seen.end(),
                         [](const std::weak_ptr<Engine>& e) { return e.expired(); });
    }));
    agent.reset();
  }
  std::vector<std::shared_ptr<Engine>> all_engines() const { return agent->engines().value(); }

  Config config() const {
    Config c;
    c.group_container = dir.path();
    c.api_origin = server->origin();
    c.cache_budget = config::kDefaultCacheBudget;
    c.device_name = "Laptop";
    return c;
  }
  Session session(std::string token = "sess-1", std::optional<std::string> account = {}) const {
    return Session{std::move(token), server->origin(), std::move(account)};
  }
  // Builds the agent (signed in with `signed_in` when given) and starts discovery over its
  // drive directory, as the agent's start-up leaves it.
  void start(std::optional<Session> signed_in, Config c) {
    std::filesystem::create_directories(c.drive_dir());
    shutdown = async::StopSender(false);
    AgentOptions options;
    options.pool = &pool;
    options.discovery_period = std::chrono::hours(1);  // only the first tick falls due
    agent = Agent::create(std::move(c), std::make_shared<MemoryVault>(), ctx.get_executor(),
                          options);
    events.emplace(agent->subscribe());
    if (signed_in) agent->sessions()->replace(*signed_in);
    discovery = async::testing::start(ctx, Agent::discover(agent, shutdown.subscribe()));
  }
  void start(std::optional<Session> signed_in) { start(std::move(signed_in), config()); }
  void stop_discovery() {
    if (!discovery) return;
    shutdown.send(true);
    EXPECT_TRUE(eventually([&] { return discovery->done; }));
    discovery.reset();
  }

  // Another pass, through a change of the session generation; waits until it has ended.
  void another_pass(std::optional<Session> next) {
    const auto passes = agent->discovery_passes();
    agent->sessions()->replace(std::move(next));
    ASSERT_TRUE(eventually([&] { return agent->discovery_passes() > passes; }));
  }
  void another_pass() { another_pass(agent->sessions()->current()); }
  void wait_passes(std::uint64_t count) {
    ASSERT_TRUE(eventually([&] { return agent->discovery_passes() >= count; }));
  }

  // The engine of a running space, remembered so that the test waits for its end.
  std::shared_ptr<Engine> engine(const std::string& space) {
    auto e = agent->engine(space);
    if (!e) return nullptr;
    seen.push_back(*e);
    return *e;
  }
  bool running(std::vector<std::string> spaces) {
    std::vector<std::string> now;
    for (const auto& e : all_engines()) now.push_back(e->config().space);
    for (const auto& s : spaces) {
      if (!agent->running(s)) return false;
    }
    return now == spaces;
  }
  // Event names received on the agent broadcast so far, with the space of each status.
  std::vector<std::string> received() {
    while (auto r = events->try_recv()) {
      if (!*r) continue;
      const auto& event = r->value();
      std::string name(event.name());
      if (const auto* s = std::get_if<Event::Status>(&event.kind)) name += " " + s->space;
      names.push_back(name);
    }
    return names;
  }
  std::size_t received_count(const std::string& name) {
    const auto all = received();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }
  std::optional<Registry> registry() const { return read_registry(dir / "drive").value(); }
  std::size_t exchanges(const std::string& space) {
    return server->with_state([&](devserver::State& s) { return s.accounts.exchanges(space); });
  }
  void set_spaces(const std::string& account, std::vector<devserver::AccountSpace> spaces) {
    server->with_state(
        [&](devserver::State& s) { s.accounts.set_spaces(account, std::move(spaces)); });
  }

  TempDir dir;
  std::unique_ptr<devserver::Server> server = start_service();
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  async::BlockingPool pool;
  std::vector<std::thread> threads;
  std::shared_ptr<Agent> agent;
  std::optional<async::BroadcastReceiver<Event>> events;
  std::vector<std::string> names;
  async::StopSender shutdown{false};
  std::shared_ptr<async::testing::Spawned<Result<void>>> discovery;
  std::vector<std::weak_ptr<Engine>> seen;
  LogTail log;
};

}  // namespace noreth::testing
