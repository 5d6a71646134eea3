// Remote sync scenarios: an engine against the local drive service. The service changes its
// tree, the engine syncs, the state database shows the result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/device.hpp"
#include "agent/core/engine/engine.hpp"
#include "tests/drive_fixture.hpp"

namespace noreth {
namespace {

using devserver::Drive;
using devserver::DriveNode;
using devserver::Fault;
using nlohmann::json;

// Runs one engine against a local drive service and checks the result in three places: the
// engine's state database, the service's request log, and the error that a sync returns. A test
// changes the remote tree through remote() or remote_do(), calls sync(), then reads record(),
// shown() and meta(). The request log and scripted faults are shared by the whole test, so
// clear_log() has to come before the sync whose requests are counted. Faults stand in for service
// answers that the real tree would not give.
class RemoteSyncTest : public testing::DriveTest {
 protected:
  // The options are set in the constructor because gtest runs it before SetUp, so they are in
  // place when DriveTest::SetUp runs.
  RemoteSyncTest() {
    // Small pages, so that a few nodes make several of them.
    drive_options.change_page_max = 2;
    drive_options.snapshot_page_max = 2;
  }
  // The base goes first, since the engine is opened on what it provides. A failed ASSERT here
  // makes gtest skip the test body, so the bodies can use engine without a null check.
  void SetUp() override {
    DriveTest::SetUp();
    EngineConfig config(dir / "agent", "acct", "space");
    config.device_name = "Laptop";
    config.machine_id = "machine-1";
    auto opened = Engine::open(std::move(config), api);
    ASSERT_TRUE(opened.has_value());
    engine = std::move(*opened);
  }
  // The fixture's reference to the engine goes before the base takes down the surroundings the
  // engine was opened on.
  void TearDown() override {
    engine.reset();
    DriveTest::TearDown();
  }

  Result<void> sync() { return testing::run(engine->sync_once()); }

  // A change of the remote tree that must succeed.
  template <class F>
  DriveNode remote(F&& change) {
    Result<DriveNode> made = server->with_drive(std::forward<F>(change));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().code());
    // A failed change is recorded by the EXPECT above and the test runs on with a default node, so
    // later checks may fail as a consequence; the first failure is the one to read.
    return made.value_or(DriveNode{});
  }
  template <class F>
  void remote_do(F&& change) {
    // For changes that need not give a DriveNode. The result is dropped, so the checks after the
    // next sync have to show that the change took effect.
    server->with_drive(std::forward<F>(change));
  }
  std::string remote_cursor() {
    return server->with_drive([](Drive& d) { return d.cursor(); });
  }

  std::optional<Record> record(const std::string& id) { return engine->db()->record(id).value(); }
  // False both for an id with no record and for a record that is kept but not visible; a test that
  // must tell these apart has to use record().
  bool shown(const std::string& id) {
    auto r = record(id);
    return r && r->visible;
  }
  std::optional<std::string> meta(const std::string& key) {
    return engine->db()->meta(key).value();
  }
  // The logged requests of one path, as their query texts.
  std::vector<std::string> queries(const std::string& path) {
    // Matches the path exactly and keeps the log's order, so front() is the first such request
    // since the log was last cleared.
    std::vector<std::string> out;
    for (const auto& r : server->requests()) {
      if (r.path == path) out.push_back(r.query);
    }
    return out;
  }
  std::vector<std::string> changes_queries() { return queries("/v1/drive/changes"); }
  std::vector<std::string> snapshot_queries() { return queries("/v1/drive/sync/snapshot"); }

