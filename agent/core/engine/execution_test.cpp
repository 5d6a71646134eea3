// Operation execution against a scripted service: the exact requests, the answers that only
// a misbehaving service gives, and what is saved when.
#include <condition_variable>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;
using testing::make_op;

// Reuses the id as the name, so a test recognises the node by either. The result is complete
// enough for Node::from_value to accept it, as the tests that fill committed_node rely on.
json node_json(const std::string& id, std::uint64_t version = 1, std::string kind = "file") {
  return {{"id", id}, {"name", id}, {"kind", kind}, {"version", version}};
}

// Builds a ticket answer for upload U1. Zero chunk size and count mean the answer carries no part
// geometry. Its endpoint holds "/u/" twice, so code that cuts at the first one instead of the last
// yields a different bundle address, and the URL checks notice it.
json ticket_json(const std::string& mode, const std::string& state = "open",
                 std::uint64_t chunk_size = 0, std::uint32_t chunks = 0,
                 std::optional<std::string> token = "tok", json parts = json::array()) {
  json t = {{"upload",
             {{"id", "U1"},
              {"chunkSize", chunk_size},
              {"chunks", chunks},
              {"mode", mode},
              {"state", state}}},
            {"endpoint", "http://127.0.0.1:1/t/u/x/u/U1"},
            {"parts", parts}};
  // A nullopt token leaves the key out altogether instead of sending null, which is how the cases
  // for a ticket without a token are made.
  if (token) t["token"] = *token;
  return t;
}

// Copies by iterator range, so the zero bytes in a bundle's length prefix survive and can be
// compared.
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Runs one engine over FakeApi and a real store in a temporary directory. Tests queue operations
// through file_op or enqueue, script the answers in api->handler and api->bytes_handler, drive an
// engine coroutine to its end with run, then compare the recorded calls with what stored and
// pending read back. Member order matters: the engine is declared last because its initializer
// uses dir, api and timings, and it is reset first on the way out because its timing hook writes
// to timings.
struct ExecutionTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::vector<std::string> timings;
  std::shared_ptr<Engine> engine = [this] {
    EngineConfig config(dir.path(), "acct", "space");
    // Commit bodies carry this name as deviceName, which CommitBodyAndConflictCopy checks.
    config.device_name = "box";
    config.timing = [this](std::string_view label, std::chrono::nanoseconds) {
      timings.emplace_back(label);
    };
    return Engine::open(config, api).value();
  }();
  // The background removals of finished spool copies end before the folder goes.
  ~ExecutionTest() override {
    // Drops the fixture's reference before settling, so that removals the engine has started are
    // waited for while the directory still exists; dir, declared first, is destroyed last.
    engine.reset();
    engine::SpoolRemovals::settle_all();
  }

  // A queued file operation with `content` spooled.
  Operation file_op(const std::string& id, const std::string& content,
                    std::string action = "create") {
    // A create gets a "local:" id, for a node the service has not named yet; other actions get an
    // "N-" id standing for an existing server node. For example, file_op("a", "abc") works on
    // "local:a" and is sent under the name "local:a.txt".
    Operation op = make_op(id, action == "create" ? "local:" + id : "N-" + id, action);
    op.item.size = content.size();
    op.spool = (dir.path() / ("spool-" + id)).string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the operation is queued and an engine call can read it.
    std::ofstream(*op.spool, std::ios::binary) << content;
    enqueue(op);
    return op;
  }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves this helper, not the
  // calling test.
  void enqueue(const Operation& op) {
    ASSERT_TRUE(engine->db()->enqueue(op, json::object()).has_value());
  }
  // Reads the store's copy, which can differ from the Operation object a test holds. Tests use it
  // to prove that a value was saved, not merely set in memory. The id must be known to the store.
  Operation stored(const std::string& id) { return engine->db()->operation(id).value()->operation; }
  bool pending(const std::string& id) { return engine->db()->operation(id).value()->pending; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return async::testing::block_on(std::move(task));
  }
  // Lists the JSON requests in the order they were made. Byte uploads are recorded apart, in
  // api->bytes_calls(), and do not appear here.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& c : api->calls()) out.push_back(c.path);
    return out;
  }
};

// ---- commit ----

TEST_F(ExecutionTest, CommitBodyAndConflictCopy) {
  // A revision conflict on /complete turns the commit into a copy: the operation is flagged, the
  // flag is saved, and the same body then goes to /commit_as_copy. Saving first matters because a
  // stop between the two steps must not lose the decision to make a copy.
  Operation op = file_op("a", "abc", "modify");
  // The slash in the id shows that it is percent-encoded as one path segment: "U/1" becomes
  // "U%2F1".
  op.upload_id = "U/1";
  op.base_revision_id = "R1";
  op.sha256 = "ff";
  op.parts = {{1, "e1", 3}};
  bool flag_saved_before_copy = false;
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path.ends_with("/complete")) return fail(Error::api("revision_conflict", 409));
    // The handler runs while the request is in progress, so this reads what the store held before
    // the copy was answered.
    flag_saved_before_copy = stored("a").conflict_copy;
    return json{{"node", node_json("C")}};
  };
  auto node = run(engine->commit_upload(op));
  ASSERT_TRUE(node.has_value()) << node.error().display();
  EXPECT_EQ(node->id, "C");
  EXPECT_TRUE(flag_saved_before_copy);
  EXPECT_TRUE(op.conflict_copy);
  auto calls = api->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/drive/uploads/U%2F1/complete");
  EXPECT_EQ(calls[1].path, "/drive/uploads/U%2F1/commit_as_copy");
  // One expected body serves both requests. A receipt that is not there is sent as null, not left
  // out. nlohmann's default object keeps its keys sorted, so comparing dump() texts below gives a
  // stable result.
  const json expected = {{"base_revision_id", "R1"},
                         {"deviceName", "box"},
                         {"op_id", "a"},
                         {"parts", {{{"etag", "e1"}, {"n", 1}, {"size", 3}}}},
                         {"receipt", nullptr},
                         {"sha256", "ff"}};
  EXPECT_EQ(calls[0].body->dump(), expected.dump());
  EXPECT_EQ(*calls[1].body, expected);

  // Flag set: only the copy request, answered with the bare node.
  api->handler = [](const FakeApi::Call&) -> Result<json> { return node_json("C2"); };
  // The operation still carries conflict_copy from the first call, so /complete is skipped. The
  // earlier answer wrapped the node in "node" and this one does not; both shapes are accepted.
  EXPECT_EQ(run(engine->commit_upload(op))->id, "C2");
  EXPECT_TRUE(api->calls().back().path.ends_with("/commit_as_copy"));
  EXPECT_EQ(api->calls().size(), 3u);
}

// Covers three ways a commit fails: no upload id, which is refused before a request is made; an
// error other than a revision conflict, which is passed on after one request without marking the
// operation as a copy; and a success whose node cannot be read.
TEST_F(ExecutionTest, CommitRefusals) {
  Operation op = file_op("a", "abc", "modify");
  EXPECT_EQ(run(engine->commit_upload(op)).error(), Error::invalid("Upload id"));
  EXPECT_TRUE(api->calls().empty());
  op.upload_id = "U1";
  api->handler = [](const FakeApi::Call&) -> Result<json> {
    return fail(Error::api("upload_gone", 410));
  };
  EXPECT_EQ(run(engine->commit_upload(op)).error(), Error::api("upload_gone", 410));
  EXPECT_EQ(api->calls().size(), 1u);
  EXPECT_FALSE(stored("a").conflict_copy);
  api->handler = [](const FakeApi::Call&) -> Result<json> { return json{{"node", nullptr}}; };
  // An answer of the wrong shape is the service's failure.
  EXPECT_EQ(run(engine->commit_upload(op)).error(), Error::api("invalid_response", 200));
}

