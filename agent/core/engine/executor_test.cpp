// The executor against a scripted service: limits, halting, failure bookkeeping, held
// folders, the in-flight set and what a run writes at its end.
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/notify.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;
using testing::make_folder;
using testing::make_node;
using testing::make_op;
namespace transfer = engine::transfer;

json folder_json(const std::string& id) {
  return {{"id", id}, {"name", id}, {"kind", "folder"}, {"version", 1}};
}

// The service's answer to a folder create or a folder tree: folders named after the request.
Result<json> created_folders(const FakeApi::Call& call) {
  if (call.path == "/drive/folders/tree") {
    json folders = json::array();
    for (const auto& path : call.body->at("paths"))
      folders.push_back({{"path", path}, {"node", folder_json("S-" + path.get<std::string>())}});
    return json{{"folders", folders}};
  }
  return folder_json("S-" + call.body->value("name", std::string()));
}

struct ExecutorTest : testing::FakeEngineTest {
  ExecutorTest() { api->handler = created_folders; }

  async::Wake release;
  int waiting = 0;  // requests held by hold_requests

  // A client's create of folder `name` under `parent`: a job of its own.
  void queue_folder(const std::string& name, std::string parent = "root",
                    std::optional<std::string> origin = std::nullopt) {
    Operation op = make_op("op-" + name, "local:" + name, "create", std::move(parent), "folder");
    op.item.name = name;
    op.origin = std::move(origin);
    enqueue(op);
  }
  void enqueue(const Operation& op) {
    ASSERT_TRUE(engine->db()->enqueue(op, json::object()).has_value());
  }
  QueuedOperation stored(const std::string& id) { return *engine->db()->operation(id).value(); }
  std::string meta(const std::string& key) { return engine->db()->meta(key).value().value_or("-"); }
  void set_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(engine->db()->set_meta(key, value).has_value());
  }
  void add_folder_root(const std::string& id, const json& payload) {
    ASSERT_TRUE(
        engine->db()
            ->conn
            .execute("INSERT INTO folder_roots(id,payload) VALUES (?1,?2)", id, payload.dump())
            .has_value());
  }
  // The folders the service was asked to create, in order.
  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (const auto& c : api->calls()) {
      if (c.path == "/drive/folders") out.push_back(c.body->value("name", std::string()));
      if (c.path == "/drive/folders/tree") {
        for (const auto& path : c.body->at("paths")) out.push_back(path.get<std::string>());
      }
    }
    return out;
  }
  Result<Engine::ExecutorRun> run_all(std::optional<std::string> folder = std::nullopt) {
    return async::testing::block_on(engine->run_executor(std::move(folder), [] { return false; }));
  }
  // Holds every request until `release` is notified, once per request.
  void hold_requests() {
    api->gate = [this](const FakeApi::Call&) -> asio::awaitable<void> {
      ++waiting;
      co_await release.wait();
      --waiting;
    };
  }
  static std::size_t statuses(async::BroadcastReceiver<Event>& rx) {
    std::size_t n = 0;
    while (auto r = rx.try_recv()) {
      if (*r && (*r)->name() == "status") ++n;
    }
    return n;
  }
};

TEST_F(ExecutorTest, EmptyQueueEndsAtOnceAndMarksTheSpaceIdle) {
  set_meta("state", "error");
  set_meta("last_error", "offline");
  auto rx = engine->subscribe();
  auto listener = engine->flush_waiters.listen();
  auto flushed = async::testing::block_on(engine->flush());
  ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
  EXPECT_EQ(*flushed, 0u);
  EXPECT_EQ(meta("state"), "idle");
  EXPECT_EQ(meta("last_error"), "");
  EXPECT_EQ(statuses(rx), 1u);
  EXPECT_TRUE(listener.has_changed());  // the end of a run wakes the waiters
  EXPECT_TRUE(api->calls().empty());

  // A folder pass's run leaves the space's state alone, even when all went well.
  set_meta("state", "error");
  queue_folder("a", "root", "folder-1");
  auto run = run_all("folder-1");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->completed, 1u);
  EXPECT_FALSE(run->first_failure);
  EXPECT_EQ(meta("state"), "error");
}

