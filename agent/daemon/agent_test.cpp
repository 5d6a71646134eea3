// The agent state: engine tables, pausing and the pause timer, settings changes, the device
// kind and the event forwarder.
#include "agent/daemon/agent.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "agent/core/engine/engine_runner.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/daemon/daemon_testing.hpp"
#include "agent/daemon/platform.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::LogTail;
using testing::read_file;
using testing::TempDir;

// Tests move the agent's clock forward from this base, so the expected ends of pauses can be
// written as fixed UTC texts.
constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Gives each test an agent over a temporary folder, an in-memory vault and a clock the test sets.
// Two threads run `ctx`, so coroutines go on while the test body blocks or polls; results produced
// there have to be awaited with `eventually` or `block_on`.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    // The threads start in the constructor body, when every member is already built. The work
    // guard keeps `run()` from returning while there is nothing to do.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~AgentTest() override {
    // The agent is let go while the threads still run. `stop()` then makes `run()` return even
    // with handlers left, and the joins must come before the members are destroyed, since
    // destroying a joinable `std::thread` ends the process.
    agent.reset();
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  Config config() const {
    Config c;
    c.group_container = dir.path();
    c.cache_budget = config::kDefaultCacheBudget;
    c.device_name = "Laptop";
    return c;
  }
  // Also serves as a restart: a second call builds an agent over the same folder and vault, so it
  // finds what the first one saved. The clock is read through `this`, so a later change of `now`
  // reaches an agent already made.
  std::shared_ptr<Agent> make_agent() {
    AgentOptions options;
    options.unix_now = [this] { return now.load(); };
    return Agent::create(config(), vault, ctx.get_executor(), options);
  }
  // An engine of the space, not running; its requests would go to a fake service.
  std::shared_ptr<Engine> open_engine(const std::string& space) {
    auto opened = Engine::open(EngineConfig(dir / "engines", "u1", space),
                               std::make_shared<testing::FakeApi>());
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  std::shared_ptr<Engine> add_engine(const std::string& space) {
    auto engine = open_engine(space);
    EXPECT_TRUE(agent->insert_engine(engine).has_value());
    return engine;
  }
  // The log lines of pausing and resuming (engines log their status lines as well).
  std::vector<std::string> sync_lines() const {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.starts_with("sync: ")) out.push_back(line);
    }
    return out;
  }
  fs::path settings_file() const { return dir / "drive/settings.json"; }
  Settings saved() const { return Settings::load(settings_file()); }

  TempDir dir;
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  // Atomic, because the agent's clock can be read on a thread of `ctx` while the test body moves
  // it.
  std::atomic<std::int64_t> now{kNow};
  std::shared_ptr<testing::MemoryVault> vault = std::make_shared<testing::MemoryVault>();
  // Members are initialised in the order of declaration, so this has to stay below `dir`, `ctx`,
  // `now` and `vault`, which `make_agent` uses.
  std::shared_ptr<Agent> agent = make_agent();
  LogTail log;
};

