// The item interface against the local drive service: client changes carried to the service by
// the executor, replays and refusals, range reads from each of their sources, fetches into the
// exports directory, and thumbnails.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/records/requests.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/task_set.hpp"
#include "base/uuid.hpp"
#include "tests/content_fixture.hpp"

namespace noreth::testing {
namespace {

namespace fs = std::filesystem;
using devserver::Drive;
using devserver::DriveNode;
using devserver::Fault;
using nlohmann::json;

// Client calls such as create() and modify() only journal a change; flush() carries it to the
// service. Tests compare engine->item(), the client's view, with remote_node(), the service's
// view, before and after that step. Reads are judged by the requests in the server's log, which
// shows whether bytes came from the service or from a local copy.
class ItemsTest : public ContentDriveTest {
 protected:
  // Writing the same name again replaces the earlier file, so a test that needs two sources at
  // once must give them different names.
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path p = dir / "sources" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The name is copied into the request, not moved, because it also names the source file. Without
  // bytes the source path stays unset, as a folder needs. Passing an op id lets a test replay the
  // same request later.
  Result<Item> create(std::string parent, std::string name, std::string kind,
                      std::optional<std::string> bytes, std::string op = random_uuid()) {
    Create c{std::move(parent), name, std::move(kind), std::nullopt, std::move(op)};
    if (bytes) c.source_path = source(name, *bytes).string();
    return engine->create(c);
  }
  // ASSERT_TRUE returns from this helper alone: a failed flush marks the test as failed, but the
  // caller goes on.
  void flush() {
    auto flushed = async::testing::block_on(engine->flush(), 4);
    ASSERT_TRUE(flushed) << flushed.error().display();
  }
  // Returns a copy made inside with_drive(). It does not follow later changes, so tests call this
  // again after each flush.
  std::optional<DriveNode> remote_node(const std::string& id) {
    return server->with_drive([&](Drive& d) { return d.node(id); });
  }
  std::int64_t operations(const std::string& op_id) {
    // The store is held in a local declared before the statement, so it outlives the statement
    // that uses its connection.
    auto store = engine->db();
    auto st = store->conn.prepare("SELECT COUNT(*) FROM operations WHERE op_id=?1").value();
    EXPECT_TRUE(st.bind(1, op_id));
    EXPECT_TRUE(st.step().value());
    return st.int64(0).value();
  }
  // Passes no expected content version, so the read takes whatever is current. Tests of the
  // version check call read_content() directly.
  Result<std::string> read(const std::string& id, std::uint64_t offset, std::uint64_t length) {
    auto bytes = run(engine->read_content(id, offset, length, std::nullopt));
    if (!bytes) return fail(std::move(bytes).error());
    return std::string(bytes->begin(), bytes->end());
  }
  std::size_t range_gets() {
    std::size_t n = 0;
    // Only requests with a Range header count, which leaves out the whole-file downloads made by
    // hydrate(). Each match adds 1 to the sum.
    for (const auto& r : server->requests())
      n += r.path.starts_with("/transfer/content/") && r.header("range").has_value();
    return n;
  }
};

TEST_F(ItemsTest, ChangesReachTheServiceThroughTheExecutor) {
  sync();
  const std::string folder_op = random_uuid();
  const std::string file_op = random_uuid();
  auto folder = create("root", "Docs", "folder", std::nullopt, folder_op);
  ASSERT_TRUE(folder) << folder.error().display();
  // The parent folder is journaled but not yet flushed, so one flush has to carry both the folder
  // and the file inside it.
  auto file = create(folder->id, "a.txt", "file", "first words", file_op);
  ASSERT_TRUE(file) << file.error().display();
  // The temporary id is derived from the op id, so it is known before the service has assigned
  // one.
  EXPECT_EQ(file->id, "local:" + file_op);
  flush();

  // The file reads back under its server id, by either id; a replay answers it too.
  auto created = engine->item(file->id);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_FALSE(created->id.starts_with("local:"));
  auto on_service = remote_node(created->id);
  ASSERT_TRUE(on_service);
  EXPECT_EQ(on_service->head()->bytes, "first words");
  EXPECT_EQ(created->version, on_service->version);
  // The replay gives no source path and still succeeds: the op id alone identifies the finished
  // operation. The answer is the item as it is now, under its server id, and no second row is
  // journaled.
  EXPECT_EQ(engine->create(Create{folder->id, "a.txt", "file", std::nullopt, file_op}),
            Result<Item>(*created));
  EXPECT_EQ(operations(file_op), 1);

  // New content and a new name, against the version the client sees.
  Modify change{created->id, created->version, "b.txt", std::nullopt,
                source("b.txt", "second words").string(), random_uuid()};
  auto changed = engine->modify(change);
  ASSERT_TRUE(changed) << changed.error().display();
  // The version rises when the change is journaled, before the flush, and by one step for the name
  // and the content together. After the flush the service must have arrived at the same number.
  EXPECT_EQ(changed->version, created->version + 1);
  flush();
  auto after = engine->item(created->id).value();
  on_service = remote_node(created->id);
  EXPECT_EQ(on_service->name, "b.txt");
  EXPECT_EQ(on_service->head()->bytes, "second words");
  EXPECT_EQ(after.version, on_service->version);
  EXPECT_EQ(after.name, "b.txt");
  // Uploading new content does not make the item local.
  EXPECT_EQ(after.state, "cloud");

  // Deleting the folder trashes it on the service.
  const std::string folder_id = engine->item(folder->id).value().id;
  // The server id was read beforehand because the item can no longer be looked up after the
  // delete, while remote_node() needs that id.
  ASSERT_TRUE(engine->delete_item(Delete{folder->id, engine->item(folder->id).value().version,
                                         random_uuid()}));
  // The item is gone for the client at once; the service trashes it only with the flush that
  // follows.
  EXPECT_EQ(engine->item(folder_id).error(), Error::api("not_found", 404));
  flush();
  EXPECT_TRUE(remote_node(folder_id)->trashed_at.has_value());
  EXPECT_TRUE(engine->db()->pending_meta().value().empty());
}

TEST_F(ItemsTest, OneOpIdJournalsOnceWhileTwoCallsRun) {
  sync();
  const std::string op = random_uuid();
  const Create request{"root", "once.txt", "file", source("once.txt", "x").string(), op};
  // A placeholder error that the engine does not return, so a second call that never ran would
  // show in the comparison below.
  Result<Item> second = fail(Error::invalid("not run"));
  std::thread other;
  // The second call starts while the first is spooling, and ends before the first journals.
  engine->client_spool_probes.after_check = [&] {
    other = std::thread([&] { second = engine->create(request); });
    // Joining inside the probe runs the second call from start to end while the first one waits
    // here. It also means that the result is complete before the main thread reads it.
    other.join();
  };
  auto first = engine->create(request);
  ASSERT_TRUE(first);
  // Nothing is journaled yet, so there is no item to answer with, as there is for a replay of a
  // finished operation. The client gets a conflict instead.
  EXPECT_EQ(second, Result<Item>(fail(Error::api("op_in_progress", 409))));
  EXPECT_EQ(operations(op), 1);
}

TEST_F(ItemsTest, StaleBasesAndMovesIntoOwnChildAreRefused) {
  DriveNode top = remote([](Drive& d) { return d.create_folder("root", "top"); });
  DriveNode child = remote([&](Drive& d) { return d.create_folder(top.id, "child"); });
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "f.txt", "abc"); });
  sync();
  // A base version ahead of the stored one is refused too; the check is for equality, not just for
  // an outdated base.
  Modify stale{f.id, f.version + 1, "g.txt", std::nullopt, std::nullopt, random_uuid()};
  EXPECT_EQ(engine->modify(stale), Result<Item>(fail(Error::api("version_conflict", 409))));
  EXPECT_EQ(engine->delete_item(Delete{f.id, f.version + 1, random_uuid()}),
            Result<void>(fail(Error::api("version_conflict", 409))));
  // The version is the right one here, so the refusal can only come from the destination.
  Modify into_child{top.id, top.version, std::nullopt, child.id, std::nullopt, random_uuid()};
  EXPECT_EQ(engine->modify(into_child), Result<Item>(fail(Error::invalid("Invalid destination"))));
  // None of the refused changes left an operation in the journal.
  EXPECT_TRUE(engine->db()->pending_meta().value().empty());
}