TEST_F(ExecutorTest, ARunSendsAStatusOnceEveryJobEndedAndItsOwnLast) {
  set_meta("state", "error");
  for (int i = 0; i < 20; ++i) queue_folder("s" + std::to_string(i));
  auto rx = engine->subscribe();
  auto flushed = async::testing::block_on(engine->flush());
  ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
  EXPECT_EQ(*flushed, 20u);
  std::vector<SpaceStatus> sent;
  while (auto r = rx.try_recv()) {
    if (*r && (*r)->name() == "status") sent.push_back(std::get<Event::Status>((*r)->kind).status);
  }
  // The one sent as the last job ended, with the state the run found, then the run's own.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].pending_ops, 0u);
  EXPECT_EQ(sent[sent.size() - 2].state, "error");
  EXPECT_EQ(sent.back().pending_ops, 0u);
  EXPECT_EQ(sent.back().state, "idle");
}

TEST_F(ExecutorTest, HaltingFailureLetsRunningJobsFinishAndStartsNoMore) {
  for (int i = 0; i < 10; ++i) queue_folder("f" + std::to_string(i));
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.body->value("name", std::string()) == "f0") return fail(Error::api("busy", 503));
    return created_folders(call);
  };
  auto run = run_all();
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->first_failure, Error::api("busy", 503));
  EXPECT_EQ(run->completed, 7u);  // the other seven jobs of the first step
  EXPECT_EQ(created().size(), 8u);
  EXPECT_TRUE(stored("op-f0").pending);
  EXPECT_EQ(stored("op-f0").error, "busy");
  EXPECT_TRUE(stored("op-f8").pending && stored("op-f9").pending);
  EXPECT_EQ(stored("op-f8").error, std::nullopt);
  EXPECT_EQ(meta("state"), "error");
  EXPECT_EQ(meta("last_error"), "busy");
  EXPECT_TRUE(engine->claims.in_flight.empty());

  // flush answers the first failure; the next run retries it with the ones held back.
  api->handler = created_folders;
  auto flushed = async::testing::block_on(engine->flush());
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(*flushed, 3u);
  EXPECT_EQ(meta("state"), "idle");
  EXPECT_TRUE(engine->db()->pending_meta().value().empty());
}

TEST_F(ExecutorTest, EveryFailureIsRecordedAndTheFirstIsAnswered) {
  for (const char* name : {"a", "b", "c"}) queue_folder(name);
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    const std::string name = call.body->value("name", std::string());
    if (name == "a") return fail(Error::api("name_taken", 409));
    if (name == "c") return fail(Error::api("forbidden", 403));
    return created_folders(call);
  };
  auto rx = engine->subscribe();
  auto flushed = async::testing::block_on(engine->flush());
  EXPECT_EQ(flushed.error(), Error::api("name_taken", 409));
  EXPECT_EQ(stored("op-a").error, "name_taken");
  EXPECT_EQ(stored("op-c").error, "forbidden");
  EXPECT_FALSE(stored("op-b").pending);
  // Both went through set_error: the later one is the last error shown.
  EXPECT_EQ(meta("last_error"), "forbidden");
  EXPECT_EQ(meta("state"), "error");
  EXPECT_GE(statuses(rx), 3u);  // one per set_error, and the run's own
  // Failed operations are not tried again in the same run.
  EXPECT_EQ(created(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ExecutorTest, FailureBlocksEverythingBelowItsNodeForTheRest) {
  // F holds C, which holds G. The rename of F fails; the rename of G, which waits for a slot
  // behind seven other jobs, is not tried in that run.
  ASSERT_TRUE(engine->db()->put_remote(make_folder("F")).has_value());
  ASSERT_TRUE(engine->db()->put_remote(make_folder("C", "F")).has_value());
  ASSERT_TRUE(engine->db()->put_remote(make_node("G", "C")).has_value());
  Operation rename_f = make_op("op-F", "F", "modify", "root", "folder");
  rename_f.name_changed = true;
  enqueue(rename_f);
  for (int i = 0; i < 7; ++i) queue_folder("x" + std::to_string(i));
  Operation rename_g = make_op("op-G", "G", "modify", "C");
  rename_g.name_changed = true;
  enqueue(rename_g);
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/nodes/F") return fail(Error::api("version_conflict", 409));
    return created_folders(call);
  };
  auto run = run_all();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->completed, 7u);
  for (const auto& c : api->calls()) EXPECT_NE(c.path, "/drive/nodes/G");
  EXPECT_TRUE(stored("op-G").pending);
  EXPECT_EQ(stored("op-G").error, std::nullopt);
}