  std::shared_ptr<Engine> engine;
};

// A small tree: A/{f, B/{g}} and h at the top.
struct Tree {
  DriveNode a, f, b, g, h;
};

// Parents are made before their children because a child needs the parent's id. The creation order
// a, f, b, g, h is also the order the listing pages rely on: with two nodes a page they are (a,
// f), (b, g), (h), hence "after" f and then g.
Tree make_tree(devserver::Server& server) {
  return server.with_drive([](Drive& d) {
    Tree t;
    t.a = d.create_folder("root", "A").value();
    t.f = d.create_file(t.a.id, "f.txt", "eff").value();
    t.b = d.create_folder(t.a.id, "B").value();
    t.g = d.create_file(t.b.id, "g.txt", "gee").value();
    t.h = d.create_file("root", "h.txt", "aitch").value();
    return t;
  });
}

TEST_F(RemoteSyncTest, FirstSyncBySnapshotWithEventsAfterEachPage) {
  Tree t = make_tree(*server);
  const std::string cursor = remote_cursor();
  // Subscribed before the sync, so that the events of the first page are received too.
  auto rx = engine->subscribe();

  ASSERT_TRUE(sync());

  // Three listing pages, then the feed from the listing's cursor.
  EXPECT_EQ(snapshot_queries(),
            (std::vector<std::string>{"limit=1000", "after=" + t.f.id + "&limit=1000",
                                      "after=" + t.g.id + "&limit=1000"}));
  // Nothing changed since the listing, so a single feed request from its cursor ends the sync and
  // the stored cursor stays the same.
  EXPECT_EQ(changes_queries(), (std::vector<std::string>{"cursor=" + cursor + "&limit=500"}));
  EXPECT_EQ(meta("cursor"), cursor);
  EXPECT_EQ(meta("state"), "idle");
  for (const DriveNode* n : {&t.a, &t.f, &t.b, &t.g, &t.h}) {
    auto r = record(n->id);
    ASSERT_TRUE(r && r->visible) << n->name;
    EXPECT_EQ(r->remote.name, n->name);
    EXPECT_EQ(r->item.parent, n->parent);
  }
  EXPECT_EQ(record(t.g.id)->remote.head_revision_id, t.g.head()->id);
  EXPECT_EQ(record(t.g.id)->item.size, 3u);

  // Every stored page was announced as it came: three "changed" events, each with a new anchor.
  std::vector<std::string> anchors;
  int statuses = 0;
  while (auto e = rx.try_recv()) {
    ASSERT_TRUE(*e);
    if (auto* changed = std::get_if<Event::Changed>(&(*e)->kind))
      anchors.push_back(changed->anchor);
    if ((*e)->name() == "status") ++statuses;
  }
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_NE(anchors[0], anchors[1]);
  EXPECT_NE(anchors[1], anchors[2]);
  // The last announced anchor must be the one in the database, or a subscriber would be left
  // behind the stored state.
  EXPECT_EQ(anchors[2], engine->db()->anchor().value());
  EXPECT_EQ(statuses, 4);  // one per page and one at the end
}

TEST_F(RemoteSyncTest, LaterSyncsFollowTheFeed) {
  Tree t = make_tree(*server);
  ASSERT_TRUE(sync());
  // Drops the first sync's listing requests, which would otherwise fail the check that no snapshot
  // was asked for.
  server->clear_log();

  remote([&](Drive& d) { return d.rename(t.f.id, "renamed.txt"); });
  // g leaves B before B is trashed below. It must therefore stay visible under A, which shows that
  // the changes are applied in feed order.
  remote([&](Drive& d) { return d.move(t.g.id, t.a.id); });
  DriveNode h = remote([&](Drive& d) { return d.edit(t.h.id, "new content"); });
  remote([&](Drive& d) { return d.trash(t.b.id); });
  DriveNode c = remote([](Drive& d) { return d.create_folder("root", "C"); });
  DriveNode n = remote([&](Drive& d) { return d.create_file(c.id, "new.txt", "n"); });
  // Cleared by hand so that the check after the sync proves this sync set it, not the first one.
  engine->remote_changed.store(false);

  ASSERT_TRUE(sync());
  EXPECT_TRUE(snapshot_queries().empty());
  EXPECT_EQ(changes_queries().size(), 3u);  // six changes, two a page
  EXPECT_EQ(meta("cursor"), remote_cursor());
  EXPECT_TRUE(engine->remote_changed.load());

  EXPECT_EQ(record(t.f.id)->remote.name, "renamed.txt");
  EXPECT_EQ(record(t.g.id)->item.parent, t.a.id);
  EXPECT_TRUE(shown(t.g.id));
  EXPECT_EQ(record(t.h.id)->item.size, 11u);
  EXPECT_EQ(record(t.h.id)->remote.head_revision_id, h.head()->id);
  EXPECT_EQ(record(t.h.id)->remote.version, h.version);
  EXPECT_FALSE(shown(t.b.id));
  EXPECT_TRUE(shown(c.id));
  EXPECT_EQ(record(n.id)->item.parent, c.id);
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, AFailingLaterPageLeavesTheEarlierPagesApplied) {
  // A first sync of the empty drive stores a cursor, so the next one starts with the feed and not
  // with a listing.
  ASSERT_TRUE(sync());
  std::vector<DriveNode> made;
  for (const char* name : {"P1", "P2", "P3", "P4"}) {
    made.push_back(remote([&](Drive& d) { return d.create_folder("root", name); }));
  }
  server->clear_log();
  // skip = 1 lets the first page through with P1 and P2; the request for the second page, P3 and
  // P4, gets the 503.
  server->script("GET", "/v1/drive/changes",
                 Fault{.status = 503, .body = R"({"code":"unavailable"})", .skip = 1});

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::api("unavailable", 503));
  EXPECT_TRUE(shown(made[0].id));
  EXPECT_TRUE(shown(made[1].id));
  EXPECT_FALSE(shown(made[2].id));
  EXPECT_FALSE(shown(made[3].id));
  // The cursor must be that of the last applied page. An older one would only repeat work, but a
  // newer one would lose P3 and P4 for good.
  const auto stored = meta("cursor");
  ASSERT_TRUE(stored);
  EXPECT_EQ(meta("state"), "error");
  EXPECT_EQ(meta("last_error"), "unavailable");

