#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

using testing::make_folder;
using testing::make_node;
using testing::make_op;
using testing::StoreTest;

class NodesTest : public StoreTest {};

TEST_F(NodesTest, PutRemoteStoresRowAndLogsOnce) {
  const Node n = make_node("n1", "f1");
  ok(store.put_remote(n));
  ok(store.put_remote(n));  // the same node again: nothing written, nothing logged
  const Record r = rec("n1");
  EXPECT_EQ(r.remote, n);
  EXPECT_EQ(r.item, Item::from(n));
  EXPECT_FALSE(r.dirty);
  EXPECT_TRUE(r.visible);
  EXPECT_EQ(change_ids(), std::vector<std::string>{"n1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE id='n1' AND parent='f1'"), 1);
}

// The parent column, which the child listings read, always ends equal to the stored item's
// parent, whichever way put_remote writes the row.
TEST_F(NodesTest, ParentColumnFollowsTheStoredItem) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> before;  // after version 1 under "A"
    std::optional<std::string> parent;                  // of version 2
    const char* column;
  };
  const Case cases[] = {
      {"a newer version in place", [](const std::string&) {}, "A", "A"},
      {"a move", [](const std::string&) {}, "B", "B"},
      {"a move to the top", [](const std::string&) {}, std::nullopt, "root"},
      {"a move of a hidden row", [&](const std::string& id) { ok(store.hide_subtree(id)); }, "B",
       "B"},
      {"a dirty row keeps its own place",
       [&](const std::string& id) {
         Item item = rec(id).item;
         item.parent = "C";
         ok(store.set_item(item, true, true));
       },
       "B", "C"},
      {"a column out of step with the item",
       [&](const std::string& id) {
         sql("UPDATE nodes SET parent='elsewhere' WHERE id='" + id + "'");
       },
       "A", "A"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++k);
    ok(store.put_remote(make_node(id, "A", "file", 1)));
    c.before(id);
    ok(store.put_remote(make_node(id, c.parent, "file", 2)));
    const Record r = rec(id);
    EXPECT_EQ(r.remote.version, 2u);
    EXPECT_EQ(r.item.parent, c.column);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM nodes WHERE id='" + id + "' AND parent='" + c.column + "'"), 1);
  }
}

// A node stored by put_new leaves the rows put_remote followed by set_item leave; an id that
// is known already (a row or an alias has it) is refused with nothing written.
TEST_F(NodesTest, PutNewWritesWhatTheGeneralStepsWrite) {
  struct Case {
    const char* name;
    Node node;
    std::function<void(Store&, const Node&)> before;
    bool fresh;
  };
  const auto nothing = [](Store&, const Node&) {};
  const Case cases[] = {
      {"a file below a folder", make_node("local:a", "D"), nothing, true},
      {"a folder at the top", make_folder("local:b"), nothing, true},
      {"an id a pending delete names",
       make_node("local:c", "D"),
       [](Store& s, const Node& n) { ok(s.enqueue(make_op("del", n.id, "delete"), {})); }, true},
      {"an id with a row", make_node("local:d", "D"),
       [](Store& s, const Node& n) { ok(s.put_remote(make_node(n.id, "E", "file", 3))); }, false},
      {"an id with an alias", make_node("local:e", "D"),
       [](Store& s, const Node& n) {
         ok(s.put_remote(make_node("S", "D")));
         ok(s.conn.execute("INSERT INTO aliases VALUES (?1,'S')", n.id));
       },
       false},
  };
  const auto rows = [](Store& s) {
    std::string out;
    for (const char* q :
         {"SELECT rowid||'|'||id||'|'||parent||'|'||remote||'|'||item||'|'||dirty||'|'||visible "
          "FROM nodes ORDER BY rowid",
          "SELECT seq||'|'||id FROM changes ORDER BY seq",
          "SELECT name||'|'||seq FROM sqlite_sequence ORDER BY name",
          "SELECT local||'|'||remote FROM aliases ORDER BY local"}) {
      auto st = ok(s.conn.prepare(q));
      while (ok(st.step())) out += ok(st.text(0)) + "\n";
    }
    return out;
  };
  const auto open_at = [this](const std::filesystem::path& path) {
    auto s = Store::open(path, "acct", "space", [this] { return now; });
    if (!s) throw std::runtime_error("open failed: " + s.error().display());
    return std::move(*s);
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++k;
    Store fast = open_at(dir.path() / ("fast" + std::to_string(k) + ".db"));
    Store general = open_at(dir.path() / ("general" + std::to_string(k) + ".db"));
    Item item = Item::from(c.node);
    item.state = "uploading";
    c.before(fast, c.node);
    c.before(general, c.node);
    const std::string untouched = rows(fast);
    EXPECT_EQ(ok(fast.put_new(c.node, item)), c.fresh);
    if (!c.fresh) {
      EXPECT_EQ(rows(fast), untouched);
      continue;
    }
    ok(general.put_remote(c.node));
    ok(general.set_item(item, true, true));
    EXPECT_EQ(rows(fast), rows(general));
  }
}

