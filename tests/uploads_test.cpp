// Upload scenarios: an engine runs queued operations against the local drive service; after
// each scenario the drive holds exactly the expected files with the expected bytes.
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/request_helpers.hpp"
#include "base/hash.hpp"
#include "tests/drive_tree.hpp"
#include "tests/engine_fixture.hpp"

namespace noreth {
namespace {

using devserver::Drive;
using devserver::DriveNode;
using devserver::Fault;
using devserver::LoggedRequest;
using devserver::State;
using devserver::UploadSettings;
using nlohmann::json;

using testing::kMiB;

using testing::content;

// What a drive listing shows for a file's bytes: their size and digest.
std::string digest(const std::string& bytes) {
  // A 3-byte file gives "3:" and the first 16 hex digits of its SHA-256, so a failed comparison
  // prints a short text even for a file of 16 MiB.
  return std::to_string(bytes.size()) + ":" + hash::sha256_hex(bytes).substr(0, 16);
}

using Listing = std::map<std::string, std::string>;  // path -> digest, or "folder"

// Queues operations in the engine's store, has the engine perform them singly, as a batch or as a
// folder tree, and then checks three views: the stored operation, the requests the server logged
// and the files on the drive. Server limits and scripted faults are set before the engine runs.
// Operations are passed around by op id, made as "op-" and the name, so a test needs a different
// name for each one. Opening the engine again leaves just what the store and the spool hold, which
// is how the tests play a restart.
class UploadsTest : public testing::EngineDriveTest {
 protected:
  // Queues a file operation with its content spooled: a create under `parent`, or a modify
  // of the existing `node` (at `base` revision) when one is given.
  Operation queue_file(const std::string& name, const std::string& bytes,
                       std::string parent = "root", std::optional<DriveNode> node = std::nullopt) {
    Operation op;
    op.op_id = "op-" + name;
    op.action = node ? "modify" : "create";
    // A new item has no server id yet. Its "local:" id can already serve as the parent of other
    // queued operations, and the engine puts the server id in its place once the folder exists.
    op.node_id = node ? node->id : "local:" + name;
    op.item.id = op.node_id;
    op.item.parent = std::move(parent);
    op.item.name = name;
    op.item.kind = "file";
    op.item.size = bytes.size();
    op.item.state = "uploading";
    if (node) {
      // The base is the node as the caller read it. An edit on the drive after that read makes the
      // operation stale, which is how the conflict tests work.
      op.base_version = node->version;
      op.base_revision_id = node->head()->id;
    }
    op.sha256 = hash::sha256_hex(bytes);
    op.origin = "folder-1";
    std::filesystem::create_directories(dir / "spool");
    op.spool = (dir / "spool" / op.op_id).string();
    // The temporary stream is closed at the end of this statement, so all bytes are in the spool
    // before the operation is queued.
    std::ofstream(*op.spool, std::ios::binary) << bytes;
    enqueue(op);
    return op;
  }
  Operation queue_folder(const std::string& name, std::string parent = "root") {
    Operation op;
    op.op_id = "op-" + name;
    op.action = "create";
    op.node_id = "local:" + name;
    op.item.id = op.node_id;
    op.item.parent = std::move(parent);
    op.item.name = name;
    op.item.kind = "folder";
    op.origin = "folder-1";
    enqueue(op);
    return op;
  }
  void enqueue(const Operation& op) {
    // A fatal gtest assertion needs a function that returns void, so the queue helpers that return
    // an operation go through this one. A failure here ends this call but not the calling test.
    ASSERT_TRUE(engine->db()->enqueue(op, json::object()).has_value());
  }
  Operation stored(const std::string& op_id) {
    // The id must have been queued before. A finished operation stays in the store, so its upload
    // id and attempt count can still be read after it succeeded.
    return engine->db()->operation(op_id).value()->operation;
  }
  bool pending(const std::string& op_id) { return engine->db()->operation(op_id).value()->pending; }