TEST_F(ItemsTest, RangesComeFromTheServiceTheCacheOrThePendingCopy) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "f.txt", "0123456789"); });
  sync();

  // Nothing local: one range request.
  EXPECT_EQ(read(f.id, 2, 3), Result<std::string>("234"));
  EXPECT_EQ(range_gets(), 1u);
  // Past the end and empty reads ask nothing; a folder is refused even for no bytes.
  EXPECT_EQ(read(f.id, 10, 5), Result<std::string>(""));
  EXPECT_EQ(read(f.id, 0, 0), Result<std::string>(""));
  EXPECT_EQ(read("root", 0, 0), Result<std::string>(fail(Error::invalid("Cannot read a folder"))));
  EXPECT_EQ(run(engine->read_content(f.id, 0, 1, f.content_version + 1)).error(),
            Error::api("version_conflict", 409));
  // The limit applies to the length asked for, before it is cut to the file's ten bytes. kMaxRange
  // plus one is the smallest length over it.
  EXPECT_EQ(run(engine->read_range(f.id, f.head()->id, 0, engine::kMaxRange + 1)).error(),
            Error::invalid("Range exceeds 8 MiB"));

  // A refused link is replaced once.
  server->with_drive([](Drive& d) { d.expire_links(); });
  // A length past the end is cut: 100 bytes from offset 7 leaves the three bytes 7 to 9.
  EXPECT_EQ(read(f.id, 7, 100), Result<std::string>("789"));
  // One link for the first read and one after the expiry; the reads in between asked for none.
  EXPECT_EQ(link_requests(), 2u);

  // From the content cache once the file is there: no request at all.
  ASSERT_TRUE(run(engine->hydrate(f.id)));
  // Hydration itself made requests, so the log is emptied to count from zero.
  server->clear_log();
  EXPECT_EQ(read(f.id, 0, 4), Result<std::string>("0123"));
  EXPECT_EQ(server->request_count(), 0u);

  // A pending local change is read from its spooled copy, though the old revision is cached.
  Modify change{f.id, f.version, std::nullopt, std::nullopt,
                source("new", "abcdefghijklmno").string(), random_uuid()};
  ASSERT_TRUE(engine->modify(change));
  // The new content has 15 bytes and the cached revision 10. Offset 10 would give an empty result
  // from the cache, so these five bytes can only come from the spooled copy.
  EXPECT_EQ(read(f.id, 10, 100), Result<std::string>("klmno"));
  EXPECT_EQ(server->request_count(), 0u);
}