TEST_F(NodesTest, ShortcutsAndUnknownTrashedNodesChangeNothing) {
  ok(store.put_remote(make_node("n1", std::nullopt)));
  const std::string before = dump();
  Node shortcut = make_node("n1", std::nullopt, "shortcut", 9);
  ok(store.put_remote(shortcut));
  shortcut.id = "s2";
  ok(store.put_remote(shortcut));
  Node trashed = make_node("t1", std::nullopt);
  trashed.trashed_at = "2024-02-02T00:00:00Z";
  ok(store.put_remote(trashed));
  EXPECT_EQ(dump(), before);
}

TEST_F(NodesTest, VersionRules) {
  Node n = make_node("n1", std::nullopt, "file", 5);
  ok(store.put_remote(n));
  Node older = n;
  older.version = 4;
  older.name = "older";
  ok(store.put_remote(older));
  EXPECT_EQ(rec("n1").item.name, "n1.txt");
  Node same_version = n;
  same_version.name = "renamed";
  ok(store.put_remote(same_version));
  EXPECT_EQ(rec("n1").item.name, "renamed");
  EXPECT_EQ(change_ids(), (std::vector<std::string>{"n1", "n1"}));
}

// Stored texts are read without a parser where their form allows it; any other form of the
// same text must lead to the same decisions.
TEST_F(NodesTest, StoredTextsInAnyFormLeadToTheSameDecisions) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 5, "r1")));
  // The version written with an escaped key and spaces: read the long way, still newer.
  sql(R"(UPDATE nodes SET remote=replace(remote,'"version":5','"versio\u006e" : 5 ') )"
      R"(WHERE id='n1')");
  ASSERT_EQ(count(R"(SELECT COUNT(*) FROM nodes WHERE instr(remote,'"versio\u006e" : 5 '))"), 1);
  Node older = make_node("n1", std::nullopt, "file", 4, "r1");
  older.name = "older";
  ok(store.put_remote(older));
  EXPECT_EQ(rec("n1").item.name, "n1.txt");

  // A "local" state whose text is spaced out is still found; so is the head revision.
  Item local = rec("n1").item;
  local.state = "local";
  ok(store.set_item(local, false, true));
  sql(R"(UPDATE nodes SET item=replace(item,'"state":"local"','"state": "local"') )"
      R"(WHERE id='n1')");
  ASSERT_EQ(count(R"(SELECT COUNT(*) FROM nodes WHERE instr(item,'"state": "local"'))"), 1);
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 6, "r1")));
  EXPECT_EQ(rec("n1").item.state, "local");
  EXPECT_EQ(rec("n1").remote.version, 6u);
}

TEST_F(NodesTest, LocalStateKeptOnlyForSameHeadRevision) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 1, "r1")));
  Item local = rec("n1").item;
  local.state = "local";
  ok(store.set_item(local, false, true));

  ok(store.put_remote(make_node("n1", std::nullopt, "file", 2, "r1")));
  EXPECT_EQ(rec("n1").item.state, "local");
  EXPECT_EQ(rec("n1").item.version, 2u);
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 3, "r2")));
  EXPECT_EQ(rec("n1").item.state, "cloud");
}