  // The next sync goes on from the first page's cursor.
  server->clear_log();
  ASSERT_TRUE(sync());
  EXPECT_EQ(changes_queries().front(), "cursor=" + *stored + "&limit=500");
  EXPECT_TRUE(shown(made[2].id));
  EXPECT_TRUE(shown(made[3].id));
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, MoreWithAnUnmovedCursorFails) {
  ASSERT_TRUE(sync());
  const std::string cursor = remote_cursor();
  DriveNode x = remote([](Drive& d) { return d.create_folder("root", "X"); });
  // A page that promises more yet returns the cursor it was asked with. Following it would fetch
  // the same page forever, so the engine has to stop with an error.
  json page = {
      {"changes", json::array({{{"op", "upsert"}, {"nodeId", x.id}, {"node", x.to_json()}}})},
      {"cursor", cursor},
      {"more", true}};
  server->script("GET", "/v1/drive/changes", Fault{.status = 200, .body = page.dump()});

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::invalid("Change cursor did not advance"));
  EXPECT_TRUE(shown(x.id));  // the page itself was committed
  EXPECT_EQ(meta("cursor"), cursor);
  EXPECT_EQ(meta("last_error"), "invalid");

  server->clear_log();
  ASSERT_TRUE(sync());
  // The real feed now delivers X from the same cursor a second time, so applying a change again
  // must do no harm.
  EXPECT_EQ(changes_queries().front(), "cursor=" + cursor + "&limit=500");
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, AnExpiredCursorIsAnsweredByOneSnapshot) {
  Tree t = make_tree(*server);
  ASSERT_TRUE(sync());
  DriveNode y = remote([](Drive& d) { return d.create_folder("root", "Y"); });
  remote([&](Drive& d) { return d.trash(t.h.id); });
  remote_do([](Drive& d) { d.expire_cursors(); });
  server->clear_log();

  ASSERT_TRUE(sync());
  // Y was added and h trashed, so the listing holds a, f, b, g and Y: pages of 2, 2 and 1.
  EXPECT_EQ(snapshot_queries().size(), 3u);  // one listing of five nodes
  // One request is refused for the expired cursor, and one follows from the new listing's cursor.
  EXPECT_EQ(changes_queries().size(), 2u);
  EXPECT_TRUE(shown(y.id));
  // The feed could not report the trashing, so h is hidden because the listing no longer has it.
  EXPECT_FALSE(shown(t.h.id));
  EXPECT_EQ(meta("cursor"), remote_cursor());
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, CursorExpiredTwiceGivesExactlyOneSnapshot) {
  make_tree(*server);
  ASSERT_TRUE(sync());
  server->clear_log();
  // times = 2 refuses both the first feed request and the one after the listing. The second
  // refusal must end the sync, otherwise listing and feed would alternate without end.
  server->script("GET", "/v1/drive/changes",
                 Fault{.status = 410, .body = R"({"code":"cursor_expired"})", .times = 2});

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::api("cursor_expired", 410));
  EXPECT_EQ(changes_queries().size(), 2u);
  ASSERT_EQ(snapshot_queries().size(), 3u);  // one listing of three pages
  EXPECT_EQ(snapshot_queries()[0], "limit=1000");
  EXPECT_EQ(meta("last_error"), "cursor_expired");
  EXPECT_EQ(meta("state"), "error");
}

