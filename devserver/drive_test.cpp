// The in-memory drive: its tree, change log, snapshot, access and devices, and its routes.
#include "devserver/drive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/hash.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;

// The drive starts empty for every test, with page maxima small enough that a handful of nodes
// already spans pages. A change page holds 3 entries and a snapshot page 2 nodes, however many a
// call asks for, so the tests can pass limits such as 500 or 1000 and still see paging.
struct DriveTest : ::testing::Test {
  Drive drive{Drive::Options{.account = "me", .change_page_max = 3, .snapshot_page_max = 2}};
  // Counts the calls of the drive's change callback, from zero in each test, because the fixture
  // is built anew for each.
  int hints = 0;

  void SetUp() override {
    drive.on_change([this] { ++hints; });
  }

  // Creates a folder that the test needs to exist. A refusal is recorded as a failure with its
  // code, and an empty node is returned so that the test runs on instead of reading a missing
  // value. The node comes back by value as it was at creation, so a test that wants its later
  // state asks the drive again by id.
  DriveNode folder(std::string_view parent, std::string_view name) {
    auto n = drive.create_folder(parent, name);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().code());
    return n.value_or(DriveNode{});
  }
  // Works as folder() does, with the bytes becoming the file's first revision.
  DriveNode file(std::string_view parent, std::string_view name, std::string bytes) {
    auto n = drive.create_file(parent, name, std::move(bytes));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().code());
    return n.value_or(DriveNode{});
  }

  // Every change after the cursor, page by page.
  std::vector<json> feed(std::string cursor) {
    // Reads the feed as a client does: each page's cursor is the start of the next request, until
    // a page says there is no more. With the maximum of 3, a log of 4 changes takes two requests.
    std::vector<json> out;
    for (;;) {
      auto page = drive.changes(cursor, 500);
      EXPECT_TRUE(page.has_value());
      // A refused page ends the loop, since there is no cursor to go on from; the failure is
      // already recorded and the caller gets what was read so far.
      if (!page) return out;
      for (auto& c : (*page)["changes"]) out.push_back(c);
      // The cursor has to move on before the next round, or the same page would be read again
      // without end.
      cursor = (*page)["cursor"];
      if (!(*page)["more"].get<bool>()) return out;
    }
  }

  // Ids of every node of a snapshot, page by page.
  std::vector<std::string> listing(std::optional<std::string> root = std::nullopt) {
    // Collects the ids in the order the drive lists them, so a test can compare both content and
    // order. The root stays the same for every page; only the place to go on from changes.
    std::vector<std::string> ids;
    std::optional<std::string> after;
    for (;;) {
      auto page = drive.snapshot(after, 1000, root);
      EXPECT_TRUE(page.has_value());
      if (!page) return ids;
      for (auto& n : (*page)["nodes"]) ids.push_back(n["id"]);
      if (!(*page)["more"].get<bool>()) return ids;
      // The last id of one page is where the next starts, exclusive of that id. It is read only
      // when more is true, so nothing is assumed about it on the last page.
      after = (*page)["next"];
    }
  }
};

// Turns a result of any value type into one word, "ok" or the refusal's code, so that a wrong
// outcome shows in the failure message by name.
std::string code(const auto& result) {
  return result ? "ok" : result.error().code();
}