TEST_F(AgentTest, PauseRefusesMinutesOutsideTheRange) {
  // The longest pause is 30 days, 30 * 1440 = 43200 minutes, so 43201 is the first value too
  // large. The type counts as well: 1.0 is in range but is held as a floating-point number, and is
  // refused like the text "10".
  for (const json& minutes : {json(0), json(43201), json(-5), json(2.5), json(1.0), json("10"),
                              json(true), json::array(), json::object()}) {
    auto paused = agent->pause(json{{"minutes", minutes}});
    ASSERT_FALSE(paused.has_value()) << minutes.dump();
    EXPECT_EQ(paused.error(), Error::invalid("minutes must be 1 to 43200"));
  }
  // A refusal happens before anything is saved, changed or logged.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(agent->settings().paused);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AgentTest, PauseAndResumeReachEveryEngineAndTheFile) {
  auto a = add_engine("s-a");
  auto b = add_engine("s-b");
  // Subscribed before the pause, so that the status event it causes is received.
  auto events = b->subscribe();

  // Without minutes the pause has no end, which the answer shows as null.
  EXPECT_EQ(agent->pause(json::object()).value(),
            (json{{"paused", true}, {"paused_until", nullptr}}));
  EXPECT_TRUE(a->paused() && b->paused());
  EXPECT_EQ(saved(), (Settings{std::nullopt, true, std::nullopt}));
  ASSERT_TRUE(events.try_recv().has_value());  // the status of the paused engine

  // A second pause sets an end; the engines are paused already and say nothing more.
  EXPECT_EQ(agent->pause(json{{"minutes", 90}}).value(),
            (json{{"paused", true}, {"paused_until", "2026-01-01T01:30:00Z"}}));
  // 90 minutes are 5400 s. The file holds the end in Unix seconds, while the answer gives the same
  // moment as UTC text.
  EXPECT_EQ(saved(), (Settings{std::nullopt, true, kNow + 5400}));
  EXPECT_FALSE(events.try_recv().has_value());
  // A new length counts from the present time and replaces the earlier end: 30 days after 1
  // January is 31 January.
  EXPECT_EQ(agent->pause(json{{"minutes", 43200}}).value()["paused_until"], "2026-01-31T00:00:00Z");

  EXPECT_EQ(agent->resume("resumed").value(),
            (json{{"paused", false}, {"paused_until", nullptr}}));
  EXPECT_FALSE(a->paused() || b->paused());
  EXPECT_EQ(saved(), Settings{});

  // Resuming while not paused saves the file again and logs all the same.
  fs::remove(settings_file());
  EXPECT_TRUE(agent->resume("resumed").has_value());
  EXPECT_TRUE(fs::exists(settings_file()));
  // One line for each accepted call, in call order, including the second resume that changed no
  // state.
  EXPECT_EQ(sync_lines(), (std::vector<std::string>{"sync: paused", "sync: paused for 90 min",
                                                   "sync: paused for 43200 min", "sync: resumed",
                                                   "sync: resumed"}));
}