// ---- tickets and bytes ----

TEST_F(ExecutionTest, OneFileBundleBody) {
  // Even a single file in "put" mode travels as a bundle: a POST to the worker's /b address with a
  // length-prefixed header followed by the content. The receipt from the answer is saved and then
  // sent with the commit.
  Operation op = file_op("a", "abc");
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads") return ticket_json("put", "open", 3, 1);
    return json{{"node", node_json("N")}};
  };
  api->bytes_handler = [](const FakeApi::BytesCall&) -> Result<json> {
    // A failed item for a different upload comes first, so reading the answer by position would
    // fail the file. The item has to be found by its upload id.
    return json{{"items",
                 {{{"upload", "other"}, {"ok", false}},
                  {{"upload", "U1"}, {"ok", true}, {"receipt", "R"}, {"size", 3}}}}};
  };
  auto node = run(engine->upload_bytes(op));
  ASSERT_TRUE(node.has_value()) << node.error().display();
  auto sent = api->bytes_calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, Method::Post);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:1/t/u/x/b");  // cut at the last "/u/"
  // The token is not handed over beside the request; it is inside the header, where a bundle names
  // one token for each file.
  EXPECT_FALSE(sent[0].token);
  const std::string header = R"({"files":[{"size":3,"token":"tok"}]})";
  // 4 length bytes + 36 header bytes + 3 content bytes = 43.
  EXPECT_EQ(sent[0].body.size(), 43u);
  // The prefix is the header length as four big-endian bytes: 36 is 0x24. The explicit length of 4
  // keeps the string from ending at its first zero byte.
  EXPECT_EQ(text(sent[0].body), std::string("\0\0\0\x24", 4) + header + "abc");
  // The ticket request, the saved upload id and receipt.
  const json open_body = api->calls()[0].body.value();
  // Values that are not known go out as null instead of being dropped. deviceId is null here
  // because no device_id is in the store; BatchOpenAnswerPerFile sets one and sees it sent.
  EXPECT_EQ(open_body, (json{{"area", "mine"},
                             {"baseRevisionId", nullptr},
                             {"deviceId", nullptr},
                             {"mime", "application/octet-stream"},
                             {"name", "local:a.txt"},
                             {"nodeId", nullptr},
                             {"op_id", "a"},
                             {"parent", nullptr},
                             {"size", 3}}));
  EXPECT_EQ(stored("a").upload_id, "U1");
  EXPECT_EQ(stored("a").receipt, "R");
  EXPECT_EQ(api->calls()[1].body->at("receipt"), "R");
}

// Checks which tickets let an upload go straight to the commit and which stop it. In none of these
// rows may bytes be sent.
TEST_F(ExecutionTest, TicketStatesAndModes) {
  struct Case {
    json ticket;
    bool spool;
    std::optional<Error> error;  // none: committed without bytes
  };
  // "done" and "committed" go to the commit although a spool is present, and "expired" is reported
  // as upload_gone. "empty" needs neither token nor spool. The two "weird" rows fix the order of
  // checks: without a token the error is about the token, with one it is about the mode.
  const Case cases[] = {
      {ticket_json("put", "done"), true, std::nullopt},
      {ticket_json("put", "committed"), true, std::nullopt},
      {ticket_json("put", "expired"), true, Error::api("upload_gone", 410)},
      {ticket_json("empty", "open", 0, 0, std::nullopt), false, std::nullopt},
      {ticket_json("weird", "open", 0, 0, std::nullopt), true, Error::invalid("Upload token")},
      {ticket_json("put", "open", 3, 1), false, Error::invalid("Missing spool")},
      {ticket_json("weird"), true, Error::invalid("Upload mode")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The rows share one store, so each needs an operation id of its own.
    Operation op = file_op("op" + std::to_string(++n), "abc");
    if (!c.spool) op.spool.reset();
    api->handler = [&](const FakeApi::Call& call) -> Result<json> {
      if (call.path == "/drive/uploads") return c.ticket;
      return node_json("N");
    };
    auto r = run(engine->upload_bytes(op));
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.ticket.dump();
      // A refused ticket ends the work there: the last JSON request is the opening one and no
      // commit follows.
      EXPECT_EQ(api->calls().back().path, "/drive/uploads");
    } else {
      EXPECT_TRUE(r.has_value()) << c.ticket.dump();
      EXPECT_TRUE(api->calls().back().path.ends_with("/complete"));
    }
  }
  EXPECT_TRUE(api->bytes_calls().empty());
}

// The chunk size and count in a ticket must fit the file exactly, and a mismatch is refused before
// any part is sent. For 10 bytes in chunks of 4 the one valid count is 3: parts of 4, 4 and 2
// bytes.
TEST_F(ExecutionTest, MultipartGeometryRefusals) {
  struct Case {
    std::uint64_t chunk_size;
    std::uint32_t chunks;
  };
  // A 10-byte file.
  int n = 0;
  // In order: a chunk size of zero; one byte over 64 MiB, although a single chunk would cover the
  // file; no chunks; two chunks, which cover only 8 bytes; and four, where the last would be
  // empty.
  for (const Case& c : {Case{0, 3}, Case{67'108'865, 1}, Case{4, 0}, Case{4, 2}, Case{4, 4}}) {
    Operation op = file_op("g" + std::to_string(++n), "0123456789");
    api->handler = [&](const FakeApi::Call&) -> Result<json> {
      return ticket_json("chunked", "open", c.chunk_size, c.chunks);
    };
    EXPECT_EQ(run(engine->upload_bytes(op)).error(), Error::invalid("Multipart geometry"))
        << c.chunk_size << " " << c.chunks;
  }
  // An empty file cannot be sent in parts.
  Operation empty = file_op("e", "");
  api->handler = [&](const FakeApi::Call&) -> Result<json> {
    return ticket_json("chunked", "open", 4, 1);
  };
  EXPECT_EQ(run(engine->upload_bytes(empty)).error(), Error::invalid("Multipart geometry"));
  EXPECT_TRUE(api->bytes_calls().empty());
}