// Follows one file through an edit, a rename and a move. The version counts every one of these
// steps, while the content version and the revisions grow with new bytes.
TEST_F(DriveTest, NodesCarryVersionsRevisionsAndTheirJsonForm) {
  DriveNode a = folder("root", "A");
  DriveNode f = file(a.id, "f.txt", "hello");
  // Ids are numbered across folders and files together, starting at n1.
  EXPECT_EQ(a.id, "n1");
  EXPECT_EQ(f.id, "n2");
  EXPECT_EQ(f.version, 1u);
  ASSERT_NE(f.head(), nullptr);
  EXPECT_EQ(f.head()->sha256, hash::sha256_hex("hello"));

  auto edited = drive.edit(f.id, "hello again");
  ASSERT_TRUE(edited);
  // The edit raises both counters from 1 to 2; the rename and the move below take the version on
  // to 3 and 4.
  EXPECT_EQ(edited->version, 2u);
  EXPECT_EQ(edited->content_version, 2u);
  EXPECT_EQ(edited->revisions.size(), 2u);
  auto renamed = drive.rename(f.id, "g.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->version, 3u);
  auto moved = drive.move(f.id, "root");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->version, 4u);

  // The JSON form differs from the calls in one point: a node directly below the root has a null
  // parentId, although the calls name that parent "root". The size is that of the head revision,
  // 11 bytes for "hello again".
  json j = moved->to_json();
  EXPECT_EQ(j["id"], f.id);
  EXPECT_TRUE(j["parentId"].is_null());
  EXPECT_EQ(j["name"], "g.txt");
  EXPECT_EQ(j["kind"], "file");
  EXPECT_EQ(j["size"], 11);
  EXPECT_EQ(j["version"], 4);
  EXPECT_EQ(j["headRevisionId"], moved->head()->id);
  EXPECT_EQ(j["sha256"], hash::sha256_hex("hello again"));
  // The key is absent, not null, while a node is not trashed, so a reader can test for its
  // presence alone.
  EXPECT_FALSE(j.contains("trashedAt"));
  EXPECT_EQ(a.to_json()["parentId"], nullptr);
  EXPECT_FALSE(a.to_json().contains("size"));
  // One call per change: two creations, the edit, the rename and the move.
  EXPECT_EQ(hints, 5);
}

// Each refusal is told by its code, which callers act on, so a changed code is a changed
// interface.
TEST_F(DriveTest, RefusalsAndTheirCodes) {
  DriveNode a = folder("root", "A");
  DriveNode b = folder(a.id, "B");
  DriveNode f = file("root", "f", "x");
  EXPECT_EQ(code(drive.create_folder("root", "A")), "name_taken");
  EXPECT_EQ(code(drive.create_folder("n99", "X")), "not_found");
  // A parent that exists but is a file gets another code than a parent that does not exist.
  EXPECT_EQ(code(drive.create_folder(f.id, "X")), "invalid_parent");
  EXPECT_EQ(code(drive.create_folder("root", "a/b")), "invalid_name");
  EXPECT_EQ(code(drive.create_folder("root", "")), "invalid_name");
  // B lies inside A, so this move would cut both off from the root in a loop; the next line is the
  // shortest such loop, a folder inside itself.
  EXPECT_EQ(code(drive.move(a.id, b.id)), "invalid_parent");
  EXPECT_EQ(code(drive.move(a.id, a.id)), "invalid_parent");
  EXPECT_EQ(code(drive.rename(b.id, "B")), "ok");  // its own name is no clash
  // The file is still at version 1, so an expected version of 7 does not match and the rename is
  // not made.
  EXPECT_EQ(code(drive.patch(f.id, {.name = "g", .version = 7})), "version_conflict");
  EXPECT_EQ(code(drive.trash(f.id, 7)), "version_conflict");
  // A commit names the revision it was based on. "r0" is not the file's head, so the commit is
  // refused and the head stays; that is why f.head(), taken at creation, still matches on the next
  // line.
  EXPECT_EQ(code(drive.commit_revision(f.id, "y", std::string_view("r0"))), "revision_conflict");
  EXPECT_EQ(code(drive.commit_revision(f.id, "y", f.head()->id)), "ok");
  // A folder has no content, so it takes no revision even when no base is named.
  EXPECT_EQ(code(drive.commit_revision(a.id, "y")), "invalid_request");

  auto err = drive.create_folder("root", "A").error();
  EXPECT_EQ(err.status(), 409);
}