TEST_F(NodesTest, DirtyRowKeepsItemButFollowsRemote) {
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 1, "r1")));
  Item edited = rec("n1").item;
  edited.name = "edited";
  edited.state = "uploading";
  ok(store.set_item(edited, true, true));
  const Node newer = make_node("n1", std::nullopt, "file", 2, "r2");
  ok(store.put_remote(newer));
  const Record r = rec("n1");
  EXPECT_EQ(r.item, edited);
  EXPECT_EQ(r.remote, newer);
  EXPECT_TRUE(r.dirty);
}

TEST_F(NodesTest, PendingDeleteStoresHidden) {
  ok(store.enqueue(make_op("o1", "n1", "delete"), nlohmann::json::object()));
  ok(store.put_remote(make_node("n1", std::nullopt)));
  EXPECT_FALSE(rec("n1").visible);
  // A finished delete no longer hides a node that comes back.
  sql("UPDATE operations SET pending=0");
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 2)));
  EXPECT_TRUE(rec("n1").visible);
}

// A trash pulled while a pending deletion hides the node is kept as the row's remote record
// (hiding the row again would say nothing, and a deletion given up later would show the node
// again); an older trashed version changes no record, and a row no deletion hides is hidden
// with its record as it was.
TEST_F(NodesTest, ATrashPulledWhileADeletionHidesTheNodeIsKeptInItsRecord) {
  ok(store.enqueue(make_op("o1", "n1", "delete"), nlohmann::json::object()));
  ok(store.put_remote(make_node("n1", std::nullopt, "file", 3)));
  ok(store.put_remote(make_node("n2", std::nullopt, "file", 3)));
  const Item item = rec("n1").item;
  Node stale = make_node("n1", std::nullopt, "file", 2);
  stale.trashed_at = "2024-02-02T00:00:00Z";
  ok(store.put_remote(stale));
  EXPECT_FALSE(rec("n1").remote.trashed_at);
  EXPECT_EQ(rec("n1").remote.version, 3u);

  for (const char* id : {"n1", "n2"}) {
    Node trashed = make_node(id, std::nullopt, "file", 4);
    trashed.trashed_at = "2024-02-03T00:00:00Z";
    ok(store.put_remote(trashed));
  }
  const Record deleted = rec("n1");
  EXPECT_FALSE(deleted.visible);
  EXPECT_EQ(deleted.remote.trashed_at.value_or(""), "2024-02-03T00:00:00Z");
  EXPECT_EQ(deleted.remote.version, 4u);
  EXPECT_EQ(deleted.item, item);
  const Record other = rec("n2");
  EXPECT_FALSE(other.visible);
  EXPECT_EQ(other.remote, make_node("n2", std::nullopt, "file", 3));
}

TEST_F(NodesTest, HideSubtreeLogsOnlyVisibleRowsAndMarksDirtyOnes) {
  ok(store.put_remote(make_folder("f1")));
  ok(store.put_remote(make_node("a", "f1")));
  ok(store.put_remote(make_node("b", "f1")));
  ok(store.put_remote(make_folder("g", "f1")));
  ok(store.put_remote(make_node("c", "g")));
  ok(store.hide_subtree("b"));
  Item dirty = rec("c").item;
  ok(store.set_item(dirty, true, true));
  const auto mark = last_seq();

  ok(store.hide_subtree("f1"));
  auto logged = change_ids(mark);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"a", "c", "f1", "g"}));  // b was already hidden
  for (const char* id : {"f1", "a", "b", "g", "c"}) EXPECT_FALSE(rec(id).visible) << id;
  EXPECT_EQ(rec("a").item, Item::from(make_node("a", "f1")));  // clean: item unchanged
  const Record c = rec("c");
  EXPECT_TRUE(c.dirty);
  EXPECT_EQ(c.item.state, "error");
  EXPECT_EQ(c.item.error, "access_lost_local_copy_retained");

  // A later remote node shows a hidden row again.
  ok(store.put_remote(make_node("a", "f1", "file", 2)));
  EXPECT_TRUE(rec("a").visible);
}

