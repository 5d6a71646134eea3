// Client changes of the item interface: names, op ids, claims, the journaled operation, item and
// change feed, replays, refusals, the shared journaling steps, and the source that is copied.
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/records/requests.hpp"
#include "base/hash.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::make_folder;
using testing::make_node;

// The defaults of create, modify and remove below, one each, so that one change of each kind can
// share a test. A second change of the same kind must name its own id.
constexpr const char* kOp1 = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOp2 = "1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOp3 = "2f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Starts each test with a small tree: A holds A-sub and viewer-file, A-sub holds f, and "file"
// lies at the top with version 3 and revision "rev-3". The viewer role on viewer-file is there for
// the role refusals.
struct ItemChangesTest : testing::FakeEngineTest {
  void SetUp() override {
    auto store = engine->db();
    Node viewer = make_node("viewer-file", "A");
    viewer.role = "viewer";
    for (const Node& n : {make_folder("A"), make_folder("A-sub", "A"), make_node("f", "A-sub"),
                          make_node("file", std::nullopt, "file", 3, "rev-3"), viewer}) {
      ASSERT_TRUE(store->put_remote(n).has_value());
    }
  }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir.path() / name;
    // The stream is a temporary, so it is flushed and closed before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static Create create(std::string name, std::string kind = "file", std::string parent = "root",
                       std::string op = kOp1) {
    Create c;
    c.parent = std::move(parent);
    c.name = std::move(name);
    c.kind = std::move(kind);
    c.op_id = std::move(op);
    return c;
  }
  // The version must be the item's current one to pass, so 3 for "file" and, after one rename, 4.
  static Modify modify(std::string id, std::uint64_t version, std::string op = kOp2) {
    Modify m;
    m.id = std::move(id);
    m.base_version = version;
    m.op_id = std::move(op);
    return m;
  }
  static Delete remove(std::string id, std::uint64_t version, std::string op = kOp3) {
    return Delete{std::move(id), version, std::move(op)};
  }
  Operation operation(const std::string& op_id) {
    return engine->db()->operation(op_id).value().value().operation;
  }
  std::int64_t count(const std::string& sql) {
    auto store = engine->db();
    auto st = store->conn.prepare(sql).value();
    EXPECT_TRUE(st.step().value());
    return st.int64(0).value();
  }
  // Counts directory entries, so a copy left behind by a refused change shows up whatever its
  // name.
  std::size_t spooled_files() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(engine->spool_dir()), fs::directory_iterator()));
  }
  // Every row a create writes, in the order written, times masked.
  static std::string every_row(Store& s) {
    // Matches a UTC time with or without a fraction of a second, as two runs seldom share one.
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
    std::string out;
    for (const char* q :
         {"SELECT rowid||'|'||id||'|'||parent||'|'||remote||'|'||item||'|'||dirty||'|'||visible "
          "FROM nodes ORDER BY rowid",
          "SELECT seq||'|'||id FROM changes ORDER BY seq",
          "SELECT seq||'|'||op_id||'|'||node_id||'|'||payload||'|'||result||'|'||pending "
          "FROM operations ORDER BY seq",
          "SELECT name||'|'||seq FROM sqlite_sequence ORDER BY name"}) {
      // In SQL a NULL operand makes the whole joined text NULL, so the columns joined above must
      // hold values.
      auto st = s.conn.prepare(q).value();
      while (st.step().value()) out += st.text(0).value() + "\n";
    }
    return std::regex_replace(out, time, "T");
  }
  // Every row of the tables a change writes, to show that a refusal wrote nothing.
  std::string state() {
    auto store = engine->db();
    std::string out;
    for (const char* sql : {"SELECT id||item||dirty||visible FROM nodes ORDER BY id",
                            "SELECT id FROM changes ORDER BY seq", "SELECT op_id FROM operations"}) {
      // Times are left as they are here: a refusal must not even touch a modification time.
      auto st = store->conn.prepare(sql).value();
      while (st.step().value()) out += st.text(0).value() + "\n";
    }
    return out;
  }
};