// Names are looked up by (parent, name): every change of a node's place must move it in the
// lookup, and trashed nodes must neither clash nor be found.
TEST_F(DriveTest, NamesFollowRenamesMovesAndTheTrash) {
  // The ids matter at the end of this test: A is n1, B is n2 and f is n3.
  DriveNode a = folder("root", "A");
  DriveNode b = folder("root", "B");
  DriveNode f = file(a.id, "f", "x");
  ASSERT_TRUE(drive.rename(f.id, "g").has_value());
  EXPECT_FALSE(drive.find(a.id, "f"));
  EXPECT_EQ(drive.find(a.id, "g").value().id, f.id);
  EXPECT_EQ(code(drive.create_file(a.id, "f", "y")), "ok");  // the old name is free again
  // The renamed file holds its new name in the lookup, and the refused creation uses up no id,
  // which the ids at the end rely on.
  EXPECT_EQ(code(drive.create_file(a.id, "g", "y")), "name_taken");

  ASSERT_TRUE(drive.move(f.id, b.id).has_value());
  EXPECT_FALSE(drive.find(a.id, "g"));
  EXPECT_EQ(drive.find(b.id, "g").value().id, f.id);
  // Files and folders share the names of a parent: a folder cannot take the name of a file beside
  // it.
  EXPECT_EQ(code(drive.create_folder(b.id, "g")), "name_taken");

  // A trashed node (or one below a trashed folder) frees its name and is not found.
  ASSERT_TRUE(drive.trash(f.id).has_value());
  EXPECT_FALSE(drive.find(b.id, "g"));
  DriveNode again = file(b.id, "g", "z");
  EXPECT_EQ(drive.find(b.id, "g").value().id, again.id);
  // The file made just above is not trashed itself; it disappears from the lookup because a folder
  // above it is. A lookup that checked the node alone would still find it.
  ASSERT_TRUE(drive.trash(b.id).has_value());
  EXPECT_FALSE(drive.find(b.id, "g"));
  EXPECT_TRUE(drive.children(b.id).empty());

  // Children of every name, in id order, trashed ones left out.
  DriveNode c = file("root", "c", "1");
  std::vector<std::string> ids;
  for (const auto& n : drive.children("root")) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{a.id, c.id}));  // "n1" < "n6"; B is trashed
}

// A client that got no answer sends the same request again with the same op id. Every second call
// here would be refused if it were judged afresh, so the op id has to be looked up before names,
// versions and revisions are checked.
TEST_F(DriveTest, RepeatedOpIdsAnswerTheFirstResult) {
  auto a1 = drive.create_folder("root", "A", {.op_id = "op1"});
  // Without the op id this would be name_taken.
  auto a2 = drive.create_folder("root", "A", {.op_id = "op1"});
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->id, a2->id);
  EXPECT_EQ(drive.node_of_op("op1"), a1->id);

  auto r1 = drive.patch(a1->id, {.name = "B", .version = 1, .op_id = "op2"});
  // The first patch took the node from version 1 to 2, so the expected version 1 is stale by now.
  // The answer is version 2, not 3: the rename is not made twice.
  auto r2 = drive.patch(a1->id, {.name = "B", .version = 1, .op_id = "op2"});
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->version, 2u);

  DriveNode f = file("root", "f", "x");
  auto c1 = drive.commit_revision(f.id, "y", f.head()->id, "op3");
  // The base is the first revision, which is no longer the head after the first commit. Two
  // revisions, not three, show that the bytes were not added again.
  auto c2 = drive.commit_revision(f.id, "y", f.head()->id, "op3");
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c2->revisions.size(), 2u);

  auto t1 = drive.trash(f.id, c1->version, "op4");
  // The trashing changed the node, so the version expected here is that of before it; the op id
  // alone makes the repeat answer the trashed node.
  auto t2 = drive.trash(f.id, c1->version, "op4");
  ASSERT_TRUE(t1 && t2);
  EXPECT_TRUE(t2->trashed_at.has_value());
}

