// A running engine against the local drive service: change hints, hydration of pinned files and
// stopping.
#include <gtest/gtest.h>

#include "agent/core/engine/engine_runner.hpp"
#include "tests/content_fixture.hpp"

namespace noreth::testing {
namespace {

using devserver::Drive;
using devserver::DriveNode;

class EngineRunTest : public ContentDriveTest {
 protected:
  void TearDown() override {
    runner.reset();
    ContentDriveTest::TearDown();
  }
  // The production periods: within a test only the first tick of each timer falls due, so
  // every later pass comes from a hint or a wake-up.
  void start() {
    runner =
        std::make_unique<EngineRunner>(EngineRunner::run(engine, Engine::RunPeriods::standard()));
  }
  std::optional<std::string> head_of(const std::string& id) {
    auto r = record(id);
    return r && r->visible ? r->remote.head_revision_id : std::nullopt;
  }

  std::unique_ptr<EngineRunner> runner;
};

TEST_F(EngineRunTest, ARemoteEditReachesTheDatabaseWithinOneHint) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "a.txt", "one"); });
  start();
  ASSERT_TRUE(eventually([&] { return head_of(f.id) == f.head()->id; }));
  ASSERT_TRUE(server->wait_for_streams(1));

  // The edit announces a hint; the timers fall due again only after 60 s.
  DriveNode edited = remote([&](Drive& d) { return d.edit(f.id, "two"); });
  ASSERT_TRUE(eventually([&] { return head_of(f.id) == edited.head()->id; }));
  EXPECT_EQ(record(f.id)->item.size, 3u);
  EXPECT_TRUE(runner->stop());
}

TEST_F(EngineRunTest, APinnedFileIsHydratedAndTurnsLocal) {
  DriveNode dir_node = remote([](Drive& d) { return d.create_folder("root", "offline"); });
  DriveNode f = remote([&](Drive& d) { return d.create_file(dir_node.id, "a.txt", "content"); });
  start();
  ASSERT_TRUE(eventually([&] { return head_of(f.id).has_value(); }));
  ASSERT_TRUE(engine->db()->pin(dir_node.id, true));
  engine->wake();  // as pinning does
  ASSERT_TRUE(eventually([&] { return engine->db()->item(f.id).value().state == "local"; }));
  auto cached = engine->db()->cache_path(f.id, f.head()->id).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(read_file(*cached), "content");

  // A remote edit reaches the cache as well: the sync wakes the hydration lane.
  DriveNode edited = remote([&](Drive& d) { return d.edit(f.id, "new content"); });
  ASSERT_TRUE(eventually([&] {
    // One store guard at a time: a second one in the same expression would wait for the first.
    const bool cached_now = engine->db()->cache_path(f.id, edited.head()->id).value().has_value();
    return cached_now && engine->db()->item(f.id).value().state == "local";
  }));
  EXPECT_TRUE(runner->stop());
}

TEST_F(EngineRunTest, TheExecutorLaneDrainsQueuedChanges) {
  start();
  ASSERT_TRUE(eventually([&] { return engine->db()->meta("cursor").value().has_value(); }));
  Operation op;
  op.op_id = "6f2b1c3e-0a1d-4c55-9f7e-2d3b4a5c6d7e";
  op.node_id = "local:" + op.op_id;
  op.action = "create";
  op.item.id = op.node_id;
  op.item.parent = "root";
  op.item.name = "From the queue";
  op.item.kind = "folder";
  op.item.state = "uploading";
  ASSERT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()).has_value());
  engine->executor_wake.notify();
  ASSERT_TRUE(eventually([&] { return engine->db()->pending_meta().value().empty(); }));
  auto made = server->with_drive([](Drive& d) { return d.find("root", "From the queue"); });
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(runner->stop());
}

TEST_F(EngineRunTest, TheStopFlagEndsTheRunAndEveryTask) {
  start();
  ASSERT_TRUE(server->wait_for_streams(1));
  ASSERT_TRUE(eventually([&] { return engine->db()->meta("state").value() == "idle"; }));
  ASSERT_TRUE(runner->stop());
  // The hint stream was let go with its task.
  EXPECT_TRUE(server->wait_for_streams(0));
  const std::size_t requests = server->request_count();
  remote([](Drive& d) { return d.create_file("root", "late.txt", "x"); });
  engine->wake();
  // Nothing is left to take a wake-up.
  for (async::Wake* w :
       {&engine->main_wake, &engine->executor_wake, &engine->hydration_wake, &engine->folder_wake})
    EXPECT_TRUE(w->pending());
  EXPECT_EQ(server->request_count(), requests);
}

}  // namespace
}  // namespace noreth::testing