TEST(ItemNames, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The accented letter takes two bytes, so the cases of 512 and 513 letters show that bytes are
  // counted. The name with a NUL is built with its length, since a plain literal would end at "a".
  for (const Case& c : {Case{std::string(1024, 'a'), true}, Case{std::string(1025, 'a'), false},
                        Case{[] { std::string s; for (int i = 0; i < 512; ++i) s += "\xc3\xa9"; return s; }(), true},
                        Case{[] { std::string s; for (int i = 0; i < 513; ++i) s += "\xc3\xa9"; return s; }(), false},
                        Case{"", false}, Case{".", false}, Case{"..", false}, Case{"a/b", false},
                        Case{std::string("a\0b", 3), false}, Case{".hidden", true},
                        Case{"...", true}, Case{"with space", true}}) {
    // The size is printed in place of the name, which may be a thousand bytes long or contain a
    // NUL.
    EXPECT_EQ(engine::valid_name(c.name).has_value(), c.ok) << c.name.size();
    if (!c.ok) {
      EXPECT_EQ(engine::valid_name(c.name).error(), Error::invalid("Invalid file name"));
    }
  }
}

TEST_F(ItemChangesTest, CreateJournalsAFileUnderItsProvisionalId) {
  const fs::path source = write("source.txt", "hello");
  Create request = create("new.txt");
  request.source_path = source.string();
  // Subscribed before the create, so that its events are there to be read afterwards.
  auto events = engine->subscribe();

  auto made = engine->create(request);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->id, std::string("local:") + kOp1);
  EXPECT_EQ(made->parent, "root");
  EXPECT_EQ(made->size, 5u);
  EXPECT_EQ(made->version, 1u);
  EXPECT_EQ(made->content_version, 1u);
  EXPECT_EQ(made->state, "uploading");
  // The answer must be what a later lookup gives, not only a copy of the request.
  EXPECT_EQ(engine->db()->item(made->id), Result<Item>(*made));

  const Record record = engine->db()->record(made->id).value().value();
  EXPECT_TRUE(record.dirty);
  // The same top level that the item calls "root" is an absent parent in the stored node.
  EXPECT_EQ(record.remote.parent_id, std::nullopt);
  EXPECT_EQ(record.remote.sha256, hash::sha256_hex("hello"));

  const Operation op = operation(kOp1);
  EXPECT_EQ(op.action, "create");
  EXPECT_EQ(op.node_id, made->id);
  EXPECT_EQ(op.item, *made);
  // A new item has nothing to be based on, so version and revision keep their defaults.
  EXPECT_EQ(op.base_version, 0u);
  EXPECT_EQ(op.base_revision_id, std::nullopt);
  EXPECT_EQ(op.sha256, hash::sha256_hex("hello"));
  ASSERT_TRUE(op.spool);
  EXPECT_EQ(testing::read_file(*op.spool), "hello");
  EXPECT_EQ(op.origin, std::nullopt);
  EXPECT_EQ(op.priority, 0u);
  // This stored result is what the replay further down is answered from.
  EXPECT_EQ(engine->db()->operation_result(kOp1).value(), made->to_value());

  // Emitted, and the executor lane has a wake-up waiting.
  std::vector<std::string> names;
  while (auto e = events.try_recv()) names.emplace_back((*e)->name());
  EXPECT_EQ(names, (std::vector<std::string>{"changed", "status"}));
  // try_take uses up the waiting wake-up, so it proves that one was set since the last take.
  EXPECT_TRUE(engine->executor_wake.try_take());

  // A replay answers the stored item and queues nothing more.
  std::ofstream(source, std::ios::app) << " again";
  // The source now reads "hello again". A replay that copied it anew would answer another size or
  // overwrite the spooled file.
  EXPECT_EQ(engine->create(request), Result<Item>(*made));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(testing::read_file(*op.spool), "hello");
}

// The two cases where source and kind do not match up: a folder given a source, which is ignored,
// and a file given none, which still gets a spooled copy with a size and hash.
TEST_F(ItemChangesTest, FoldersAreNeverSpooledAndFilesWithoutSourceAreEmpty) {
  Create folder = create("dir", "folder", "A", kOp1);
  folder.source_path = write("ignored", "x").string();
  auto dir_item = engine->create(folder);
  ASSERT_TRUE(dir_item);
  EXPECT_EQ(dir_item->parent, "A");
  EXPECT_EQ(operation(kOp1).spool, std::nullopt);
  EXPECT_EQ(spooled_files(), 0u);

  // Under the new folder, by its provisional id.
  auto empty = engine->create(create("empty", "file", dir_item->id, kOp2));
  ASSERT_TRUE(empty);
  // The provisional id stands as it is, because no alias leads from it to another one yet.
  EXPECT_EQ(empty->parent, dir_item->id);
  const Operation op = operation(kOp2);
  ASSERT_TRUE(op.spool);
  // The upload step finds a file to read here too, though it has no bytes.
  EXPECT_EQ(fs::file_size(*op.spool), 0u);
  EXPECT_EQ(op.sha256, hash::sha256_hex(""));
}