// A content address is fetched without the bearer token, and a redirect is not followed.
TEST_F(ItemsTest, RangeReadsFollowNoRedirect) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "f.txt", "0123456789"); });
  sync();
  // The fault is tied to the path of the first content link, so nothing in this test may ask for a
  // link before the read below.
  server->script("GET", "/transfer/content/c1",
                 Fault{.status = 302,
                       .body = "{}",
                       .headers = {{"Location", server->origin() + "/transfer/content/elsewhere"}}});
  auto redirected = read(f.id, 0, 4);
  ASSERT_FALSE(redirected);
  // The redirect comes back as an error with its own status, and its target is never requested.
  EXPECT_EQ(redirected.error().status(), 302);
  EXPECT_EQ(count("GET", "/transfer/content/elsewhere"), 0u);
  // The failure does not stick: the next read of the same range succeeds.
  EXPECT_EQ(read(f.id, 0, 4), Result<std::string>("0123"));
  for (const auto& r : server->requests()) {
    if (r.path.starts_with("/transfer/")) {
      EXPECT_FALSE(r.header("authorization")) << r.path;
    }
  }
}

TEST_F(ItemsTest, ACachedFileShorterThanTheItemIsReadOutsideItsEnd) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "f.txt", "0123456789"); });
  sync();
  auto hydrated = run(engine->hydrate(f.id));
  ASSERT_TRUE(hydrated);
  const fs::path cached = hydrated->path;
  // The result owns the write lock for as long as it lives. It is released by hand before the test
  // alters the file and reads it through the engine.
  hydrated->write.unlock();
  // Write permission is added first because truncating a file needs it.
  fs::permissions(cached, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(cached, 4);
  // Bytes 6 and 7 lie within the ten bytes the item is known to have, but beyond the four left on
  // disk. That is an error, whereas a read past the item's own end is just empty.
  EXPECT_EQ(read(f.id, 6, 2), Result<std::string>(fail(Error::invalid("Range outside file"))));
}

