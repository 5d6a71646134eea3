// The change feed and the snapshot against scripted service answers: page rules, key rules,
// access changes and the bounds on snapshots within one sync.
#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;

json node_json(const std::string& id, std::optional<std::string> parent, std::uint64_t version = 1,
               std::string kind = "folder") {
  return testing::make_node(id, std::move(parent), std::move(kind), version).to_value();
}

json upsert(const std::string& id, std::optional<std::string> parent = std::nullopt,
            std::uint64_t version = 1) {
  return {{"op", "upsert"}, {"nodeId", id}, {"node", node_json(id, std::move(parent), version)}};
}

json page(json changes, std::string cursor, std::optional<bool> more = std::nullopt) {
  json p = {{"changes", std::move(changes)}, {"cursor", std::move(cursor)}};
  if (more) p["more"] = *more;
  return p;
}

json listing(json nodes, std::optional<std::string> cursor, json gen = 0,
             std::optional<std::string> next = std::nullopt) {
  json p = {{"nodes", std::move(nodes)}, {"accessGen", std::move(gen)}};
  if (cursor) p["cursor"] = *cursor;
  if (next) {
    p["more"] = true;
    p["next"] = *next;
  }
  return p;
}

struct RemoteSyncTest : testing::FakeEngineTest {
  // Answers by request path (without the query), in order.
  std::map<std::string, std::deque<Result<json>>> answers;

  RemoteSyncTest() {
    api->handler = [this](const FakeApi::Call& call) -> Result<json> {
      auto& queue = answers[call.path.substr(0, call.path.find('?'))];
      if (queue.empty()) return fail(Error::network("unscripted " + call.path));
      Result<json> a = queue.front();
      queue.pop_front();
      return a;
    };
  }

  void answer(const std::string& path, Result<json> a) { answers[path].push_back(std::move(a)); }
  void changes(json a) { answer("/drive/changes", std::move(a)); }
  void snapshot(json a) { answer("/drive/sync/snapshot", std::move(a)); }

  Result<void> sync() { return async::testing::block_on(engine->sync_once()); }

  void set_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(engine->db()->set_meta(key, value));
  }
  std::optional<std::string> meta(const std::string& key) {
    return engine->db()->meta(key).value();
  }
  void put(const Node& n) { ASSERT_TRUE(engine->db()->put_remote(n)); }
  // Whether the node is stored and visible.
  bool shown(const std::string& id) {
    auto r = engine->db()->record(id).value();
    return r && r->visible;
  }
  std::optional<std::string> name_of(const std::string& id) {
    auto r = engine->db()->record(id).value();
    if (!r) return std::nullopt;
    return r->remote.name;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& c : api->calls()) out.push_back(c.path);
    return out;
  }
  // A synced space: a stored cursor and a folder F with a child G.
  void synced(const std::string& cursor = "c0") {
    set_meta("cursor", cursor);
    put(testing::make_folder("F"));
    put(testing::make_folder("G", "F"));
  }
};

TEST_F(RemoteSyncTest, FirstSyncSnapshotsThenFollowsTheFeed) {
  auto rx = engine->subscribe();
  // The first page has no cursor: the second page's cursor and access generation count.
  snapshot(listing(json::array({node_json("A", std::nullopt)}), std::nullopt, 4, "A"));
  snapshot(listing(json::array({node_json("B", "A")}), "c1", 7, "B"));
  snapshot(listing(json::array({node_json("C", "A")}), "c9", 9));
  changes(page(json::array({upsert("D")}), "c2"));

  ASSERT_TRUE(sync());
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "/drive/sync/snapshot?limit=1000",
                         "/drive/sync/snapshot?after=A&limit=1000",
                         "/drive/sync/snapshot?after=B&limit=1000",
                         "/drive/changes?cursor=c1&limit=500",
                     }));
  for (const char* id : {"A", "B", "C", "D"}) EXPECT_TRUE(shown(id)) << id;
  EXPECT_EQ(meta("cursor"), "c2");
  EXPECT_EQ(meta("snapshot_access_gen"), "7");
  EXPECT_EQ(meta("state"), "idle");
  EXPECT_EQ(meta("last_error"), "");
  EXPECT_EQ(timings, (std::vector<std::string>{"snapshot.http_page", "snapshot.sqlite_page",
                                               "snapshot.http_page", "snapshot.sqlite_page",
                                               "snapshot.http_page", "snapshot.sqlite_page",
                                               "snapshot.sqlite_reconcile", "changes.http_page"}));
  // Each snapshot page was stored and announced as it came.
  int changed = 0;
  while (auto e = rx.try_recv()) {
    if (*e && (*e)->name() == "changed") ++changed;
  }
  EXPECT_GE(changed, 4);
}