// What the service trashes is hidden as the service has it: a node that a queued move of this
// device alone places below the trashed folder is still where it was at the service (the move
// will be refused), so it stays shown with what lies below it. A deletion made here hides the
// folder with everything the store holds below it.
TEST_F(NodesTest, ATrashedFolderHidesWhatLiesBelowItAtTheService) {
  // The row's item as a queued change of this device left it: under `parent`.
  const auto dirty = [&](const std::string& id, const std::string& parent) {
    Item item = rec(id).item;
    item.parent = parent;
    ok(store.set_item(item, true, true));
  };
  const std::vector<std::string> below = {"D", "b", "e", "local:n", "local:f"};
  const std::vector<std::string> moved_in = {"a", "F", "c"};
  struct Case {
    const char* name;
    std::function<void()> hide;
    bool moved_in_hidden;
  };
  const std::vector<Case> cases = {
      {"trashed at the service",
       [&] {
         Node trashed = make_folder("D", "M");
         trashed.trashed_at = "2024-05-01T10:00:00Z";
         ok(store.put_remote(trashed));
       },
       false},
      {"gone from the service", [&] { ok(store.hide_gone("D")); }, false},
      {"deleted here", [&] { ok(store.hide_subtree("D")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM nodes");
    ok(store.put_remote(make_folder("M")));
    ok(store.put_remote(make_folder("D", "M")));
    ok(store.put_remote(make_node("b", "D")));  // clean
    ok(store.put_remote(make_node("e", "D")));  // changed here in place
    dirty("e", "D");
    ok(store.put_remote(make_folder("local:n", "D")));  // made here, not yet at the service
    dirty("local:n", "D");
    // A new file of a new folder whose creation finished: its parent became the folder's id.
    ok(store.put_remote(make_node("local:f", "local:m")));
    dirty("local:f", "local:n");
    ok(store.put_remote(make_node("a", "M")));  // moved here into D
    dirty("a", "D");
    ok(store.put_remote(make_folder("F", "M")));  // moved here into the new folder in D
    ok(store.put_remote(make_node("c", "F")));
    dirty("F", "local:n");

    c.hide();
    for (const std::string& id : below) EXPECT_FALSE(rec(id).visible) << id;
    EXPECT_EQ(rec("e").item.error, "access_lost_local_copy_retained");
    for (const std::string& id : moved_in) {
      const Record r = rec(id);
      EXPECT_EQ(r.visible, !c.moved_in_hidden) << id;
      if (!c.moved_in_hidden) {
        EXPECT_EQ(r.item.error, std::nullopt) << id;
      }
    }
  }
}

TEST_F(NodesTest, TouchSubtreeLogsEveryRowWithoutWriting) {
  ok(store.put_remote(make_folder("f1")));
  ok(store.put_remote(make_node("a", "f1")));
  ok(store.hide_subtree("a"));
  const auto nodes_before = count("SELECT COUNT(*) FROM nodes WHERE visible=1");
  const auto mark = last_seq();
  ok(store.touch_subtree("f1"));
  ok(store.touch_subtree("nothing"));
  auto logged = change_ids(mark);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"a", "f1", "nothing"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE visible=1"), nodes_before);
}

TEST_F(NodesTest, SubtreeAndVisibleSubtree) {
  EXPECT_EQ(ok(store.subtree("none")), std::vector<std::string>{"none"});
  ok(store.put_remote(make_folder("f1")));
  ok(store.put_remote(make_folder("g", "f1")));
  ok(store.put_remote(make_node("a", "g")));
  ok(store.put_remote(make_node("b", "f1")));
  ok(store.hide_subtree("g"));
  ok(store.put_remote(make_node("a", "g", "file", 2)));  // visible below a hidden folder

  auto ids = ok(store.subtree("f1"));
  EXPECT_EQ(ids.front(), "f1");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f1", "g"}));

  auto vis = ok(store.visible_subtree("f1"));
  std::vector<std::string> keys;
  for (const auto& [k, n] : vis) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "f1"}));
  EXPECT_EQ(vis.at("b"), make_node("b", "f1"));
  // The start itself is left out when hidden; the walk still starts from it.
  vis = ok(store.visible_subtree("g"));
  ASSERT_EQ(vis.size(), 1u);
  EXPECT_TRUE(vis.contains("a"));

  // A loop of parent links ends the walk.
  sql("UPDATE nodes SET parent='b' WHERE id='f1'");
  EXPECT_EQ(ok(store.subtree("f1")).size(), 4u);
}