TEST_F(DriveTest, TheFeedPagesTheLogWithCursors) {
  // A cursor is the log's epoch and a position, joined by a dot. The epoch starts at 1, and
  // position 0 stands before the first change.
  const std::string start = drive.cursor();
  EXPECT_EQ(start, "1.0");
  DriveNode a = folder("root", "A");
  DriveNode f = file(a.id, "f", "x");
  ASSERT_TRUE(drive.rename(f.id, "g"));
  ASSERT_TRUE(drive.trash(a.id));

  // Four changes are in the log and 500 are asked for, but a page holds 3: the cursor stops at 1.3
  // and more is true.
  auto page = drive.changes(start, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["changes"].size(), 3u);  // the page maximum
  EXPECT_EQ((*page)["cursor"], "1.3");
  EXPECT_EQ((*page)["more"], true);
  EXPECT_EQ((*page)["changes"][0]["op"], "upsert");
  EXPECT_EQ((*page)["changes"][0]["nodeId"], a.id);
  EXPECT_EQ((*page)["changes"][2]["node"]["name"], "g");

  // Only one change is left, the trashing of A. The file inside it gets no entry of its own, so a
  // reader of the feed has to apply the trashing to what lies below the folder.
  auto last = drive.changes("1.3", 500);
  ASSERT_TRUE(last);
  ASSERT_EQ((*last)["changes"].size(), 1u);
  EXPECT_TRUE((*last)["changes"][0]["node"].contains("trashedAt"));
  EXPECT_EQ((*last)["more"], false);

  auto small = drive.changes(start, 1);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["changes"].size(), 1u);
  EXPECT_EQ((*small)["cursor"], "1.1");

  // At the end of the log the cursor comes back unchanged, so a client can keep asking with it
  // until something new appears.
  auto empty = drive.changes(drive.cursor(), 500);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["changes"].empty());
  EXPECT_EQ((*empty)["cursor"], drive.cursor());
  EXPECT_EQ((*empty)["more"], false);

  // Besides malformed text, these cover well-formed cursors that the drive never gave out: 1.99
  // lies past the log's end at 4, and 7.1 names an epoch that has not begun.
  for (const char* bad : {"", "x", "1", "1.", "1.99", "7.1", "1.2.3"}) {
    EXPECT_EQ(code(drive.changes(bad, 500)), "invalid_cursor") << bad;
  }
  // A limit above the page maximum is cut down to it, but a limit of 0 is refused.
  EXPECT_EQ(code(drive.changes(start, 0)), "invalid_request");
}

TEST_F(DriveTest, ExpiredCursorsAnswerCursorExpired) {
  folder("root", "A");
  const std::string before = drive.cursor();
  const int hints_before = hints;
  drive.expire_cursors();
  // Expiry changes no node, yet it calls the change callback, so that clients come and find out.
  EXPECT_EQ(hints, hints_before + 1);
  auto expired = drive.changes(before, 500);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), Error::api("cursor_expired", 410));
  // A cursor of an earlier epoch is expired whatever its position, which tells a client to list
  // the drive anew; an epoch still to come is invalid_cursor instead.
  EXPECT_EQ(code(drive.changes("1.0", 500)), "cursor_expired");
  // The epoch goes from 1 to 2 while the position stays at 1: the log is not emptied, only the old
  // cursors stop working.
  EXPECT_EQ(drive.cursor(), "2.1");
  EXPECT_EQ(code(drive.changes(drive.cursor(), 500)), "ok");
}

TEST_F(DriveTest, SnapshotListsVisibleNodesInPages) {
  DriveNode a = folder("root", "A");
  DriveNode b = folder(a.id, "B");
  DriveNode f = file(b.id, "f", "x");
  DriveNode g = file("root", "g", "y");
  DriveNode gone = folder(a.id, "gone");
  file(gone.id, "inner", "z");
  // Trashing the folder hides the file inside it too, so n5 and n6 are both missing from the
  // listings below.
  ASSERT_TRUE(drive.trash(gone.id));

  // Four nodes are visible and a page holds 2, so this page carries n1 and n2, and next is n2.
  auto first = drive.snapshot(std::nullopt, 1000, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["nodes"].size(), 2u);  // the page maximum
  EXPECT_EQ((*first)["more"], true);
  EXPECT_EQ((*first)["next"], (*first)["nodes"][1]["id"]);
  // The snapshot carries a cursor of the change log, from which a client reads the feed on after
  // the listing.
  EXPECT_EQ((*first)["cursor"], drive.cursor());
  EXPECT_EQ((*first)["accessGen"], 0);

  EXPECT_EQ(listing(), (std::vector<std::string>{a.id, b.id, f.id, g.id}));
  // A listing below a root includes the root itself.
  EXPECT_EQ(listing(b.id), (std::vector<std::string>{b.id, f.id}));
  // Three nodes make two pages, n1 with n2 and then n3, so this also shows that the root holds on
  // the second page.
  EXPECT_EQ(listing(a.id), (std::vector<std::string>{a.id, b.id, f.id}));
  EXPECT_EQ(listing("root"), listing());
  EXPECT_EQ(code(drive.snapshot(std::nullopt, 10, std::string_view("n99"))), "not_found");
  // A trashed root is answered like one that never existed.
  EXPECT_EQ(code(drive.snapshot(std::nullopt, 10, std::string_view(gone.id))), "not_found");
  EXPECT_EQ(code(drive.snapshot(std::nullopt, 0, std::nullopt)), "invalid_request");
}

