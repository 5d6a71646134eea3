// Hydration into the content cache and the cache budget, against the local drive service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/store/files.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "tests/content_fixture.hpp"

namespace noreth::testing {
namespace {

using devserver::Drive;
using devserver::DriveNode;

// Each test changes the drive on the service, calls sync() so that the engine's database learns of
// it, and only then hydrates. An id that was not synced is unknown to the engine and is refused.
// The helpers after hydrate() look at the database's record of state and cache, not at the
// service.
class HydrationTest : public ContentDriveTest {
 protected:
  DriveNode make_file(const std::string& name, const std::string& content,
                      std::string parent = "root") {
    return remote([&](Drive& d) { return d.create_file(parent, name, content); });
  }
  // Keeps just the path. The write lock that comes with it is checked here and goes away with the
  // local result on return, so a test can hydrate again without still holding it.
  Result<std::filesystem::path> hydrate(const std::string& id) {
    auto hydrated = run(engine->hydrate(id));
    if (!hydrated) return fail(std::move(hydrated).error());
    EXPECT_TRUE(hydrated->write.owns_lock());
    return hydrated->path;
  }
  Result<void> hydrate_pins() { return run(engine->hydrate_pins()); }
  void pin(const std::string& id) { ASSERT_TRUE(engine->db()->pin(id, true)); }
  std::string state(const std::string& id) { return engine->db()->item(id).value().state; }
  std::uint64_t cached_bytes() { return engine->cache_bytes().value(); }
  // Asks about the head revision in the node passed in. A DriveNode taken before an edit therefore
  // still asks about the old revision.
  bool cached(const DriveNode& n) {
    return engine->db()->cache_path(n.id, n.head()->id).value().has_value();
  }
};

TEST_F(HydrationTest, DownloadsIntoTheCacheOnceAndMarksTheItemLocal) {
  DriveNode f = make_file("a.txt", "alpha");
  sync();
  ASSERT_EQ(state(f.id), "cloud");
  auto path = hydrate(f.id);
  ASSERT_TRUE(path) << path.error().detail();
  // The name is built from the node id and the revision id together, so two revisions of one file
  // do not share a cache entry.
  EXPECT_EQ(*path, engine->cache_dir() / files::key({f.id, f.head()->id}));
  EXPECT_EQ(read_file(*path), "alpha");
  EXPECT_EQ(state(f.id), "local");
  EXPECT_EQ(cached_bytes(), 5u);
  EXPECT_EQ(part_files(), 0u);
  EXPECT_TRUE(engine->meter().items().empty());
  EXPECT_EQ(watched->downloads, 1);

  // A cached revision is served as it is.
  EXPECT_EQ(hydrate(f.id), Result<std::filesystem::path>(*path));
  EXPECT_EQ(watched->downloads, 1);
  // The second call asked for neither content nor a new link.
  EXPECT_EQ(link_requests(), 1u);
}

TEST_F(HydrationTest, APendingLocalChangeServesItsSpooledCopy) {
  DriveNode f = make_file("a.txt", "alpha");
  sync();
  const auto spool = engine->spool_dir() / "copy";
  std::ofstream(spool) << "local text";
  Operation op = make_op("op-1", f.id, "modify");
  op.spool = spool.string();
  // The operation is put straight into the database and not flushed, so the change is still
  // pending when the file is hydrated.
  ASSERT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()));
  EXPECT_EQ(hydrate(f.id), Result<std::filesystem::path>(spool));
  EXPECT_EQ(watched->downloads, 0);
  EXPECT_EQ(link_requests(), 0u);
}

TEST_F(HydrationTest, Refusals) {
  DriveNode folder = remote([](Drive& d) { return d.create_folder("root", "dir"); });
  sync();
  EXPECT_EQ(hydrate(folder.id),
            Result<std::filesystem::path>(fail(Error::invalid("Cannot fetch folder"))));
  EXPECT_EQ(hydrate("root"),
            Result<std::filesystem::path>(fail(Error::invalid("Cannot fetch folder"))));
  EXPECT_EQ(hydrate("n999"), Result<std::filesystem::path>(fail(Error::api("not_found", 404))));
  // All three refusals come before a content link is asked for.
  EXPECT_EQ(link_requests(), 0u);
}

TEST_F(HydrationTest, ARefusedLinkIsReplacedOnce) {
  DriveNode f = make_file("a.txt", "alpha");
  sync();
  // Asking for a link up front and then expiring it makes the first download inside hydrate() a
  // refused one. The two downloads counted below are that one and the retry with a fresh link.
  ASSERT_TRUE(run(engine->content_link(Node::from_value(f.to_json()).value())));
  server->with_drive([](Drive& d) { d.expire_links(); });
  auto path = hydrate(f.id);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), "alpha");
  EXPECT_EQ(watched->downloads, 2);
  EXPECT_EQ(part_files(), 0u);
}

// A service whose links expire as soon as they are handed out.
class RefusingHydrationTest : public HydrationTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp(), so the option is in place by then.
  RefusingHydrationTest() { drive_options.link_ttl = std::chrono::seconds(0); }
};