// The visible subtree holds exactly the rows a plain walk by id finds (each visible row reached
// through visible rows, the start too when it is visible), whatever the start and its rows:
// missing, hidden, visible rows below hidden ones, loops of parent links, deep chains.
TEST_F(NodesTest, VisibleSubtreeHoldsWhatAWalkByIdFinds) {
  const auto by_walk = [&](const std::string& top) {
    return testing::rows_text(
        store, "WITH RECURSIVE sub(id) AS (SELECT '" + top +
                   "' UNION SELECT n.id FROM nodes n JOIN sub ON n.parent=sub.id WHERE "
                   "n.visible=1) SELECT id FROM nodes WHERE visible=1 AND id IN (SELECT id "
                   "FROM sub) ORDER BY id");
  };
  const auto found = [&](const std::string& top) {
    std::string out;
    for (const auto& [id, node] : ok(store.visible_subtree(top))) {
      EXPECT_EQ(node.id, id);
      out += id + "|\n";
    }
    return out;
  };
  ok(store.put_remote(make_folder("top")));
  ok(store.put_remote(make_folder("d1", "top")));
  ok(store.put_remote(make_folder("d2", "top")));
  ok(store.put_remote(make_node("f1", "d1")));
  ok(store.put_remote(make_node("f2", "d1")));
  ok(store.put_remote(make_node("f3", "d2")));
  ok(store.put_remote(make_folder("hidden", "top")));
  ok(store.put_remote(make_node("under", "hidden")));
  ok(store.hide_subtree("hidden"));
  ok(store.put_remote(make_node("shown", "hidden", "file", 2)));  // visible below a hidden one
  std::string chain = "top";
  for (int i = 0; i < 40; ++i) {
    const std::string id = "deep" + std::to_string(i);
    ok(store.put_remote(make_folder(id, chain)));
    chain = id;
  }
  const std::vector<std::string> tops = {"top", "d1", "f1", "hidden", "missing", "deep20"};
  for (const std::string& top : tops) {
    SCOPED_TRACE(top);
    EXPECT_EQ(found(top), by_walk(top));
  }
  EXPECT_EQ(ok(store.visible_subtree("top")).size(), 46u);
  EXPECT_EQ(ok(store.visible_subtree("hidden")).size(), 1u);
  // Loops of parent links: through the start, and among rows below it.
  sql("UPDATE nodes SET parent='f3' WHERE id='top'");
  sql("UPDATE nodes SET parent='deep30' WHERE id='deep10'");
  for (const std::string& top : tops) {
    SCOPED_TRACE(top + " with loops");
    EXPECT_EQ(found(top), by_walk(top));
  }
  EXPECT_EQ(ok(store.visible_subtree("d2")).size(), 16u);  // deep10 and below left the chain
}

// What the change feed shows again below a folder that stays hidden (a queued deletion hides
// it): found through hidden rows, at any depth.
TEST_F(NodesTest, VisibleRowsBelowAHiddenOne) {
  ok(store.put_remote(make_folder("f1")));
  ok(store.put_remote(make_folder("g", "f1")));
  ok(store.put_remote(make_node("a", "g")));
  ok(store.put_remote(make_node("b", "g")));
  ok(store.put_remote(make_folder("h", "g")));
  ok(store.hide_subtree("g"));
  ok(store.put_remote(make_node("a", "g", "file", 2)));  // changed there, shown again
  ok(store.put_remote(make_folder("m", "h")));           // moved there, shown again
  ok(store.put_remote(make_node("c", "m")));

  auto below = ok(store.visible_below_hidden("g"));
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::string>{"a", "c", "m"}));
  // Nothing below a visible row, nor below an unknown one.
  EXPECT_TRUE(ok(store.visible_below_hidden("f1")).empty());
  EXPECT_TRUE(ok(store.visible_below_hidden("none")).empty());
}

