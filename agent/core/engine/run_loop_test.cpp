// The run loop and its tasks against a scripted service client: every JSON request fails as
// Network, change hints come from a script.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/engine_runner.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using namespace std::chrono_literals;
using testing::EngineRunner;
using testing::eventually;

struct RunLoopTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  std::shared_ptr<Engine> engine =
      Engine::open(EngineConfig(dir.path(), "acct", "space"), api).value();
  std::atomic<int> flushes{0};
  // The background removals of finished spool copies end before the folder goes.
  ~RunLoopTest() override {
    engine.reset();
    engine::SpoolRemovals::settle_all();
  }

  RunLoopTest() {
    engine->flush_hook = [this]() -> asio::awaitable<Result<void>> {
      ++flushes;
      return []() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }();
    };
  }

  // Requests whose path (without the query) is `path`; every one fails as Network.
  int calls(const std::string& path) {
    int n = 0;
    for (const auto& c : api->calls()) n += c.path.substr(0, c.path.find('?')) == path;
    return n;
  }
  int passes() { return calls("/drive/sync/snapshot"); }
  // Waits until a loop has taken the wake-up: the round it starts is under way.
  static bool taken(const async::Wake& wake) {
    return eventually([&] { return !wake.pending(); });
  }
  // Two wake-ups taken one after the other: the round of the first has ended (the loop took
  // the second only once it was waiting again), and so has the round of the loop's first tick,
  // which goes before any wake-up.
  static bool rounds_ended(async::Wake& wake) {
    for (int i = 0; i < 2; ++i) {
      wake.notify();
      if (!taken(wake)) return false;
    }
    return true;
  }

  // The production periods: within a test only the first tick of each timer falls due.
  static Engine::RunPeriods periods() { return Engine::RunPeriods::standard(); }
  EngineRunner::Task task(
      std::function<asio::awaitable<Result<void>>(std::shared_ptr<Engine>, async::StopFlag)> f) {
    auto e = engine;
    return EngineRunner::task([e, f](async::StopFlag stop) { return f(e, std::move(stop)); });
  }
};

TEST_F(RunLoopTest, AStopFlagSetBeforehandEndsEverythingWithoutAPass) {
  EngineRunner runner(EngineRunner::run(engine, periods()), /*stopped=*/true);
  ASSERT_TRUE(runner.wait_ended(10s));
  EXPECT_EQ(passes(), 0);
  EXPECT_EQ(api->hint_calls(), 0);
  EXPECT_EQ(flushes, 0);
}

TEST_F(RunLoopTest, APassAtOnceThenAtEveryWakeUp) {
  {
    EngineRunner runner(EngineRunner::run(engine, periods()));
    ASSERT_TRUE(eventually([&] { return passes() == 1 && calls("/drive/devices") == 1; }));
    // The first pass woke the folder loop and the hydration lane, whatever the sync gave.
    EXPECT_FALSE(engine->remote_changed);
    EXPECT_TRUE(eventually([&] { return flushes == 1; }));
    engine->main_wake.notify();
    ASSERT_TRUE(eventually([&] { return passes() == 2; }));
    runner.nudge();  // a change that leaves the flag false counts as a wake-up
    ASSERT_TRUE(eventually([&] { return passes() == 3; }));
    // sync records its failure
    EXPECT_TRUE(eventually([&] { return engine->db()->meta("state").value() == "offline"; }));
    ASSERT_TRUE(runner.stop());
  }
  // Every task has ended with run: nothing takes a wake-up any more.
  const int hints = api->hint_calls(), flushed = flushes;
  engine->wake();
  for (async::Wake* w :
       {&engine->main_wake, &engine->executor_wake, &engine->hydration_wake, &engine->folder_wake})
    EXPECT_TRUE(w->pending());
  EXPECT_EQ(passes(), 3);
  EXPECT_EQ(api->hint_calls(), hints);
  EXPECT_EQ(flushes, flushed);
}

TEST_F(RunLoopTest, PausedPassesDoNothingUntilResumed) {
  ASSERT_TRUE(engine->set_paused(true));
  EngineRunner runner(EngineRunner::run(engine, periods()));
  // The main loop and the executor lane each end their first round and a woken one, paused.
  ASSERT_TRUE(rounds_ended(engine->main_wake));
  ASSERT_TRUE(rounds_ended(engine->executor_wake));
  EXPECT_EQ(passes(), 0);
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(calls("/drive/devices"), 0);
  ASSERT_TRUE(engine->set_paused(false));  // wakes every loop
  EXPECT_TRUE(eventually([&] { return passes() >= 1 && flushes >= 1; }));
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, SignedOutPassesAskForAuthentication) {
  api->signed_in_value = false;
  auto events = engine->subscribe();
  int auth = 0;
  auto count_auth = [&] {
    while (auto e = events.try_recv()) auth += *e && (*e)->name() == "auth_needed";
    return auth;
  };
  EngineRunner runner(EngineRunner::run(engine, periods()));
  ASSERT_TRUE(eventually([&] { return count_auth() == 1; }));
  engine->main_wake.notify();
  ASSERT_TRUE(eventually([&] { return count_auth() == 2; }));
  EXPECT_EQ(passes(), 0);
  EXPECT_EQ(calls("/drive/devices"), 0);
  EXPECT_EQ(flushes, 0);
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, AHintWakesEveryLoopOnce) {
  api->script_hint({});
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::hint_watcher(std::move(e), std::move(stop), 5s); }));
  ASSERT_TRUE(eventually([&] { return api->hint_calls() == 2; }));
  for (async::Wake* w :
       {&engine->main_wake, &engine->executor_wake, &engine->hydration_wake, &engine->folder_wake})
    EXPECT_TRUE(w->try_take());
  EXPECT_FALSE(engine->main_wake.try_take());
  // The pending call is dropped at stop.
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, AFailedHintStreamIsRetriedAfterThePause) {
  api->script_hint(fail(Error::network("down")));
  api->script_hint(fail(Error::api("stream_closed", 0)));
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::hint_watcher(std::move(e), std::move(stop), 10ms); }));
  ASSERT_TRUE(eventually([&] { return api->hint_calls() >= 3; }));  // and on
  EXPECT_FALSE(engine->main_wake.try_take());                       // failures wake nothing
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, AStopDuringTheHintPauseEndsTheWatcher) {
  api->script_hint(fail(Error::network("down")));
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::hint_watcher(std::move(e), std::move(stop), 1h); }));
  ASSERT_TRUE(eventually([&] { return api->hint_calls() == 1; }));
  EXPECT_TRUE(runner.stop());
  EXPECT_EQ(api->hint_calls(), 1);
}