TEST_F(ItemChangesTest, CreateRefusalsStoreNothing) {
  struct Case {
    const char* what;
    Create request;
    Error error;
  };
  // The last two requests are wrong in two ways at once, so the error returned shows which check
  // comes first. All but two share one op id, which works because a refusal stores no result under
  // it.
  const Case cases[] = {
      {"op id", create("a", "file", "root", "op-1"), Error::invalid("op_id must be a UUID")},
      {"name", create("a/b"), Error::invalid("Invalid file name")},
      {"kind", create("a", "link"), Error::invalid("kind must be file or folder")},
      {"file parent", create("a", "file", "file"), Error::invalid("Parent must be folder")},
      {"missing parent", create("a", "file", "nope"), Error::api("not_found", 404)},
      {"op id before name", create("", "file", "root", "x"), Error::invalid("op_id must be a UUID")},
      {"name before kind", create("", "link"), Error::invalid("Invalid file name")},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    EXPECT_EQ(engine->create(c.request), Result<Item>(fail(c.error))) << c.what;
  }
  // A source that is no regular file.
  Create from_dir = create("a");
  // A directory resolves like any path and is refused only by the spooling step. By then the claim
  // is held, so this also covers a failure after it.
  from_dir.source_path = dir.path().string();
  EXPECT_EQ(engine->create(from_dir),
            Result<Item>(fail(Error::invalid("Only regular files can be uploaded"))));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(spooled_files(), 0u);
  // Nothing was queued, so the executor lane must not be woken.
  EXPECT_FALSE(engine->executor_wake.try_take());
}

TEST_F(ItemChangesTest, AFailedJournalRemovesTheSpooledCopy) {
  // The item's row is written before the operation's, so aborting the second insert leaves a
  // half-written change that the rollback has to undo.
  ASSERT_TRUE(engine->db()->conn.exec(
      "CREATE TEMP TRIGGER no_ops BEFORE INSERT ON main.operations "
      "BEGIN SELECT RAISE(ABORT,'injected failure'); END"));
  const std::string before = state();
  Create request = create("new.txt");
  request.source_path = write("source.txt", "hello").string();
  auto made = engine->create(request);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), Error::Kind::Database);
  EXPECT_EQ(state(), before);
  // By the time of the failure "hello" had been copied, so an empty directory shows the copy was
  // taken away again.
  EXPECT_EQ(spooled_files(), 0u);
  // The claim must go on the failing path as well, or a retry with the same op id would be refused
  // from then on.
  EXPECT_TRUE(engine->claims.client.empty());
}

