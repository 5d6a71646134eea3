/*
 * Exercises pinning, lookup, eviction and purging of the store's content cache against real files
 * and real index rows. A shared fixture writes a file, indexes it and advances a fake clock, so
 * the order in which a test caches content is also its eviction order unless a lookup refreshes a
 * row. Tests then compare the surviving keys, the returned byte totals and the logged changes, and
 * use dump() taken before and after to show that a call wrote nothing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using namespace std::chrono_literals;
using testing::make_folder;
using testing::make_node;
using testing::StoreTest;

class CacheTest : public StoreTest {
 protected:
  // The temporary stream is closed at the end of its statement, so the bytes are on disk before
  // the path is returned. An existing file of that name is overwritten.
  std::filesystem::path write_file(const std::string& name, std::size_t size) {
    const auto path = dir.path() / name;
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }
  // Caches a file of `size` bytes for (node, revision), used at the current fake time, then
  // moves the clock on so the next insert is more recent.
  std::filesystem::path cache(const std::string& node, const std::string& revision,
                              std::size_t size) {
    // File name and key are both built from node and revision, so tests can spell out the expected
    // keys and recreate a file at its indexed path.
    const auto path = write_file("c-" + node + "-" + revision, size);
    ok(store.cache_insert("k-" + node + "-" + revision, node, revision, path, size));
    // Eviction sorts by the used stamp and then by key; with equal stamps the key, not the age,
    // would decide.
    now += 1s;
    return path;
  }
  // Stores the node as not dirty while keeping its visibility, because eviction and purging skip
  // dirty nodes.
  void set_local(const std::string& id) {
    Item item = rec(id).item;
    item.state = "local";
    ok(store.set_item(item, false, rec(id).visible));
  }
  std::vector<std::string> keys() {
    // Sorted by key, so expected lists are alphabetical and say nothing about recency.
    auto st = ok(store.conn.prepare("SELECT key FROM cache ORDER BY key"));
    std::vector<std::string> out;
    while (ok(st.step())) out.push_back(ok(st.text(0)));
    return out;
  }
};

// ---- pins ----

TEST_F(CacheTest, PinAbsentOrHiddenFailsAndWritesNothing) {
  ok(store.put_remote(make_node("h", std::nullopt)));
  ok(store.hide_subtree("h"));
  const std::string before = dump();
  for (const char* id : {"h", "absent"}) {
    auto r = store.pin(id, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_api("not_found"));
    EXPECT_EQ(r.error().status(), 404);
  }
  // The item lookup in pin() fails before the transaction begins, so neither a pin nor a change is
  // written.
  EXPECT_EQ(dump(), before);
}

TEST_F(CacheTest, PinLogsSubtreeEveryTime) {
  ok(store.put_remote(make_folder("f")));
  ok(store.put_remote(make_node("a", "f")));
  ok(store.put_remote(make_node("b", "f")));
  const auto mark = last_seq();
  ok(store.pin("f", true));
  ok(store.pin("f", true));
  EXPECT_EQ(ok(store.pin_ids()), std::vector<std::string>{"f"});
  // Two calls times three nodes (f, a, b) give 6 entries: the repeated insert is ignored, but the
  // subtree is logged regardless. The two unpins below add 6 more, making 12.
  EXPECT_EQ(change_ids(mark).size(), 6u);
  ok(store.pin("f", false));
  ok(store.pin("f", false));
  EXPECT_TRUE(ok(store.pin_ids()).empty());
  EXPECT_EQ(change_ids(mark).size(), 12u);
}

TEST_F(CacheTest, PinFailureRollsBack) {
  ok(store.put_remote(make_folder("f")));
  ok(store.put_remote(make_node("a", "f")));
  const std::string before = dump();
  // The pin row is already inserted when logging the change for a fails, so equal dumps show that
  // returning without a commit undoes it.
  fail_inserts("changes", "NEW.id='a'");
  ASSERT_FALSE(store.pin("f", true).has_value());
  EXPECT_EQ(dump(), before);
}

TEST_F(CacheTest, PinningRootPinsEverything) {
  ok(store.put_remote(make_folder("f")));
  ok(store.put_remote(make_node("a", "f")));
  ok(store.pin("root", true));
  EXPECT_EQ(ok(store.pin_ids()), std::vector<std::string>{"root"});
  EXPECT_TRUE(ok(store.item("a")).pinned);
  EXPECT_TRUE(ok(store.item("f")).pinned);
  // Only the root has a pin row; f and a count as pinned through their ancestors. The folder f is
  // left out here because the query keeps files only.
  EXPECT_EQ(ok(store.pinned_files()), std::vector<std::string>{"a"});
}

TEST_F(CacheTest, PinnedFiles) {
  ok(store.put_remote(make_folder("f")));
  ok(store.put_remote(make_folder("g", "f")));
  ok(store.put_remote(make_node("deep", "g")));
  ok(store.put_remote(make_node("gone", "f")));
  ok(store.put_remote(make_node("single", std::nullopt)));
  ok(store.put_remote(make_node("other", std::nullopt)));
  // Hides deep along with g; storing deep again makes only deep visible. The query walks down
  // through hidden nodes and checks visibility only on the results, so it still reaches deep.
  ok(store.hide_subtree("g"));
  ok(store.put_remote(make_node("deep", "g", "file", 2)));  // visible below a hidden folder
  ok(store.hide_subtree("gone"));
  ok(store.pin("f", true));
  ok(store.pin("single", true));
  EXPECT_EQ(ok(store.pinned_files()), (std::vector<std::string>{"deep", "single"}));
}

// ---- lookups ----

TEST_F(CacheTest, CachePathFindsFileAndForgetsMissingOne) {
  ok(store.put_remote(make_node("n", std::nullopt, "file", 1, "r1")));
  const auto path = cache("n", "r1", 10);
  const auto inserted = count("SELECT used FROM cache");
  EXPECT_EQ(inserted, 1'700'000'000'000);
  now += 5s;
  EXPECT_EQ(ok(store.cache_path("n", "r1")), path);
  // The stamp is the lookup time: one second added by cache() plus the five above.
  EXPECT_EQ(count("SELECT used FROM cache"), 1'700'000'006'000);
  EXPECT_EQ(ok(store.cache_path("n", "r2")), std::nullopt);

  std::filesystem::remove(path);
  // The index row still matches, but its file is gone, so the lookup deletes the row and reports a
  // miss.
  EXPECT_EQ(ok(store.cache_path("n", "r1")), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cache"), 0);
  EXPECT_EQ(ok(store.cache_bytes()), 0u);
}

TEST_F(CacheTest, PathBytesAreKeptExactly) {
  // Two names that are the same once invalid bytes are replaced by U+FFFD.
  const std::string bad_name = "c-\xff\xfe";
  const auto exact = write_file(bad_name, 7);
  // A path converted to replacement characters on its way through the database would name this
  // file, and the lookup or the removal would hit it instead.
  const auto lookalike = write_file("c-\xef\xbf\xbd\xef\xbf\xbd", 3);
  ok(store.put_remote(make_node("n", std::nullopt, "file", 1, "r1")));
  ok(store.cache_insert("k", "n", "r1", exact, 7));
  EXPECT_EQ(ok(store.cache_path("n", "r1")), exact);

  ok(store.hide_subtree("n"));
  EXPECT_EQ(ok(store.evict(0, true)), 0u);
  EXPECT_FALSE(std::filesystem::exists(exact));
  EXPECT_TRUE(std::filesystem::exists(lookalike));
}

// ---- eviction ----

TEST_F(CacheTest, WithinBudgetWithoutPruneTouchesNothing) {
  ok(store.put_remote(make_node("n", std::nullopt, "file", 1, "r1")));
  cache("n", "r1", 10);
  cache("orphan", "r1", 5);
  const std::string before = dump();
  // A total equal to the budget (10 + 5) counts as within it, so evict returns before looking at
  // any row and even the orphan stays.
  EXPECT_EQ(ok(store.evict(15, false)), 15u);
  EXPECT_EQ(ok(store.evict(100, false)), 15u);
  EXPECT_EQ(dump(), before);
}

TEST_F(CacheTest, PruneRemovesHiddenAndUnknownButNotDirty) {
  ok(store.put_remote(make_node("vis", std::nullopt, "file", 1, "r1")));
  ok(store.put_remote(make_node("hid", std::nullopt, "file", 1, "r1")));
  ok(store.put_remote(make_node("dirty", std::nullopt, "file", 1, "r1")));
  ok(store.hide_subtree("hid"));
  // Dirty and hidden at once: the dirty check comes before the prune check, so unsynced content
  // outlives its node's visibility.
  ok(store.set_item(rec("dirty").item, true, false));
  cache("vis", "r1", 10);
  cache("hid", "r1", 10);
  const auto orphan = cache("orphan", "r1", 10);
  cache("dirty", "r1", 10);
  cache("flagged", "r1", 10);
  sql("UPDATE cache SET dirty=1 WHERE node_id='flagged'");

  // Of 50 bytes, hid and orphan go although the budget is far from reached; pruning does not
  // depend on it.
  EXPECT_EQ(ok(store.evict(1000, true)), 30u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"k-dirty-r1", "k-flagged-r1", "k-vis-r1"}));
  EXPECT_FALSE(std::filesystem::exists(orphan));
}

TEST_F(CacheTest, LeastRecentlyUsedGoesFirstAndLocalTurnsCloud) {
  for (const char* id : {"a", "b", "c"}) {
    ok(store.put_remote(make_node(id, std::nullopt, "file", 1, "r1")));
    set_local(id);
  }
  cache("a", "r1", 10);
  cache("b", "r1", 10);
  cache("c", "r1", 10);
  now += 1s;
  ASSERT_TRUE(ok(store.cache_path("a", "r1")));  // a is now the most recently used
  // Taken after the setup and the lookup, so the only change logged past it is b turning to cloud.
  const auto mark = last_seq();

  // The lookup left the order b, c, a. Dropping b brings 30 down to 20, which meets the budget, so
  // c and a stay.
  EXPECT_EQ(ok(store.evict(20, false)), 20u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"k-a-r1", "k-c-r1"}));
  EXPECT_EQ(rec("b").item.state, "cloud");
  EXPECT_EQ(rec("a").item.state, "local");
  EXPECT_EQ(change_ids(mark), std::vector<std::string>{"b"});
}

TEST_F(CacheTest, OlderRevisionLeavesStateAlone) {
  ok(store.put_remote(make_node("n", std::nullopt, "file", 2, "r2")));
  set_local("n");
  cache("n", "r1", 10);
  const auto mark = last_seq();
  // The evicted r1 is not the head revision r2, so the node is not rewritten and no change is
  // logged.
  EXPECT_EQ(ok(store.evict(0, false)), 0u);
  EXPECT_EQ(rec("n").item.state, "local");
  EXPECT_EQ(last_seq(), mark);
}

TEST_F(CacheTest, PinnedHeadRevisionStays) {
  ok(store.put_remote(make_node("p", std::nullopt, "file", 2, "r2")));
  ok(store.put_remote(make_node("u", std::nullopt, "file", 1, "r1")));
  ok(store.pin("p", true));
  cache("p", "r1", 10);  // an older revision of the pinned file
  cache("p", "r2", 10);  // its head revision
  cache("u", "r1", 10);

  // Over budget: the unpinned content and the older revision go; the head revision stays
  // although the budget cannot be met.
  EXPECT_EQ(ok(store.evict(0, false)), 10u);
  EXPECT_EQ(keys(), std::vector<std::string>{"k-p-r2"});
  EXPECT_EQ(ok(store.evict(0, true)), 10u);
  EXPECT_EQ(keys(), std::vector<std::string>{"k-p-r2"});
}

TEST_F(CacheTest, OlderPinnedRevisionWaitsForHead) {
  ok(store.put_remote(make_node("p", std::nullopt, "file", 2, "r2")));
  ok(store.pin("p", true));
  cache("p", "r1", 10);
  EXPECT_EQ(ok(store.evict(0, false)), 10u);  // head not cached: the old one stays
  const auto head = cache("p", "r2", 10);
  std::filesystem::remove(head);  // the head's row is there but its file is gone
  // Sizes come from the index, so the head still counts its 10 bytes without a file. The head's
  // row alone is not enough: its path must be a regular file before r1 may go.
  EXPECT_EQ(ok(store.evict(0, false)), 20u);
  // Same name, hence the same path as the head's row, which makes the head usable again.
  write_file(head.filename().string(), 10);
  EXPECT_EQ(ok(store.evict(0, false)), 10u);
  EXPECT_EQ(keys(), std::vector<std::string>{"k-p-r2"});
}

TEST_F(CacheTest, TotalNeverDropsBelowZero) {
  ok(store.put_remote(make_node("a", std::nullopt, "file", 1, "r1")));
  ok(store.put_remote(make_node("b", std::nullopt, "file", 1, "r1")));
  cache("a", "r1", 100);
  cache("b", "r1", 1);
  // The sum is now 100 - 50 = 50, less than the 100 bytes of a. Evicting a sets the total to 0
  // instead of wrapping the unsigned value, and b then stays because the budget of 0 is met.
  sql("UPDATE cache SET size=-50 WHERE node_id='b'");
  EXPECT_EQ(ok(store.evict(0, false)), 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"k-b-r1"});
}

TEST_F(CacheTest, RemovalFailureStopsWithIoAndKeepsRow) {
  ok(store.put_remote(make_node("a", std::nullopt, "file", 1, "r1")));
  const auto blocker = dir.path() / "not-a-file";
  // unlink() fails on a directory with an error other than a missing path, so the row is not
  // deleted and evict stops there.
  std::filesystem::create_directories(blocker / "inside");
  ok(store.cache_insert("k-a", "a", "r1", blocker, 10));
  auto r = store.evict(0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(keys(), std::vector<std::string>{"k-a"});
}

TEST_F(CacheTest, PurgeCleanRemovesPinnedButNotDirty) {
  ok(store.put_remote(make_node("p", std::nullopt, "file", 2, "r2")));
  ok(store.put_remote(make_node("d", std::nullopt, "file", 1, "r1")));
  ok(store.pin("p", true));
  set_local("p");
  ok(store.set_item(rec("d").item, true, true));
  const auto p1 = cache("p", "r1", 4);
  cache("p", "r2", 8);
  cache("d", "r1", 16);
  cache("orphan", "r1", 32);
  cache("flagged", "r1", 64);
  sql("UPDATE cache SET dirty=1 WHERE node_id='flagged'");

  // The sizes are distinct powers of two, so the sum identifies the rows: 4 + 8 + 32 are removed,
  // and 16 + 64 = 80 remain. Unlike evict, purging ignores pins and takes head revisions too.
  EXPECT_EQ(ok(store.purge_clean()), 44u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"k-d-r1", "k-flagged-r1"}));
  EXPECT_FALSE(std::filesystem::exists(p1));
  EXPECT_EQ(rec("p").item.state, "cloud");
  EXPECT_EQ(ok(store.cache_bytes()), 80u);
}

}  // namespace
}  // namespace noreth
