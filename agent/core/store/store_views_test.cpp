/*
 * Tests the change feed, single and batch item lookup, pins, listing and hidden subtrees against a
 * real database file. Rows are mostly written through the store's own calls; aliases, pins and
 * damaged or looping rows are put in with plain SQL. Hiding is switched on by setting
 * provider_hidden on the store, which the next lookup reads. Many expected values sit right at a
 * page size or walk limit, so changing a constant in the views means changing the numbers here.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using testing::make_folder;
using testing::make_node;
using testing::StoreTest;

// Adds builders for the larger trees. They write through put_all, which puts the whole set into
// one transaction and throws on the first failure.
class ViewsTest : public StoreTest {
 protected:
  void put_all(const std::vector<Node>& nodes) {
    auto tx = ok(store.conn.begin());
    for (const Node& n : nodes) ok(store.put_remote(n));
    ok(tx.commit());
  }
  static std::string num_id(const char* prefix, int i) {
    char buf[32];
    // Padding to four digits makes text order match number order, so c0999 sorts before c1000. The
    // paging tests count on this, because listing orders by id as text.
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return buf;
  }
  // A folder with `n` file children c0000, c0001, ...
  void folder_with_children(const std::string& folder, int n) {
    // The folder goes first so that it is stored before the children that name it.
    std::vector<Node> nodes = {make_folder(folder)};
    for (int i = 0; i < n; ++i) nodes.push_back(make_node(num_id("c", i), folder));
    put_all(nodes);
  }
  // A chain n0000 (top level) <- n0001 <- ... <- n(len-1).
  void chain(int len) {
    std::vector<Node> nodes;
    for (int i = 0; i < len; ++i) {
      // The first folder has no parent and so sits at the top; each later one hangs under the one
      // before it.
      nodes.push_back(
          make_folder(num_id("n", i), i ? std::optional(num_id("n", i - 1)) : std::nullopt));
    }
    put_all(nodes);
  }
  std::string anchor_at(std::int64_t n) { return store.generation() + ":" + std::to_string(n); }
};

// ---- anchors and the change feed ----

TEST_F(ViewsTest, EmptyLogAndEmptyAnchor) {
  // With no log entries the last position counts as 0, so the current anchor and the one returned
  // for an empty anchor agree.
  EXPECT_EQ(ok(store.anchor()), anchor_at(0));
  const LocalChanges c = ok(store.changes(""));
  EXPECT_TRUE(c.updated.empty());
  EXPECT_TRUE(c.deleted.empty());
  EXPECT_EQ(c.anchor, anchor_at(0));
  EXPECT_FALSE(c.more);
}

TEST_F(ViewsTest, AnchorCases) {
  // These ids have no rows, but the feed logs them all the same, which brings the last position to
  // 8. Every accepted anchor below therefore ends at 8.
  for (int i = 0; i < 8; ++i) ok(store.changed("x" + std::to_string(i)));
  const std::string g = store.generation();
  struct Case {
    std::string anchor;
    const char* outcome;  // "ok:<n>" (position after reading), "expired" or "invalid"
  };
  // The generation is compared before the number is read, so "other-gen:zz" is expired and not
  // invalid. The largest 64-bit number parses but lies past entry 8, so it is expired; one more
  // overflows and is invalid.
  const std::vector<Case> cases = {{g + ":8", "ok:8"},
                                   {g + ":9", "expired"},
                                   {g + ":+7", "ok:8"},
                                   {g + ":0", "ok:8"},
                                   {g + ":-1", "invalid"},
                                   {g + ":7x", "invalid"},
                                   {g + ":", "invalid"},
                                   {g + ":+", "invalid"},
                                   {g + ": 7", "invalid"},
                                   {g + ":++7", "invalid"},
                                   {g + ":18446744073709551616", "invalid"},
                                   {g + ":18446744073709551615", "expired"},
                                   {"other-gen:3", "expired"},
                                   {"other-gen:zz", "expired"},
                                   {g, "expired"},
                                   {"x:" + g + ":3", "expired"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    auto r = store.changes(c.anchor);
    const std::string want = c.outcome;
    if (want.starts_with("ok:")) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The part after "ok:" is the position reached after reading, not the one asked for: ":+7"
      // reads entry 8 and returns 8.
      EXPECT_EQ(r->anchor, g + ":" + want.substr(3));
    } else if (want == "expired") {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_api("anchor_expired"));
      EXPECT_EQ(r.error().status(), 410);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
      EXPECT_EQ(r.error().display(), "Anchor");
    }
  }
  // The current anchor gives nothing and itself.
  const LocalChanges same = ok(store.changes(ok(store.anchor())));
  EXPECT_TRUE(same.updated.empty() && same.deleted.empty() && !same.more);
  EXPECT_EQ(same.anchor, anchor_at(8));
}

TEST_F(ViewsTest, ChangePagesOf500) {
  {
    auto tx = ok(store.conn.begin());
    // The ids have no rows, so the feed reports each of them as deleted.
    for (int i = 0; i < 500; ++i) ok(store.changed(num_id("c", i)));
    ok(tx.commit());
  }
  LocalChanges page = ok(store.changes(""));
  EXPECT_EQ(page.deleted.size(), 500u);
  // Exactly 500 entries fill the page, but no 501st row is found, so nothing more is announced.
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.anchor, anchor_at(500));

  ok(store.changed("extra"));
  page = ok(store.changes(""));
  EXPECT_EQ(page.deleted.size(), 500u);
  EXPECT_TRUE(page.more);
  // Entry 501 was read to learn that more follows, yet the anchor stays at 500 so that the next
  // call returns it.
  EXPECT_EQ(page.anchor, anchor_at(500));
  EXPECT_EQ(page.deleted.back(), "c0499");
  page = ok(store.changes(page.anchor));
  EXPECT_EQ(page.deleted, std::vector<std::string>{"extra"});
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.anchor, anchor_at(501));
}

TEST_F(ViewsTest, ChangesReportEachIdOnceAndSortDeletedFromUpdated) {
  put_all({make_folder("f"), make_node("a", "f"), make_node("gone", "f"), make_node("hid", "f"),
           make_node("S", "f")});
  // Hiding leaves the row in place but not visible, which the feed reports as deleted.
  ok(store.hide_subtree("gone"));
  // Logs "a" again, and so does the next line; the feed must still name it once, at its first
  // place.
  ok(store.put_remote(make_node("a", "f", "file", 2)));
  ok(store.put_remote(make_node("a", "f", "file", 3)));
  ok(store.changed("no-row"));
  ok(store.changed("local:1"));
  ok(store.changed("root"));
  // "local:1" now resolves to S, whose id differs from the logged one, so "local:1" itself counts
  // as deleted while S is updated through its own entry.
  sql("INSERT INTO aliases VALUES ('local:1','S')");
  store.provider_hidden = {"hid"};

  const LocalChanges c = ok(store.changes(""));
  std::vector<std::string> updated;
  for (const Item& i : c.updated) updated.push_back(i.id);
  // Order of first appearance in the log, with "root" last because it was logged last.
  EXPECT_EQ(updated, (std::vector<std::string>{"f", "a", "S", "root"}));
  // Four different reasons lead here: a row that is not visible, an id in provider_hidden, no row,
  // and an alias.
  EXPECT_EQ(c.deleted, (std::vector<std::string>{"gone", "hid", "no-row", "local:1"}));
}

// ---- items ----

TEST_F(ViewsTest, SyntheticItems) {
  const Item root = ok(store.item("root"));
  EXPECT_EQ(root.name, "Noreth Drive");
  EXPECT_EQ(root.parent, "root");
  EXPECT_EQ(root.kind, "folder");
  EXPECT_EQ(root.version, 1u);
  EXPECT_EQ(root.state, "local");
  EXPECT_TRUE(root.can_write);
  EXPECT_FALSE(root.pinned);
  // The built item leaves this field unset, so it keeps its default.
  EXPECT_EQ(root.modified, "");
  const Item trash = ok(store.item("trash"));
  EXPECT_EQ(trash.name, ".Trash");
  EXPECT_EQ(trash.parent, "root");
  EXPECT_FALSE(trash.can_write);
  EXPECT_EQ(trash.error, std::nullopt);
}

TEST_F(ViewsTest, ItemNotFoundAndCanWriteByRole) {
  Node viewer = make_node("v", std::nullopt);
  viewer.role = "viewer";
  Node editor = make_node("e", std::nullopt);
  editor.role = "editor";
  // "n" carries no role, which counts as writable.
  put_all({viewer, editor, make_node("n", std::nullopt), make_node("h", std::nullopt)});
  ok(store.hide_subtree("h"));
  // The stored item says otherwise; the role decides.
  Item stored = rec("v").item;
  // The stored flag now contradicts the "viewer" role, so a view that trusted the stored item
  // would fail below.
  stored.can_write = true;
  ok(store.set_item(stored, false, true));

  EXPECT_FALSE(ok(store.item("v")).can_write);
  EXPECT_TRUE(ok(store.item("e")).can_write);
  EXPECT_TRUE(ok(store.item("n")).can_write);
  // A row that is not visible and an id without a row must look the same to the caller.
  for (const char* id : {"h", "absent"}) {
    auto r = store.item(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_api("not_found"));
    EXPECT_EQ(r.error().status(), 404);
  }
  auto page = ok(store.list("root", std::nullopt));
  // Listed in id order e, n, v; "h" is left out because it is not visible. This also checks the
  // role rule on the listing path, which works it out separately from the single lookup.
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_TRUE(page.items[0].can_write);   // e
  EXPECT_TRUE(page.items[1].can_write);   // n
  EXPECT_FALSE(page.items[2].can_write);  // v
}

TEST_F(ViewsTest, ItemsBatch) {
  put_all(
      {make_node("a", std::nullopt), make_node("b", std::nullopt), make_node("h", std::nullopt)});
  ok(store.hide_subtree("b"));
  sql("INSERT INTO aliases VALUES ('local:a','a')");
  // "h" must vanish from the batch, but "trash" must stay, because the built items are added after
  // the hidden ones are removed.
  store.provider_hidden = {"h", "trash"};

  EXPECT_TRUE(ok(store.items({})).empty());
  // The answers line up with the request by position, so the repeated "a" and its alias each fill
  // a place of their own.
  auto r = ok(store.items({"a", "b", "h", "root", "trash", "a", "local:a", "zzz"}));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0]->id, "a");
  EXPECT_FALSE(r[1]);
  EXPECT_FALSE(r[2]);
  EXPECT_EQ(r[3]->name, "Noreth Drive");  // never hidden
  EXPECT_EQ(r[4]->name, ".Trash");
  EXPECT_EQ(r[5]->id, "a");
  EXPECT_EQ(r[6]->id, "a");
  EXPECT_FALSE(r[7]);

  // The limit applies to the ids given, not to distinct ones: 1001 copies of one id are refused
  // and 1000 are accepted.
  std::vector<std::string> many(1001, "a");
  auto too_many = store.items(many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().display(), "At most 1000 item ids");
  many.pop_back();
  EXPECT_EQ(ok(store.items(many)).size(), 1000u);
}

TEST_F(ViewsTest, BadStoredItemFailsWholeCall) {
  put_all({make_node("a", std::nullopt), make_node("b", std::nullopt)});
  // An empty array is valid JSON but not an item, so the row is found and fails on parsing.
  sql("UPDATE nodes SET item='[]' WHERE id='b'");
  // "a" is sound, yet no partial result comes back: one bad row fails the batch, and the listing
  // below likewise.
  auto batch = store.items({"a", "b"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind(), Error::Kind::Json);
  auto page = store.list("root", std::nullopt);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), Error::Kind::Json);
}

// ---- pins as seen by the views ----

TEST_F(ViewsTest, PinnedWalks) {
  put_all(
      {make_folder("f"), make_folder("g", "f"), make_node("a", "g"), make_node("b", std::nullopt)});
  for (const char* id : {"a", "f", "root", "unknown"}) EXPECT_FALSE(ok(store.pinned(id))) << id;
  EXPECT_FALSE(ok(store.item("a")).pinned);
  // The pin is two levels above "a", so the walk has to pass through "g" to find it.
  sql("INSERT INTO pins VALUES ('f')");
  EXPECT_TRUE(ok(store.pinned("a")));
  // Through the alias of a finished create as well.
  sql("INSERT INTO aliases VALUES ('local:a','a')");
  EXPECT_TRUE(ok(store.pinned("local:a")));
  EXPECT_TRUE(ok(store.item("a")).pinned);
  EXPECT_FALSE(ok(store.pinned("b")));
  EXPECT_FALSE(ok(store.pinned("root")));
  auto page = ok(store.list("g", std::nullopt));
  EXPECT_TRUE(page.items.at(0).pinned);

  // "root" has no row, so this holds just because the walk tests the pins before it reads a row.
  sql("INSERT INTO pins VALUES ('root')");
  EXPECT_TRUE(ok(store.pinned("root")));
  EXPECT_TRUE(ok(store.pinned("b")));
  for (const auto& i : ok(store.list("working_set", std::nullopt)).items)
    EXPECT_TRUE(i.pinned) << i.id;
  EXPECT_FALSE(ok(store.item("root")).pinned);  // the synthetic item is never pinned

  // A loop in the parent chain ends both walks with false.
  sql("DELETE FROM pins; INSERT INTO pins VALUES ('elsewhere');"
      "UPDATE nodes SET parent='a',item=json_set(item,'$.parent','a') WHERE id='f'");
  // The chain now runs a, g, f and back to a. The unrelated pin keeps both walks from skipping the
  // climb, and the parent was changed in the column and in the item JSON because the two walks
  // read different ones.
  EXPECT_FALSE(ok(store.pinned("a")));
  for (const auto& i : ok(store.items({"a", "f", "g"}))) EXPECT_FALSE(i->pinned) << i->id;
}

// ---- listing ----

TEST_F(ViewsTest, ListSpecialParentsAndErrors) {
  put_all({make_folder("f"), make_node("file", std::nullopt), make_node("in", "f")});
  const ListPage trash = ok(store.list("trash", std::nullopt));
  EXPECT_TRUE(trash.items.empty());
  EXPECT_FALSE(trash.next_page);

  // The id exists but is a file, which is a different error from the unknown id that follows.
  auto not_folder = store.list("file", std::nullopt);
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error().display(), "Parent is not a folder");
  auto absent = store.list("nope", std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is_api("not_found"));

  // A temporary id that has an alias lists its server folder.
  sql("INSERT INTO aliases VALUES ('local:f','f')");
  EXPECT_EQ(ok(store.list("local:f", std::nullopt)).items.at(0).id, "in");
  // Once the folder's own row is not visible, listing it fails as not found instead of giving an
  // empty page.
  ok(store.hide_subtree("f"));
  EXPECT_TRUE(store.list("f", std::nullopt).error().is_api("not_found"));
}

TEST_F(ViewsTest, ListPagesOf1000) {
  // Exactly one full page: the query looks for a 1001st row, finds none, and so gives no next
  // page.
  folder_with_children("f", 1000);
  ListPage page = ok(store.list("f", std::nullopt));
  EXPECT_EQ(page.items.size(), 1000u);
  EXPECT_FALSE(page.next_page);

  ok(store.put_remote(make_node(num_id("c", 1000), "f")));
  page = ok(store.list("f", std::nullopt));
  EXPECT_EQ(page.items.size(), 1000u);
  ASSERT_TRUE(page.next_page);
  // The cursor is the last item returned, not the first one left out, since the next query asks
  // for greater ids.
  EXPECT_EQ(*page.next_page, "c0999");
  EXPECT_EQ(page.items.back().id, "c0999");
  page = ok(store.list("f", *page.next_page));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, "c1000");
  EXPECT_FALSE(page.next_page);

  // A cursor whose item has gone still works.
  ok(store.hide_subtree("c0500"));
  page = ok(store.list("f", std::string("c0500")));
  // The hidden item still marks a place in the id order, leaving c0501 to c1000, which is 500
  // items.
  EXPECT_EQ(page.items.front().id, "c0501");
  EXPECT_EQ(page.items.size(), 500u);

  // The working set pages the same way over every visible item (1000 children, then f).
  page = ok(store.list("working_set", std::nullopt));
  EXPECT_EQ(page.items.size(), 1000u);
  // Hiding c0500 leaves 1000 visible children, and "f" sorts after them, so the page ends at
  // c1000.
  EXPECT_EQ(*page.next_page, "c1000");
  page = ok(store.list("working_set", *page.next_page));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, "f");
  EXPECT_FALSE(page.next_page);
}

// ---- hidden subtrees ----

TEST_F(ViewsTest, HiddenSubtreesLeaveTheItemInterface) {
  Node mine = make_folder("mine");
  // device_roots finds hidden folders by this field, so "mine" is returned for "dev" and the other
  // folders are not.
  mine.device_id = "dev";
  put_all({mine, make_folder("other"), make_folder("sub", "mine"), make_node("deep", "sub"),
           make_node("x", "other")});
  store.provider_hidden = ok(store.device_roots("dev"));
  ASSERT_EQ(store.provider_hidden, std::vector<std::string>{"mine"});

  std::vector<std::string> ids;
  for (const Item& i : ok(store.list("root", std::nullopt)).items) ids.push_back(i.id);
  EXPECT_EQ(ids, std::vector<std::string>{"other"});
  EXPECT_TRUE(ok(store.list("sub", std::nullopt)).items.empty());  // below a hidden id
  ids.clear();
  for (const Item& i : ok(store.list("working_set", std::nullopt)).items) ids.push_back(i.id);
  // "sub" and "deep" are missing although just "mine" is listed: the working set walks up from
  // each item.
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "x"}));

  EXPECT_TRUE(ok(store.item("deep")).id == "deep");  // the plain view still answers
  auto r = store.provider_item("deep");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_api("not_found"));
  EXPECT_EQ(ok(store.provider_item("x")).id, "x");
  // "deep" is hidden two levels down and "mine" by being listed itself, so the batch covers both
  // cases.
  auto batch = ok(store.items({"deep", "x", "mine"}));
  EXPECT_FALSE(batch[0]);
  EXPECT_TRUE(batch[1]);
  EXPECT_FALSE(batch[2]);
}

TEST_F(ViewsTest, HiddenFolderListsEmptyButKeepsNextPage) {
  // One child more than a page, so that a next page exists.
  folder_with_children("f", 1001);
  store.provider_hidden = {"f"};
  const ListPage page = ok(store.list("f", std::nullopt));
  EXPECT_TRUE(page.items.empty());
  // The cursor is taken before the hidden items are cleared, so an empty page does not mean the
  // end of the listing.
  EXPECT_EQ(page.next_page, "c0999");
}

TEST_F(ViewsTest, HiddenWalkLimits) {
  // Longer than both walk limits, so the checks below end at a limit and not at the end of the
  // chain.
  chain(600);
  store.provider_hidden = {"n0000"};
  // The single-item walk tests the item and 511 ancestors.
  EXPECT_FALSE(store.provider_item(num_id("n", 511)).has_value());
  // The 512th parent read does reach n0000, but the walk gives up before testing it, so the item
  // is shown.
  EXPECT_TRUE(store.provider_item(num_id("n", 512)).has_value());
  // The batch walk tests the item and 513 ancestors.
  EXPECT_FALSE(ok(store.items({num_id("n", 513)}))[0]);
  // One step deeper the walk stops at n0001 with 513 ids on its path, one short of the listed
  // folder.
  EXPECT_TRUE(ok(store.items({num_id("n", 514)}))[0]);
}

}  // namespace
}  // namespace noreth