TEST_F(NodesTest, RecordFollowsAliasAndResolve) {
  ok(store.put_remote(make_node("S", std::nullopt)));
  sql("INSERT INTO aliases VALUES ('local:1','S'),('local:2','local:1')");
  EXPECT_EQ(ok(store.resolve("local:1")), "S");
  EXPECT_EQ(ok(store.resolve("local:2")), "local:1");  // one hop only
  EXPECT_EQ(ok(store.resolve("x")), "x");
  EXPECT_EQ(ok(store.record("local:1"))->remote.id, "S");
  EXPECT_EQ(ok(store.record("nope")), std::nullopt);
}

TEST_F(NodesTest, AllDeviceRootsAndSomeFiles) {
  Node dev = make_folder("d1");
  dev.device_id = "dev-A";
  ok(store.put_remote(dev));
  Node other = make_folder("d2");
  other.device_id = "dev-B";
  ok(store.put_remote(other));
  Node nested = make_folder("d3", "d1");
  nested.device_id = "dev-A";
  ok(store.put_remote(nested));
  ok(store.put_remote(make_node("f1", "d1", "file", 1, "r1")));
  ok(store.put_remote(make_node("f2", "d1", "file", 1, "r2")));
  ok(store.put_remote(make_node("f3", "d1", "file", 1)));  // no head revision
  ok(store.put_remote(make_node("f4", "d1", "file", 1, "r4")));
  ok(store.hide_subtree("f4"));

  EXPECT_EQ(ok(store.device_roots("dev-A")), std::vector<std::string>{"d1"});
  auto all = ok(store.all());
  ASSERT_EQ(all.size(), 7u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Record& a, const Record& b) {
    return a.remote.id < b.remote.id;
  }));
  EXPECT_EQ(ok(store.some_files(-1)).size(), 2u);
  EXPECT_EQ(ok(store.some_files(1)).size(), 1u);
  EXPECT_EQ(ok(store.some_files(0)).size(), 0u);

  sql("UPDATE nodes SET remote='{bad' WHERE id='f3'");
  auto bad = store.all();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
}

TEST_F(NodesTest, ReconcileHidesMissingAppliesAndStoresCursor) {
  ok(store.put_remote(make_folder("gone")));
  ok(store.put_remote(make_node("moved", "gone")));
  ok(store.put_remote(make_node("stays", std::nullopt)));
  ok(store.put_remote(make_node("local:dirty", std::nullopt)));
  ok(store.put_remote(make_node("local:clean", std::nullopt)));
  ok(store.set_item(rec("local:dirty").item, true, true));

  ok(store.reconcile(
      {make_node("stays", std::nullopt), make_node("moved", std::nullopt, "file", 2)}, std::nullopt,
      "cursor-1"));
  EXPECT_FALSE(rec("gone").visible);
  EXPECT_TRUE(rec("moved").visible);  // hidden with its old folder, then shown at its new place
  EXPECT_EQ(rec("moved").item.parent, "root");
  EXPECT_TRUE(rec("stays").visible);
  EXPECT_TRUE(rec("local:dirty").visible);
  EXPECT_FALSE(rec("local:clean").visible);
  EXPECT_EQ(ok(store.meta("cursor")), "cursor-1");

  // Applying the same snapshot again logs nothing.
  const auto mark = last_seq();
  ok(store.reconcile(
      {make_node("stays", std::nullopt), make_node("moved", std::nullopt, "file", 2)}, std::nullopt,
      std::nullopt));
  EXPECT_EQ(last_seq(), mark);
  EXPECT_EQ(ok(store.meta("cursor")), "cursor-1");
}

TEST_F(NodesTest, ReconcileWithScope) {
  ok(store.put_remote(make_folder("s")));
  ok(store.put_remote(make_node("in", "s")));
  ok(store.put_remote(make_node("out", std::nullopt)));
  ok(store.reconcile({make_node("in", "s")}, "s", std::nullopt));
  EXPECT_FALSE(rec("s").visible);  // the scope's own node is not among the nodes
  EXPECT_TRUE(rec("in").visible);
  EXPECT_TRUE(rec("out").visible);  // outside the scope
}