// A run tells each operation whose outcome it recorded, success or failure, once the store
// holds that outcome.
TEST_F(ExecutorTest, ARunTellsEachOperationItEndedOnceItsOutcomeIsStored) {
  ASSERT_TRUE(engine->db()->put_remote(make_folder("F")).has_value());
  Operation rename_f = make_op("op-F", "F", "modify", "root", "folder");
  rename_f.name_changed = true;
  enqueue(rename_f);
  for (const char* name : {"a", "b"}) queue_folder(name);
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/nodes/F") return fail(Error::api("version_conflict", 409));
    if (call.body && call.body->value("name", std::string()) == "a") {
      return fail(Error::api("forbidden", 403));
    }
    return created_folders(call);
  };
  std::multiset<std::string> told;
  auto run = async::testing::block_on(engine->run_executor(
      std::nullopt, [] { return false; },
      [&](const std::string& op_id) {
        const QueuedOperation op = stored(op_id);
        EXPECT_TRUE(!op.pending || op.error) << op_id << " told before its outcome was stored";
        told.insert(op_id);
      }));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(told, (std::multiset<std::string>{"op-F", "op-a", "op-b"}));
}

TEST_F(ExecutorTest, AtMostEightJobsAndTheirIdsAreClaimedWhileTheyRun) {
  for (int i = 0; i < 12; ++i) queue_folder("f" + std::to_string(i));
  hold_requests();
  asio::io_context ctx;
  auto run = async::testing::start(ctx, engine->flush());
  async::testing::settle(ctx);
  EXPECT_EQ(waiting, 8);
  EXPECT_TRUE(engine->claimed("op-f0"));
  EXPECT_TRUE(engine->claimed("op-f7"));
  EXPECT_FALSE(engine->claimed("op-f8"));
  release.notify();  // one job ends: one more starts
  async::testing::settle(ctx);
  EXPECT_EQ(waiting, 8);
  EXPECT_EQ(created().size(), 1u);
  EXPECT_TRUE(engine->claimed("op-f8"));
  EXPECT_FALSE(engine->claimed("op-f9"));
  for (int i = 0; i < 11; ++i) {
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(run->done);
  EXPECT_EQ(run->value->value(), 12u);
  EXPECT_TRUE(engine->claims.in_flight.empty());
}

// As jobs end and others start, the ids claimed are at every moment exactly those of the
// running jobs, whatever their lengths (a run uses the entries of ids it gave back for the ids
// it takes later), and every operation runs once.
TEST_F(ExecutorTest, TheClaimedIdsAreThoseOfTheRunningJobsAsJobsComeAndGo) {
  std::vector<std::string> names;
  for (std::size_t length : {1u, 30u, 2u, 40u, 15u, 16u, 3u, 33u, 5u, 24u, 1u, 50u, 7u, 17u, 2u,
                             36u, 4u, 60u, 9u, 1u}) {
    names.push_back(std::string(length, static_cast<char>('a' + names.size())));
    queue_folder(names.back());
  }
  std::multiset<std::string> running;  // the ids of the jobs whose requests wait
  api->gate = [this, &running](const FakeApi::Call& call) -> asio::awaitable<void> {
    const std::string id = "op-" + call.body->value("name", std::string());
    running.insert(id);
    co_await release.wait();
    running.erase(running.find(id));
  };
  auto claimed = [this] {
    std::lock_guard lock(engine->claims.mu);
    return std::multiset<std::string>(engine->claims.in_flight.begin(),
                                      engine->claims.in_flight.end());
  };
  asio::io_context ctx;
  auto run = async::testing::start(ctx, engine->flush());
  async::testing::settle(ctx);
  for (std::size_t ended = 0; !run->done && ended < names.size(); ++ended) {
    EXPECT_EQ(claimed(), running) << "after " << ended << " jobs ended";
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(run->done);
  EXPECT_EQ(run->value->value(), names.size());
  EXPECT_TRUE(engine->claims.in_flight.empty());
  std::vector<std::string> asked = created();
  std::sort(asked.begin(), asked.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(asked, names);
}

// A run that read the whole queue lists every upload of it in the meter by the time its first
// jobs wait on the service; uploads of other kinds and of held folders are not listed.
TEST_F(ExecutorTest, TheMeterListsTheQueuedUploadsOnceTheFirstJobsStarted) {
  struct Case {
    const char* id;
    const char* kind;
    bool spooled;
    const char* origin;  // empty: the drive
    bool listed;
  };
  const std::vector<Case> cases = {
      {"a", "file", true, "", true},      {"b", "file", true, "folder-1", true},
      {"c", "file", false, "", false},    {"d", "folder", false, "", false},
      {"e", "file", true, "held", false},
  };
  add_folder_root("held", {{"paused", true}});
  std::set<std::string> expected;
  for (int round = 0; round < 4; ++round) {  // more jobs than slots: some wait
    for (const Case& c : cases) {
      const std::string id = std::string(c.id) + std::to_string(round);
      Operation op = make_op("op-" + id, "local:" + id, "create", "root", c.kind);
      op.item.size = 4;
      if (*c.origin) op.origin = c.origin;
      if (c.spooled) {
        op.spool = (dir.path() / ("spool-" + id)).string();
        std::ofstream(*op.spool, std::ios::binary) << "abcd";
      }
      enqueue(op);
      if (c.listed) expected.insert(op.op_id);
    }
  }
  api->handler = [](const FakeApi::Call&) -> Result<json> { return fail(Error::api("busy", 503)); };
  hold_requests();
  asio::io_context ctx;
  std::function<bool()> never = [] { return false; };
  auto run = async::testing::start(ctx, engine->run_executor(std::nullopt, never));
  async::testing::settle(ctx);
  ASSERT_GT(waiting, 0);
  std::set<std::string> listed;
  for (const auto& [key, item] : engine->meter().items()) {
    if (item.dir == Dir::Up) listed.insert(key);
  }
  EXPECT_EQ(listed, expected);
  for (int i = 0; i < 40 && !run->done; ++i) {
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(run->done);
  EXPECT_TRUE(engine->claims.in_flight.empty());
}

// While a run goes on, it learns of its own jobs' work from the jobs, and of everything else
// from the store: an operation queued meanwhile runs in the same run, one cancelled meanwhile
// does not, and a failed one is left for the next run.
TEST_F(ExecutorTest, QueueChangesDuringARunReachIt) {
  for (int i = 0; i < 12; ++i) queue_folder("f" + std::to_string(i));
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.body->value("name", std::string()) == "f1") return fail(Error::api("name_taken", 409));
    return created_folders(call);
  };
  hold_requests();
  asio::io_context ctx;
  std::function<bool()> never = [] { return false; };
  auto run = async::testing::start(ctx, engine->run_executor(std::nullopt, never));
  async::testing::settle(ctx);
  ASSERT_EQ(waiting, 8);
  queue_folder("late");
  ASSERT_TRUE(engine->db()
                  ->conn.execute("UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1",
                                 std::string("op-f9"))
                  .has_value());
  for (int i = 0; i < 20 && !run->done; ++i) {
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(run->done);
  ASSERT_TRUE(run->value->has_value());
  const Engine::ExecutorRun& outcome = **run->value;
  EXPECT_EQ(outcome.completed, 11u);  // f0 and f2..f11 but f9, and late
  EXPECT_EQ(outcome.first_failure, Error::api("name_taken", 409));
  std::vector<std::string> names = created();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f10", "f11", "f2", "f3", "f4", "f5",
                                             "f6", "f7", "f8", "late"}));
  const auto left = engine->db()->pending_meta().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].op_id, "op-f1");
  EXPECT_EQ(stored("op-f1").error, "name_taken");
  EXPECT_TRUE(engine->claims.in_flight.empty());
}