TEST_F(RemoteSyncTest, EachPageIsCommittedWithItsCursor) {
  synced();
  changes(page(json::array({upsert("A")}), "c1", true));
  changes(page(json::array({json{{"op", "upsert"}, {"nodeId", "B"}, {"node", 7}}}), "c2", true));
  auto failed = sync();
  ASSERT_FALSE(failed);
  // A node of the wrong shape is the service's failure, never the agent's own state.
  EXPECT_EQ(failed.error(), Error::api("invalid_response", 200));
  EXPECT_TRUE(shown("A"));
  EXPECT_FALSE(shown("B"));
  EXPECT_EQ(meta("cursor"), "c1");
  EXPECT_EQ(meta("state"), "error");
  EXPECT_EQ(meta("last_error"), "invalid_response");

  changes(page(json::array({upsert("B")}), "c2"));
  ASSERT_TRUE(sync());
  EXPECT_EQ(paths().back(), "/drive/changes?cursor=c1&limit=500");
  EXPECT_TRUE(shown("B"));
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, MoreWithAnUnmovedCursorFailsAfterItsPage) {
  synced("c5");
  set_meta("device_id", "dev1");
  changes(page(json::array({upsert("A")}), "c5", true));
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::invalid("Change cursor did not advance"));
  EXPECT_TRUE(shown("A"));
  EXPECT_EQ(meta("last_error"), "invalid");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/changes?cursor=c5&limit=500&device=dev1"}));

  // Without "more" the same cursor ends the feed.
  changes(page(json::array(), "c5"));
  EXPECT_TRUE(sync());
  EXPECT_EQ(paths().size(), 2u);
}

TEST_F(RemoteSyncTest, MalformedPagesFailAndAreRolledBack) {
  struct Case {
    const char* name;
    json page;
    Error error;
  };
  const std::vector<Case> cases = {
      {"changes not an array", json{{"changes", json::object()}, {"cursor", "c1"}},
       Error::invalid("Changes page")},
      {"no cursor", json{{"changes", json::array({upsert("A")})}}, Error::invalid("Change cursor")},
      {"no node id", page(json::array({upsert("A"), json{{"op", "upsert"}}}), "c1"),
       Error::invalid("Change node")},
      {"node_id wins over nodeId",
       page(json::array({upsert("A"), json{{"node_id", 5}, {"nodeId", "B"}, {"node", nullptr}}}),
            "c1"),
       Error::invalid("Change node")},
      {"access change without a node id",
       page(json::array({json{{"op", "access"}, {"access", {{"scope", "space"}}}}}), "c1"),
       Error::invalid("Change node")},
      {"access change of a node without its id",
       page(json::array({json{{"op", "access"}, {"access", {{"scope", "node"}}}}}), "c1"),
       Error::invalid("Access node")},
  };
  synced();
  for (const Case& c : cases) {
    changes(c.page);
    auto r = sync();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(shown("A")) << c.name;
    EXPECT_EQ(meta("cursor"), "c0") << c.name;
    EXPECT_EQ(meta("state"), "error") << c.name;
  }
}

TEST_F(RemoteSyncTest, ChangeKeyRules) {
  synced();
  engine->remote_changed.store(false);
  put(testing::make_folder("H"));
  put(testing::make_folder("K"));
  json renamed = node_json("K", std::nullopt, 2);
  renamed["name"] = "renamed";
  changes(page(json::array({
                   // "node_id" is read whenever present.
                   json{{"node_id", "F"}, {"nodeId", "K"}, {"node", nullptr}},
                   // A node marked hidden disappears; its object is not stored.
                   json{{"nodeId", "H"}, {"hidden", true}, {"node", node_json("H", {}, 5)}},
                   json{{"kind", "upsert"}, {"nodeId", "K"}, {"node", renamed}},
               }),
               "c1"));
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shown("F"));
  EXPECT_FALSE(shown("G"));  // with its subtree
  EXPECT_FALSE(shown("H"));
  EXPECT_EQ(engine->db()->record("H").value()->remote.version, 1u);
  EXPECT_EQ(name_of("K"), "renamed");
  EXPECT_TRUE(engine->remote_changed.load());
}

TEST_F(RemoteSyncTest, AnEmptyPageStoresItsCursorOnly) {
  synced();
  engine->remote_changed.store(false);
  changes(page(json::array(), "c1"));
  ASSERT_TRUE(sync());
  EXPECT_EQ(meta("cursor"), "c1");
  EXPECT_FALSE(engine->remote_changed.load());
}