TEST_F(NodesTest, ReconcileFailureLeavesEverythingAsBefore) {
  ok(store.put_remote(make_folder("a")));
  ok(store.put_remote(make_node("b", "a")));
  ok(store.set_meta("cursor", "old"));
  const std::vector<Node> snapshot = {make_node("c", std::nullopt), make_node("d", std::nullopt),
                                      make_node("e", std::nullopt)};

  // A stored row that does not parse fails the walk in the middle.
  sql("UPDATE nodes SET item='not json' WHERE id='b'");
  std::string before = dump();
  auto r = store.reconcile(snapshot, std::nullopt, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Json);
  EXPECT_EQ(dump(), before);

  // A statement failing after some nodes were applied.
  ok(store.set_item(Item::from(make_node("b", "a")), false, true));
  before = dump();
  fail_inserts("nodes", "NEW.id='d'");
  r = store.reconcile(snapshot, std::nullopt, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(ok(store.meta("cursor")), "old");
}

TEST_F(NodesTest, SetItemLogsEvenWithoutRow) {
  Item item;
  item.id = "ghost";
  item.parent = "root";
  item.state = "cloud";
  ok(store.set_item(item, false, true));
  EXPECT_EQ(change_ids(), std::vector<std::string>{"ghost"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 0);
}

}  // namespace
}  // namespace noreth

namespace noreth {
namespace {

using testing::make_folder;
using testing::make_node;
using testing::make_op;

// A file created here in P, then moved to Q, keeps its temporary row below P; hiding P must
// not reach the file through that row's alias.
TEST_F(NodesTest, HidingAnOldParentDoesNotFollowAFinishedCreatesAlias) {
  ok(store.put_remote(make_folder("P")));
  ok(store.put_remote(make_folder("Q")));
  Operation create = make_op("c1", "local:c1", "create", "P");
  ok(store.enqueue(create, nlohmann::json::object()));
  ok(store.finish(create, make_node("S", "P")));
  Node moved = make_node("S", "Q", "file", 2);
  ok(store.put_remote(moved));

  Node trashed = make_folder("P");
  trashed.version = 2;
  trashed.trashed_at = "2024-02-01T00:00:00Z";
  ok(store.put_remote(trashed));
  EXPECT_TRUE(rec("S").visible);
  EXPECT_TRUE(ok(store.item("S")).parent == "Q");

  // A full snapshot applied twice logs nothing the second time.
  std::vector<Node> snapshot = {make_folder("Q"), moved};
  ok(store.reconcile(snapshot, std::nullopt, std::nullopt));
  auto seq = last_seq();
  ok(store.reconcile(snapshot, std::nullopt, std::nullopt));
  EXPECT_EQ(last_seq(), seq);
  EXPECT_TRUE(rec("S").visible);
}

TEST_F(NodesTest, OutOfRangeQueueNumbersAreClampedNotFatal) {
  ok(store.enqueue(make_op("a", "n1", "modify"), nlohmann::json::object()));
  sql("UPDATE operations SET payload=json_set(payload,'$.item.size',1e30,'$.priority',3.7)");
  auto pending = store.pending_meta();
  ASSERT_TRUE(pending.has_value()) << pending.error().display();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].priority, 3);
}