  // Runs one queued operation as a job of one operation does: loaded from the store.
  Result<void> perform(const std::string& op_id) {
    // The fresh copy carries what an earlier attempt saved, such as parts, a receipt or a flag,
    // and what a test wrote with save_operation.
    Operation op = stored(op_id);
    return testing::run(engine->perform(op));
  }
  Engine::JobResults batch(const std::vector<std::string>& ids) {
    return testing::run(engine->perform_batch(ids));
  }
  static std::vector<std::string> ids_of(const std::vector<Operation>& ops) {
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(op.op_id);
    return out;
  }
  static void expect_all_ok(const Engine::JobResults& results, std::size_t count) {
    // The loop below sees just the results that came back. This count catches an operation that is
    // missing from them.
    EXPECT_EQ(results.size(), count);
    for (const auto& [id, r] : results)
      EXPECT_TRUE(r.has_value()) << id << ": " << r.error().display();
  }

  void settings(const std::function<void(UploadSettings&)>& change) {
    server->with_state([&](State& s) { change(s.upload_settings); });
  }
  DriveNode remote_file(const std::string& name, const std::string& bytes) {
    return server->with_drive([&](Drive& d) { return d.create_file("root", name, bytes).value(); });
  }

  // Every file and folder of the drive that is not in the trash.
  Listing drive() {
    Listing out;
    // An entry without bytes is a folder, and its path ends in "/", as in "docs/". An empty file
    // has bytes of length zero and so keeps a digest.
    for (const auto& [path, bytes] : testing::drive_tree(*server))
      out[path] = bytes ? digest(*bytes) : "folder";
    return out;
  }