TEST_F(ItemChangesTest, AClaimedOpIdIsRefusedAtOnce) {
  Create request = create("new.txt");
  request.source_path = write("source.txt", "hello").string();
  // A value that create() would not return here, so that the comparison below fails if the second
  // call did not run.
  Result<Item> second = fail(Error::invalid("not run"));
  // The second call runs while the first is between its check of the source and its copy.
  engine->client_spool_probes.after_check = [&] {
    // Joined inside the probe, while the first call waits in its copy. This ends only if the
    // second call is refused without waiting for the first, so a blocking claim would hang the
    // test.
    std::thread other([&] { second = engine->create(request); });
    other.join();
  };
  auto first = engine->create(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(second, Result<Item>(fail(Error::api("op_in_progress", 409))));
  // The refused call left nothing behind, and the first one carried on undisturbed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_TRUE(engine->claims.client.empty());

  // A claim is its own: a held one refuses, a dropped one frees the id.
  {
    auto held = engine->claim("k");
    ASSERT_TRUE(held);
    // Being refused must not free the key that `held` still owns.
    EXPECT_EQ(engine->claim("k").error(), Error::api("op_in_progress", 409));
  }
  EXPECT_TRUE(engine->claim("k").has_value());
}

// Follows the counters through two changes of one item: version goes 3, 4, 5, while
// content_version goes 0, 0, 1, as only the second change brings content.
TEST_F(ItemChangesTest, ModifyRenamesMovesAndReplacesContent) {
  Modify rename = modify("file", 3, kOp1);
  rename.name = "renamed.txt";
  auto renamed = engine->modify(rename);
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "renamed.txt");
  EXPECT_EQ(renamed->version, 4u);
  EXPECT_EQ(renamed->content_version, 0u);
  EXPECT_EQ(renamed->state, "uploading");
  Operation op = operation(kOp1);
  EXPECT_EQ(op.action, "modify");
  // A rename copies no file, so the operation has neither a path nor a hash.
  EXPECT_EQ(op.spool, std::nullopt);
  EXPECT_EQ(op.sha256, std::nullopt);
  EXPECT_TRUE(op.name_changed);
  EXPECT_FALSE(op.parent_changed);
  EXPECT_EQ(op.base_version, 3u);
  // No base node was passed, so the revision comes from the stored record.
  EXPECT_EQ(op.base_revision_id, "rev-3");

  // The stored node still has version 3; the item has 4, which the next change must name.
  Modify content = modify("file", 4, kOp2);
  content.source_path = write("new content", "0123456789abc").string();
  content.parent = "A";
  auto changed = engine->modify(content);
  ASSERT_TRUE(changed) << changed.error().display();
  // The new content has 13 characters, where the node began at 3 bytes.
  EXPECT_EQ(changed->size, 13u);
  EXPECT_EQ(changed->content_version, 1u);
  EXPECT_EQ(changed->version, 5u);
  EXPECT_EQ(changed->parent, "A");
  op = operation(kOp2);
  EXPECT_FALSE(op.name_changed);
  EXPECT_TRUE(op.parent_changed);
  // Still 3 although the request named 4: the base follows the stored node, which a queued change
  // leaves as it was.
  EXPECT_EQ(op.base_version, 3u);
  EXPECT_EQ(op.sha256, hash::sha256_hex("0123456789abc"));
  EXPECT_EQ(engine->db()->item("file").value().parent, "A");
}