// Follows a chunked upload through a failure and a resume. 10 bytes in chunks of 4 give "0123",
// "4567" and "89". A listed part counts as held only if its size is the expected one and its ETag
// is not empty, so the first run sends parts 1 and 3 and leaves part 2 alone.
TEST_F(ExecutionTest, PartsResumeAndJoin) {
  Operation op = file_op("m", "0123456789");
  op.upload_id = "U1";
  // The service holds part 2 already; part 1 is listed with another length, part 3 without ETag.
  json listed = {{{"etag", "x"}, {"n", 1}, {"size", 3}},
                 {{"etag", "E2"}, {"n", 2}, {"size", 4}},
                 {{"etag", ""}, {"n", 3}, {"size", 2}}};
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    // The operation already has an upload id, so its ticket is fetched with GET rather than
    // opened. `listed` is captured by reference, which lets the test change what the service holds
    // between two runs.
    if (call.method == Method::Get) return ticket_json("chunked", "open", 4, 3, "tok", listed);
    return node_json("N");
  };
  int part_calls = 0;
  api->bytes_handler = [&](const FakeApi::BytesCall& call) -> Result<json> {
    if (call.url.ends_with("/complete")) {
      // join_started has to be in the store before the join request goes out. After a stop in
      // between, the next run then knows that the parts may already be joined.
      EXPECT_TRUE(stored("m").join_started);  // saved before the join
      return json{{"receipt", "R"}, {"size", 10}};
    }
    ++part_calls;
    // The counter runs across both runs. Call 1 is part 1, call 2 is part 3 and gets no ETag, and
    // call 3 is part 3 again in the second run, which succeeds.
    if (part_calls == 2) return json{{"etag", nullptr}};
    // The last character of the URL is the part number, so part 1 is answered with "E1" and part 3
    // with "E3".
    return json{{"etag", "E" + call.url.substr(call.url.size() - 1)}};
  };
  // The second part sent has no ETag: the first stays saved.
  EXPECT_EQ(run(engine->upload_bytes(op)).error(), Error::invalid("Part ETag"));
  auto calls = api->bytes_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, "http://127.0.0.1:1/t/u/x/u/U1/1");
  EXPECT_EQ(text(calls[0].body), "0123");
  EXPECT_EQ(calls[0].token, "tok");
  EXPECT_EQ(calls[1].url, "http://127.0.0.1:1/t/u/x/u/U1/3");
  EXPECT_EQ(text(calls[1].body), "89");
  // Part 1 now has its new ETag and full length, part 2 is taken over from the service's list, and
  // part 3 keeps the empty ETag it was listed with, so it still counts as unsent.
  EXPECT_EQ(stored("m").parts, (std::vector<Part>{{1, "E1", 4}, {2, "E2", 4}, {3, "", 2}}));

  // Next call: the service lists what it holds now; only part 3 goes, then the join.
  listed = {{{"etag", "E1"}, {"n", 1}, {"size", 4}}, {{"etag", "E2"}, {"n", 2}, {"size", 4}}};
  ASSERT_TRUE(run(engine->upload_bytes(op)).has_value());
  calls = api->bytes_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].url, "http://127.0.0.1:1/t/u/x/u/U1/3");
  EXPECT_EQ(calls[3].url, "http://127.0.0.1:1/t/u/x/u/U1/complete");
  EXPECT_FALSE(calls[3].counted);
  // The join names all three parts in order, those sent in this run and those the service already
  // held.
  EXPECT_EQ(json::parse(text(calls[3].body)), (json{{"parts",
                                                     {{{"etag", "E1"}, {"n", 1}, {"size", 4}},
                                                      {{"etag", "E2"}, {"n", 2}, {"size", 4}},
                                                      {{"etag", "E3"}, {"n", 3}, {"size", 2}}}}}));
  EXPECT_EQ(stored("m").receipt, "R");

  // Joined before a stop and no receipt yet: straight to the commit, receipt null.
  Operation joined = file_op("j", "0123456789");
  joined.upload_id = "U1";
  // The handler would still answer with an open ticket listing two parts of three. That no bytes
  // are sent therefore comes from join_started, not from the ticket.
  joined.join_started = true;
  const auto before = api->bytes_calls().size();
  ASSERT_TRUE(run(engine->upload_bytes(joined)).has_value());
  EXPECT_EQ(api->bytes_calls().size(), before);
  EXPECT_EQ(api->calls().back().body->at("receipt"), nullptr);
}

// The first row tests the size limit, the others an answer that does not vouch for the file. No
// row may leave a receipt in the store, since a later commit would send it.
TEST_F(ExecutionTest, PutLimitAndBundleAnswers) {
  struct Case {
    std::uint64_t size;
    json answer;
    std::optional<Error> error;
  };
  // 16'777'217 is 16 MiB plus one byte. An item for U2 does not answer for U1, so it fails just
  // like an empty list. A refused item passes on its own code and status, and a receipt for 4
  // bytes is rejected because the file has 3.
  const Case cases[] = {
      {16'777'217, json::object(), Error::invalid("PUT exceeds 16 MiB")},
      {3, json{{"items", json::array()}}, Error::invalid("Bundle result")},
      {3, json{{"items", {{{"upload", "U2"}, {"ok", true}}}}}, Error::invalid("Bundle result")},
      {3,
       json{{"items", {{{"upload", "U1"}, {"ok", false}, {"code", "too_big"}, {"status", 413}}}}},
       Error::api("too_big", 413)},
      {3, json{{"items", {{{"upload", "U1"}, {"ok", true}, {"receipt", "R"}, {"size", 4}}}}},
       Error::verification("Upload receipt size")},
  };
  int n = 0;
  for (const Case& c : cases) {
    Operation op = file_op("p" + std::to_string(++n), "abc");
    // The limit is checked against the recorded item size; the spool itself holds three bytes in
    // every row.
    op.item.size = c.size;
    api->handler = [](const FakeApi::Call&) -> Result<json> {
      return ticket_json("put", "open", 3, 1);
    };
    api->bytes_handler = [&](const FakeApi::BytesCall&) -> Result<json> { return c.answer; };
    EXPECT_EQ(run(engine->upload_bytes(op)).error(), *c.error) << c.answer.dump();
    EXPECT_FALSE(stored(op.op_id).receipt);
  }
}

// When the saved session is gone already at the ticket request, a new one is opened within the
// same call. The attempt number goes up to 1 and names the derived id "reopen-1" for the opening
// request, while the commit keeps the operation's own id.
TEST_F(ExecutionTest, DroppedSessionOpensAgainUnderADerivedId) {
  Operation op = file_op("a", "abc");
  op.upload_id = "OLD";
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.method == Method::Get) return fail(Error::api("upload_gone", 410));
    if (call.path == "/drive/uploads") return ticket_json("put", "done");
    return node_json("N");
  };
  ASSERT_TRUE(run(engine->upload_bytes(op)).has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/uploads/OLD", "/drive/uploads",
                                               "/drive/uploads/U1/complete"}));
  EXPECT_EQ(api->calls()[1].body->at("op_id"), engine::derived_op("a", "reopen-1"));
  EXPECT_EQ(api->calls()[2].body->at("op_id"), "a");
  // The attempt is stored along with the new upload id, so a later run continues with U1 and does
  // not ask for OLD again.
  EXPECT_EQ(stored("a").attempt, 1u);
  EXPECT_EQ(stored("a").upload_id, "U1");
}

// ---- single operations ----

TEST_F(ExecutionTest, UploadGoneTwiceReopensOnce) {
  Operation op = file_op("a", "abc");
  op.upload_id = "U0";
  ASSERT_TRUE(engine->db()->save_operation(op).has_value());
  int opened = 0;
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.method == Method::Get) return ticket_json("put", "done");
    if (call.path == "/drive/uploads") {
      ++opened;
      return ticket_json("put", "done");
    }
    return fail(Error::api("upload_gone", 410));
  };
  EXPECT_EQ(run(engine->perform(op)).error(), Error::api("upload_gone", 410));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(stored("a").attempt, 1u);
  // A failed operation stays queued and keeps its spool, as a later attempt needs both.
  EXPECT_TRUE(pending("a"));
  EXPECT_TRUE(std::filesystem::exists(*op.spool));

  // Without an upload id nothing is reopened.
  Operation fresh = file_op("b", "abc");
  // Every request is refused, the opening one included. The reopening is for an operation that had
  // a session to lose, so here the error is returned directly and the attempt stays 0.
  api->handler = [](const FakeApi::Call&) -> Result<json> {
    return fail(Error::api("upload_gone", 410));
  };
  EXPECT_EQ(run(engine->upload(fresh)).error(), Error::api("upload_gone", 410));
  EXPECT_EQ(stored("b").attempt, 0u);
}