TEST_F(RemoteSyncTest, AccessToASubtreeLostAndRegained) {
  Tree t = make_tree(*server);
  ASSERT_TRUE(sync());

  // Only B is revoked; g has to disappear with it as its child, while A and f stay.
  remote_do([&](Drive& d) { return d.revoke_access(t.b.id); });
  ASSERT_TRUE(sync());
  EXPECT_FALSE(shown(t.b.id));
  EXPECT_FALSE(shown(t.g.id));
  EXPECT_TRUE(shown(t.a.id));
  EXPECT_TRUE(shown(t.f.id));

  // Changed while out of reach, then given back: the subtree is listed as it is now.
  DriveNode g = remote([&](Drive& d) { return d.edit(t.g.id, "changed meanwhile"); });
  remote_do([&](Drive& d) { return d.grant_access(t.b.id); });
  server->clear_log();
  ASSERT_TRUE(sync());
  // Only the regained subtree is listed, by its root. B and g fill exactly one page of two, and no
  // further request follows.
  EXPECT_EQ(snapshot_queries(), (std::vector<std::string>{"limit=1000&root=" + t.b.id}));
  EXPECT_TRUE(shown(t.b.id));
  EXPECT_TRUE(shown(t.g.id));
  EXPECT_EQ(record(t.g.id)->remote.head_revision_id, g.head()->id);
  EXPECT_EQ(meta("cursor"), remote_cursor());
}

TEST_F(RemoteSyncTest, AccessToTheSpaceLostAndRegained) {
  Tree t = make_tree(*server);
  ASSERT_TRUE(sync());

  remote_do([](Drive& d) { d.lose_space(); });
  auto lost = sync();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), Error::api("space_access_lost", 403));
  for (const DriveNode* n : {&t.a, &t.f, &t.b, &t.g, &t.h}) EXPECT_FALSE(shown(n->id)) << n->name;
  // Losing the space is kept as "revoked", apart from the "error" that other failed syncs leave.
  EXPECT_EQ(meta("state"), "revoked");
  EXPECT_EQ(engine->ensure_space_access().error(), Error::api("space_access_lost", 403));

  // Given back: the change of the account's own access brings a whole new listing.
  DriveNode z = remote([](Drive& d) { return d.create_folder("root", "Z"); });
  remote_do([](Drive& d) { d.regain_space(); });
  server->clear_log();
  ASSERT_TRUE(sync());
  // No root in the query: the whole space is listed, which also brings Z, made while access was
  // lost.
  EXPECT_EQ(snapshot_queries().front(), "limit=1000");
  for (const DriveNode* n : {&t.a, &t.f, &t.b, &t.g, &t.h, &z})
    EXPECT_TRUE(shown(n->id)) << n->name;
  EXPECT_EQ(meta("state"), "idle");
  EXPECT_TRUE(engine->ensure_space_access());
  // The stored generation is that of the service after access came back, so the listing is known
  // to be no older than that access change.
  EXPECT_EQ(meta("snapshot_access_gen"),
            std::to_string(server->with_drive([](Drive& d) { return d.access_gen(); })));
}