TEST_F(ItemChangesTest, ModifyRefusalsStoreNothing) {
  // Sets all three optional fields at once, so a case in the table shows which of them it leaves
  // out.
  auto with = [](Modify m, std::optional<std::string> name, std::optional<std::string> parent,
                 std::optional<std::string> source) {
    m.name = std::move(name);
    m.parent = std::move(parent);
    m.source_path = std::move(source);
    return m;
  };
  const std::string src = write("src", "x").string();
  struct Case {
    const char* what;
    Modify request;
    Error error;
  };
  // "stale" names version 2 where the item has 3. A-sub lies below A, so moving A into it would
  // cut both off from the tree. The cases can share an op id because none of them is stored.
  const Case cases[] = {
      {"op id", modify("A", 1, "op"), Error::invalid("op_id must be a UUID")},
      {"name", with(modify("A", 1), "..", std::nullopt, std::nullopt),
       Error::invalid("Invalid file name")},
      {"stale", modify("file", 2), Error::api("version_conflict", 409)},
      {"viewer", modify("viewer-file", 1), Error::api("role", 403)},
      {"into itself", with(modify("A", 1), std::nullopt, "A", std::nullopt),
       Error::invalid("Invalid destination")},
      {"into own child", with(modify("A", 1), std::nullopt, "A-sub", std::nullopt),
       Error::invalid("Invalid destination")},
      {"folder content", with(modify("A", 1), std::nullopt, std::nullopt, src),
       Error::invalid("Folder content")},
      {"missing", modify("nope", 1), Error::api("not_found", 404)},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    EXPECT_EQ(engine->modify(c.request), Result<Item>(fail(c.error))) << c.what;
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(spooled_files(), 0u);
}

TEST_F(ItemChangesTest, DeleteHidesTheSubtreeOnceAndReplaysQuietly) {
  // Taken before the delete, so the feed read from it holds just the changes made in this test.
  const std::string anchor = engine->db()->anchor().value();
  // A is at version 1. This refusal and the next use the same op id as the delete that works, so
  // they also show that a refused id stays free.
  EXPECT_EQ(engine->delete_item(remove("A", 2)),
            Result<void>(fail(Error::api("version_conflict", 409))));
  EXPECT_EQ(engine->delete_item(remove("viewer-file", 1)),
            Result<void>(fail(Error::api("role", 403))));
  ASSERT_TRUE(engine->delete_item(remove("A", 1)));
  EXPECT_TRUE(engine->executor_wake.try_take());
  const Operation op = operation(kOp3);
  EXPECT_EQ(op.action, "delete");
  EXPECT_EQ(op.node_id, "A");
  EXPECT_EQ(op.spool, std::nullopt);
  EXPECT_EQ(engine->db()->operation_result(kOp3).value(), json::object());
  EXPECT_EQ(engine->db()->item("A").error(), Error::api("not_found", 404));
  // f lies two levels below A, so hiding has to reach past the direct children.
  EXPECT_EQ(engine->db()->item("f").error(), Error::api("not_found", 404));

  const LocalChanges feed = engine->db()->changes(anchor).value();
  // A set, because the order within the feed is not what is tested. viewer-file is in it although
  // its own delete was refused: the role is checked on the item named, not on what lies below it.
  std::set<std::string> deleted(feed.deleted.begin(), feed.deleted.end());
  EXPECT_EQ(deleted, (std::set<std::string>{"A", "A-sub", "f", "viewer-file"}));

  // The same op id again: success, nothing new; another change under that id: not an item.
  const std::string after = state();
  // No such item exists and the version is made up; the stored result is found before either is
  // looked at.
  EXPECT_TRUE(engine->delete_item(remove("gone-anyway", 99)));
  EXPECT_EQ(state(), after);
  // A delete stores an empty object, which cannot be read as an item, so the create gets that
  // error and not a made-up answer.
  EXPECT_EQ(engine->create(create("x", "file", "root", kOp3)).error().kind(), Error::Kind::Json);
  EXPECT_EQ(engine->delete_item(remove("file", 3, "nope")),
            Result<void>(fail(Error::invalid("op_id must be a UUID"))));
}

// Calls the three steps as a folder pass would, with an origin and a priority, and then drops the
// transaction to show that none of them commits by itself.
TEST_F(ItemChangesTest, SharedStepsJournalInTheCallersTransaction) {
  const std::string before = state();
  {
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    auto made =
        Engine::enqueue_create(*store, create("from-folder", "folder"), nullptr, "folder-1", 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->second.origin, "folder-1");
    EXPECT_EQ(made->second.priority, 1u);
    // Its revision differs from the stored "rev-3", so the check below can tell which of the two
    // was used.
    Node base = make_node("file", std::nullopt, "file", 3, "base-rev");
    auto modified = Engine::enqueue_modify(*store, modify("file", 3), nullptr, &base, "folder-1", 1);
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->second.base_revision_id, "base-rev");
    // Works on the same open transaction as the two changes above, each under its own op id.
    auto deleted = Engine::enqueue_delete(*store, remove("A", 1), "folder-1", 0);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->origin, "folder-1");
    // No commit: everything rolls back.
  }
  EXPECT_EQ(state(), before);
}