// A planning step does not wait for a transaction the store's writer has open (a journal
// commit on another thread): it plans from the committed state, and the commit then wakes the
// run, which plans the transaction's operation into its free slot while every job still runs.
TEST_F(ExecutorTest, PlanningReadsTheCommittedQueueAndACommitWakesTheRun) {
  for (int i = 0; i < 7; ++i) queue_folder("f" + std::to_string(i));
  hold_requests();
  std::atomic<bool> holding{false};
  std::atomic<bool> planned_while_held{false};
  std::thread writer;
  bool first = true;
  std::function<bool()> stop = [&] {
    if (!std::exchange(first, false)) return false;
    // Before the first step another thread opens a transaction that queues "late", and holds
    // it until the step took f6 (or long enough to tell that the step waited for it).
    writer = std::thread([&] {
      auto store = engine->db();
      auto tx = store->conn.begin();
      Operation late = make_op("op-late", "local:late", "create", "root", "folder");
      late.item.name = "late";
      EXPECT_TRUE(tx && store->enqueue(late, json::object()));
      holding = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!engine->claimed("op-f6") && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      planned_while_held = engine->claimed("op-f6") && !engine->claimed("op-late");
      if (tx) {
        EXPECT_TRUE(tx->commit());
      }
    });
    while (!holding) std::this_thread::yield();
    return false;
  };
  asio::io_context ctx;
  auto run = async::testing::start(ctx, engine->run_executor(std::nullopt, stop));
  async::testing::settle(ctx);
  writer.join();
  EXPECT_TRUE(planned_while_held);
  async::testing::settle(ctx);
  EXPECT_EQ(waiting, 8);  // "late" runs beside the seven held jobs
  EXPECT_TRUE(engine->claimed("op-late"));
  for (int i = 0; i < 20 && !run->done; ++i) {
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(run->done);
  ASSERT_TRUE(run->value->has_value());
  EXPECT_EQ((*run->value)->completed, 8u);
  std::vector<std::string> names = created();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "late"}));
  EXPECT_TRUE(engine->db()->pending_meta().value().empty());
}