// A service whose listing never gets past the account's own access change: the sync ends.
TEST_F(RemoteSyncTest, AStaleListingAfterAnAccessChangeEndsTheSync) {
  make_tree(*server);
  ASSERT_TRUE(sync());
  // Taken before the access change, so a listing with this cursor leads the feed straight back to
  // that same change.
  const std::string before = remote_cursor();
  remote_do([](Drive& d) { d.space_access_changed("acct"); });
  json stale = {{"nodes", json::array()}, {"cursor", before}, {"accessGen", 0}};
  server->script("GET", "/v1/drive/sync/snapshot",
                 Fault{.status = 200, .body = stale.dump(), .times = 0});
  server->clear_log();

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Invalid));
  // The first feed request meets the access change, one listing is made, and the second feed
  // request meets the change again. The engine fails there instead of listing once more.
  EXPECT_EQ(snapshot_queries().size(), 1u);
  EXPECT_EQ(changes_queries().size(), 2u);
  EXPECT_EQ(meta("last_error"), "invalid");

  // The scripted listing stays in force until it is cleared; only then can the sync recover.
  server->clear_faults();
  ASSERT_TRUE(sync());
  EXPECT_EQ(meta("state"), "idle");
}

TEST_F(RemoteSyncTest, RegistrationOnceAndAgainAfterAFingerprintChange) {
  // This device's root folder on the service, not shown as a drive item once registered.
  DriveNode mine = remote(
      [](Drive& d) { return d.create_folder("root", "Laptop", Drive::Create{.device_id = "d1"}); });
  ASSERT_TRUE(sync());
  ASSERT_TRUE(testing::run(engine->register_device()));
  ASSERT_TRUE(testing::run(engine->register_device()));
  // The second call sends nothing, because the device is already registered with the same
  // description.
  EXPECT_EQ(queries("/v1/drive/devices").size(), 1u);
  // Derived from the same machine id, account and space as in SetUp, so it names this engine's
  // entry on the service.
  const std::string uuid = engine::device_uuid("machine-1", "acct", "space");
  auto device = server->with_drive([&](Drive& d) { return d.devices().at(uuid); });
  EXPECT_EQ(device.id, "d1");
  EXPECT_EQ(device.description["name"], "Laptop");
  EXPECT_EQ(device.description["platform"], "linux");
  EXPECT_EQ(meta("device_id"), "d1");
  EXPECT_EQ(engine->status().value().device_id, "d1");
  EXPECT_EQ(engine->db()->provider_hidden, (std::vector<std::string>{mine.id}));

  // The changed kind alters the fingerprint, so the next call registers again, and the one after
  // it is quiet: two requests in all.
  engine->set_device_kind(DeviceKind{.model = "X1", .form_factor = "laptop", .os_version = "12"});
  ASSERT_TRUE(testing::run(engine->register_device()));
  ASSERT_TRUE(testing::run(engine->register_device()));
  EXPECT_EQ(queries("/v1/drive/devices").size(), 2u);
  // device is a copy, so it has to be read again to see the second registration.
  device = server->with_drive([&](Drive& d) { return d.devices().at(uuid); });
  EXPECT_EQ(device.registrations, 2);
  EXPECT_EQ(device.description["model"], "X1");
  // Registering again updates the entry under the same uuid; a second device must not appear.
  EXPECT_EQ(server->with_drive([](Drive& d) { return d.devices().size(); }), 1u);
  EXPECT_EQ(meta("device_id"), "d1");
}

}  // namespace
}  // namespace noreth