// Access changes are recognised by the same key rules in both passes: a change written with
// "kind" and "node_id" is not lost, and one written with "op" and "nodeId" keeps working.
TEST_F(RemoteSyncTest, AccessChangesInEitherKeyForm) {
  for (bool snake : {false, true}) {
    SCOPED_TRACE(snake ? "kind/node_id" : "op/nodeId");
    answers.clear();
    synced();
    put(testing::make_folder("X", "G"));
    put(testing::make_folder("S"));
    auto access = [&](const std::string& id, json node) {
      json c = {{"node", std::move(node)}, {"access", {{"scope", "node"}, {"gen", 0}}}};
      c[snake ? "kind" : "op"] = "access";
      c[snake ? "node_id" : "nodeId"] = id;
      return c;
    };
    changes(page(json::array({access("S", nullptr), access("F", node_json("F", {}, 2))}), "c1"));
    // The subtree of F as the service shows it now: X is gone from it.
    snapshot(listing(json::array({node_json("F", {}, 2), node_json("G", "F")}), "c7"));
    ASSERT_TRUE(sync());
    EXPECT_FALSE(shown("S"));
    EXPECT_TRUE(shown("F"));
    EXPECT_TRUE(shown("G"));
    EXPECT_FALSE(shown("X"));
    EXPECT_EQ(paths().back(), "/drive/sync/snapshot?limit=1000&root=F");
    EXPECT_EQ(meta("cursor"), "c1");  // a subtree listing leaves the cursor alone
    ASSERT_TRUE(engine->db()->reconcile({}, std::nullopt, std::nullopt));
  }
}

TEST_F(RemoteSyncTest, AccessChangesTheLastSnapshotShowsAreSkipped) {
  synced();
  set_meta("snapshot_access_gen", "3");
  auto lost = [](const std::string& id, json gen) {
    return json{{"op", "access"},
                {"nodeId", id},
                {"node", nullptr},
                {"access", {{"scope", "node"}, {"gen", std::move(gen)}}}};
  };
  put(testing::make_folder("A"));
  put(testing::make_folder("B"));
  put(testing::make_folder("C"));
  changes(page(json::array({lost("F", 3), lost("A", 0), lost("B", 4), lost("C", -1)}), "c1"));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shown("F"));  // gen 3 <= 3
  EXPECT_FALSE(shown("A"));
  EXPECT_FALSE(shown("B"));
  EXPECT_FALSE(shown("C"));
}

TEST_F(RemoteSyncTest, RefusedSubtreeListingsCountAsLostAccess) {
  synced();
  json granted = {{"op", "access"},
                  {"nodeId", "F"},
                  {"node", node_json("F", {})},
                  {"access", {{"scope", "node"}}}};
  changes(page(json::array({granted}), "c1"));
  answer("/drive/sync/snapshot", fail(Error::api("not_found", 404)));
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shown("F"));
  EXPECT_FALSE(shown("G"));

  put(testing::make_folder("F"));
  changes(page(json::array({granted}), "c2"));
  answer("/drive/sync/snapshot", fail(Error::api("unavailable", 503)));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("unavailable", 503));
  EXPECT_TRUE(shown("F"));
  EXPECT_EQ(meta("cursor"), "c1");
}

TEST_F(RemoteSyncTest, OwnSpaceAccessChangeReplacesThePageBySnapshot) {
  synced();
  auto space = [](const std::string& user) {
    return json{{"op", "access"},
                {"nodeId", "root"},
                {"node", nullptr},
                {"access", {{"scope", "space"}, {"userId", user}}}};
  };
  // Another user's change causes nothing.
  changes(page(json::array({space("someone"), upsert("A")}), "c1"));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shown("A"));

  // The account's own: the page is not applied; a snapshot is, and the feed goes on from it.
  changes(page(json::array({space("acct"), upsert("B")}), "c2"));
  snapshot(listing(json::array({node_json("F", {}), node_json("C", {})}), "c8", 2));
  changes(page(json::array(), "c9"));
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shown("B"));
  EXPECT_FALSE(shown("A"));  // not in the listing
  EXPECT_FALSE(shown("G"));
  EXPECT_TRUE(shown("C"));
  EXPECT_EQ(paths().back(), "/drive/changes?cursor=c8&limit=500");
  EXPECT_EQ(meta("cursor"), "c9");
  EXPECT_EQ(meta("snapshot_access_gen"), "2");
}