TEST_F(DriveTest, AccessToASubtreeIsWithdrawnAndGranted) {
  DriveNode a = folder("root", "A");
  DriveNode f = file(a.id, "f", "x");
  DriveNode other = folder("root", "other");
  // Taken after the three creations, so that the feed below holds just what the access changes
  // bring about.
  const std::string start = drive.cursor();

  // The drive goes on holding the subtree; it leaves only the account's view, and that is why the
  // edit and the move below still work.
  ASSERT_TRUE(drive.revoke_access(a.id));
  EXPECT_EQ(listing(), (std::vector<std::string>{other.id}));
  // A node that exists but is out of the account's view is forbidden, where an unknown or trashed
  // one is not_found.
  EXPECT_EQ(code(drive.snapshot(std::nullopt, 10, std::string_view(f.id))), "forbidden");
  ASSERT_TRUE(drive.edit(f.id, "unseen"));  // not in the account's log
  // For the account, a node moved into the hidden subtree is gone, so the feed tells it as a
  // delete without the node.
  ASSERT_TRUE(drive.move(other.id, a.id));  // leaves the account's view
  ASSERT_TRUE(drive.grant_access(a.id));
  EXPECT_EQ(drive.access_gen(), 2u);

  // Three entries come of five calls: the withdrawal with generation 1, the delete, and the grant
  // with generation 2. The edit inside the hidden folder left none.
  auto changes = feed(start);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["op"], "access");
  EXPECT_EQ(changes[0]["nodeId"], a.id);
  EXPECT_TRUE(changes[0]["node"].is_null());
  EXPECT_EQ(changes[0]["access"], (json{{"scope", "node"}, {"gen", 1}, {"userId", "me"}}));
  EXPECT_EQ(changes[1]["op"], "delete");
  EXPECT_EQ(changes[1]["nodeId"], other.id);
  EXPECT_TRUE(changes[1]["node"].is_null());
  EXPECT_EQ(changes[2]["op"], "access");
  // The grant carries the folder alone. Nothing in the feed speaks of f or of the node moved in
  // meanwhile, so a client has to list the subtree again, as the last line of this test does.
  EXPECT_EQ(changes[2]["node"]["id"], a.id);
  EXPECT_EQ(changes[2]["access"]["gen"], 2);
  EXPECT_EQ(listing(a.id), (std::vector<std::string>{a.id, f.id, other.id}));
}

TEST_F(DriveTest, AccessToTheSpace) {
  const std::string start = drive.cursor();
  drive.space_access_changed("someone");
  // While the space is lost, the feed, the snapshot and the registration of devices are all
  // refused, before the cursor or the body matters.
  drive.lose_space();
  EXPECT_EQ(drive.changes(start, 10).error(), Error::api("space_access_lost", 403));
  EXPECT_EQ(code(drive.snapshot(std::nullopt, 10, std::nullopt)), "space_access_lost");
  EXPECT_EQ(code(drive.register_device({{"id", "u"}, {"name", "n"}, {"platform", "linux"}})),
            "space_access_lost");
  drive.regain_space();
  // The cursor of before the loss still reads. The loss itself left no entry and raised no
  // generation: the other user's change is generation 1 and the regained space generation 2.
  auto changes = feed(start);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["access"]["userId"], "someone");
  EXPECT_EQ(changes[1]["nodeId"], "root");
  EXPECT_EQ(changes[1]["access"], (json{{"scope", "space"}, {"gen", 2}, {"userId", "me"}}));
}