TEST_F(ItemsTest, FetchesMakePrivateCopiesOfTheCurrentContent) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "f.txt", "fetched bytes"); });
  sync();
  auto first = run(engine->fetch(f.id, f.content_version));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(fs::path(first->path).parent_path(), engine->exports_dir());
  EXPECT_EQ(read_file(first->path), "fetched bytes");
  EXPECT_EQ(mode_of(first->path), 0600u);
  // Fetching also brings the content into the cache, so the returned item is already local.
  EXPECT_EQ(first->item.state, "local");
  auto second = run(engine->fetch(f.id, f.content_version));
  ASSERT_TRUE(second);
  // Each fetch gets a file of its own, even for the same revision, so one caller's copy is not
  // shared with another.
  EXPECT_NE(second->path, first->path);
  EXPECT_TRUE(fs::exists(first->path));  // younger than an hour

  // The content changed since the client asked: no copy.
  const auto before = std::distance(fs::directory_iterator(engine->exports_dir()), {});
  EXPECT_EQ(run(engine->fetch(f.id, f.content_version + 1)).error(),
            Error::api("version_conflict", 409));
  // The refused fetch left neither a finished nor a partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(engine->exports_dir()), {}), before);
  EXPECT_EQ(run(engine->fetch("root", 0)).error(), Error::invalid("Cannot fetch folder"));
}