// A create made before the store is taken writes, once queued, exactly what enqueue_create
// writes (times aside: each takes its own), with the texts made for it while its parent
// resolves as it did: at the top, below a folder, a folder, through the general steps when its
// id has a row already, made again for a parent known by its alias by then. A parent that is
// no folder refuses it with nothing written.
TEST_F(ItemChangesTest, AMadeCreateWritesWhatEnqueueCreateWrites) {
  struct Case {
    const char* name;
    Create request;
    // Run inside the transaction after the create was made, so it stands for a change that came in
    // between.
    std::function<void(Store&)> before;
    std::optional<Error> error;
    bool as_made;  // the node's texts are the ones made ahead
  };
  const auto nothing = [](Store&) {};
  // In the alias case the texts are made for "local:p", but the parent resolves to "A" when
  // queued, so they must be made again. In the case with a row, the id already lies below A-sub
  // and has to end up below A.
  const Case cases[] = {
      {"at the top", create("top.txt"), nothing, std::nullopt, true},
      {"below a folder", create("in.txt", "file", "A"), nothing, std::nullopt, true},
      {"a folder", create("sub", "folder", "A"), nothing, std::nullopt, true},
      {"an id with a row", create("again.txt", "file", "A"),
       [](Store& s) { ASSERT_TRUE(s.put_remote(make_node(std::string("local:") + kOp1, "A-sub"))); },
       std::nullopt, true},
      {"below a parent known by its alias", create("moved.txt", "file", "local:p"),
       [](Store& s) { ASSERT_TRUE(s.conn.execute("INSERT INTO aliases VALUES ('local:p','A')")); },
       std::nullopt, false},
      {"below a file", create("x.txt", "file", "file"), nothing,
       Error::invalid("Parent must be folder"), false},
  };
  const auto rows = [](Store& s) { return every_row(s); };
  // No such file exists: making and queuing a create use only the path, size and hashes given
  // here.
  const Spooled copy{dir.path() / "copy", 10, std::string(64, 'a'), std::string(64, 'b')};
  const std::optional<std::string> origin = "folder-1";
  const std::string before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled* spooled = c.request.kind == "file" ? &copy : nullptr;
    // Made with the parent as asked, since nothing can be resolved before the store is taken.
    const auto made = Engine::make_create(c.request, c.request.parent, spooled, origin, 1);
    ASSERT_TRUE(made.has_value());
    auto store = engine->db();
    std::string general, ahead;
    // Each way starts from the same rows, because the transaction of the one before was rolled
    // back, together with the sequence numbers it used.
    for (const bool use_made : {false, true}) {
      auto tx = store->conn.begin().value();  // rolled back
      c.before(*store);
      // New for each round: a parent remembered from the last one would skip the check that is
      // being compared.
      Engine::CheckedParents parents;
      Result<void> queued;
      if (use_made) {
        queued = Engine::enqueue_made_create(*store, c.request, *made, spooled, origin, 1, &parents);
      } else if (auto general_made =
                     Engine::enqueue_create(*store, c.request, spooled, origin, 1, &parents);
                 !general_made) {
        queued = fail(std::move(general_made).error());
      }
      if (c.error) {
        EXPECT_EQ(queued, Result<void>(fail(*c.error)));
      } else {
        ASSERT_TRUE(queued.has_value()) << queued.error().display();
      }
      (use_made ? ahead : general) = rows(*store);
      // The masked rows would match even if the node had been made anew. Comparing the stored text
      // with its times in place shows that the text made ahead was the one used.
      if (use_made && c.as_made) {
        auto st = store->conn.prepare("SELECT remote FROM nodes WHERE id=?1").value();
        ASSERT_TRUE(st.bind(1, made->node.id).has_value());
        ASSERT_TRUE(st.step().value());
        EXPECT_EQ(st.text(0).value(), made->remote_text);
      }
    }
    // Also holds for the refused case, where neither way may have written anything.
    EXPECT_EQ(ahead, general);
  }
  EXPECT_EQ(state(), before);
}