TEST_F(DriveTest, DevicesKeepTheirIdPerUuid) {
  // The id in the body is the client's own and is the key of the device; the service answers with
  // a short id of its own.
  json body = {{"id", "uuid-1"}, {"name", "Laptop"}, {"platform", "linux"}, {"appVersion", "1"}};
  auto first = drive.register_device(body);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["device_id"], "d1");
  EXPECT_EQ((*first)["device"]["id"], "d1");
  body["name"] = "Renamed";
  // The same client id keeps d1, while the description is replaced by the new one and the
  // registration is counted.
  auto again = drive.register_device(body);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["device_id"], "d1");
  auto other = drive.register_device({{"id", "uuid-2"}, {"name", "x"}, {"platform", "linux"}});
  ASSERT_TRUE(other);
  // This is d2, not d3: registering the first device again used up no number.
  EXPECT_EQ((*other)["device_id"], "d2");
  ASSERT_EQ(drive.devices().size(), 2u);
  EXPECT_EQ(drive.devices().at("uuid-1").registrations, 2);
  EXPECT_EQ(drive.devices().at("uuid-1").description["name"], "Renamed");
  // A body without an id is refused, and so is one that is not an object at all.
  EXPECT_EQ(code(drive.register_device({{"name", "x"}, {"platform", "linux"}})), "invalid_request");
  EXPECT_EQ(code(drive.register_device(json::array())), "invalid_request");
}

// ---- over HTTP ----