// A thumbnail takes two requests: one for the node, whose answer holds the image address, and one
// for the image. The two counters keep these apart, so a test can tell a result from the local
// file, a remembered refusal and a real download from each other.
class ThumbnailsTest : public ItemsTest {
 protected:
  std::size_t node_gets() { return count("GET", "/v1/drive/nodes/"); }
  std::size_t thumb_gets() { return count("GET", "/transfer/thumbs/"); }
  Result<fs::path> thumbnail(const std::string& id) { return run(engine->thumbnail(id)); }
  // The thumbs directory's files of one node.
  std::size_t thumbs_of(const std::string& node_id) {
    std::size_t n = 0;
    // File names start with the node's key, followed by the revision's, so the prefix finds the
    // files of all revisions.
    for (const auto& e : fs::directory_iterator(engine->thumbs_dir()))
      n += e.path().filename().string().starts_with(files::key({node_id}));
    return n;
  }
  // A clock that moves only when a test advances it. The engine reads it only in a test that
  // passes it in through set_thumbnail_limits().
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(ThumbnailsTest, ConcurrentRequestsForOneRevisionMakeOneDownload) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "p.png", "pixels"); });
  sync();
  // The node's answer is held back a little so that the other requests queue behind it.
  const json answer = server->with_drive([&](Drive& d) {
    return d.node_answer(f.id, server->origin() + "/transfer/thumbs").value();
  });
  // The body is the drive's own answer, so only its timing differs from a normal one: 200 ms in
  // which the other five requests arrive.
  server->script("GET", "/v1/drive/nodes/" + f.id,
                 Fault{.status = 200, .body = answer.dump(), .stall_before = devserver::Millis(200)});
  // The engine and the id are parameters, not captures. Parameters are copied into the coroutine's
  // frame and survive its suspensions, while captures would live in the lambda object.
  auto all = [](std::shared_ptr<Engine> engine, std::string id) -> asio::awaitable<std::vector<Result<fs::path>>> {
    async::TaskSet<Result<fs::path>> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 6; ++i) set.spawn(engine->thumbnail(id));
    std::vector<Result<fs::path>> out;
    while (auto done = co_await set.next()) out.push_back(std::move(done->result.value()));
    co_return out;
  };
  auto results = async::testing::block_on(all(engine, f.id), 4);
  // The expected name is the node's key, a dash and the revision's key, so it changes with each
  // new head revision.
  const fs::path expected = engine->thumbs_dir() / (files::key({f.id}) + "-" +
                                                    files::key({f.head()->id}) + ".webp");
  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) EXPECT_EQ(r, Result<fs::path>(expected));
  EXPECT_EQ(read_file(expected), "WEBP thumbnail of " + f.head()->id);
  // Six callers, one request of each kind: five of them were served by the work of one.
  EXPECT_EQ(node_gets(), 1u);
  EXPECT_EQ(thumb_gets(), 1u);

  // A new revision gets a new file, and the old one goes.
  DriveNode edited = remote([&](Drive& d) { return d.edit(f.id, "more pixels"); });
  // The engine goes by the head in its own database, so without this sync it would still take the
  // old revision as current.
  sync();
  auto newer = thumbnail(f.id);
  ASSERT_TRUE(newer);
  EXPECT_NE(*newer, expected);
  EXPECT_EQ(read_file(*newer), "WEBP thumbnail of " + edited.head()->id);
  EXPECT_EQ(thumbs_of(f.id), 1u);
}

TEST_F(ThumbnailsTest, RefusalsAreBelievedForAWhile) {
  // Only the clock is replaced; the other limits keep their defaults.
  engine->set_thumbnail_limits({.clock = [this] { return now; }});
  DriveNode folder = remote([](Drive& d) { return d.create_folder("root", "dir"); });
  DriveNode empty = remote([](Drive& d) { return d.create_file("root", "empty", ""); });
  sync();
  EXPECT_EQ(thumbnail(folder.id), Result<fs::path>(fail(Error::api("no_thumbnail", 404))));
  EXPECT_EQ(thumbnail("n999"), Result<fs::path>(fail(Error::api("not_found", 404))));
  // Folders and unknown ids are refused from the local database, without asking the service.
  EXPECT_EQ(node_gets(), 0u);

  // The service has none for the empty file: believed for 60 s, then asked again.
  EXPECT_EQ(thumbnail(empty.id), Result<fs::path>(fail(Error::api("no_thumbnail", 404))));
  EXPECT_EQ(node_gets(), 1u);
  // At 59 s the refusal still holds and the service is not asked.
  now += std::chrono::seconds(59);
  EXPECT_EQ(thumbnail(empty.id), Result<fs::path>(fail(Error::api("no_thumbnail", 404))));
  EXPECT_EQ(node_gets(), 1u);
  // Exactly 60 s after the refusal it has run out, so the limit itself no longer counts as
  // remembered. The repeat at 59 s did not extend the period either.
  now += std::chrono::seconds(1);
  EXPECT_EQ(thumbnail(empty.id), Result<fs::path>(fail(Error::api("no_thumbnail", 404))));
  EXPECT_EQ(node_gets(), 2u);
}