TEST_F(ExecutorTest, StopIsAskedBeforeEachPlanningStep) {
  for (int i = 0; i < 12; ++i) queue_folder("f" + std::to_string(i));
  int asked = 0;
  std::function<bool()> stop = [&] {
    ++asked;
    return asked > 1;  // the first step plans, every later one is skipped
  };
  // The jobs end one at a time, each before the next planning step.
  hold_requests();
  asio::io_context ctx;
  auto running = async::testing::start(ctx, engine->run_executor(std::nullopt, stop));
  async::testing::settle(ctx);
  ASSERT_EQ(waiting, 8);
  for (int i = 0; i < 8; ++i) {
    release.notify();
    async::testing::settle(ctx);
  }
  ASSERT_TRUE(running->done);
  const Result<Engine::ExecutorRun>& run = *running->value;
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->completed, 8u);
  EXPECT_EQ(asked, 9);  // the start and after each of the eight jobs
  EXPECT_EQ(engine->db()->pending_meta().value().size(), 4u);
  EXPECT_TRUE(engine->claims.in_flight.empty());
}

TEST_F(ExecutorTest, CancelledRunDropsItsJobsAndGivesTheirIdsBack) {
  for (int i = 0; i < 3; ++i) queue_folder("f" + std::to_string(i));
  async::Wake never;
  api->gate = [&](const FakeApi::Call&) -> asio::awaitable<void> { co_await never.wait(); };
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  auto run = async::testing::start(ctx, engine->flush(), &cancel);
  async::testing::settle(ctx);
  EXPECT_EQ(engine->claims.in_flight.size(), 3u);
  cancel.emit(asio::cancellation_type::terminal);
  async::testing::settle(ctx);
  ASSERT_TRUE(run->done);
  EXPECT_TRUE(run->aborted());
  EXPECT_TRUE(engine->claims.in_flight.empty());
  EXPECT_TRUE(api->calls().empty());  // no job got as far as its request
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stored("op-f" + std::to_string(i)).pending);
}