// A saved committed_node means the content is already on the service, so a resumed operation must
// not send it again. What remains is the rename, if there is one, then the finish and the removal
// of the spool.
TEST_F(ExecutionTest, CommittedNodeSendsOnlyTheRename) {
  for (bool copy : {false, true}) {
    Operation op = file_op(copy ? "c" : "r", "abc", "modify");
    Node committed = Node::from_value(node_json("S", 7)).value();
    op.committed_node = committed;
    op.name_changed = true;
    op.conflict_copy = copy;
    api->handler = [](const FakeApi::Call&) -> Result<json> {
      return json{{"node", node_json("S", 8)}};
    };
    const auto before = api->calls().size();
    ASSERT_TRUE(run(engine->perform(op)).has_value());
    auto calls = api->calls();
    if (copy) {
      EXPECT_EQ(calls.size(), before);  // a conflict copy keeps its own name
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().method, Method::Patch);
      EXPECT_EQ(calls.back().path, "/drive/nodes/S");
      // The rename is sent against version 7, the version of the committed node, not a version
      // recorded earlier in the operation.
      EXPECT_EQ(calls.back().body->at("version"), 7);
    }
    EXPECT_TRUE(api->bytes_calls().empty());
    EXPECT_FALSE(pending(op.op_id));
    EXPECT_FALSE(std::filesystem::exists(*op.spool));
  }
}

// The spool may be removed only once the finish is recorded. If it went first and the finish
// failed, the operation would still be pending with its content gone.
TEST_F(ExecutionTest, SpoolStaysWhenTheFinishFails) {
  Operation op = file_op("a", "abc");
  op.committed_node = Node::from_value(node_json("S")).value();
  // A SQLite TEMP trigger belongs to the connection that created it, so it is set on the engine's
  // own connection. It aborts any update of the operations table; with a committed node and no
  // rename, the finish is the step that meets it.
  ASSERT_TRUE(engine->db()
                  ->conn
                  .exec("CREATE TEMP TRIGGER f BEFORE UPDATE ON main.operations "
                        "BEGIN SELECT RAISE(ABORT,'injected'); END")
                  .has_value());
  EXPECT_EQ(run(engine->perform(op)).error().kind(), Error::Kind::Database);
  EXPECT_TRUE(std::filesystem::exists(*op.spool));
}

// perform_each handles the operations singly and reports them in the given order; one failure does
// not stop those after it. A trash request answered with not_found 404 counts as done, since the
// node is already absent, while gone 410 remains an error.
TEST_F(ExecutionTest, TrashCreateAndRename) {
  Operation parent = make_op("mk", "local:mk", "create", "root", "folder");
  enqueue(parent);
  // This parent is a local id. It can be turned into a server id only because "mk" comes earlier
  // in the list and its result is recorded before the child is sent.
  Operation child = make_op("child", "local:child", "create", "local:mk", "folder");
  enqueue(child);
  Operation del = make_op("del", "N1", "delete");
  del.base_version = 4;
  enqueue(del);
  Operation gone = make_op("gone", "N2", "delete");
  enqueue(gone);
  Operation ren = make_op("ren", "N3", "modify");
  ren.name_changed = true;
  enqueue(ren);
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/nodes/N1/trash") return fail(Error::api("not_found", 404));
    if (call.path == "/drive/nodes/N2/trash") return fail(Error::api("gone", 410));
    // The two folder requests share a path, so the handler tells them apart by name and gives the
    // parent the id S-mk.
    if (call.path == "/drive/folders")
      return json{{"node", node_json(call.body->at("name") == "local:mk.txt" ? "S-mk" : "S-child",
                                     1, "folder")}};
    return json{{"node", node_json("N3", 2)}};
  };
  auto results = run(engine->perform_each({parent, child, del, gone, ren}));
  ASSERT_EQ(results.size(), 5u);
  const std::vector<std::string> order = {"mk", "child", "del", "gone", "ren"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(results[i].first, order[i]);
    EXPECT_EQ(results[i].second.has_value(), order[i] != "gone");
    EXPECT_EQ(pending(order[i]), order[i] == "gone");
  }
  EXPECT_EQ(results[3].second.error(), Error::api("gone", 410));
  auto calls = api->calls();
  EXPECT_EQ(
      *calls[0].body,
      (json{{"area", "mine"}, {"name", "local:mk.txt"}, {"op_id", "mk"}, {"parent", nullptr}}));
  EXPECT_EQ(calls[1].body->at("parent"), "S-mk");  // the created parent's server id
  // The base_version of the operation goes out as "version" in the trash body.
  EXPECT_EQ(*calls[2].body, (json{{"op_id", "del"}, {"version", 4}}));
  EXPECT_EQ(calls[4].method, Method::Patch);
}

// ---- folder trees ----

TEST_F(ExecutionTest, TreeAnswerMatchedByPath) {
  for (const char* id : {"o1", "o2", "o3"})
    enqueue(make_op(id, std::string("local:") + id, "create", "F", "folder"));
  Operation cancelled = make_op("o4", "local:o4", "create", "F", "folder");
  enqueue(cancelled);
  // Finishing without a node takes o4 out of the pending operations before the tree is sent. Its
  // path is still in the request below, but it gets no outcome.
  ASSERT_TRUE(engine->db()->finish(cancelled, std::nullopt).has_value());
  api->handler = [](const FakeApi::Call&) -> Result<json> {
    return json{{"folders",
                 {{{"path", "a"}, {"node", node_json("A", 1, "folder")}},
                  {{"path", "a/b"}, {"node", {{"id", "B"}}}},  // not a node
                  {{"path", "a/c"}, {"node", node_json("C", 1, "folder")}}}}};
  };
  auto results =
      run(engine->perform_tree("F", {{"o1", "a"}, {"o2", "a/b"}, {"o3", "a/c"}, {"o4", "a/d"}}));
  EXPECT_EQ(*api->calls()[0].body,
            (json{{"area", "mine"}, {"parent", "F"}, {"paths", {"a", "a/b", "a/c", "a/d"}}}));
  ASSERT_EQ(results.size(), 3u);
  // The unreadable entry is reported ahead of the recorded ones, so the results do not follow the
  // order of the request.
  EXPECT_EQ(results[0].first, "o2");
  EXPECT_EQ(results[0].second.error(), Error::invalid("Folder tree answer"));
  EXPECT_EQ(results[1].first, "o1");
  EXPECT_EQ(results[2].first, "o3");
  EXPECT_TRUE(results[1].second && results[2].second);
  EXPECT_FALSE(pending("o1") || pending("o3"));
  EXPECT_TRUE(pending("o2"));
  // Recording the outcome also ties the local id to the server id, which later operations under
  // that folder depend on.
  EXPECT_EQ(engine->db()->resolve("local:o3").value(), "C");
}

