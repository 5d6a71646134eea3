/*
 * Checks how the engine loads, saves and reopens queued operations, what it sends for a rename or
 * move, and how upload bytes are credited. The engine tests queue operations through the engine's
 * own database, call one engine method, then look at the stored rows, the calls recorded by the
 * fake API or the meter. The last test needs no engine and covers how an error is built from a
 * JSON item.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;
using testing::make_op;

struct EngineOpsTest : testing::FakeEngineTest {
  // A failed ASSERT here leaves only this helper: the test is marked as failed but goes on
  // running.
  void enqueue(const Operation& op) {
    ASSERT_TRUE(engine->db()->enqueue(op, json::object()).has_value());
  }
};

TEST_F(EngineOpsTest, LoadOpsSkipsFinishedAndResolvesIds) {
  Operation mk = make_op("mk", "local:mk", "create", "root", "folder");
  Operation child = make_op("child", "local:child", "create", "local:mk");
  Operation other = make_op("other", "n9", "modify");
  enqueue(mk);
  enqueue(child);
  enqueue(other);
  // Finishing the folder with the node S-mk gives its local id a real one, which the child's
  // parent must then show.
  ASSERT_TRUE(engine->db()->finish(mk, testing::make_folder("S-mk")).has_value());

  // The finished "mk" and the unknown "missing" are left out without an error, and the rest come
  // in the order asked for, not the order queued.
  auto ops = engine->load_ops({"other", "mk", "child", "missing"});
  ASSERT_TRUE(ops.has_value()) << ops.error().display();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].op_id, "other");
  EXPECT_EQ((*ops)[1].op_id, "child");
  EXPECT_EQ((*ops)[1].item.parent, "S-mk");
  EXPECT_EQ(timings, (std::vector<std::string>{"transfer.load"}));
}

TEST_F(EngineOpsTest, SaveOperationsRewritesAll) {
  Operation a = make_op("a", "n1", "modify");
  Operation b = make_op("b", "n2", "modify");
  enqueue(a);
  enqueue(b);
  // An empty list is a success, not an error.
  EXPECT_TRUE(engine->save_operations({}).has_value());
  a.upload_id = "u1";
  b.receipt = "r";
  ASSERT_TRUE(engine->save_operations({a, b}).has_value());
  EXPECT_EQ(engine->db()->operation("a").value()->operation.upload_id, "u1");
  EXPECT_EQ(engine->db()->operation("b").value()->operation.receipt, "r");
}

TEST_F(EngineOpsTest, ReopenUploadClearsProgressAndSaves) {
  Operation op = make_op("a", "n1", "modify");
  op.upload_id = "u1";
  op.parts = {{1, "e", 5}};
  op.receipt = "r";
  op.join_started = true;
  op.attempt = 1;
  enqueue(op);
  ASSERT_TRUE(engine->reopen_upload(op).has_value());
  // Checks both the caller's object and the stored row, as reopen_upload must change the two
  // alike.
  for (const Operation& o : {op, engine->db()->operation("a").value()->operation}) {
    EXPECT_FALSE(o.upload_id || o.receipt);
    EXPECT_TRUE(o.parts.empty());
    EXPECT_FALSE(o.join_started);
    EXPECT_EQ(o.attempt, 2u);
  }
}

TEST_F(EngineOpsTest, MetadataRequests) {
  json node = {{"id", "n1"}, {"name", "b.txt"}, {"kind", "file"}, {"version", 3}};
  api->handler = [&](const FakeApi::Call&) -> Result<json> { return json{{"node", node}}; };
  struct Case {
    bool name, parent;
    std::string new_parent;
    json body;
  };
  // Deriving the id again from the same inputs gives the same text, so the expected bodies can be
  // built before the calls.
  std::string op_id_text = engine::derived_op("op1", "metadata");
  const Case cases[] = {
      {false, false, "p", {{"version", 2}, {"op_id", op_id_text}}},
      {true, false, "p", {{"version", 2}, {"op_id", op_id_text}, {"name", "b.txt"}}},
      {false,
       true,
       "root",
       {{"version", 2}, {"op_id", op_id_text}, {"parent", nullptr}, {"area", "mine"}}},
      {true,
       true,
       "P2",
       {{"version", 2},
        {"op_id", op_id_text},
        {"name", "b.txt"},
        {"parent", "P2"},
        {"area", "mine"}}},
  };
  for (const auto& c : cases) {
    // The id "a/b" holds a slash to show that it is escaped into one path segment, a%2Fb. The item
    // has a name and a parent in every case, so the first case proves that unflagged values stay
    // out of the body.
    Operation op = make_op("op1", "a/b", "modify", c.new_parent);
    op.item.name = "b.txt";
    op.base_version = 2;
    op.name_changed = c.name;
    op.parent_changed = c.parent;
    auto r = async::testing::block_on(engine->metadata(op));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->version, 3u);
    auto call = api->calls().back();
    EXPECT_EQ(call.method, Method::Patch);
    EXPECT_EQ(call.path, "/drive/nodes/a%2Fb");
    EXPECT_EQ(*call.body, c.body);
  }
  // An API error must reach the caller unchanged.
  api->handler = [](const FakeApi::Call&) -> Result<json> { return fail(Error::api("gone", 410)); };
  auto r = async::testing::block_on(engine->metadata(make_op("op1", "n1", "modify")));
  EXPECT_EQ(r.error(), Error::api("gone", 410));
  api->handler = [](const FakeApi::Call&) -> Result<json> { return json{{"node", nullptr}}; };
  r = async::testing::block_on(engine->metadata(make_op("op1", "n1", "modify")));
  EXPECT_EQ(r.error(), Error::api("invalid_response", 200));  // an answer of the wrong shape
}

TEST_F(EngineOpsTest, UpTapPlacesByTheFirstOperation) {
  Operation a = make_op("a", "n1", "create");
  Operation b = make_op("b", "n2", "create");
  b.origin = "folder";
  engine->meter().expect("a", Place::drive(), Dir::Up, 4, "a");
  engine->meter().expect("b", Place::of("folder"), Dir::Up, 4, "b");
  Tap tap = engine->up_tap({&a, &b});
  // Six bytes fill the 4 expected for "a" first, and the remaining 2 go to "b". The report credits
  // them to the place each key was expected under, 4 to the drive and 2 to the folder, although
  // the tap was made with the drive as its place.
  tap.add(6);
  auto items = engine->meter().items();
  EXPECT_EQ(items["a"].done, 4u);
  EXPECT_EQ(items["b"].done, 2u);
  MeterReport r = engine->meter().report();
  EXPECT_EQ(r.drive.up_bps, 4u);
  EXPECT_EQ(r.folders["folder"].up_bps, 2u);
}

TEST(ItemErrorTest, StatusAndCode) {
  using engine::transfer::item_error;
  EXPECT_EQ(item_error(json{{"status", 413}, {"code", "too_large"}}), Error::api("too_large", 413));
  // A status that is missing, out of range, fractional or a string becomes 500, while the code is
  // kept. The null entry stands for an item with no status field.
  for (const json& status : {json(nullptr), json(1200), json(-1), json(404.5), json("404")}) {
    json item = {{"code", "too_large"}};
    if (!status.is_null()) item["status"] = status;
    EXPECT_EQ(item_error(item), Error::api("too_large", 500)) << item.dump();
  }
  // Without a "code" field, the text of "error" serves as the code.
  EXPECT_EQ(item_error(json{{"status", 404}, {"error", "missing_thing"}}).code(), "missing_thing");
}

}  // namespace
}  // namespace noreth