TEST_F(ExecutorTest, BrokenStoreEndsTheRunAndDropsTheOtherJobs) {
  for (int i = 0; i < 3; ++i) queue_folder("f" + std::to_string(i));
  // Recording a failure is refused by the database.
  ASSERT_TRUE(engine->db()
                  ->conn
                  .execute("CREATE TRIGGER refuse BEFORE UPDATE OF error ON operations "
                           "WHEN NEW.error IS NOT NULL BEGIN SELECT RAISE(ABORT,'no'); END")
                  .has_value());
  async::Wake never;
  int dropped = 0;
  api->gate = [&](const FakeApi::Call& call) -> asio::awaitable<void> {
    if (call.body->value("name", std::string()) == "f0") co_return;
    try {
      co_await never.wait();
    } catch (...) {
      ++dropped;
      throw;
    }
  };
  api->handler = [](const FakeApi::Call&) -> Result<json> {
    return fail(Error::api("name_taken", 409));
  };
  auto run = async::testing::block_on(engine->run_executor(std::nullopt, [] { return false; }));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), Error::Kind::Database);
  EXPECT_EQ(dropped, 2);  // both other jobs had ended before the run answered
  EXPECT_TRUE(engine->claims.in_flight.empty());
  EXPECT_EQ(api->calls().size(), 1u);
}

TEST_F(ExecutorTest, DestroyedRunGivesItsIdsBack) {
  queue_folder("f");
  async::Wake never;
  api->gate = [&](const FakeApi::Call&) -> asio::awaitable<void> { co_await never.wait(); };
  {
    asio::io_context ctx;
    auto run = async::testing::start(ctx, engine->flush());
    async::testing::settle(ctx);
    EXPECT_TRUE(engine->claimed("op-f"));
  }  // the context goes with the run's frame
  EXPECT_FALSE(engine->claimed("op-f"));
}

TEST_F(ExecutorTest, MirroredFolderWorkOfTheLaneWakesTheFolderLoop) {
  engine->folder_wake.try_take();
  queue_folder("by-pass", "root", "folder-1");
  ASSERT_TRUE(run_all("folder-1").has_value());
  EXPECT_FALSE(engine->folder_wake.try_take());
  queue_folder("by-lane", "root", "folder-1");
  ASSERT_TRUE(async::testing::block_on(engine->flush()).has_value());
  EXPECT_TRUE(engine->folder_wake.try_take());
  // Client work does not.
  queue_folder("client");
  ASSERT_TRUE(async::testing::block_on(engine->flush()).has_value());
  EXPECT_FALSE(engine->folder_wake.try_take());
}

TEST_F(ExecutorTest, HeldFolders) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    const char* id;
    json payload;
    bool held;
  };
  const Case cases[] = {
      {"plain", json::object(), false},
      {"unpaused", {{"paused", false}, {"pause_until", now + 100}}, false},
      {"paused", {{"paused", true}}, true},
      {"paused-null-end", {{"paused", true}, {"pause_until", nullptr}}, true},
      {"ends-now", {{"paused", true}, {"pause_until", now}}, false},
      {"ends-later", {{"paused", true}, {"pause_until", now + 1}}, true},
      {"ended", {{"paused", true}, {"pause_until", now - 1}}, false},
      {"removing", {{"removing", {{"since", 1}}}}, true},
      {"removing-null", {{"removing", nullptr}}, false},
      {"odd-end", {{"paused", true}, {"pause_until", "soon"}}, true},
  };
  for (const Case& c : cases) add_folder_root(c.id, c.payload);
  auto held = engine->held_folders(now);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  for (const Case& c : cases) EXPECT_EQ(held->contains(c.id), c.held) << c.id;

  // Operations of a held folder wait; the others run.
  queue_folder("waits", "root", "paused");
  queue_folder("runs", "root", "plain");
  auto flushed = async::testing::block_on(engine->flush());
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(*flushed, 1u);
  EXPECT_TRUE(stored("op-waits").pending);
  EXPECT_EQ(created(), std::vector<std::string>{"runs"});
}