// A folder the tree answer leaves out (the service could not make it: a file holds its name) is
// made on its own after the others are recorded, so that its operation carries the service's
// refusal, which a mirrored folder plans again, instead of failing as an unreadable answer for
// ever.
TEST_F(ExecutionTest, AFolderTheTreeAnswerLeavesOutIsMadeOnItsOwn) {
  enqueue(make_op("o1", "local:o1", "create", "F", "folder"));
  enqueue(make_op("o2", "local:o2", "create", "F", "folder"));
  // o3 lies inside o1, and the tree answer names only "a". Its own request can therefore carry the
  // right parent only after o1's node has been recorded.
  enqueue(make_op("o3", "local:o3", "create", "local:o1", "folder"));
  api->handler = [](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/folders/tree")
      return json{{"folders", {{{"path", "a"}, {"node", node_json("A", 1, "folder")}}}}};
    // Only the single request for o2 is refused, so the refusal in its outcome must come from that
    // request and not from the tree answer.
    if (call.body->at("name") == "local:o2.txt") return fail(Error::api("name_taken", 409));
    return json{{"node", node_json("C", 1, "folder")}};
  };
  auto results = run(engine->perform_tree("F", {{"o1", "a"}, {"o2", "b"}, {"o3", "a/c"}}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, "o1");
  EXPECT_TRUE(results[0].second);
  EXPECT_EQ(results[1].first, "o2");
  EXPECT_EQ(results[1].second.error(), Error::api("name_taken", 409));
  EXPECT_EQ(results[2].first, "o3");
  EXPECT_TRUE(results[2].second);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/drive/folders/tree", "/drive/folders", "/drive/folders"}));
  EXPECT_EQ(api->calls()[2].body->at("parent"), "A") << "the recorded folder's server id";
  EXPECT_FALSE(pending("o1") || pending("o3"));
  EXPECT_TRUE(pending("o2"));
}

// A service that lacks the tree request gets the folders one by one; other refusals go to the
// operations unchanged. For a 404 the code decides as well as the status: not_found falls back,
// upload_gone does not. A 405 falls back even with the unfamiliar code "nope".
TEST_F(ExecutionTest, TreeFallsBackOnlyForAMissingRequest) {
  struct Case {
    Error refusal;
    bool fallback;
  };
  int n = 0;
  for (const Case& c :
       {Case{Error::api("not_found", 404), true}, Case{Error::api("nope", 405), true},
        Case{Error::api("upload_gone", 404), false}, Case{Error::api("busy", 503), false}}) {
    std::string id = "t" + std::to_string(++n);
    enqueue(make_op(id, "local:" + id, "create", "root", "folder"));
    api->handler = [&](const FakeApi::Call& call) -> Result<json> {
      if (call.path == "/drive/folders/tree") return fail(c.refusal);
      return json{{"node", node_json("S" + id, 1, "folder")}};
    };
    auto results = run(engine->perform_tree("root", {{id, "x"}}));
    EXPECT_EQ(api->calls().back().path, c.fallback ? "/drive/folders" : "/drive/folders/tree");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.has_value(), c.fallback);
    if (!c.fallback) {
      EXPECT_EQ(results[0].second.error(), c.refusal);
    }
  }
  // The folder id "root" is sent as a null parent.
  EXPECT_EQ(api->calls()[0].body->at("parent"), nullptr);
}

// ---- batches ----

TEST_F(ExecutionTest, BatchOpenAnswerPerFile) {
  Operation missing = file_op("missing", "a");
  Operation refused = file_op("refused", "b");
  Operation bad = file_op("bad", "c");
  Operation known = file_op("known", "d");
  known.name_changed = true;
  // perform_batch receives ids and loads the operations from the store, so a change to the local
  // object counts only after it has been saved.
  ASSERT_TRUE(engine->db()->save_operation(known).has_value());
  ASSERT_TRUE(engine->db()->set_meta("device_id", "D1").has_value());
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch") {
      json known_ticket = ticket_json("put");
      known_ticket["upload"]["id"] = "UK";
      return json{{"items",
                   {{{"key", "refused"}, {"ok", false}, {"code", "name_taken"}, {"status", 409}},
                    {{"key", "bad"}, {"ok", true}, {"ticket", {{"upload", 1}}}},
                    {{"key", "known"},
                     {"ok", true},
                     {"ticket", known_ticket},
                     {"node", node_json("K", 3)}}}}};
    }
    if (call.path == "/drive/uploads/commit") return json{{"items", json::array()}};
    return json{{"node", node_json("K", 4)}};
  };
  auto results = run(engine->perform_batch({"missing", "refused", "bad", "known"}));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], (std::pair<std::string, Result<void>>(
                            "missing", fail(Error::invalid("Batch open answer")))));
  EXPECT_EQ(results[1].second.error(), Error::api("name_taken", 409));
  EXPECT_EQ(results[2].second.error(), Error::api("invalid_response", 200));
  EXPECT_EQ(results[3].first, "known");
  EXPECT_TRUE(results[3].second.has_value());
  // The open request: every file with all nine keys.
  const json entry = api->calls()[0].body->at("files")[0];
  EXPECT_EQ(entry, (json{{"area", "mine"},
                         {"baseRevisionId", nullptr},
                         {"deviceId", "D1"},
                         {"key", "missing"},
                         {"mime", "application/octet-stream"},
                         {"name", "local:missing.txt"},
                         {"nodeId", nullptr},
                         {"parent", nullptr},
                         {"size", 1}}));
  // The file the open answer already committed: no bytes, no commit item, its rename only.
  EXPECT_TRUE(api->bytes_calls().empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/uploads/batch", "/drive/nodes/K"}));
  // The rename uses version 3, taken from the node in the open answer.
  EXPECT_EQ(api->calls()[1].body->at("version"), 3);
  EXPECT_FALSE(pending("known"));
  // The bytes and commit phases report their labels even though neither sends a request here.
  EXPECT_EQ(timings, (std::vector<std::string>{"transfer.load", "transfer.batch.open",
                                               "transfer.batch.bytes", "transfer.batch.commit",
                                               "transfer.batch.finish"}));
}

// Takes the store's lock on a thread of its own and keeps it until the io context has run a
// marker posted right after; `free` counts the markers that ran while the lock was held. When
// the io thread itself waits for the store, the marker cannot run: the lock goes after a
// long wait, uncounted.
struct StoreHeld {
  Engine& engine;
  asio::io_context& ctx;
  std::mutex mu;
  std::condition_variable cv;
  // Both counters are guarded by `mu`: `marked` is raised on the io thread, `free` on the holding
  // threads.
  int marked = 0;
  int free = 0;
  std::vector<std::thread> threads;

  // Returns once the store's lock is taken, so whatever the engine does next on the store finds it
  // held.
  void hold() {
    std::promise<void> taken;
    auto has = taken.get_future();
    // The n-th holder waits for the n-th marker. Without this a marker left from an earlier hold
    // would release a later one at once, and the count would prove nothing.
    const int want = static_cast<int>(threads.size()) + 1;
    threads.emplace_back([this, want, taken = std::move(taken)]() mutable {
      // The returned handle keeps the store locked until this thread function ends, so `free` is
      // raised while the lock is still held.
      auto store = engine.db();
      taken.set_value();
      std::unique_lock lock(mu);
      // With a predicate, wait_for returns false if the time runs out before the marker arrives.
      // The lock is then released anyway, so a blocked io thread can go on and the test fails on
      // its count instead of hanging.
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return marked >= want; })) ++free;
    });
    has.wait();
    // Posted after the lock is taken, so the marker can run only if the io thread gets free during
    // the hold.
    asio::post(ctx, [this] {
      {
        std::lock_guard lock(mu);
        ++marked;
      }
      cv.notify_all();
    });
  }
  // Waits for every holding thread to end; `free` is final then.
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  // Destroying a std::thread that is still joinable would end the program, so a test that leaves
  // early must also join here.
  ~StoreHeld() { join(); }
};