// A service whose listing does not get past the account's own access change would make the
// sync snapshot for ever: the second one within a sync fails it.
TEST_F(RemoteSyncTest, OneAccessSnapshotPerSync) {
  synced();
  json own = {{"op", "access"},
              {"nodeId", "root"},
              {"node", nullptr},
              {"access", {{"scope", "space"}, {"userId", "acct"}}}};
  for (int i = 0; i < 3; ++i) changes(page(json::array({own}), "c1"));
  for (int i = 0; i < 3; ++i) snapshot(listing(json::array({node_json("F", {})}), "c0"));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Invalid));
  EXPECT_EQ(meta("state"), "error");
  EXPECT_EQ(meta("last_error"), "invalid");
  EXPECT_EQ(answers["/drive/sync/snapshot"].size(), 2u);  // one snapshot
  EXPECT_EQ(answers["/drive/changes"].size(), 1u);        // two pages
}

TEST_F(RemoteSyncTest, OneSnapshotPerSyncForAnExpiredCursor) {
  synced();
  answer("/drive/changes", fail(Error::api("cursor_expired", 410)));
  snapshot(listing(json::array({node_json("F", {})}), "c3"));
  answer("/drive/changes", fail(Error::api("cursor_expired", 410)));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("cursor_expired", 410));
  EXPECT_EQ(meta("cursor"), "c3");
  EXPECT_EQ(meta("last_error"), "cursor_expired");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/changes?cursor=c0&limit=500",
                                               "/drive/sync/snapshot?limit=1000",
                                               "/drive/changes?cursor=c3&limit=500"}));
  // The snapshot of a synced space writes nothing before its reconcile.
  EXPECT_EQ(std::count(timings.begin(), timings.end(), "snapshot.sqlite_page"), 0);
}

// A service put back to an earlier copy of its drive no longer knows the cursor it handed out:
// the space is listed afresh, what the listing holds replaces what the store knew whatever its
// version, and the mirrored folders forget what they agreed on with the later drive in the
// same transaction as the new cursor.
struct RewindTest : RemoteSyncTest {
  std::shared_ptr<testing::FakeFolders> folders = [] {
    auto f = std::make_shared<testing::FakeFolders>();
    f->folders = 2;
    return f;
  }();
  std::vector<std::string> logged;

  RewindTest() {
    EngineConfig config(dir.path() / "with-folders", "acct", "space");
    config.folders = folders;
    config.log = [this](std::string_view line) { logged.emplace_back(line); };
    engine = Engine::open(std::move(config), api).value();
  }
};

TEST_F(RewindTest, AnUnknownCursorListsTheSpaceAfreshAndFoldersForgetTheirAgreements) {
  synced("c7");
  put(testing::make_node("G", "F", "folder", 5));
  Node later = testing::make_node("X", "F", "file", 9);
  later.name = "later.txt";
  put(later);
  Node trashed = testing::make_node("T", "F", "file", 6);
  put(trashed);
  trashed.trashed_at = "2026-01-01T00:00:00Z";
  trashed.version = 7;
  put(trashed);
  ASSERT_FALSE(shown("T"));
  set_meta("last_error", "invalid_cursor");

  answer("/drive/changes", fail(Error::api("invalid_cursor", 400)));
  json earlier = node_json("X", "F", 2, "file");
  earlier["name"] = "earlier.txt";
  snapshot(listing(json::array({node_json("F", {}), earlier, node_json("T", "F", 1, "file")}),
                   "c3"));
  changes(page(json::array(), "c4"));
  ASSERT_TRUE(sync());

  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/changes?cursor=c7&limit=500",
                                               "/drive/sync/snapshot?limit=1000",
                                               "/drive/changes?cursor=c3&limit=500"}));
  EXPECT_EQ(name_of("X"), "earlier.txt");  // a lower version than the one known
  EXPECT_TRUE(shown("T"));                 // trashed in the later history, there in the earlier
  EXPECT_FALSE(shown("G"));                // not in the listing
  // The earlier drive hands out G's id again: its new node is not taken for an old one.
  changes(page(json::array({upsert("G", std::nullopt, 1)}), "c5"));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(shown("G"));

  EXPECT_EQ(folders->forgotten_at, (std::vector<std::optional<std::string>>{"c3"}));
  EXPECT_EQ(meta("state"), "idle");
  EXPECT_EQ(meta("last_error"), "");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("went back to an earlier state"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("2 mirrored folders"), std::string::npos) << logged[0];
}