struct DriveRoutesTest : ::testing::Test {
  // Port 0 lets the system choose a free port, which the client then asks the server for. No data
  // directory is given, so the drive lives in memory only. A snapshot page of 1 makes any second
  // node start a new page.
  void SetUp() override {
    Server::Options options{.port = 0, .tokens = {"t"}, .keepalive = Millis(60'000)};
    options.drive.snapshot_page_max = 1;
    server = Server::start(options).value();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_default_headers({{"Authorization", "Bearer t"}});
  }
  // Checks the status and gives the parsed body, for refusals too, since they answer JSON as well.
  // Without any answer it records a failure and gives null.
  json get(const std::string& path, int status = 200) {
    auto res = client->Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << res->body;
    return json::parse(res->body);
  }
  // Sends a JSON value, so the body is well-formed by construction; a test of malformed input has
  // to call the client itself.
  json post(const std::string& path, const json& body, int status = 200) {
    auto res = client->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << res->body;
    return json::parse(res->body);
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(DriveRoutesTest, FeedSnapshotAndDevices) {
  // The tree is changed directly on the server's drive, without a request, so what follows tests
  // the reading routes alone.
  auto a = server->with_drive([](Drive& d) { return d.create_folder("root", "A"); });
  ASSERT_TRUE(a);
  server->with_drive([&](Drive& d) { return d.create_file(a->id, "f", "x"); });

  json page = get("/v1/drive/changes?cursor=1.0&limit=1&device=d1");
  EXPECT_EQ(page["changes"].size(), 1u);
  EXPECT_EQ(page["cursor"], "1.1");
  EXPECT_EQ(page["more"], true);
  // The cursor is required: leaving it out is an error, not a way to read from the start.
  EXPECT_EQ(get("/v1/drive/changes?limit=1", 400), (json{{"code", "invalid_request"}}));
  EXPECT_EQ(get("/v1/drive/changes?cursor=1.0&limit=x", 400)["code"], "invalid_request");
  server->with_drive([](Drive& d) { d.expire_cursors(); });
  EXPECT_EQ(get("/v1/drive/changes?cursor=1.0", 410), (json{{"code", "cursor_expired"}}));

  // The limit of 1000 is cut to the page maximum of 1, so the page has only A, and next is A's id.
  json snap = get("/v1/drive/sync/snapshot?limit=1000");
  EXPECT_EQ(snap["nodes"].size(), 1u);
  EXPECT_EQ(snap["more"], true);
  // Going on after A, with A as the root, leaves just the file inside it.
  json next =
      get("/v1/drive/sync/snapshot?after=" + snap["next"].get<std::string>() + "&root=" + a->id);
  EXPECT_EQ(next["nodes"][0]["name"], "f");
  EXPECT_EQ(get("/v1/drive/sync/snapshot?root=n77", 404)["code"], "not_found");

  json device = post("/v1/drive/devices", {{"id", "u1"}, {"name", "pc"}, {"platform", "linux"}});
  EXPECT_EQ(device["device_id"], "d1");
  EXPECT_EQ(post("/v1/drive/devices", {{"name", "pc"}}, 400)["code"], "invalid_request");
  // Sent by hand because post() cannot produce broken JSON; the server has to answer 400 to it.
  auto bad = client->Post("/v1/drive/devices", "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(DriveRoutesTest, TreeChangesAnnounceHints) {
  // Compared with the number before, so the test does not depend on where the sequence starts.
  const auto before = server->with_state([](State& s) { return s.hint_seq; });
  auto a = server->with_drive([](Drive& d) { return d.create_folder("root", "A"); });
  ASSERT_TRUE(a);
  server->with_drive([&](Drive& d) { return d.rename(a->id, "B"); });
  EXPECT_EQ(server->with_state([](State& s) { return s.hint_seq; }), before + 2);
  // Announces without any change of the drive and returns the new number, the third after the two
  // tree changes.
  EXPECT_EQ(server->notify_hint(), before + 3);
}

TEST_F(DriveRoutesTest, DevRouteChangesTheDrive) {
  json a = post("/dev/drive", {{"op", "create_folder"}, {"parent", "root"}, {"name", "A"}});
  const std::string id = a["id"];
  json f = post("/dev/drive",
                {{"op", "create_file"}, {"parent", id}, {"name", "f"}, {"content", "abc"}});
  EXPECT_EQ(f["size"], 3);
  EXPECT_EQ(post("/dev/drive", {{"op", "edit"}, {"id", f["id"]}, {"content", "abcd"}})["size"], 4);
  EXPECT_EQ(post("/dev/drive", {{"op", "rename"}, {"id", id}, {"name", "B"}})["name"], "B");
  // The file leaves the folder before that folder is trashed further down; left inside, it would
  // be hidden with it.
  EXPECT_EQ(post("/dev/drive", {{"op", "move"}, {"id", f["id"]}, {"parent", "root"}})["parentId"],
            nullptr);
  EXPECT_EQ(post("/dev/drive", {{"op", "list"}, {"parent", "root"}})["nodes"].size(), 2u);
  // Answers the node as it now is, with its trash time, while the operations on access, space and
  // cursors answer an empty object.
  EXPECT_TRUE(post("/dev/drive", {{"op", "trash"}, {"id", id}}).contains("trashedAt"));
  EXPECT_EQ(post("/dev/drive", {{"op", "revoke_access"}, {"id", f["id"]}}), json::object());
  EXPECT_EQ(post("/dev/drive", {{"op", "grant_access"}, {"id", f["id"]}}), json::object());
  // The order counts: the space is regained right after it is lost, so the operations that follow
  // meet a drive the account can use.
  for (const char* op : {"lose_space", "regain_space", "expire_cursors"}) {
    EXPECT_EQ(post("/dev/drive", {{"op", op}}), json::object()) << op;
  }
  EXPECT_EQ(post("/dev/drive", {{"op", "space_access_changed"}, {"userId", "x"}}), json::object());
  EXPECT_EQ(post("/dev/drive", {{"op", "nope"}}, 400)["code"], "invalid_request");
  EXPECT_EQ(post("/dev/drive", {{"op", "trash"}, {"id", "n99"}}, 404)["code"], "not_found");
  // The withdrawal, the grant, the regained space and the other user's change raise the generation
  // by one each; losing the space and expiring the cursors do not.
  EXPECT_EQ(server->with_drive([](Drive& d) { return d.access_gen(); }), 4u);
}

// The combined open and commit answer one item per entry, in the order asked: its key or id with
// what the single request answers (the ticket the service holds, the node it made), or the
// refusal's code and status. A repeated op id or upload id answers what the first one made.
TEST_F(DriveRoutesTest, CombinedOpenAndCommitAnswerEveryEntryInOrder) {
  // Entry b lacks a name and is refused on its own, without stopping the others. Entry a2 repeats
  // the op id of a, and c is the only one that announces bytes.
  const json files = {{{"key", "a"}, {"name", "a.txt"}, {"size", 0}, {"op_id", "op-a"}},
                      {{"key", "b"}, {"size", 0}},
                      {{"key", "c"}, {"name", "c.txt"}, {"size", 3}},
                      {{"key", "a2"}, {"name", "a.txt"}, {"size", 0}, {"op_id", "op-a"}},
                      {{"key", "d"}, {"name", "d.txt"}, {"size", 0}}};
  const json opened = post("/v1/drive/uploads/batch", {{"files", files}})["items"];
  ASSERT_EQ(opened.size(), files.size());
  EXPECT_EQ(opened[1],
            (json{{"key", "b"}, {"ok", false}, {"code", "invalid_request"}, {"status", 400}}));
  // Holds the ids of the four opened uploads without a place for the refused b: ids[0] is a,
  // ids[1] is c, ids[2] is a2 and ids[3] is d.
  std::vector<std::string> ids;
  for (const std::size_t i : {0, 2, 3, 4}) {
    ASSERT_EQ(opened[i]["ok"], true) << i;
    EXPECT_EQ(opened[i]["key"], files[i]["key"]) << i;
    const std::string id = opened[i]["ticket"]["upload"]["id"];
    // The ticket in the combined answer has to equal what a request for that one upload gives.
    EXPECT_EQ(opened[i]["ticket"], get("/v1/drive/uploads/" + id)) << i;
    ids.push_back(id);
  }
  // The repeated op id opened no second upload.
  EXPECT_EQ(ids[2], ids[0]);
  EXPECT_EQ(opened[2]["ticket"]["upload"]["mode"], "put");
  EXPECT_EQ(opened[4]["ticket"]["upload"]["mode"], "empty");

  // No bytes were sent for c, so its commit has to fail between two that succeed. The first upload
  // appears twice, the second time without its op id, so there the upload id alone has to find the
  // node already made.
  const json listed = {{{"id", ids[0]}, {"op_id", "op-a"}},
                       {{"id", "u404"}},
                       {{"id", ids[1]}},
                       {{"id", ids[3]}},
                       {{"id", ids[0]}},
                       {{"name", "no id"}}};
  const json committed = post("/v1/drive/uploads/commit", {{"items", listed}})["items"];
  ASSERT_EQ(committed.size(), listed.size());
  // Reads the node from the drive itself, so the answer is compared with what is kept and not with
  // another answer.
  const auto node_json = [&](const json& item) {
    return server->with_drive(
        [&](Drive& d) { return d.node(item["node"]["id"].get<std::string>())->to_json(); });
  };
  for (const std::size_t i : {0, 3, 4}) {
    ASSERT_EQ(committed[i]["ok"], true) << i;
    EXPECT_EQ(committed[i]["id"], listed[i]["id"]) << i;
    EXPECT_EQ(committed[i]["node"], node_json(committed[i])) << i;
  }
  EXPECT_EQ(committed[0]["node"]["name"], "a.txt");
  EXPECT_EQ(committed[3]["node"]["name"], "d.txt");
  // The second commit answers the node of the first instead of a refusal or a second file of that
  // name.
  EXPECT_EQ(committed[4]["node"], committed[0]["node"]);
  EXPECT_EQ(committed[1],
            (json{{"id", "u404"}, {"ok", false}, {"code", "not_found"}, {"status", 404}}));
  EXPECT_EQ(committed[2],
            (json{{"id", ids[1]}, {"ok", false}, {"code", "upload_incomplete"}, {"status", 409}}));
  // An entry without an id still gets its item, with a null id, so the items stay in step with the
  // entries.
  EXPECT_EQ(committed[5],
            (json{{"id", nullptr}, {"ok", false}, {"code", "not_found"}, {"status", 404}}));
}

// A scripted fault first lets skip requests pass, then answers times requests itself, and after
// that is used up. With 1 and 1, the first request gets the real answer, the second the 500 and
// the third the real answer again. The path is scripted without its query and still matches
// requests that have one.
TEST_F(DriveRoutesTest, FaultsCanLetRequestsThroughFirst) {
  server->script("GET", "/v1/drive/changes",
                 Fault{.status = 500, .body = R"({"code":"boom"})", .times = 1, .skip = 1});
  get("/v1/drive/changes?cursor=1.0");
  get("/v1/drive/changes?cursor=1.0", 500);
  get("/v1/drive/changes?cursor=1.0");
}

}  // namespace
}  // namespace noreth::devserver