// A batch waits for the store (held for long by a folder's journaling) off its io thread,
// which goes on serving other work: at its loading, its save after the open and its finish.
TEST_F(ExecutionTest, BatchWaitsForTheStoreOffTheIoThread) {
  // The file is already committed in the open answer but still needs its rename, which gives the
  // batch two requests and three visits to the store: loading, saving after the open, and
  // finishing.
  Operation known = file_op("known", "d");
  known.name_changed = true;
  ASSERT_TRUE(engine->db()->save_operation(known).has_value());
  asio::io_context ctx;
  StoreHeld held{*engine, ctx};
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    // Takes the lock before the answer is returned, so the batch's next access to the store has to
    // wait: the save after the open request, the finish after the rename.
    held.hold();
    if (call.path == "/drive/uploads/batch") {
      return json{{"items",
                   {{{"key", "known"},
                     {"ok", true},
                     {"ticket", ticket_json("put")},
                     {"node", node_json("K", 3)}}}}};
    }
    return json{{"node", node_json("K", 4)}};
  };
  auto batch = async::testing::start(ctx, engine->perform_batch({"known"}));
  held.hold();  // before the batch's first step runs
  ctx.run();
  ASSERT_TRUE(batch->done);
  ASSERT_EQ(batch->value->size(), 1u);
  EXPECT_TRUE(batch->value->at(0).second.has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/uploads/batch", "/drive/nodes/K"}));
  EXPECT_FALSE(pending("known"));
  held.join();
  // One hold before the start and one in each of the two requests make 3. A lower count means the
  // io thread was blocked during at least one of them.
  EXPECT_EQ(held.free, 3);
}

// Batches that finish while the write lock is held are finished by one transaction, each with
// its own outcome: a batch whose finish fails keeps its operations pending and reports its own
// error, a batch whose save fails never finishes, and a batch stopped while it waits leaves
// its operations pending; the others are finished.
TEST_F(ExecutionTest, BatchesWaitingToFinishShareOneTransaction) {
  // Runs five batches of one file. a and c finish, b fails in the finish, d fails in the save
  // after the open, and e is cancelled while it waits.
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const auto& id : ids) file_op(id, "x");
  {
    // The block releases the store handle before the batches need it.
    auto store = engine->db();
    // fail_finish fires when b stops being pending, fail_save when the stored payload of d
    // changes. Both match on op_id, so the other operations are not touched.
    ASSERT_TRUE(store->conn
                    .exec("CREATE TEMP TRIGGER fail_finish BEFORE UPDATE ON main.operations "
                          "WHEN NEW.op_id='b' AND NEW.pending=0 "
                          "BEGIN SELECT RAISE(ABORT,'injected failure'); END;"
                          "CREATE TEMP TRIGGER fail_save BEFORE UPDATE ON main.operations "
                          "WHEN NEW.op_id='d' AND NEW.payload IS NOT OLD.payload "
                          "BEGIN SELECT RAISE(ABORT,'injected failure'); END")
                    .has_value());
  }
  // Every file is answered with a node, so no bytes, commit item or rename follow. The batches go
  // from the save directly to the finish, where they meet the held write lock.
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    json items = json::array();
    for (const auto& file : call.body->at("files")) {
      const std::string key = file.at("key");
      items.push_back(
          {{"key", key}, {"ok", true}, {"ticket", ticket_json("put")}, {"node", node_json("K-" + key)}});
    }
    return json{{"items", items}};
  };
  asio::io_context ctx;
  auto locking = async::testing::start(ctx, engine->write_lock.lock());
  async::testing::settle(ctx);
  ASSERT_TRUE(locking->done);
  // The guard is kept in an optional so that the test can release the write lock at a chosen
  // moment.
  std::optional<async::AsyncMutex::Guard> write = std::move(*locking->value);

  asio::cancellation_signal stop;
  std::map<std::string, std::shared_ptr<async::testing::Spawned<Engine::JobResults>>> batches;
  for (const auto& id : ids) {
    batches[id] = async::testing::start(ctx, engine->perform_batch({id}), id == "e" ? &stop : nullptr);
  }
  // Every batch but the one whose save failed waits to finish.
  ctx.restart();
  // Runs one handler at a time until a, b, c and e are waiting and d has ended. A return of 0
  // means no work is left, so a batch that never arrives fails the assertions below instead of
  // looping for ever.
  while ((engine->batch_finishes.waiting() < 4 || !batches["d"]->done) && ctx.run_one() > 0) {
  }
  ASSERT_EQ(engine->batch_finishes.waiting(), 4u);
  ASSERT_TRUE(batches["d"]->done);
  // e is cancelled before the lock is released, so it must drop out of the waiting group without
  // holding up a, b and c.
  stop.emit(asio::cancellation_type::terminal);
  async::testing::settle(ctx);
  ASSERT_TRUE(batches["e"]->done);
  EXPECT_TRUE(batches["e"]->aborted());
  // Letting the lock go starts the shared finish of the three batches still waiting.
  write.reset();
  ctx.restart();
  ctx.run();

  // b's failure is undone on its own inside the transaction: a and c are still recorded, and no
  // second transaction is needed.
  EXPECT_EQ(engine->batch_finishes.transactions(), 1u);
  for (const auto& id : ids) {
    const auto& batch = *batches[id];
    ASSERT_TRUE(batch.done) << id;
    const bool finishes = id == "a" || id == "c";
    EXPECT_EQ(pending(id), !finishes) << id;
    // A cancelled batch has no results to inspect; that e is still pending was checked just above.
    if (id == "e") continue;
    ASSERT_EQ(batch.value->size(), 1u) << id;
    const Result<void>& outcome = batch.value->at(0).second;
    EXPECT_EQ(outcome.has_value(), finishes) << id;
    if (!finishes) {
      EXPECT_EQ(outcome.error().display(), "injected failure") << id;
    }
  }
  EXPECT_EQ(engine->db()->resolve("local:a").value(), "K-a");
  // b's node did reach the engine, but the failed finish left no trace of it: the local id still
  // resolves to itself.
  EXPECT_EQ(engine->db()->resolve("local:b").value(), "local:b");
  EXPECT_FALSE(stored("d").upload_id.has_value());
}