TEST_F(AgentTest, APauseSurvivesARestartUntilItsEnd) {
  // One restart: the length of the pause (none for a pause without end), the clock when the new
  // agent starts, and whether it should start paused.
  struct Case {
    std::optional<std::uint64_t> minutes;
    std::int64_t restart_at;
    bool paused_after;
  };
  // Ten minutes are 600 s. At 599 s the pause still holds and at exactly 600 s it is over, so the
  // end itself no longer belongs to the pause.
  const Case cases[] = {
      {std::nullopt, kNow + 86'400 * 30, true},
      {10, kNow + 599, true},
      {10, kNow + 600, false},  // the end has come
  };
  for (const auto& c : cases) {
    // The clock goes back first, because each round counts its pause from `kNow` and the round
    // before left it later.
    now = kNow;
    json params = json::object();
    if (c.minutes) params["minutes"] = *c.minutes;
    ASSERT_TRUE(agent->pause(params).has_value());
    now = c.restart_at;
    // The new agent is built from the saved file before the assignment releases the old one.
    agent = make_agent();
    EXPECT_EQ(agent->settings().paused, c.paused_after);
    // A new engine takes the pause in force.
    EXPECT_EQ(add_engine("s-" + std::to_string(c.restart_at))->paused(), c.paused_after);
    // The file keeps what was saved until the next save.
    EXPECT_TRUE(saved().paused);
    // Clears the saved pause, so the next round does not start from this one's file.
    ASSERT_TRUE(agent->resume("resumed").has_value());
  }
}

TEST_F(AgentTest, ThePauseTimerEndsATimedPause) {
  auto engine = add_engine("s1");
  async::StopSender shutdown(false);
  // The timer starts while nothing is paused, so it also has to take notice of a pause set later.
  auto timer = async::testing::start(ctx, Agent::pause_timer(agent, shutdown.subscribe()));
  ASSERT_TRUE(agent->pause(json{{"minutes", 1}}).has_value());
  EXPECT_TRUE(engine->paused());

  // The clock has to move before the wake. Woken first, the timer could still read the old time,
  // find the pause unfinished and go back to waiting.
  now = kNow + 60;
  agent->pause_wake.notify();
  // The resume runs on a thread of `ctx`. The checks below do not wait, so they count on this line
  // being logged after the state, the engine and the file have changed.
  ASSERT_TRUE(eventually([&] { return log.has("sync: resumed (timed pause ended)"); }));
  EXPECT_FALSE(agent->settings().paused);
  EXPECT_FALSE(engine->paused());
  EXPECT_EQ(saved(), Settings{});

  // The end of a pause does not end the timer; the stop signal does, and that counts as success.
  shutdown.send(true);
  ASSERT_TRUE(eventually([&] { return timer->done; }));
  EXPECT_TRUE(timer->value->has_value());
}

TEST_F(AgentTest, APauseTimerThatCannotSaveEndsWithTheFailure) {
  async::StopSender shutdown(false);
  // This pause has to be saved before the next step blocks saving; otherwise there would be no
  // timed pause to end.
  ASSERT_TRUE(agent->pause(json{{"minutes", 1}}).has_value());
  fs::create_directory(dir / "drive/settings.json.new");  // no save can succeed now
  now = kNow + 60;
  // The end has already passed when the timer starts, so it tries to resume without being woken.
  auto timer = async::testing::start(ctx, Agent::pause_timer(agent, shutdown.subscribe()));
  ASSERT_TRUE(eventually([&] { return timer->done; }));
  ASSERT_FALSE(timer->value->has_value());
  EXPECT_TRUE(timer->value->error().is(Error::Kind::Io));
  // A resume that could not be saved does not take effect: the agent stays paused, in agreement
  // with the file.
  EXPECT_TRUE(agent->settings().paused);
}

TEST_F(AgentTest, ChangedSettingsAreSavedBeforeTheyCount) {
  // The function gets the settings by value and returns the changed ones, so fields it leaves
  // alone keep their values.
  auto changed = agent->change_settings([](Settings s) {
    s.cache_budget = 2'000'000'000;
    return s;
  });
  EXPECT_EQ(changed.value().cache_budget, 2'000'000'000u);
  EXPECT_EQ(saved().cache_budget, 2'000'000'000u);
  EXPECT_EQ(agent->settings().cache_budget, 2'000'000'000u);

  // A directory in the place of the new file makes the write fail, while the settings file saved
  // before stays readable.
  fs::create_directory(dir / "drive/settings.json.new");
  auto refused = agent->change_settings([](Settings s) {
    s.cache_budget = 3'000'000'000;
    return s;
  });
  EXPECT_TRUE(refused.error().is(Error::Kind::Io));
  EXPECT_EQ(agent->settings().cache_budget, 2'000'000'000u);
  // Pausing depends on the same save, so it fails with the same error and leaves the agent
  // running.
  EXPECT_EQ(agent->pause(json::object()).error(), refused.error());
  EXPECT_FALSE(agent->settings().paused);
}

TEST_F(AgentTest, ACacheBudgetReachesEveryEngine) {
  auto a = add_engine("s-a");
  auto b = add_engine("s-b");
  // The call is a coroutine; `block_on` waits for its result, so the engines can be checked
  // directly afterwards.
  auto set = async::testing::block_on(agent->set_cache_budget(2'000'000'000));
  EXPECT_EQ(set.value().cache_budget, 2'000'000'000u);
  EXPECT_EQ(saved().cache_budget, 2'000'000'000u);
  EXPECT_EQ(a->budget(), 2'000'000'000u);
  EXPECT_EQ(b->budget(), 2'000'000'000u);
  EXPECT_TRUE(log.has("settings: cache budget 2000000000"));

  // Not saved: no engine changes.
  fs::create_directory(dir / "drive/settings.json.new");
  auto refused = async::testing::block_on(agent->set_cache_budget(3'000'000'000));
  EXPECT_TRUE(refused.error().is(Error::Kind::Io));
  EXPECT_EQ(a->budget(), 2'000'000'000u);
  // Spaces started later take the saved budget (start_space reads the settings).
  EXPECT_EQ(agent->settings().cache_budget, 2'000'000'000u);
}

// Signing out replaces the session once and completes locally whatever the store answers.
TEST_F(AgentTest, SignOutStopsEverythingWithOneSessionStep) {
  // Both rounds use one agent, so each has to set up its own session, engine and file; the
  // sign-out before removed them.
  for (const bool store_fails : {false, true}) {
    ASSERT_TRUE(async::testing::block_on(agent->sessions()->set(
                    Session{"tok", "https://h", std::nullopt})).has_value());
    // A weak pointer, so the test does not keep the engine alive and can see when its last owner
    // lets go.
    std::weak_ptr<Engine> engine = add_engine("s1");
    agent->set_reported_account("u1");
    std::filesystem::create_directories(dir / "drive");
    testing::write_file(dir / "drive/spaces.json", R"({"account":"u1","spaces":[]})");
    // The subscription and the number are taken after the session was set, so only the sign-out
    // can account for the change and the step of one.
    auto generation = agent->sessions()->subscribe();
    const auto before = agent->sessions()->generation();
    auto events = agent->subscribe();
    vault->clear_failure = store_fails ? std::optional<std::string>("Credential store delete failed")
                                       : std::nullopt;
    // A fresh tail for each round; in the fixture's log the first round's "signed out" line would
    // satisfy the second round too.
    LogTail tail;

    auto answer = async::testing::block_on(agent->sign_out());
    // The store's failure shows only in the answer and one log line. The checks after it are the
    // same for both rounds.
    if (store_fails) {
      EXPECT_EQ(answer.error(), Error::api("keychain_unavailable", 500));
    } else {
      EXPECT_EQ(answer.value(), json::object());
    }
    EXPECT_EQ(agent->sessions()->generation(), before + 1);
    EXPECT_TRUE(generation.has_changed());
    EXPECT_EQ(agent->sessions()->current(), std::nullopt);
    EXPECT_TRUE(agent->engines().value().empty());
    // Awaited, because work on the threads of `ctx` may hold the engine a little longer than the
    // agent's table does.
    EXPECT_TRUE(eventually([&] { return engine.expired(); }));
    EXPECT_EQ(agent->reported_account(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "drive/spaces.json"));
    // Reads everything sent so far, because other events may come before or after the one looked
    // for.
    bool auth_needed = false;
    while (auto e = events.try_recv()) auth_needed |= e->value().name() == "auth_needed";
    EXPECT_TRUE(auth_needed);
    EXPECT_TRUE(tail.has("session: signed out"));
    // Compared with `store_fails`, so the line must appear when the store fails and must be absent
    // when it does not.
    EXPECT_EQ(tail.has("session: Keychain item not deleted: Credential store delete failed"),
              store_fails);
  }
  // Nothing to sign out of: still {}.
  vault->clear_failure.reset();
  EXPECT_EQ(async::testing::block_on(agent->sign_out()).value(), json::object());
}

TEST(AgentTimingTest, SpanText) {
  using std::chrono::nanoseconds;
  // The span is always given in milliseconds with three decimals, rounded: 1,234,567 ns is
  // 1.234567 ms and becomes 1.235, while the 5 ns beyond two seconds disappear. Longer spans do
  // not switch to seconds or minutes.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "engine span=folder.complete elapsed_ms=0.000"},
      {nanoseconds(1'234'567), "engine span=folder.complete elapsed_ms=1.235"},
      {nanoseconds(2'000'000'005), "engine span=folder.complete elapsed_ms=2000.000"},
      {nanoseconds(61'500'000'000), "engine span=folder.complete elapsed_ms=61500.000"},
  };
  for (const auto& [elapsed, text] : cases) {
    EXPECT_EQ(Agent::span_text("folder.complete", elapsed), text);
  }
}

TEST_F(AgentTest, EnginesByIdAndStoppingThemAll) {
  agent->stop_all();  // nothing running: no effect
  EXPECT_EQ(agent->engine("s1").error(), Error::api("space_not_found", 404));

  // Added in reverse order, so the listing below shows sorting by space id and not the order of
  // insertion.
  std::weak_ptr<Engine> b = add_engine("s-b");
  std::weak_ptr<Engine> a = add_engine("s-a");
  EXPECT_EQ(agent->engine("s-a").value(), a.lock());
  {
    // The list holds strong pointers. The block ends their life before the test waits for the
    // engines to expire.
    const auto all = agent->engines().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->config().space, "s-a");
    EXPECT_EQ(all[1]->config().space, "s-b");
  }

  auto events = agent->subscribe();
  agent->stop_all();
  EXPECT_TRUE(agent->engines().value().empty());
  ASSERT_TRUE(eventually([&] { return a.expired() && b.expired(); }));
  // Stopping is silent, unlike signing out: subscribers get no event and nothing is logged.
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AgentTest, TheDeviceKindReachesEveryEngine) {
  // The engine is there before the device kind is looked up, so the value has to be passed on to
  // engines already running.
  auto engine = add_engine("s1");
  auto warm = async::testing::start(ctx, Agent::warm_device_kind(agent));
  ASSERT_TRUE(eventually([&] { return warm->done; }));
  EXPECT_TRUE(warm->value->has_value());
  // Compared with the platform's own answer, so the test does not depend on the kind of machine it
  // runs on.
  EXPECT_EQ(engine->device_kind(), platform::device_kind());
}

// ---- the event forwarder ----

Event status_event(std::string space, std::string state, std::vector<std::string> errors,
                   std::uint64_t pending) {
  SpaceStatus status;
  // Copied here, because `space` itself is moved into the event at the end.
  status.id = space;
  status.state = std::move(state);
  status.error_details = std::move(errors);
  status.pending_ops = pending;
  // Half of the pending count, rounded down: 9 pending gives 4 uploading, as in the expected log
  // lines.
  status.uploading = pending / 2;
  return Event{Event::Status{std::move(space), std::move(status)}};
}

TEST_F(AgentTest, TheForwarderPassesEveryEventAndLogsChangesOfState) {
  // Both channels have room for all eight events, so none can be lost however late the forwarder
  // runs.
  async::Broadcast<Event> engine_events(16);
  async::Broadcast<Event> out(16);
  auto received = out.subscribe();
  auto forwarder = async::testing::start(
      ctx, Agent::forward_events(engine_events.subscribe(), out));
  const std::vector<Event> sent = {
      status_event("s1", "idle", {}, 0),
      status_event("s1", "idle", {}, 4),  // counts alone: not logged
      Event{Event::Changed{"s1", "7"}},
      status_event("s1", "error", {"offline", "a\"b\\c"}, 4),
      status_event("s2", "idle", {}, 0),
      status_event("s1", "error", {"offline", "a\"b\\c"}, 9),
      status_event("s1", "error", {"offline"}, 9),
      Event{Event::AuthNeeded{}},
  };
  for (const auto& e : sent) engine_events.send(e);
  for (const auto& e : sent) {
    std::optional<async::BroadcastReceiver<Event>::Result> r;
    ASSERT_TRUE(eventually([&] { return (r = received.try_recv()).has_value(); }));
    // Compared as JSON, in the order sent: events that are not logged must still be passed on
    // unchanged.
    EXPECT_EQ(r->value().to_value(), e.to_value());
  }
  // Eight events give four lines. A status is logged when its state or error list differs from the
  // last one of the same space. The s1 error repeated after the s2 event stays silent, so the
  // memory is kept per space. Quotes and backslashes in error texts are escaped.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "space s1: idle (pending 0, uploading 0, errors [])",
                             "space s1: error (pending 4, uploading 2, errors [\"offline\", "
                             "\"a\\\"b\\\\c\"])",
                             "space s2: idle (pending 0, uploading 0, errors [])",
                             "space s1: error (pending 9, uploading 4, errors [\"offline\"])",
                         }));
  { auto gone = std::move(engine_events); }
  // Moving the sender into a local of the block above destroyed it there. That closes the channel,
  // and the forwarder ends once nothing more can come.
  ASSERT_TRUE(eventually([&] { return forwarder->done; }));
}

TEST_F(AgentTest, AForwarderThatFellBehindSendsAResyncStatus) {
  asio::io_context local;  // the forwarder runs only when the test lets it
  // Room for two events: of the five sent below, "0" to "2" are pushed out and "3" and "4" remain.
  async::Broadcast<Event> engine_events(2);
  async::Broadcast<Event> out(16);
  auto received = out.subscribe();
  auto forwarder = async::testing::start(
      local, Agent::forward_events(engine_events.subscribe(), out));
  // All five are sent before `local` runs, so the loss does not depend on timing.
  for (int i = 0; i < 5; ++i) engine_events.send(Event{Event::Changed{"s1", std::to_string(i)}});
  // Runs the forwarder on this thread until it has nothing left to do, so the results can be read
  // without waiting.
  async::testing::settle(local);
  const json resync = received.try_recv()->value().to_value();
  // The space is empty although every lost event was for s1: the notice speaks of the stream as a
  // whole. It has the full shape of a status, so a reader can treat it like one.
  EXPECT_EQ(resync, (json{{"event", "status"},
                          {"space", ""},
                          {"status",
                           {{"id", ""},
                            {"name", ""},
                            {"state", "resync"},
                            {"cursor", nullptr},
                            {"anchor", ""},
                            {"pending_ops", 0},
                            {"uploading", 0},
                            {"errors", 1},
                            {"error_details", {"events_lagged"}},
                            {"device_id", nullptr},
                            {"transfer", Transfer{}.to_value()},
                            {"drive_transfer", Transfer{}.to_value()},
                            {"moving", {{"files", json::array()},
                                        {"waiting", json::array()},
                                        {"waitingCount", 0}}}}}}));
  // The values still kept follow.
  EXPECT_EQ(received.try_recv()->value().to_value()["anchor"], "3");
  EXPECT_EQ(received.try_recv()->value().to_value()["anchor"], "4");
  // The resync notice goes to subscribers only; it is not logged as a change of state.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace noreth

namespace noreth {
namespace {

// The session a client hands over: saved once, logged with its host, engines woken; a refused
// save keeps the session in force and reports the store's text.
TEST_F(AgentTest, SetSessionSavesADifferentSessionOnceAndKeepsTheOldOneOnRefusal) {
  auto engine = add_engine("s1");
  // Takes any wake left from adding the engine, so the one seen later can only come from the new
  // session.
  engine->main_wake.try_take();
  // The address has spaces around it and a slash at the end; the session keeps it without them,
  // and the log shows the host without the port.
  const json params = {{"token", "tok-1"}, {"api", " http://127.0.0.1:7/ "}, {"account", "u1"}};
  LogTail tail;
  // The second call hands over the same session. It succeeds too, but causes no further save or
  // log line.
  for (int i = 0; i < 2; ++i) {
    auto answer = async::testing::block_on(agent->dispatch("set_session", params));
    EXPECT_EQ(answer.value(), (json{{"signed_in", true}}));
  }
  EXPECT_EQ(vault->saves, 1);
  EXPECT_EQ(agent->sessions()->current(), (Session{"tok-1", "http://127.0.0.1:7", "u1"}));
  EXPECT_EQ(tail.count("session: set for 127.0.0.1"), 1u);
  EXPECT_TRUE(engine->main_wake.pending());

  // With a different token a save is needed again, and this one is refused.
  vault->save_failure = "Credential store write failed";
  auto refused = async::testing::block_on(
      agent->dispatch("set_session", {{"token", "tok-2"}, {"api", "http://127.0.0.1:7"}}));
  EXPECT_EQ(refused.error(), Error::api("keychain_unavailable", 500));
  EXPECT_EQ(agent->sessions()->current()->token, "tok-1");
  // The store's own text is kept with the sessions and shown in the status, while the caller gets
  // only the general error code.
  EXPECT_EQ(agent->sessions()->error(), "Credential store write failed");
  EXPECT_TRUE(tail.has("session: not saved: Credential store write failed"));
  json status = agent->status().value();
  EXPECT_EQ(status["session_error"], "Credential store write failed");
  EXPECT_EQ(status["api"], "http://127.0.0.1:7");

  // The refusal is cleared first, so that the exception is the only failure in this step.
  vault->save_failure.reset();
  vault->throw_next = true;
  auto stopped = async::testing::block_on(
      agent->dispatch("set_session", {{"token", "tok-3"}, {"api", "http://127.0.0.1:7"}}));
  // An exception from the vault becomes an ordinary error with its own text, and the session in
  // force stays.
  EXPECT_EQ(stopped.error(), Error::invalid("Keychain worker stopped"));
  EXPECT_EQ(agent->sessions()->current()->token, "tok-1");
}

// The agent-wide reads visit every engine in space-id order.
TEST_F(AgentTest, StatusSettingsAndFoldersCoverEveryEngine) {
  // Added in reverse, so the order of the answer cannot come from the order of insertion.
  add_engine("s-b");
  add_engine("s-a");
  agent->set_reported_account("u1");
  const json status = agent->status().value();
  ASSERT_EQ(status["spaces"].size(), 2u);
  EXPECT_EQ(status["spaces"][0]["id"], "s-a");
  EXPECT_EQ(status["spaces"][1]["id"], "s-b");
  EXPECT_EQ(status["account"], "u1");
  EXPECT_EQ(status["device"]["name"], "Laptop");
  EXPECT_EQ(status["transfer"]["upBytesLeft"], 0);

  // Null stands for the parameters of a request that takes none.
  const json settings = async::testing::block_on(agent->dispatch("settings_get", nullptr)).value();
  EXPECT_EQ(settings["cache_budget"], config::kDefaultCacheBudget);
  // Nothing has been cached by these new engines, so the sum over them is zero.
  EXPECT_EQ(settings["cache_used"], 0);
  EXPECT_EQ(async::testing::block_on(agent->dispatch("folders", nullptr)).value(),
            (json{{"items", json::array()}}));
  EXPECT_EQ(async::testing::block_on(agent->dispatch("pins", nullptr)).value(),
            (json{{"items", json::array()}}));

  const json hello =
      async::testing::block_on(agent->dispatch("hello", {{"client", "app"}, {"version", 3}}))
          .value();
  EXPECT_EQ(hello["agent_version"], "0.2.1");
  // The greeting carries the same list of spaces as the status, in the same order.
  EXPECT_EQ(hello["spaces"], status["spaces"]);

  // A new budget reaches the settings file and every engine.
  const json set = async::testing::block_on(
                       agent->dispatch("settings_set", {{"cache_budget", 2'000'000'000}}))
                       .value();
  EXPECT_EQ(set["cache_budget"], 2'000'000'000);
  EXPECT_EQ(saved().cache_budget, 2'000'000'000u);
  const auto engines = agent->engines().value();
  for (const auto& e : engines) EXPECT_EQ(e->budget(), 2'000'000'000u);
}

}  // namespace
}  // namespace noreth