// Creates made ahead and queued as a run write, in statements of many rows, exactly what
// queuing each in turn writes: runs longer and shorter than a statement's rows (the wide ones
// too), files below a folder created earlier in the run, an id with a row already or given
// twice, an op id queued already (a statement refused part way), a parent known by its alias,
// and a refusal in the middle, after which the creates before it are written.
TEST_F(ItemChangesTest, ARunOfMadeCreatesWritesWhatEachInTurnWrites) {
  // Puts n into the first eight hex digits, so 7 gives an id starting with 00000007 and each n its
  // own valid UUID. The text is 36 characters and a NUL, which fits in 40.
  const auto op = [](int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-1b3d-4e5f-8a9b-0c1d2e3f4a5b", n);
    return std::string(text);
  };
  // Names and op ids follow n, so two calls with overlapping ranges give the same op id twice on
  // purpose.
  const auto files = [&](int first, int count, const std::string& parent) {
    std::vector<Create> out;
    for (int n = first; n < first + count; ++n)
      out.push_back(create("f" + std::to_string(n) + ".txt", "file", parent, op(n)));
    return out;
  };
  const auto joined = [](std::vector<Create> a, const std::vector<Create>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Create> creates;
    std::function<void(Store&)> before;
    std::optional<Error> error;
  };
  const auto nothing = [](Store&) {};
  // A queued operation holding create n's op id, for another node.
  const auto queued_as = [&](int n) {
    return [id = op(n)](Store& s) {
      ASSERT_TRUE(s.conn.execute(
          "INSERT INTO operations(op_id,node_id,payload,result) VALUES (?1,'other','{}','{}')",
          id));
    };
  };
  // With an op id given twice, f2's id also comes twice, so the rows cannot all be new. The
  // creates then go in one at a time until the second f2 fails on its op id. In the refused run
  // the first five are written, the sixth is refused below a file, and the last three are not
  // reached.
  const Case cases[] = {
      {"one", files(0, 1, "A"), nothing, std::nullopt},
      {"two statements' worth and more", files(0, 71, "A"), nothing, std::nullopt},
      {"a wide statement's worth and more", files(0, 300, "A"), nothing, std::nullopt},
      {"below a folder made in the run",
       joined(joined(files(0, 3, "A"), {create("sub", "folder", "A", op(100))}),
              files(3, 5, "local:" + op(100))),
       nothing, std::nullopt},
      {"an id with a row", files(0, 9, "A"),
       [&](Store& s) { ASSERT_TRUE(s.put_remote(make_node("local:" + op(4), "A-sub"))); },
       std::nullopt},
      {"an op id twice", joined(files(0, 6, "A"), files(2, 1, "A")), nothing,
       Error::database(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: operations.op_id")},
      {"an op id queued already, in a wide statement", files(0, 300, "A"), queued_as(7),
       Error::database(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: operations.op_id")},
      {"an op id queued already, after a wide statement", files(0, 300, "A"), queued_as(280),
       Error::database(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: operations.op_id")},
      {"below a parent known by its alias",
       joined(joined(files(0, 4, "A"), files(4, 2, "local:p")), files(6, 3, "A")),
       [](Store& s) { ASSERT_TRUE(s.conn.execute("INSERT INTO aliases VALUES ('local:p','A')")); },
       std::nullopt},
      {"a refusal in the middle",
       joined(joined(files(0, 5, "A"), files(5, 1, "file")), files(6, 3, "A")), nothing,
       Error::invalid("Parent must be folder")},
  };
  const Spooled copy{dir.path() / "copy", 10, std::string(64, 'a'), std::string(64, 'b')};
  const std::optional<std::string> origin = "folder-1";
  const std::string before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled completely before a run is built from it, as the run points into it and growth could
    // move the elements.
    std::vector<Engine::MadeCreate> made;
    for (const Create& r : c.creates)
      made.push_back(Engine::make_create(r, r.parent, r.kind == "file" ? &copy : nullptr, origin, 1)
                         .value());
    auto store = engine->db();
    std::string each, together;
    for (const bool as_run : {false, true}) {
      auto tx = store->conn.begin().value();  // rolled back
      c.before(*store);
      Engine::CheckedParents parents;
      Result<void> queued;
      // The same creates go in once as a run and once one by one, from equal starting rows and
      // each with a map of its own.
      if (as_run) {
        std::vector<Engine::MadeRun> run;
        for (std::size_t i = 0; i < c.creates.size(); ++i)
          run.push_back({&c.creates[i], &made[i], c.creates[i].kind == "file" ? &copy : nullptr});
        queued = Engine::enqueue_made_creates(*store, run, origin, 1, &parents);
      } else {
        // Stops at the first failure, as a run does, so that both ways leave off at the same
        // create.
        for (std::size_t i = 0; i < c.creates.size() && queued; ++i) {
          queued = Engine::enqueue_made_create(*store, c.creates[i], made[i],
                                               c.creates[i].kind == "file" ? &copy : nullptr,
                                               origin, 1, &parents);
        }
      }
      if (c.error) {
        ASSERT_FALSE(queued.has_value());
        EXPECT_EQ(queued.error().kind(), c.error->kind());
        // After a database error the two ways may have got differently far, since a statement of
        // many rows fails as a whole. The rows are then not compared and both texts stay empty; a
        // real caller rolls back.
        if (c.error->kind() != Error::Kind::Database) {
          EXPECT_EQ(queued, Result<void>(fail(*c.error)));
          (as_run ? together : each) = every_row(*store);
        }
      } else {
        ASSERT_TRUE(queued.has_value()) << queued.error().display();
        (as_run ? together : each) = every_row(*store);
      }
    }
    // Equal here means the same rows, order and sequence numbers, with only the times masked.
    EXPECT_EQ(together, each);
  }
  EXPECT_EQ(state(), before);
}

TEST_F(ItemChangesTest, TheCheckedSourceIsTheCopiedOne) {
  // The client names a link; the engine resolves it once and copies that file, even when the
  // link is turned to another file between the check and the copy.
  const fs::path wanted = write("wanted", "the checked file");
  // One byte shorter than the wanted file, 15 against 16, so the size at the end tells the two
  // apart as well.
  const fs::path other = write("other", "some other file");
  const fs::path link = dir.path() / "link";
  fs::create_symlink(wanted, link);
  // By the time this runs the link has been resolved, so turning it must have no effect on the
  // copy.
  engine->client_spool_probes.after_check = [&] {
    fs::remove(link);
    fs::create_symlink(other, link);
  };
  Create request = create("copy.txt");
  request.source_path = link.string();
  auto made = engine->create(request);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(testing::read_file(*operation(kOp1).spool), "the checked file");
  EXPECT_EQ(made->size, 16u);
}

// ---- queries and pins ----

TEST(WebAddress, Forms) {
  Item folder;
  folder.id = "a b/c";
  folder.kind = "folder";
  Item file = folder;
  file.kind = "file";
  Item root;
  root.id = "root";
  root.kind = "folder";
  // Both trailing slashes go, and the root is the bare origin without a kind or id. In the other
  // ids a space becomes "+" and a slash "%2F", so an id stays a single path segment.
  EXPECT_EQ(engine::web_address("https://drive.example//", root), "https://drive.example");
  EXPECT_EQ(engine::web_address("https://drive.example/", folder),
            "https://drive.example/folder/a+b%2Fc");
  EXPECT_EQ(engine::web_address("https://drive.example", file),
            "https://drive.example/file/a+b%2Fc");
}

TEST_F(ItemChangesTest, QueriesPinsAndWebAddresses) {
  EXPECT_EQ(engine->web_url("A").value(), std::string(kDefaultServiceOrigin) + "/folder/A");
  EXPECT_EQ(engine->web_url("nope").error(), Error::api("not_found", 404));
  // The answer has one place for each id asked, in the same order; a missing one is an empty place
  // and not an error.
  EXPECT_EQ(engine->items({"A", "nope", "file"}).value().size(), 3u);
  EXPECT_EQ(engine->items({"A", "nope"}).value()[1], std::nullopt);
  // One more than the limit. The ids are all the same, so repeated ids count too.
  EXPECT_EQ(engine->items(std::vector<std::string>(1001, "A")).error(),
            Error::invalid("At most 1000 item ids"));

  // Drops what the calls above may have recorded. The two entries expected below come from the
  // list that works and the one that is refused.
  timings.clear();
  // A-sub and viewer-file; f is one level further down and does not count.
  EXPECT_EQ(engine->list("A", std::nullopt).value().items.size(), 2u);
  EXPECT_EQ(engine->list("file", std::nullopt).error(), Error::invalid("Parent is not a folder"));
  EXPECT_EQ(timings, (std::vector<std::string>{"sqlite.list", "sqlite.list"}));

  EXPECT_EQ(engine->pin("nope", true), Result<void>(fail(Error::api("not_found", 404))));
  // A pin that was refused must not start any work.
  EXPECT_FALSE(engine->hydration_wake.try_take());
  auto events = engine->subscribe();
  ASSERT_TRUE(engine->pin("A", true));
  ASSERT_TRUE(engine->pin("file", true));
  EXPECT_TRUE(engine->hydration_wake.try_take());
  EXPECT_TRUE(engine->folder_wake.try_take());
  EXPECT_TRUE(events.try_recv().has_value());
  // f was not pinned itself; it takes this from A, two levels up.
  EXPECT_TRUE(engine->item("f").value().pinned);

  // A pinned item that went away is left out.
  ASSERT_TRUE(engine->db()->hide_subtree("A"));
  auto pinned = engine->pins();
  ASSERT_TRUE(pinned);
  ASSERT_EQ(pinned->size(), 1u);
  EXPECT_EQ(pinned->front().id, "file");
  ASSERT_TRUE(engine->pin("file", false));
  // A's pin was not taken back, but A is still hidden, so the list is empty once "file" is
  // unpinned.
  EXPECT_TRUE(engine->pins().value().empty());
}

}  // namespace
}  // namespace noreth