// When the open request fails as a whole, each file it carried gets that error and the later
// phases do not run, as the timing labels show. An id the store does not know gets no outcome.
TEST_F(ExecutionTest, BatchOpenRefused) {
  Operation a = file_op("a", "abc");
  api->handler = [](const FakeApi::Call&) -> Result<json> {
    return fail(Error::api("upload_gone", 404));
  };
  auto results = run(engine->perform_batch({"a", "unknown"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second.error(), Error::api("upload_gone", 404));
  EXPECT_EQ(timings, (std::vector<std::string>{"transfer.load", "transfer.batch.open"}));
  api->handler = [](const FakeApi::Call&) -> Result<json> { return fail(Error::network("down")); };
  results = run(engine->perform_batch({"a"}));
  // A network failure is reported to the operation as the API error "offline" with status 0.
  EXPECT_EQ(results[0].second.error(), Error::api("offline", 0));
  // Nothing pending: the open still goes out, with no files.
  results = run(engine->perform_batch({"unknown"}));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(api->calls().back().body->at("files"), json::array());
}

// One commit request carries five uploads, and each operation is judged by the item bearing its
// own upload id. The tickets are "done", so no bytes come before the commit.
TEST_F(ExecutionTest, BatchCommitItemOutcomes) {
  Operation ok = file_op("ok", "a");
  Operation conflict = file_op("conflict", "b");
  Operation refused = file_op("refused", "c");
  Operation silent = file_op("silent", "d");
  Operation broken = file_op("broken", "e");
  int next = 0;
  std::map<std::string, std::string> upload_of;
  std::vector<std::string> copy_flag_at_copy;
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch") {
      json items = json::array();
      for (const auto& f : call.body->at("files")) {
        json t = ticket_json("put", "done");
        t["upload"]["id"] = "U" + std::to_string(++next);
        // Remembers which upload id each operation received, since the commit answer names uploads
        // and not operations.
        upload_of[f["key"]] = t["upload"]["id"];
        items.push_back({{"key", f["key"]}, {"ok", true}, {"ticket", t}});
      }
      return json{{"items", items}};
    }
    if (call.path == "/drive/uploads/commit") {
      for (const auto& item : call.body->at("items"))
        EXPECT_EQ(item, (json{{"id", item["id"]},
                              {"parts", json::array()},
                              {"receipt", nullptr},
                              {"sha256", nullptr}}));
      // The answer says nothing about "silent", reports "broken" as ok without a node, and
      // includes a stranger that belongs to no operation and is ignored.
      return json{
          {"items",
           {{{"id", upload_of["ok"]}, {"ok", true}, {"node", node_json("S-ok")}},
            {{"id", upload_of["conflict"]}, {"ok", false}, {"code", "revision_conflict"}},
            {{"id", upload_of["refused"]}, {"ok", false}, {"code", "too_big"}, {"status", 413}},
            {{"id", upload_of["broken"]}, {"ok", true}},
            {{"id", "stranger"}, {"ok", true}, {"node", node_json("X")}}}}};
    }
    // The conflicting file leaves the batch and goes on alone: its ticket is fetched, then the
    // copy is requested. A /complete for it would run into the 500 below, so its success shows
    // that step is skipped.
    if (call.method == Method::Get) return ticket_json("put", "done");
    if (call.path.ends_with("/commit_as_copy")) {
      copy_flag_at_copy.push_back(stored("conflict").conflict_copy ? "saved" : "not saved");
      return json{{"node", node_json("S-copy")}};
    }
    return fail(Error::api("unexpected", 500));
  };
  auto results = run(engine->perform_batch({"ok", "conflict", "refused", "silent", "broken"}));
  std::map<std::string, Result<void>> by_id(results.begin(), results.end());
  EXPECT_EQ(results.size(), 4u);  // "silent" was never answered: no outcome
  EXPECT_FALSE(by_id.contains("silent"));
  EXPECT_TRUE(by_id.at("ok").has_value());
  EXPECT_TRUE(by_id.at("conflict").has_value());
  EXPECT_EQ(by_id.at("refused").error(), Error::api("too_big", 413));
  EXPECT_EQ(by_id.at("broken").error(), Error::api("invalid_response", 200));
  EXPECT_EQ(copy_flag_at_copy, std::vector<std::string>{"saved"});
  EXPECT_FALSE(pending("ok") || pending("conflict"));
  EXPECT_TRUE(pending("silent") && pending("refused") && pending("broken"));
  // An operation without an outcome keeps its upload id, so a later run can take up the same
  // session.
  EXPECT_EQ(stored("silent").upload_id, upload_of["silent"]);  // saved at open
}

// 1001 uploads are committed as 500, 500 and 1. The refusal of one chunk fails the operations in
// it and does not keep the next chunk from being sent.
TEST_F(ExecutionTest, BatchCommitsInChunksOf500) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    Operation op = make_op("o" + std::to_string(i), "local:o" + std::to_string(i), "create");
    op.origin = "F";
    enqueue(op);
    ids.push_back(op.op_id);
  }
  std::vector<std::size_t> chunk_sizes;
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch") {
      json items = json::array();
      for (const auto& f : call.body->at("files")) {
        // "empty" tickets need no token and no spool, so the operations reach the commit without
        // any bytes being prepared.
        json t = ticket_json("empty", "open", 0, 0, std::nullopt);
        t["upload"]["id"] = "U-" + f["key"].get<std::string>();
        items.push_back({{"key", f["key"]}, {"ok", true}, {"ticket", t}});
      }
      return json{{"items", items}};
    }
    const json& items = call.body->at("items");
    chunk_sizes.push_back(items.size());
    // The second chunk is refused as a whole.
    if (chunk_sizes.size() == 2) return fail(Error::api("busy", 503));
    json answered = json::array();
    for (const auto& item : items)
      answered.push_back({{"id", item["id"]},
                          {"ok", true},
                          {"node", node_json("S" + item["id"].get<std::string>())}});
    return json{{"items", answered}};
  };
  auto results = run(engine->perform_batch(ids));
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{500, 500, 1}));
  ASSERT_EQ(results.size(), 1001u);
  std::size_t failed = 0;
  for (const auto& [id, r] : results) failed += r ? 0 : 1;
  EXPECT_EQ(failed, 500u);
  // The refused chunk was the second one sent, yet its failures stand at the front of the results.
  EXPECT_EQ(results.front().second.error(), Error::api("busy", 503));
}

// 257 files of one byte stay far below any size limit, so the number of files alone forces the
// split into bundles of 256 and 1.
TEST_F(ExecutionTest, BundleTakesA256thFileButNeverA257th) {
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) ids.push_back(file_op("b" + std::to_string(i), "x").op_id);
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch") {
      json items = json::array();
      for (const auto& f : call.body->at("files")) {
        json t = ticket_json("put", "open", 1, 1, "t-" + f["key"].get<std::string>());
        t["upload"]["id"] = "U-" + f["key"].get<std::string>();
        items.push_back({{"key", f["key"]}, {"ok", true}, {"ticket", t}});
      }
      return json{{"items", items}};
    }
    return json{{"items", json::array()}};
  };
  api->bytes_handler = [](const FakeApi::BytesCall& call) -> Result<json> {
    // Reads the four big-endian length bytes; the JSON header starts at offset 4 and is n bytes
    // long.
    const std::uint32_t n =
        (call.body[0] << 24) | (call.body[1] << 16) | (call.body[2] << 8) | call.body[3];
    json header = json::parse(std::string(call.body.begin() + 4, call.body.begin() + 4 + n));
    json items = json::array();
    for (const auto& f : header["files"]) {
      // The tokens were made as "t-" plus the key, so dropping two characters gives the key back
      // and with it the upload id "U-" plus key.
      const std::string key = f["token"].get<std::string>().substr(2);
      items.push_back({{"upload", "U-" + key}, {"ok", true}, {"receipt", "R"}, {"size", 1}});
    }
    return json{{"items", items}};
  };
  // The commit answer is empty, so no file gets an outcome. The test looks instead at the bundles
  // sent and the receipts saved.
  run(engine->perform_batch(ids));
  std::vector<std::size_t> sizes;
  for (const auto& call : api->bytes_calls()) {
    EXPECT_EQ(call.url, "http://127.0.0.1:1/t/u/x/b");
    const std::uint32_t n =
        (call.body[0] << 24) | (call.body[1] << 16) | (call.body[2] << 8) | call.body[3];
    sizes.push_back(
        json::parse(std::string(call.body.begin() + 4, call.body.begin() + 4 + n))["files"].size());
  }
  // Sorted because the test does not depend on which bundle is sent first.
  std::ranges::sort(sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 256}));
  for (const auto& id : ids) EXPECT_EQ(stored(id).receipt, "R");
}

// A commit request that fails (but for not being offered) fails every operation it carried, each
// named by its own upload, and nothing else.
TEST_F(ExecutionTest, BatchCommitFailureFailsEachOperationItCarried) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (const auto& id : ids) file_op(id, "content of " + id);
  std::vector<json> commit_ids;
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch") {
      json items = json::array();
      for (const auto& f : call.body->at("files")) {
        json t = ticket_json("put", "done");
        t["upload"]["id"] = "U-" + f["key"].get<std::string>();
        items.push_back({{"key", f["key"]}, {"ok", true}, {"ticket", t}});
      }
      return json{{"items", items}};
    }
    if (call.path == "/drive/uploads/commit") {
      for (const auto& item : call.body->at("items")) commit_ids.push_back(item["id"]);
      return fail(Error::api("unavailable", 503));
    }
    // Fetching a ticket or committing a single file would end here with a 500. The 503 in every
    // outcome therefore shows that the files are not tried again one by one.
    return fail(Error::api("unexpected", 500));
  };
  auto results = run(engine->perform_batch(ids));
  std::map<std::string, Result<void>> by_id(results.begin(), results.end());
  EXPECT_EQ(results.size(), 3u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(by_id.contains(id));
    EXPECT_EQ(by_id.at(id), Result<void>(fail(Error::api("unavailable", 503))));
  }
  // The handler adds the ids of each commit request to this list, so three entries also mean that
  // no upload was offered twice.
  EXPECT_EQ(commit_ids, (std::vector<json>{"U-a", "U-b", "U-c"}));
}