// The batches made of files queued while every slot is taken, by the size of the files and how
// many jobs end together. Jobs that end together free their slots for one planning step. Files
// whose bytes are most of a batch's work are shared out over all eight slots, in batches of the
// size found when they came, which each slot takes as it frees; smaller files fill the slots
// that are free, up to 256 files a batch.
TEST_F(ExecutorTest, BatchesOfFilesQueuedWhileEverySlotIsTaken) {
  struct Case {
    std::uint64_t size;
    int ending_together;
    std::vector<std::size_t> later;  // the batches of the files queued later, in order
  };
  const std::vector<Case> cases = {
      {4096, 1, {256, 44}},
      {4096, 4, {75, 75, 75, 75}},
      {65536, 1, {38, 38, 38, 38, 38, 38, 38, 34}},
      {65536, 4, {38, 38, 38, 38, 37, 37, 37, 37}},  // the rest shared out over the free slots
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.ending_together << " at once");
    ASSERT_TRUE(engine->db()->conn.execute("UPDATE operations SET pending=0").has_value());
    int queued = 0;
    const auto queue_files = [&](int n) {
      for (int i = 0; i < n; ++i, ++queued) {
        const std::string id = std::to_string(c.size) + "-" + std::to_string(c.ending_together) +
                               "-" + std::to_string(queued);
        Operation op = make_op("op-" + id, "local:" + id, "create", "root", "file");
        op.item.size = c.size;
        op.origin = "folder-1";
        op.spool = (dir.path() / ("spool-" + id)).string();
        enqueue(op);
      }
    };
    // Every batch open waits for a pass; each is refused (with a failure that does not halt
    // the run), so that its job ends with it.
    std::vector<std::size_t> asked;
    int opens_waiting = 0;          // opens that wait for a pass
    std::size_t waiting_files = 0;  // their files
    int passes = 0;
    async::Notify passed;
    api->handler = [](const FakeApi::Call&) -> Result<json> {
      return fail(Error::api("name_taken", 409));
    };
    api->gate = [&](const FakeApi::Call& call) -> asio::awaitable<void> {
      const std::size_t files = call.body->at("files").size();
      asked.push_back(files);
      ++opens_waiting;
      waiting_files += files;
      auto listener = passed.listen();
      while (passes == 0) co_await listener.changed();
      --passes;
      --opens_waiting;
      waiting_files -= files;
    };
    asio::io_context ctx;
    std::function<bool()> never = [] { return false; };
    std::shared_ptr<async::testing::Spawned<Result<Engine::ExecutorRun>>> run;
    // Runs until the run has ended, or it runs jobs and every one of them waits for a pass.
    const auto until_all_wait = [&] {
      const auto all_wait = [&] {
        std::lock_guard lock(engine->claims.mu);
        const std::size_t taken = engine->claims.in_flight.size();
        return passes == 0 && taken > 0 && taken == waiting_files;
      };
      ctx.restart();
      while (!run->done && !all_wait() && ctx.run_one() > 0) {
      }
    };
    queue_files(128);
    run = async::testing::start(ctx, engine->run_executor(std::nullopt, never));
    until_all_wait();
    ASSERT_EQ(asked, std::vector<std::size_t>(8, 16));
    queue_files(300);
    while (!run->done) {
      passes = std::min(c.ending_together, opens_waiting);
      passed.notify_all();
      until_all_wait();
    }
    EXPECT_EQ(std::vector<std::size_t>(asked.begin() + 8, asked.end()), c.later);
    api->gate = nullptr;
  }
}

TEST_F(ExecutorTest, JobsByKindAndTheirTimes) {
  // Unknown or finished operations succeed without a request.
  auto results = async::testing::block_on(engine->run_job_inner(transfer::One{"nope"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, "nope");
  EXPECT_TRUE(results[0].second.has_value());
  queue_folder("done");
  const Operation done = stored("op-done").operation;
  ASSERT_TRUE(engine->db()->finish(done, std::nullopt).has_value());
  results = async::testing::block_on(engine->run_job_inner(transfer::One{"op-done"}));
  EXPECT_TRUE(results.at(0).second.has_value());
  EXPECT_TRUE(api->calls().empty());

  // A tree of a mirrored folder's new folders, and a client's folder: one job each.
  queue_folder("top", "root", "folder-1");
  queue_folder("sub", "local:top", "folder-1");
  queue_folder("mine");
  timings.clear();
  auto flushed = async::testing::block_on(engine->flush());
  ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
  EXPECT_EQ(*flushed, 3u);
  EXPECT_EQ(created(), (std::vector<std::string>{"top", "top/sub", "mine"}));
  std::ranges::sort(timings);
  EXPECT_EQ(timings,
            (std::vector<std::string>{"transfer.load", "transfer.single", "transfer.tree"}));
}

}  // namespace
}  // namespace noreth
