// The removal of finished operations' spool copies: at once, or held while a journaling
// flushes and then in the background; the copies of pending operations stay, and copies left
// by a crash before their removal are cleared by the next open.
#include "agent/core/engine/spool_removals.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using engine::SpoolRemovals;

struct SpoolRemovalsTest : ::testing::Test {
  testing::TempDir dir;
  // Background jobs are run by the test, when it chooses.
  std::vector<std::function<void()>> jobs;
  SpoolRemovals::Later later = [this](std::function<void()> job) {
    jobs.push_back(std::move(job));
  };
  SpoolRemovals removals{later};

  std::string copy(const std::string& name) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << name;
    return p.string();
  }
};

TEST_F(SpoolRemovalsTest, WithoutAHoldCopiesGoAtOnce) {
  const std::string a = copy("a"), b = copy("b");
  removals.remove({a, (dir.path() / "never-made").string(), b});
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(removals.waiting(), 0u);
  EXPECT_TRUE(jobs.empty());
}

// Many copies are removed on several threads: every one goes, whatever the count, held or not.
TEST_F(SpoolRemovalsTest, EveryCopyOfALongListGoes) {
  for (std::size_t count : {31u, 32u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (held ? " held" : ""));
      jobs.clear();
      std::vector<std::string> copies;
      for (std::size_t i = 0; i < count; ++i)
        copies.push_back(copy(std::to_string(count) + (held ? "h" : "") + "-" + std::to_string(i)));
      // A path already gone among them is no error and stops nothing.
      std::vector<std::string> given = copies;
      given.insert(given.begin() + static_cast<std::ptrdiff_t>(count / 2),
                   (dir.path() / "never-made").string());
      {
        std::optional<SpoolRemovals::Hold> hold;
        if (held) hold.emplace(removals.hold());
        removals.remove(std::move(given));
      }
      ASSERT_EQ(jobs.size(), held ? 1u : 0u);
      for (auto& job : jobs) job();
      for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// However the holds are taken and let go, held copies stay until the last hold goes, then one
// background job removes them all.
TEST_F(SpoolRemovalsTest, HeldCopiesGoInOneBackgroundJobAfterTheLastHold) {
  struct Case {
    const char* name;
    std::size_t holds;
    std::size_t removals;  // calls of remove, one copy each, while held
  };
  for (const Case& c : {Case{"one hold, nothing held back", 1, 0}, Case{"one hold", 1, 1},
                        Case{"two holds", 2, 3}, Case{"three holds", 3, 2}}) {
    SCOPED_TRACE(c.name);
    jobs.clear();
    std::vector<std::optional<SpoolRemovals::Hold>> holds(c.holds);
    for (auto& h : holds) h.emplace(removals.hold());
    std::vector<std::string> copies;
    for (std::size_t i = 0; i < c.removals; ++i) {
      copies.push_back(copy(std::string(c.name) + std::to_string(i)));
      removals.remove({copies.back()});
    }
    EXPECT_EQ(removals.waiting(), c.removals);
    for (auto& h : holds) {
      EXPECT_TRUE(jobs.empty());
      for (const auto& p : copies) EXPECT_TRUE(fs::exists(p)) << p;
      h.reset();
    }
    EXPECT_EQ(removals.waiting(), 0u);
    ASSERT_EQ(jobs.size(), c.removals == 0 ? 0u : 1u);
    for (const auto& p : copies) EXPECT_TRUE(fs::exists(p)) << p;  // not before the job ran
    for (auto& job : jobs) job();
    for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// remove_soon never removes on the caller's thread: without a hold its copies go in a
// background job at once, under holds only after the last one goes.
TEST_F(SpoolRemovalsTest, CopiesRemovedSoonGoInTheBackground) {
  for (std::size_t holds : {0u, 1u, 2u}) {
    SCOPED_TRACE(std::to_string(holds) + " holds");
    jobs.clear();
    std::vector<std::optional<SpoolRemovals::Hold>> held(holds);
    for (auto& h : held) h.emplace(removals.hold());
    const std::string a = copy("soon-a" + std::to_string(holds));
    const std::string b = copy("soon-b" + std::to_string(holds));
    removals.remove_soon({a, (dir.path() / "never-made").string(), b});
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(jobs.size(), holds == 0 ? 1u : 0u);
    for (auto& h : held) h.reset();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(fs::exists(a));  // not before the job ran
    jobs[0]();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(removals.waiting(), 0u);
  }
}

TEST_F(SpoolRemovalsTest, AHoldMayOutliveItsRemovals) {
  const std::string a = copy("a");
  auto owned = std::make_unique<SpoolRemovals>(later);
  std::optional<SpoolRemovals::Hold> hold(owned->hold());
  owned->remove({a});
  owned.reset();
  EXPECT_TRUE(fs::exists(a));
  hold.reset();
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(SpoolRemovalsTest, SettleWaitsForTheBackgroundRemoval) {
  SpoolRemovals pooled;  // on the shared blocking pool
  std::vector<std::string> copies;
  {
    const SpoolRemovals::Hold hold = pooled.hold();
    for (int i = 0; i < 64; ++i) copies.push_back(copy("c" + std::to_string(i)));
    pooled.remove(copies);
  }
  pooled.settle();
  for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
}

// A removal that outlives its SpoolRemovals (its engine gone) is still waited for by
// settle_all(), so a test's folder goes only after it.
TEST_F(SpoolRemovalsTest, SettleAllWaitsForRemovalsWhoseOwnerIsGone) {
  std::vector<std::string> copies;
  for (int i = 0; i < 64; ++i) copies.push_back(copy("c" + std::to_string(i)));
  {
    auto owned = std::make_unique<SpoolRemovals>();  // on the shared blocking pool
    std::optional<SpoolRemovals::Hold> hold(owned->hold());
    owned->remove(copies);
    owned.reset();
    hold.reset();  // starts the removal in the background
  }
  SpoolRemovals::settle_all();
  for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
}

// ---- in the engine ----

struct EngineRemovalsTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  std::vector<std::string> log;
  std::shared_ptr<Engine> engine;

  EngineRemovalsTest() { open(); }
  ~EngineRemovalsTest() override {
    engine.reset();
    SpoolRemovals::settle_all();  // before the folder goes
  }
  void open() {
    EngineConfig config(dir.path(), "acct", "space");
    config.log = [this](std::string_view line) { log.emplace_back(line); };
    engine = Engine::open(std::move(config), api).value();
  }
  // A queued operation whose spool copy is in the engine's spool. `done` finishes without a
  // request (its node is committed, and a conflict copy keeps its name); the other one fails.
  Operation queued(const std::string& id, bool done) {
    Operation op =
        testing::make_op(id, done ? "N-" + id : "local:" + id, done ? "modify" : "create");
    op.item.size = 3;
    op.spool = engine::spool_path(engine->spool_dir(), id).string();
    std::ofstream(*op.spool) << "abc";
    if (done) {
      op.committed_node =
          Node::from_value(
              nlohmann::json{{"id", "S-" + id}, {"name", id}, {"kind", "file"}, {"version", 1}})
              .value();
      op.conflict_copy = true;
    }
    EXPECT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()).has_value());
    return op;
  }
  bool pending(const std::string& id) { return engine->db()->operation(id).value()->pending; }
  void perform_both(Operation& done, Operation& failing) {
    api->handler = [](const testing::FakeApi::Call&) -> Result<nlohmann::json> {
      return fail(Error::api("server_error", 500));
    };
    EXPECT_TRUE(async::testing::block_on(engine->perform(done)).has_value());
    EXPECT_FALSE(async::testing::block_on(engine->perform(failing)).has_value());
    EXPECT_FALSE(pending(done.op_id));
    EXPECT_TRUE(pending(failing.op_id));
  }
};

TEST_F(EngineRemovalsTest, AFinishedCopyGoesAfterTheHoldAndAPendingOneStays) {
  Operation done = queued("done", true);
  Operation failing = queued("failing", false);
  {
    const SpoolRemovals::Hold hold = engine->spool_removals().hold();
    perform_both(done, failing);
    EXPECT_TRUE(fs::exists(*done.spool));  // held back
    EXPECT_EQ(engine->spool_removals().waiting(), 1u);
  }
  engine->spool_removals().settle();
  EXPECT_FALSE(fs::exists(*done.spool));
  EXPECT_TRUE(fs::exists(*failing.spool));
}

// A process that ends while removals are held leaves the finished copies behind: the next open
// removes them, and only them.
TEST_F(EngineRemovalsTest, CopiesLeftByACrashBeforeTheirRemovalAreClearedAtOpen) {
  Operation done = queued("done", true);
  Operation failing = queued("failing", false);
  std::optional<SpoolRemovals::Hold> hold(engine->spool_removals().hold());
  perform_both(done, failing);
  engine.reset();  // the hold is never let go while this engine lives: as a crash leaves it
  EXPECT_TRUE(fs::exists(*done.spool));
  open();
  EXPECT_FALSE(fs::exists(*done.spool));
  EXPECT_TRUE(fs::exists(*failing.spool));
  EXPECT_EQ(log, std::vector<std::string>{
                     "space space: removed 1 spool copies that no pending operation uses"});
  hold.reset();  // its late removal finds the copy gone
}

}  // namespace
}  // namespace noreth