// A 405 on the batch commit means the service does not offer it. The file is then finished alone,
// by fetching its ticket and sending /complete, and still succeeds.
TEST_F(ExecutionTest, BatchCommitNotOfferedGoesSingle) {
  Operation a = file_op("a", "abc");
  api->handler = [&](const FakeApi::Call& call) -> Result<json> {
    if (call.path == "/drive/uploads/batch")
      return json{
          {"items", {{{"key", "a"}, {"ok", true}, {"ticket", ticket_json("put", "done")}}}}};
    if (call.path == "/drive/uploads/commit") return fail(Error::api("method_not_allowed", 405));
    if (call.method == Method::Get) return ticket_json("put", "done");
    return json{{"node", node_json("S")}};
  };
  auto results = run(engine->perform_batch({"a"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].second.has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/drive/uploads/batch", "/drive/uploads/commit",
                                               "/drive/uploads/U1", "/drive/uploads/U1/complete"}));
  // Without this wait the check below would race with the background removal.
  engine->spool_removals().settle();  // a batch's copies go in the background
  EXPECT_FALSE(std::filesystem::exists(*a.spool));
}

}  // namespace
}  // namespace noreth

namespace noreth {
namespace {

// ---- bundles, called directly ----

struct BundleTest : ExecutionTest {
  // send_bundle gets positions in this list, and its outcomes carry the same positions. Tickets
  // are looked up by operation id.
  std::vector<Operation> ops;
  std::map<std::string, Ticket> tickets;

  // Three files a, b, c; b has no spool when `b_spooled` is false.
  void SetUp() override {
    for (const char* id : {"a", "b", "c"}) {
      Operation op = file_op(id, std::string("content-") + id);
      if (std::string(id) == "b" && !b_spooled) op.spool.reset();
      ops.push_back(op);
      Ticket t;
      t.upload = Upload{std::string("U") + id, 0, 0, "put", "open"};
      // Contains "/u/" twice, so the bundle address comes out right only when the cut is made at
      // the last one.
      t.endpoint = std::string("http://127.0.0.1:1/A/u/x/u/U") + id;
      t.token = std::string("tok-") + id;
      tickets[op.op_id] = t;
    }
  }
  // SetUp reads this before a test's body runs, so changing it in the body has no effect; a test
  // that wants b sent gives ops[1] a spool itself.
  bool b_spooled = false;

  Engine::BundleOutcomes send(std::vector<std::size_t> indices = {0, 1, 2}) {
    return run(engine->send_bundle(std::move(indices), ops, tickets));
  }
  // Puts the upload id into the receipt, so a receipt given to the wrong file is noticed.
  static json item(const std::string& upload, std::uint64_t size) {
    return {{"upload", upload}, {"ok", true}, {"receipt", "R-" + upload}, {"size", size}};
  }
};

// A file that cannot be prepared is left out of both the header and the contents, and its failure
// is reported before the files that were sent. Those follow in the order they were sent, not in
// the order of the answer.
TEST_F(BundleTest, PreparationFailuresFirstAndOnlyPreparedFilesSent) {
  api->bytes_handler = [](const FakeApi::BytesCall&) -> Result<json> {
    // Out of order, with an extra item.
    return json{{"items", {item("Uc", 9), item("Ux", 1), item("Ua", 9)}}};
  };
  auto out = send();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, 1u);
  EXPECT_EQ(out[0].second.error(), Error::invalid("Missing spool"));
  EXPECT_EQ(out[1].first, 0u);
  EXPECT_EQ(out[1].second.value(), "R-Ua");
  EXPECT_EQ(out[2].first, 2u);
  EXPECT_EQ(out[2].second.value(), "R-Uc");
  auto sent = api->bytes_calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:1/A/u/x/b");  // cut before the last "/u/"
  std::string body = text(sent[0].body);
  const std::string header = R"({"files":[{"size":9,"token":"tok-a"},{"size":9,"token":"tok-c"}]})";
  EXPECT_EQ(body.substr(4, header.size()), header);
  EXPECT_EQ(body.substr(4 + header.size()), "content-acontent-c");
}

// With every file prepared, the body read in place is the same as one built after the fact:
// the header's length, the header naming every file, then the contents.
TEST_F(BundleTest, EveryFilePreparedBodyIsWholeAndExact) {
  // Gives b ten bytes where a and c have nine, so an exchanged size or content would change the
  // body. The item size is set to match the file.
  ops[1].spool = (dir.path() / "spool-b").string();
  std::ofstream(*ops[1].spool, std::ios::binary) << "content-bb";
  ops[1].item.size = 10;
  api->bytes_handler = [](const FakeApi::BytesCall&) -> Result<json> {
    return json{{"items", {item("Ua", 9), item("Ub", 10), item("Uc", 9)}}};
  };
  auto out = send();
  ASSERT_EQ(out.size(), 3u);
  for (const auto& [index, outcome] : out) EXPECT_TRUE(outcome.has_value()) << index;
  auto sent = api->bytes_calls();
  ASSERT_EQ(sent.size(), 1u);
  const std::string header =
      R"({"files":[{"size":9,"token":"tok-a"},{"size":10,"token":"tok-b"},)"
      R"({"size":9,"token":"tok-c"}]})";
  std::string expected(4, '\0');
  // Writes the header length with the highest byte first, using shifts of 24, 16, 8 and 0. The
  // header has 93 characters here, so the prefix is 0, 0, 0, 0x5D.
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<char>(header.size() >> (24 - 8 * i));
  expected += header + "content-acontent-bbcontent-c";
  EXPECT_EQ(text(sent[0].body), expected);
}

// b has no spool, so the bundle would be empty; the request is skipped and b's failure is the only
// outcome.
TEST_F(BundleTest, NothingPreparedSendsNothing) {
  auto out = send({1});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].second.has_value());
  EXPECT_TRUE(api->bytes_calls().empty());
}

// A request that fails, or an answer without a usable list of items, gives each file of the bundle
// the same error. There is still one outcome per file, so no operation is left without a result.
TEST_F(BundleTest, AnswersWithoutItemsOrWithAFailure) {
  struct Case {
    const char* name;
    Result<json> answer;
    Error expected;
  };
  const Case cases[] = {
      {"no items", json{{"other", 1}}, Error::invalid("Bundle result")},
      {"items not a list", json{{"items", "x"}}, Error::invalid("Bundle result")},
      {"503", fail(Error::api("server_error", 503)), Error::api("server_error", 503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->bytes_handler = [&](const FakeApi::BytesCall&) { return c.answer; };
    auto out = send({0, 2});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& [index, outcome] : out) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.expected);
    }
  }
}

// The bundle address is derived by cutting the endpoint at "/u/". Without that marker there is
// nowhere to send the file, so it is refused before a request is made.
TEST_F(BundleTest, EndpointWithoutTheUploadMarkerIsRefused) {
  tickets["a"].endpoint = "http://127.0.0.1:1/no-marker";
  auto out = send({0});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second.error(), Error::invalid("Worker endpoint"));
  EXPECT_TRUE(api->bytes_calls().empty());
}

}  // namespace
}  // namespace noreth