TEST_F(RunLoopTest, TheExecutorLaneSkipsWhilePausedSignedOutOrRevoked) {
  auto lane = [this] {
    return task([](auto e, auto stop) {
      return Engine::lane_worker(std::move(e), std::move(stop), 0, 1h);
    });
  };
  {
    EngineRunner runner(lane());
    ASSERT_TRUE(eventually([&] { return flushes == 1; }));  // a cycle at once
    engine->executor_wake.notify();
    ASSERT_TRUE(eventually([&] { return flushes == 2; }));
    runner.nudge();  // a change that leaves the stop flag false counts as a wake-up
    ASSERT_TRUE(eventually([&] { return flushes == 3; }));
    EXPECT_TRUE(runner.stop());
  }

  struct Case {
    const char* name;
    std::function<void(bool)> hold;  // true: the condition holds; false: it is lifted
    bool lifting_wakes;              // lifting wakes the lane by itself
  };
  const Case cases[] = {
      {"revoked",
       [&](bool on) { ASSERT_TRUE(engine->db()->set_meta("state", on ? "revoked" : "idle")); },
       false},
      {"signed out", [&](bool on) { api->signed_in_value = !on; }, false},
      {"paused", [&](bool on) { ASSERT_TRUE(engine->set_paused(on)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flushes = 0;
    c.hold(true);
    EngineRunner runner(lane());
    engine->hydration_wake.notify();  // not this lane's
    ASSERT_TRUE(rounds_ended(engine->executor_wake));
    EXPECT_EQ(flushes, 0);
    c.hold(false);
    if (!c.lifting_wakes) engine->executor_wake.notify();
    EXPECT_TRUE(eventually([&] { return flushes >= 1; }));
    EXPECT_TRUE(runner.stop());
    ASSERT_TRUE(engine->hydration_wake.try_take());
  }
}

TEST_F(RunLoopTest, TheHydrationLaneRecordsItsFailures) {
  Node f = testing::make_node("f1", std::nullopt, "file", 1, "r1");
  ASSERT_TRUE(engine->db()->put_remote(f));
  ASSERT_TRUE(engine->db()->pin("f1", true));
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::lane_worker(std::move(e), std::move(stop), 1, 1h); }));
  ASSERT_TRUE(eventually([&] { return engine->db()->meta("last_error").value() == "offline"; }));
  EXPECT_EQ(engine->db()->meta("state").value(), "offline");
  EXPECT_EQ(calls("/drive/content/links"), 1);
  EXPECT_EQ(flushes, 0);
  // The lane goes on: the next wake-up tries again.
  engine->hydration_wake.notify();
  ASSERT_TRUE(eventually([&] { return calls("/drive/content/links") == 2; }));
  EXPECT_FALSE(runner.ended());
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, TheStatusPulseReportsMovingTransfers) {
  auto events = engine->subscribe();
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::status_pulse(std::move(e), std::move(stop), 5ms); }));
  Meter::tap(engine->meter_handle(), Dir::Down, Place::drive(), {}).add(1000);
  EXPECT_TRUE(eventually([&] {
    auto e = events.try_recv();
    return e && *e && (*e)->name() == "status";
  }));
  EXPECT_TRUE(runner.stop());
}

// While nothing moves the pulse has no tick; bytes moving again wake it.
TEST_F(RunLoopTest, TheStatusPulseRestsUntilBytesMove) {
  auto events = engine->subscribe();
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::status_pulse(std::move(e), std::move(stop), 5ms); }));
  ASSERT_TRUE(eventually([&] { return engine->meter().resting(); }));
  Meter::tap(engine->meter_handle(), Dir::Down, Place::drive(), {}).add(1000);
  EXPECT_TRUE(eventually([&] {
    auto e = events.try_recv();
    return e && *e && (*e)->name() == "status";
  }));
  EXPECT_TRUE(runner.stop());
}

TEST_F(RunLoopTest, TheFolderLoopEndsAtStop) {
  EngineRunner runner(task(
      [](auto e, auto stop) { return Engine::folder_loop(std::move(e), std::move(stop), 1h); }));
  engine->folder_wake.notify();
  runner.nudge();
  EXPECT_TRUE(runner.stop());
}

}  // namespace
}  // namespace noreth