TEST_F(ThumbnailsTest, AFullMemoryOfRefusalsStartsAfresh) {
  // A separate object with room for three refusals, so the engine's own memory plays no part.
  engine::Thumbnails thumbs({.most_remembered = 3});
  for (const char* key : {"a", "b", "c"}) thumbs.note_refusal(key);
  EXPECT_EQ(thumbs.refusals(), 3u);
  thumbs.note_refusal("d");
  // The fourth key does not push out just the oldest one: the full memory is emptied and then
  // holds only the new key. Forgetting a refusal costs no more than asking the service again.
  EXPECT_EQ(thumbs.refusals(), 1u);
  EXPECT_TRUE(thumbs.refused("d"));
  EXPECT_FALSE(thumbs.refused("a"));
}

TEST_F(ThumbnailsTest, ASlowDownloadTimesOutAndTheNextRequestTriesAgain) {
  // Long enough for a download on a busy machine, far shorter than the stalled answer.
  engine->set_thumbnail_limits({.download = std::chrono::seconds(2)});
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "p.png", "pixels"); });
  sync();
  // The stall of 120 s is far beyond the 2 s limit, so the request must end through the timeout
  // and not through the answer.
  server->script("GET", "/v1/drive/nodes/" + f.id,
                 Fault{.status = 200, .body = "{}", .stall_before = devserver::Millis(120'000)});
  // No answer arrived, so the error carries 0 in place of an HTTP status.
  EXPECT_EQ(thumbnail(f.id), Result<fs::path>(fail(Error::api("timeout", 0))));
  // The abandoned download must give its permit back. Otherwise each timeout would leave room for
  // one download fewer.
  EXPECT_EQ(engine->thumbnails().permits().available(), 8u);
  // The scripted answer was used up by the first request, so this one gets the real node. It also
  // shows that a timeout is not remembered as a refusal.
  auto again = thumbnail(f.id);
  EXPECT_TRUE(again) << again.error().display();
}

// The service hands out the address; the engine fetches it only over https (http only on
// loopback), follows no redirect and never sends the bearer token with it.
TEST_F(ThumbnailsTest, AddressesAreFetchedOnlyOverSafeTransports) {
  DriveNode f = remote([](Drive& d) { return d.create_file("root", "p.png", "pixels"); });
  sync();
  const std::string node_path = "/v1/drive/nodes/" + f.id;
  const std::string thumb_path = "/transfer/thumbs/" + f.id + "/" + f.head()->id;
  json answer = {{"node", f.to_json()}};

  // Port and path are the right ones and only the host differs, so the refusal comes from the
  // address itself. The exception for plain http does not reach to 127.0.0.2.
  answer["node"]["thumb"] = "http://127.0.0.2:" + std::to_string(server->port()) + thumb_path;
  server->script("GET", node_path, Fault{.status = 200, .body = answer.dump()});
  EXPECT_EQ(thumbnail(f.id), Result<fs::path>(fail(Error::invalid("Data URL requires HTTPS"))));

  // The altered node answer is used up, so the next request gets the real address. This time the
  // image path answers with a redirect.
  server->script("GET", thumb_path,
                 Fault{.status = 302,
                       .body = "{}",
                       .headers = {{"Location", server->origin() + "/transfer/thumbs/elsewhere"}}});
  auto redirected = thumbnail(f.id);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().status(), 302);
  EXPECT_EQ(count("GET", "/transfer/thumbs/elsewhere"), 0u);

  // Neither failure above is remembered: the third request goes through at once, unlike after a
  // no_thumbnail answer.
  ASSERT_TRUE(thumbnail(f.id));
  for (const auto& r : server->requests()) {
    if (r.path.starts_with("/transfer/thumbs/")) {
      EXPECT_FALSE(r.header("authorization")) << r.path;
    }
    // The node request goes to the API and must carry the token. This also shows that the log
    // records the header, so its absence from the image requests means something.
    if (r.path == node_path) {
      EXPECT_TRUE(r.header("authorization")) << r.path;
    }
  }
}

}  // namespace
}  // namespace noreth::testing