TEST_F(RewindTest, OneFreshListingPerSync) {
  synced("c7");
  answer("/drive/changes", fail(Error::api("invalid_cursor", 400)));
  snapshot(listing(json::array({node_json("F", {})}), "c3"));
  answer("/drive/changes", fail(Error::api("invalid_cursor", 400)));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("invalid_cursor", 400));
  EXPECT_EQ(meta("cursor"), "c3");
  EXPECT_EQ(meta("last_error"), "invalid_cursor");
  EXPECT_EQ(folders->forgotten_at.size(), 1u);
}

// The folders forget nothing when the listing fails: the space keeps the cursor, logs the failure,
// and the next sync asks again.
TEST_F(RewindTest, AFailedListingChangesNothing) {
  synced("c7");
  answer("/drive/changes", fail(Error::api("invalid_cursor", 400)));
  answer("/drive/sync/snapshot", fail(Error::network("down")));
  ASSERT_FALSE(sync());
  EXPECT_EQ(meta("cursor"), "c7");
  EXPECT_TRUE(folders->forgotten_at.empty());
  // Only the failure is logged (the space went offline), no going back.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("offline: network failure: down"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("went back"), std::string::npos) << logged[0];
  EXPECT_TRUE(shown("G"));
}

// An expired cursor is a service that moved on, not one that went back: the folders keep their
// agreements.
TEST_F(RewindTest, AnExpiredCursorKeepsTheAgreements) {
  synced("c7");
  answer("/drive/changes", fail(Error::api("cursor_expired", 410)));
  snapshot(listing(json::array({node_json("F", {})}), "c3"));
  changes(page(json::array(), "c4"));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(folders->forgotten_at.empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(RemoteSyncTest, SpaceAccessLostHidesEverythingAndRevokes) {
  synced();
  engine->link_cache.links[{"F", "r1"}] = {std::chrono::steady_clock::now(), ContentLink{}};
  auto rx = engine->subscribe();
  answer("/drive/changes", fail(Error::api("space_access_lost", 403)));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("space_access_lost", 403));
  EXPECT_FALSE(shown("F"));
  EXPECT_FALSE(shown("G"));
  EXPECT_TRUE(engine->link_cache.links.empty());
  EXPECT_EQ(meta("state"), "revoked");
  EXPECT_EQ(meta("last_error"), "space_access_lost");
  EXPECT_EQ(engine->ensure_space_access().error(), Error::api("space_access_lost", 403));
  std::vector<std::string> names;
  while (auto e = rx.try_recv()) {
    if (*e) names.emplace_back((*e)->name());
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "auth_needed"), 0);
  EXPECT_GE(std::count(names.begin(), names.end(), "status"), 2);
}

TEST_F(RemoteSyncTest, SnapshotPaginationChecks) {
  struct Case {
    const char* name;
    std::vector<json> pages;
    Error error;
  };
  const std::vector<Case> cases = {
      {"nodes not an array",
       {json{{"nodes", 1}, {"cursor", "c"}}},
       Error::invalid("Snapshot nodes")},
      {"more without next",
       {json{{"nodes", json::array()}, {"cursor", "c"}, {"more", true}}},
       Error::invalid("Snapshot next cursor")},
      {"repeated next",
       {listing(json::array(), "c", 0, "p1"), listing(json::array(), "c", 0, "p2"),
        listing(json::array(), "c", 0, "p1")},
       Error::invalid("Snapshot pagination repeated")},
      {"no cursor",
       {listing(json::array({node_json("A", {})}), std::nullopt)},
       Error::invalid("Snapshot cursor")},
  };
  for (const Case& c : cases) {
    answers.clear();
    for (const json& p : c.pages) snapshot(p);
    auto r = async::testing::block_on(engine->snapshot_pages(std::string("F")));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  snapshot(listing(json::array({json{{"id", "A"}}}), "c"));
  auto bad = async::testing::block_on(engine->snapshot_pages(std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::api("invalid_response", 200));
}

TEST_F(RemoteSyncTest, AccessGenerationsThatAreNoCountReadAsZero) {
  for (json gen : {json(-1), json(2.5), json("3"), json(nullptr)}) {
    answers.clear();
    set_meta("cursor", "c0");
    snapshot(listing(json::array(), "c1", gen));
    ASSERT_TRUE(async::testing::block_on(engine->snapshot())) << gen;
    EXPECT_EQ(meta("snapshot_access_gen"), "0") << gen;
  }
}

TEST_F(RemoteSyncTest, PullWithoutCursorFails) {
  auto r = async::testing::block_on(engine->pull());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid("Missing cursor"));
  EXPECT_TRUE(api->calls().empty());
}

}  // namespace
}  // namespace noreth