// Every way a nodes row gets written raises the node generation, whichever statement writes it;
// reading and logging changes leave it as it is.
TEST_F(NodesTest, EveryWriteOfANodesRowRaisesTheNodeGeneration) {
  const auto journal = [this](const std::string& op_id) {
    Operation op = make_op(op_id, "local:" + op_id, "create");
    ok(store.put_remote(make_node(op.node_id, std::nullopt)));
    ok(store.set_item(op.item, true, true));
    ok(store.enqueue(op, nlohmann::json::parse(op.item.to_text())));
    return op;
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // not counted
    std::function<void()> write;
  };
  Operation created;
  Operation failing;
  std::vector<Operation> batch;
  const Case cases[] = {
      {"put_remote of a new node", [] {}, [&] { ok(store.put_remote(make_node("a1", "root"))); }},
      {"put_remote of a newer version",
       [&] { ok(store.put_remote(make_node("a2", "root", "file", 1))); },
       [&] { ok(store.put_remote(make_node("a2", "root", "file", 2))); }},
      {"put_remote of a move", [&] { ok(store.put_remote(make_node("a8", "root", "file", 1))); },
       [&] { ok(store.put_remote(make_node("a8", "a1", "file", 2))); }},
      {"put_remote of a hidden node seen again",
       [&] {
         ok(store.put_remote(make_node("a9", "root", "file", 1)));
         ok(store.hide_subtree("a9"));
       },
       [&] { ok(store.put_remote(make_node("a9", "root", "file", 2))); }},
      {"put_remote of a trashed node", [&] { ok(store.put_remote(make_node("a3", "root"))); },
       [&] {
         Node trashed = make_node("a3", "root", "file", 2);
         trashed.trashed_at = "2024-02-02T00:00:00Z";
         ok(store.put_remote(trashed));
       }},
      {"put_new", [] {},
       [&] {
         const Node n = make_node("a10", "root");
         EXPECT_TRUE(ok(store.put_new(n, Item::from(n))));
       }},
      {"set_item", [&] { ok(store.put_remote(make_node("a4", "root"))); },
       [&] { ok(store.set_item(rec("a4").item, true, true)); }},
      {"hide_subtree", [&] { ok(store.put_remote(make_node("a5", "root"))); },
       [&] { ok(store.hide_subtree("a5")); }},
      {"reconcile", [&] { ok(store.put_remote(make_folder("s6"))); },
       [&] { ok(store.reconcile({make_node("a6", "s6")}, "s6", std::nullopt)); }},
      {"reconcile_in of any version",
       [&] {
         ok(store.put_remote(make_folder("s7")));
         ok(store.put_remote(make_node("a7", "s7", "file", 5)));
       },
       [&] {
         auto tx = ok(store.conn.begin());
         ok(store.reconcile_in({make_node("a7", "s7", "file", 3)}, "s7", std::nullopt, true));
         ok(tx.commit());
       }},
      {"finish", [&] { created = journal("c1"); },
       [&] { ok(store.finish(created, make_node("n1", std::nullopt))); }},
      {"finish_many",
       [&] {
         batch = {journal("c2"), journal("c3")};
       },
       [&] {
         ok(store.finish_many({{batch[0], make_node("n2", std::nullopt)},
                               {batch[1], make_node("n3", std::nullopt)}}));
       }},
      {"failed", [&] { failing = journal("c4"); },
       [&] { ok(store.failed(failing, Error::api("quota_exceeded", 507))); }},
      {"a statement of another module on the connection",
       [&] { ok(store.set_item(rec("a1").item, true, true)); },
       [&] { sql("UPDATE nodes SET dirty=0 WHERE id='a1'"); }},
      {"a write rolled back", [] {},
       [&] {
         auto tx = ok(store.conn.begin());
         ok(store.put_remote(make_node("gone", "root")));
       }},
      {"a commit of another connection", [] {},
       [&] {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(other, "UPDATE nodes SET dirty=1-dirty WHERE id='a1'", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(other);
       }},
      {"an upsert of another module", [] {},
       [&] {
         sql("INSERT INTO nodes(id,parent,remote,item) VALUES ('a1','root','{}','{}') "
             "ON CONFLICT(id) DO UPDATE SET dirty=1-dirty");
       }},
      {"a replace of another module", [] {},
       [&] { sql("REPLACE INTO nodes SELECT * FROM nodes WHERE id='a1'"); }},
      {"a delete of one row", [] {}, [&] { sql("DELETE FROM nodes WHERE id='a2'"); }},
      {"a delete of every row", [] {}, [&] { sql("DELETE FROM nodes"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::uint64_t before = ok(store.node_generation());
    EXPECT_EQ(ok(store.node_generation()), before);
    c.write();
    EXPECT_GT(ok(store.node_generation()), before);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM nodes"), 0);

  ok(store.put_remote(make_folder("f")));
  ok(store.put_remote(make_node("b", "f")));
  const std::uint64_t before = ok(store.node_generation());
  (void)rec("b");
  ok(store.visible_subtree("f"));
  ok(store.all());
  ok(store.touch_subtree("f"));
  ok(store.changed("b"));
  ok(store.put_remote(make_node("b", "f")));  // unchanged: nothing written
  ok(store.set_meta("k", "v"));
  EXPECT_EQ(ok(store.node_generation()), before);
}

}  // namespace
}  // namespace noreth