TEST_F(RefusingHydrationTest, TheSecondRefusalIsTheOutcome) {
  DriveNode f = make_file("a.txt", "alpha");
  sync();
  EXPECT_EQ(hydrate(f.id), Result<std::filesystem::path>(fail(Error::api("link_expired", 403))));
  // One download and one retry, no third attempt. The failure leaves no cache entry, part file or
  // meter item behind.
  EXPECT_EQ(watched->downloads, 2);
  EXPECT_FALSE(cached(f));
  EXPECT_EQ(state(f.id), "cloud");
  EXPECT_EQ(part_files(), 0u);
  EXPECT_TRUE(engine->meter().items().empty());
}

TEST_F(HydrationTest, ARevisionThatChangedMeanwhileIsCachedButNotLocal) {
  DriveNode f = make_file("a.txt", "alpha");
  sync();
  // The edit lands between the download and the end of hydration. Writing it to the database by
  // hand, without sync(), gives the item a newer head than the one being fetched.
  watched->after_download = [&](const ContentLink&, const std::filesystem::path&) {
    DriveNode edited = remote([&](Drive& d) { return d.edit(f.id, "omega!"); });
    ASSERT_TRUE(engine->db()->put_remote(node_of(edited)));
  };
  auto path = hydrate(f.id);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), "alpha");
  // Here f still names the old revision, whose bytes are cached, while the state belongs to the
  // item's new head, which has not been fetched.
  EXPECT_TRUE(cached(f));
  EXPECT_EQ(state(f.id), "cloud");
}

TEST_F(HydrationTest, PinnedFilesWithinTheBudget) {
  DriveNode dir_node = remote([](Drive& d) { return d.create_folder("root", "pinned"); });
  // Every file holds ten bytes: 20 unpinned plus 20 pinned make the 40 that exceed the budget.
  DriveNode p1 = make_file("p1", "1111111111", dir_node.id);
  DriveNode p2 = make_file("p2", "2222222222", dir_node.id);
  DriveNode u1 = make_file("u1", "aaaaaaaaaa");
  DriveNode u2 = make_file("u2", "bbbbbbbbbb");
  sync();
  // Two unpinned files cached first, u1 least recently used.
  ASSERT_TRUE(hydrate(u1.id));
  ASSERT_TRUE(hydrate(u2.id));
  engine->set_budget(35);
  // Only the folder is pinned; its two files are fetched through it.
  pin(dir_node.id);
  // Subscribed before the round starts, so that its events are in the queue when the loop below
  // drains it.
  auto events = engine->subscribe();
  ASSERT_TRUE(hydrate_pins());
  EXPECT_EQ(state(p1.id), "local");
  EXPECT_EQ(state(p2.id), "local");
  // 40 bytes cached, budget 35: the least recently used unpinned content went.
  EXPECT_EQ(cached_bytes(), 30u);
  EXPECT_FALSE(cached(u1));
  EXPECT_EQ(state(u1.id), "cloud");
  // Dropping u1 brings 40 down to 30, which is within 35, so eviction stops before u2.
  EXPECT_TRUE(cached(u2));
  bool status = false;
  while (auto e = events.try_recv()) status = status || (*e)->name() == "status";
  EXPECT_TRUE(status);

  // Pinned contents stay even over the budget; everything else goes.
  ASSERT_TRUE(run(engine->set_cache_budget(0)));
  EXPECT_EQ(engine->budget(), 0u);
  EXPECT_EQ(cached_bytes(), 20u);
  EXPECT_FALSE(cached(u2));
  EXPECT_TRUE(cached(p1));

  // Unlike eviction, a purge takes pinned content too, and the items fall back to the cloud state.
  ASSERT_TRUE(run(engine->purge_clean_cache()));
  EXPECT_EQ(cached_bytes(), 0u);
  EXPECT_EQ(state(p1.id), "cloud");
}

TEST_F(HydrationTest, AFailingPinEndsTheRoundBeforeEviction) {
  DriveNode bad = make_file("bad", "xxxx");
  DriveNode good = make_file("good", "yyyy");
  DriveNode other = make_file("other", "zzzz");
  sync();
  ASSERT_TRUE(hydrate(other.id));
  // Setting the budget this way evicts nothing by itself: the other file must still be cached
  // after the failed round.
  engine->set_budget(0);
  pin(bad.id);
  pin(good.id);
  // The service lost the first pinned file; the local database does not know yet.
  remote([&](Drive& d) { return d.trash(bad.id); });
  EXPECT_EQ(hydrate_pins(), Result<void>(fail(Error::api("not_found", 404))));
  EXPECT_FALSE(cached(good));  // not tried in this round
  EXPECT_TRUE(cached(other));  // no eviction

  // An empty pin set still evicts to the budget.
  ASSERT_TRUE(engine->db()->pin(bad.id, false));
  ASSERT_TRUE(engine->db()->pin(good.id, false));
  // The budget is still 0, so the four unpinned bytes go as soon as a round succeeds.
  ASSERT_TRUE(hydrate_pins());
  EXPECT_FALSE(cached(other));
}

}  // namespace
}  // namespace noreth::testing