  // Logged requests whose method is `method` and whose path matches `pattern`.
  std::vector<LoggedRequest> logged(const std::string& method, const std::string& pattern) {
    std::vector<LoggedRequest> out;
    const std::regex re(pattern);
    for (auto& r : server->requests()) {
      // The whole path has to match, so "/v1/drive/uploads" does not count requests to
      // "/v1/drive/uploads/batch" or "/v1/drive/uploads/u1/complete".
      if (r.method == method && std::regex_match(r.path, re)) out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t count(const std::string& method, const std::string& pattern) {
    return logged(method, pattern).size();
  }
  // Transfer-host requests of one upload session.
  std::vector<std::string> transfers_of(const std::string& upload_id) {
    std::vector<std::string> out;
    // The group holds what follows the session id: "/2" for the second part, nothing for a plain
    // PUT, which is therefore listed as "PUT " with a trailing blank. Bundles go to an address
    // ending in "/b" without a session id and do not appear here.
    const std::regex re("/transfer(?:/.*)?/u/" + upload_id + "(/.*)?");
    for (const auto& r : server->requests()) {
      std::smatch m;
      if (std::regex_match(r.path, m, re)) out.push_back(r.method + " " + m[1].str());
    }
    return out;
  }
  // The number of files in each bundle request, smallest first (bundles go side by side).
  std::vector<std::size_t> bundle_sizes() {
    std::vector<std::size_t> out;
    for (const auto& r : logged("POST", "/transfer(?:/.*)?/b")) {
      std::uint32_t n = 0;
      // The body starts with the length of its JSON header, four bytes with the highest first: 0,
      // 0, 0, 0x24 give 36. Without the cast, a byte above 0x7f could be negative where char is
      // signed and spoil the sum.
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(r.body[i]);
      out.push_back(json::parse(r.body.substr(4, n))["files"].size());
    }
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(UploadsTest, SingleUploadsAcrossTheBundleAndPutLimits) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> transfers;  // of the file's upload session
  };
  // The sizes sit on both sides of each limit. Nothing is sent for 0 bytes, a bundle is used up to
  // 1 MiB, one PUT up to 16 MiB and parts above that. 16 MiB and one byte make three parts: 8 MiB,
  // 8 MiB and a single byte.
  const std::vector<Case> cases = {
      {0, {}},
      {3, {}},  // bundles are addressed to the transfer base, not to the session
      {kMiB, {}},
      {kMiB + 1, {"PUT "}},
      {16 * kMiB, {"PUT "}},
      {16 * kMiB + 1, {"PUT /1", "PUT /2", "PUT /3", "POST /complete"}},  // 8 MiB parts
  };
  Listing expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "f" + std::to_string(cases[i].size);
    // Each case starts at a letter of its own. The 3-byte file has index 1, so it starts at 'b'
    // and reads "bcd", the bytes expected in its bundle below.
    const std::string bytes = content(cases[i].size, static_cast<char>('a' + i));
    queue_file(name, bytes);
    // The 3-byte file's session gets the token "tok" (below).
    settings([&](UploadSettings& u) {
      // Cleared in each round, or the sessions opened after the 3-byte file's would get "tok" too.
      u.new_token = nullptr;
      if (cases[i].size == 3) u.new_token = [] { return std::string("tok"); };
    });
    auto done = perform("op-" + name);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().display();
    EXPECT_FALSE(pending("op-" + name));
    // The empty file has an upload session as well, although no bytes were transferred for it.
    const std::string upload = stored("op-" + name).upload_id.value();
    EXPECT_EQ(transfers_of(upload), cases[i].transfers) << name;
    expected[name] = digest(bytes);
  }
  // Files of at most 1 MiB went as one-file bundles without a token; the 3-byte one is the
  // 43-byte body: the header length, {"files":[{"size":3,"token":"tok"}]} and the bytes.
  auto bundles = logged("POST", "/transfer/b");
  // One for the 3-byte file and one for the file of exactly 1 MiB.
  ASSERT_EQ(bundles.size(), 2u);
  // The explicit length 4 keeps the leading zero bytes, which would otherwise end the literal.
  // 0x24 is 36, the length of the JSON header, and 4 + 36 + 3 makes 43.
  EXPECT_EQ(bundles[0].body,
            std::string("\0\0\0\x24", 4) + R"({"files":[{"size":3,"token":"tok"}]})" + "bcd");
  EXPECT_EQ(bundles[0].body.size(), 43u);
  EXPECT_FALSE(bundles[0].header("authorization"));
  const std::string empty_token_header = R"({"files":[{"size":1048576,"token":""}]})";
  // This token is not known beforehand, so just the length is compared: the header with an empty
  // token, plus the 36 characters of the real one.
  EXPECT_EQ(bundles[1].body.size(), 4 + empty_token_header.size() + 36 + kMiB);  // a UUID
  // PUTs carry their session's token.
  for (const auto& put : logged("PUT", "/transfer/u/.*")) {
    const std::string rest = put.path.substr(std::string("/transfer/u/").size());
    // A plain PUT has no further "/", so find gives npos and the whole rest is the session id. For
    // a part, as in "u6/2", the id ends at the slash.
    const std::string upload = rest.substr(0, rest.find('/'));
    const std::string token =
        server->with_state([&](State& s) { return s.uploads.find(upload)->token; });
    EXPECT_EQ(put.header("authorization"), "Bearer " + token);
  }
  EXPECT_EQ(drive(), expected);
  // Spooled copies go once their operation is finished.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spool"));
}

TEST_F(UploadsTest, PutOverSixteenMiBIsRefused) {
  // The service would take a PUT of up to 32 MiB, so 16 MiB and one byte is still meant for a
  // single PUT. The engine holds to its own limit of 16 MiB whatever the service offers.
  settings([](UploadSettings& u) { u.put_max = 32 * kMiB; });
  queue_file("big", content(16 * kMiB + 1));
  EXPECT_EQ(perform("op-big").error(), Error::invalid("PUT exceeds 16 MiB"));
  EXPECT_EQ(count("PUT", "/transfer/.*") + count("POST", "/transfer/.*"), 0u);
  EXPECT_TRUE(pending("op-big"));
  EXPECT_TRUE(stored("op-big").upload_id);  // the ticket stays for the next attempt
  EXPECT_EQ(drive(), Listing{});
}

TEST_F(UploadsTest, BundleAddressIsCutAtTheLastU) {
  // The base itself contains "/u/", so a session's address has it twice. Cut at the first one, the
  // bundle would go to "/transfer/b" instead of "/transfer/u/x/b".
  settings([](UploadSettings& u) { u.transfer_base = "/transfer/u/x"; });
  queue_file("one.txt", "one");
  ASSERT_TRUE(perform("op-one.txt").has_value());
  std::vector<Operation> ops = {queue_file("two.txt", "two"), queue_file("three.txt", "three")};
  expect_all_ok(batch(ids_of(ops)), 2);
  EXPECT_EQ(count("POST", "/transfer/u/x/b"), 2u);
  // The single file went in a bundle of one, the batch in a bundle of two.
  EXPECT_EQ(bundle_sizes(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(drive(), (Listing{{"one.txt", digest("one")},
                              {"two.txt", digest("two")},
                              {"three.txt", digest("three")}}));
}

TEST_F(UploadsTest, MultipartGeometryIsRefusedBeforeAnyByte) {
  settings([](UploadSettings& u) {
    // With put_max at 4, even 10 bytes go in parts, although a file this small would otherwise
    // travel in a bundle. The part size is then one byte over 64 MiB, and that is what gets
    // refused.
    u.put_max = 4;
    u.chunk_size = 64 * kMiB + 1;
  });
  queue_file("f", content(10));
  EXPECT_EQ(perform("op-f").error(), Error::invalid("Multipart geometry"));
  EXPECT_EQ(count("PUT", "/transfer/.*"), 0u);
  EXPECT_EQ(drive(), Listing{});
}

TEST_F(UploadsTest, RestartInTheMiddleOfMultipartResumesFromStoredParts) {
  settings([](UploadSettings& u) {
    u.put_max = 4;
    u.chunk_size = 4;  // 10 bytes: parts of 4, 4 and 2
  });
  const std::string bytes = "0123456789";
  queue_file("f", bytes);
  // Parts 1 and 2 get through and the third is answered with 503 once.
  server->script("PUT", "/transfer/u/u1/3", Fault{.status = 503, .body = R"({"code":"busy"})"});
  EXPECT_EQ(perform("op-f").error(), Error::api("busy", 503));
  Operation saved = stored("op-f");
  EXPECT_EQ(saved.upload_id, "u1");
  // Both finished parts were saved although the attempt failed. The next run relies on them to
  // know where to go on.
  ASSERT_EQ(saved.parts.size(), 2u);
  EXPECT_EQ(saved.parts[0].n, 1u);
  EXPECT_EQ(saved.parts[1].n, 2u);
  EXPECT_FALSE(saved.join_started);

  open_engine();  // the agent restarts
  ASSERT_TRUE(perform("op-f").has_value());
  // The third part appears twice, once refused and once accepted. Parts 1 and 2 are not sent
  // again.
  EXPECT_EQ(transfers_of("u1"),
            (std::vector<std::string>{"PUT /1", "PUT /2", "PUT /3", "PUT /3", "POST /complete"}));
  EXPECT_EQ(count("GET", "/v1/drive/uploads/u1"), 1u);  // resumed, not opened again
  EXPECT_EQ(count("POST", "/v1/drive/uploads"), 1u);
  // 4 + 4 + 2 bytes: the refused try of the third part does not count.
  EXPECT_EQ(server->with_state([](State& s) { return s.uploads.find("u1")->bytes_received; }), 10u);
  EXPECT_EQ(drive(), (Listing{{"f", digest(bytes)}}));
}

TEST_F(UploadsTest, RestartAfterALostJoinCommitsFromTheParts) {
  settings([](UploadSettings& u) {
    u.put_max = 4;
    u.chunk_size = 4;
  });
  const std::string bytes = "0123456789";
  queue_file("f", bytes);
  // All three parts arrive, but the request that joins them is answered with 502, so the engine
  // cannot tell whether the join took place.
  server->script("POST", "/transfer/u/u1/complete", Fault{.status = 502, .body = "{}"});
  EXPECT_EQ(perform("op-f").error().status(), 502);
  // The flag outlives the failed attempt and keeps the next run from asking for the join a second
  // time.
  EXPECT_TRUE(stored("op-f").join_started);

  open_engine();
  ASSERT_TRUE(perform("op-f").has_value());
  // Nothing is sent again: the commit lists the parts and the service joins them.
  EXPECT_EQ(transfers_of("u1"),
            (std::vector<std::string>{"PUT /1", "PUT /2", "PUT /3", "POST /complete"}));
  auto commits = logged("POST", "/v1/drive/uploads/u1/complete");
  ASSERT_EQ(commits.size(), 1u);
  // The receipt would have come with the lost answer, so the commit has none to show.
  EXPECT_EQ(json::parse(commits[0].body)["receipt"], nullptr);
  EXPECT_EQ(drive(), (Listing{{"f", digest(bytes)}}));
}

TEST_F(UploadsTest, UploadGoneGivesOneReopenAndOneRetry) {
  // The number of commits that find their session gone. With 1, the commit to the reopened session
  // succeeds. With 2, that one fails too and the engine gives up.
  for (int expired : {1, 2}) {
    SCOPED_TRACE(expired);
    // The counts below are for one round, so the requests of the round before have to go.
    server->clear_log();
    const std::string name = "f" + std::to_string(expired);
    settings([&](UploadSettings& u) { u.expire_at_commit = expired; });
    queue_file(name, name);
    auto done = perform("op-" + name);
    auto opens = logged("POST", "/v1/drive/uploads");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(json::parse(opens[0].body)["op_id"], "op-" + name);
    // The second opening has an op id of its own, derived from the first. The same input gives the
    // same id, so the test can compute it here.
    EXPECT_EQ(json::parse(opens[1].body)["op_id"], engine::derived_op("op-" + name, "reopen-1"));
    EXPECT_EQ(count("POST", "/transfer/b"), 2u);  // the bytes went once to each session
    EXPECT_EQ(count("POST", "/v1/drive/uploads/.*/complete"), 2u);
    // One reopening is counted in both rounds, whether or not it helped.
    EXPECT_EQ(stored("op-" + name).attempt, 1u);
    if (expired == 1) {
      EXPECT_TRUE(done.has_value());
    } else {
      EXPECT_EQ(done.error(), Error::api("upload_gone", 410));
      // Giving up leaves the operation queued for a later attempt, and "f2" is absent from the
      // drive at the end.
      EXPECT_TRUE(pending("op-" + name));
    }
  }
  EXPECT_EQ(drive(), (Listing{{"f1", digest("f1")}}));
}

TEST_F(UploadsTest, RevisionConflictCommitsOnceAsACopyWithTheFlagSavedFirst) {
  DriveNode base = remote_file("notes.txt", "v1");
  queue_file("notes.txt", "mine", "root", base);
  // The queued operation still names the revision "v1" as its base, so its commit meets a newer
  // one and is refused.
  server->with_drive([&](Drive& d) { return d.edit(base.id, "theirs"); });
  server->script("POST", "/v1/drive/uploads/u1/commit_as_copy",
                 Fault{.status = 503, .body = R"({"code":"busy"})"});
  EXPECT_EQ(perform("op-notes.txt").error(), Error::api("busy", 503));
  // Saved before the copy was accepted, so a restart at this point does not forget the conflict.
  EXPECT_TRUE(stored("op-notes.txt").conflict_copy);

  open_engine();
  ASSERT_TRUE(perform("op-notes.txt").has_value());
  // The plain commit ran just before the restart. Afterwards the engine goes straight to the copy,
  // whose two requests are the failed one and the successful one, and the bytes sent the first
  // time are used again.
  EXPECT_EQ(count("POST", "/v1/drive/uploads/u1/complete"), 1u);
  EXPECT_EQ(count("POST", "/v1/drive/uploads/u1/commit_as_copy"), 2u);
  EXPECT_EQ(count("POST", "/transfer/b"), 1u);
  EXPECT_EQ(drive(), (Listing{{"notes.txt", digest("theirs")},
                              {"notes (conflict copy).txt", digest("mine")}}));
}

TEST_F(UploadsTest, BatchRevisionConflictGoesSingleAsACopy) {
  DriveNode stale = remote_file("a.txt", "a1");
  DriveNode fresh = remote_file("b.txt", "b1");
  std::vector<Operation> ops = {queue_file("a.txt", "a2", "root", stale),
                                queue_file("b.txt", "b2", "root", fresh),
                                queue_file("c.txt", "c1")};
  // Just "a.txt" changes after it was queued, so one of the three items in the combined commit is
  // stale and the other two go through.
  server->with_drive([&](Drive& d) { return d.edit(stale.id, "a-remote"); });
  expect_all_ok(batch(ids_of(ops)), 3);
  EXPECT_EQ(count("POST", "/v1/drive/uploads/commit"), 1u);
  // The stale item does not try a plain commit of its own first, since the combined answer already
  // told of the conflict.
  EXPECT_EQ(count("POST", "/v1/drive/uploads/.*/complete"), 0u);
  EXPECT_EQ(count("POST", "/v1/drive/uploads/.*/commit_as_copy"), 1u);
  EXPECT_EQ(bundle_sizes(), (std::vector<std::size_t>{3}));  // the copy sends nothing again
  EXPECT_TRUE(stored("op-a.txt").conflict_copy);
  EXPECT_EQ(drive(), (Listing{{"a.txt", digest("a-remote")},
                              {"a (conflict copy).txt", digest("a2")},
                              {"b.txt", digest("b2")},
                              {"c.txt", digest("c1")}}));
}

TEST_F(UploadsTest, BatchSendsBundlesAndPuts) {
  // Nine files of exactly 1 MiB: a bundle of eight (8 MiB) and one of one; a file one byte
  // larger gets a PUT of its own; an empty file sends nothing.
  DriveNode old = remote_file("old.txt", "v1");
  std::vector<Operation> ops;
  Listing expected;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "m" + std::to_string(i);
    const std::string bytes = content(kMiB, static_cast<char>('a' + i));
    ops.push_back(queue_file(name, bytes));
    expected[name] = digest(bytes);
  }
  // One byte over the bundle limit, so it travels beside the bundles in its own PUT.
  ops.push_back(queue_file("large", content(kMiB + 1)));
  expected["large"] = digest(content(kMiB + 1));
  ops.push_back(queue_file("empty", ""));
  expected["empty"] = digest("");
  // A changed file whose name changed too: committed, then renamed at its committed version.
  Operation renamed = queue_file("new.txt", "v2", "root", old);
  renamed.name_changed = true;
  // The batch gets op ids and reads the operations from the store, so a flag set on this copy has
  // no effect until it is saved.
  ASSERT_TRUE(engine->db()->save_operation(renamed).has_value());
  ops.push_back(renamed);
  expected["new.txt"] = digest("v2");

  expect_all_ok(batch(ids_of(ops)), ops.size());
  EXPECT_EQ(count("POST", "/v1/drive/uploads/batch"), 1u);
  EXPECT_EQ(bundle_sizes(), (std::vector<std::size_t>{2, 8}));  // the second with "new.txt"
  EXPECT_EQ(count("PUT", "/transfer/u/.*"), 1u);
  EXPECT_EQ(count("POST", "/v1/drive/uploads/commit"), 1u);
  auto patches = logged("PATCH", "/v1/drive/nodes/" + old.id);
  ASSERT_EQ(patches.size(), 1u);
  // The commit of the new content raised the node's version by one. A rename that named the
  // version from before it would be out of date.
  EXPECT_EQ(json::parse(patches[0].body)["version"], old.version + 1);
  EXPECT_EQ(drive(), expected);
  for (const auto& op : ops) EXPECT_FALSE(pending(op.op_id));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spool"));
}

TEST_F(UploadsTest, CombinedRequestsFallBackToSingleOnes) {
  struct Case {
    std::function<void(UploadSettings&)> off;
    const char* single;  // the single request that stands in
  };
  const Case cases[] = {
      {[](UploadSettings& u) { u.batch_open_off = 404; }, "/v1/drive/uploads"},
      {[](UploadSettings& u) { u.batch_open_off = 405; }, "/v1/drive/uploads"},
      {[](UploadSettings& u) { u.batch_commit_off = 404; }, "/v1/drive/uploads/u[0-9]+/complete"},
      {[](UploadSettings& u) { u.batch_commit_off = 405; }, "/v1/drive/uploads/u[0-9]+/complete"},
  };
  Listing expected;
  int n = 0;
  for (const Case& c : cases) {
    server->clear_log();
    // Back to the defaults before the next switch, so that one combined request is off at a time.
    settings([](UploadSettings& u) { u = UploadSettings{}; });
    settings(c.off);
    std::vector<Operation> ops;
    for (int i = 0; i < 2; ++i) {
      // The counter runs on across the cases, from "f1" to "f8", so neither op ids nor drive names
      // repeat.
      const std::string name = "f" + std::to_string(++n);
      ops.push_back(queue_file(name, name));
      expected[name] = digest(name);
    }
    expect_all_ok(batch(ids_of(ops)), 2);
    // One single request for each of the two files stands in for the combined one.
    EXPECT_EQ(count("POST", c.single), 2u) << c.single;
  }
  // Folder trees.
  for (int status : {404, 405}) {
    server->clear_log();
    settings([&](UploadSettings& u) { u.folder_tree_off = status; });
    const std::string top = "top" + std::to_string(status);
    const std::string sub = "sub" + std::to_string(status);
    queue_folder(top);
    queue_folder(sub, "local:" + top);
    // The second folder is created under the first one's server id.
    auto results = testing::run(
        engine->perform_tree("root", {{"op-" + top, top}, {"op-" + sub, top + "/" + sub}}));
    // The paths given to perform_tree are relative to its parent, and a folder comes before the
    // folders inside it.
    expect_all_ok(results, 2);
    EXPECT_EQ(count("POST", "/v1/drive/folders"), 2u);
    expected[top + "/"] = "folder";
    expected[top + "/" + sub + "/"] = "folder";
  }
  EXPECT_EQ(drive(), expected);
}

TEST_F(UploadsTest, CommitsGoInChunksOf500) {
  std::vector<std::string> ids;
  Listing expected;
  // One more than a commit request holds. The files are empty, so nothing has to be transferred
  // and the bundle list below stays empty.
  for (int i = 0; i < 501; ++i) {
    const std::string name = "e" + std::to_string(i);
    ids.push_back(queue_file(name, "").op_id);
    expected[name] = digest("");
  }
  expect_all_ok(batch(ids), 501);
  auto commits = logged("POST", "/v1/drive/uploads/commit");
  ASSERT_EQ(commits.size(), 2u);
  // The first request is filled up before the second takes the one item left.
  EXPECT_EQ(json::parse(commits[0].body)["items"].size(), 500u);
  EXPECT_EQ(json::parse(commits[1].body)["items"].size(), 1u);
  EXPECT_EQ(bundle_sizes(), std::vector<std::size_t>{});
  EXPECT_EQ(drive(), expected);
}

TEST_F(UploadsTest, WrongSizeOrDigestIsNeverStored) {
  // The spool holds more than the item says: the transfer host refuses the bytes.
  Operation longer = queue_file("longer", "abcd");
  // The item now promises 3 bytes while the spool holds 4. Saving it matters, since perform reads
  // the stored operation.
  longer.item.size = 3;
  ASSERT_TRUE(engine->db()->save_operation(longer).has_value());
  EXPECT_EQ(perform("op-longer").error(), Error::api("size_mismatch", 400));
  // The content changed after its digest was taken: the receipt shows it...
  Operation changed = queue_file("changed", "abcd");
  // "abce" is as long as "abcd", so the size check passes and just the digest can give the
  // difference away.
  changed.sha256 = hash::sha256_hex("abce");
  ASSERT_TRUE(engine->db()->save_operation(changed).has_value());
  EXPECT_EQ(perform("op-changed").error(), Error::verification("Upload receipt SHA-256"));
  // ...and a commit naming that digest is refused by the service.
  changed = stored("op-changed");
  // With the service's own receipt stored, the transfer counts as done and the next run goes on to
  // the commit. The refusal then comes from the service and not from the engine's check of the
  // receipt.
  changed.receipt =
      server->with_state([&](State& s) { return s.uploads.find(*changed.upload_id)->receipt; });
  ASSERT_TRUE(engine->db()->save_operation(changed).has_value());
  EXPECT_EQ(perform("op-changed").error(), Error::api("digest_mismatch", 400));
  // In a bundle, a spool of another size is not sent at all.
  Operation shorter = queue_file("shorter", "ab");
  shorter.item.size = 3;
  ASSERT_TRUE(engine->db()->save_operation(shorter).has_value());
  auto results = batch({"op-shorter"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second.error(), Error::invalid("Spool size"));
  // A refused operation is not dropped: all three stay queued, and none of their bytes reach the
  // drive.
  EXPECT_TRUE(pending("op-longer") && pending("op-changed") && pending("op-shorter"));
  EXPECT_EQ(drive(), Listing{});
}

TEST_F(UploadsTest, SingleOperationsChangeTheDrive) {
  DriveNode doomed = remote_file("doomed.txt", "x");
  DriveNode gone = remote_file("gone.txt", "y");
  DriveNode moved = remote_file("moved.txt", "z");
  // The file is already in the trash when its delete runs. That operation has to succeed as well,
  // since the result asked for is there.
  server->with_drive([&](Drive& d) { return d.trash(gone.id); });

  std::vector<Operation> ops;
  ops.push_back(queue_folder("docs"));
  ops.push_back(queue_folder("inner", "local:docs"));  // under a folder created just before
  Operation del;
  del.op_id = "op-del";
  del.action = "delete";
  del.node_id = doomed.id;
  del.base_version = doomed.version;
  enqueue(del);
  ops.push_back(del);
  Operation del_gone = del;
  del_gone.op_id = "op-del-gone";
  del_gone.node_id = gone.id;
  enqueue(del_gone);
  ops.push_back(del_gone);
  Operation move;
  move.op_id = "op-move";
  move.action = "modify";
  move.node_id = moved.id;
  move.item.id = moved.id;
  move.item.name = "renamed.txt";
  // Names the folder queued first in this list. perform_each therefore has to create "docs" before
  // it comes to the move.
  move.item.parent = "local:docs";
  move.item.kind = "file";
  move.base_version = moved.version;
  // Name and parent change in one operation, and the content stays: no digest and no spool are
  // set.
  move.name_changed = true;
  move.parent_changed = true;
  enqueue(move);
  ops.push_back(move);

  auto results = testing::run(engine->perform_each(ops));
  expect_all_ok(results, ops.size());
  const Listing expected = {
      {"docs/", "folder"}, {"docs/inner/", "folder"}, {"docs/renamed.txt", digest("z")}};
  EXPECT_EQ(drive(), expected);
  // Running them again repeats the same op ids, and the service answers what it did.
  server->clear_log();
  results = testing::run(engine->perform_each(ops));
  expect_all_ok(results, ops.size());
  // The folder is asked for again under its old op id, so no second "docs" appears in the listing.
  EXPECT_EQ(json::parse(logged("POST", "/v1/drive/folders")[0].body)["op_id"], "op-docs");
  EXPECT_EQ(drive(), expected);
}

TEST_F(UploadsTest, FolderTreeCreatesEveryPathInOneRequest) {
  DriveNode parent =
      server->with_drive([](Drive& d) { return d.create_folder("root", "P").value(); });
  // "a" and "d" hang under the existing folder by its server id, "b" and "c" under folders that
  // are themselves still queued.
  queue_folder("a", parent.id);
  queue_folder("b", "local:a");
  queue_folder("c", "local:b");
  queue_folder("d", parent.id);
  auto results = testing::run(engine->perform_tree(
      parent.id, {{"op-a", "a"}, {"op-b", "a/b"}, {"op-c", "a/b/c"}, {"op-d", "d"}}));
  expect_all_ok(results, 4);
  EXPECT_EQ(count("POST", "/v1/drive/folders/tree"), 1u);
  EXPECT_EQ(count("POST", "/v1/drive/folders"), 0u);
  EXPECT_EQ(drive(), (Listing{{"P/", "folder"},
                              {"P/a/", "folder"},
                              {"P/a/b/", "folder"},
                              {"P/a/b/c/", "folder"},
                              {"P/d/", "folder"}}));
  // A file created later inside the new folders goes under their server ids.
  queue_file("f", "f", "local:c");
  ASSERT_TRUE(perform("op-f").has_value());
  // A missing path would give an empty string here, which no digest equals, so the check still
  // fails as it should.
  EXPECT_EQ(drive()["P/a/b/c/f"], digest("f"));
}

}  // namespace
}  // namespace noreth
