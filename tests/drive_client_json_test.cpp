// JSON requests of the service client against the local drive service.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "tests/drive_fixture.hpp"

namespace noreth::testing {
namespace {

using devserver::Fault;
using nlohmann::json;

// Every other Fault member keeps its default, so a test sets stalls, drops, declared lengths or
// repeat counts on the returned value before it hands it to the server.
Fault answer(int status, std::string body = {}) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

class JsonTest : public DriveTest {
 protected:
  // Runs one json() request to its end and gives back its Result, failure included, so that a test
  // can compare either outcome with a single EXPECT_EQ. Tests that race or overlap requests need
  // the awaitable itself and call api->json directly.
  Result<json> call(Method method, std::string path, std::optional<json> body = std::nullopt) {
    return run(api->json(method, std::move(path), std::move(body)));
  }
};

// A path has to begin with a single slash. The empty text, a relative path and one that begins
// with two slashes, which a URL parser could take for a host name, are refused. The bare slash is
// accepted and arrives as /v1/, so the client puts the /v1 prefix in front.
TEST_F(JsonTest, PathRule) {
  for (const char* path : {"", "drive/changes", "//evil.example/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call(Method::Get, path), fail(Error::invalid("API path")));
  }
  // Zero lookups show that the path is checked before the token source is asked, not merely before
  // sending.
  EXPECT_EQ(tokens->asked(), 0);
  EXPECT_EQ(server->request_count(), 0u);

  server->script("GET", "/v1/", answer(200, "{}"));
  EXPECT_EQ(call(Method::Get, "/"), json::object());
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].path, "/v1/");
}

// With no token the client makes up the 401 itself: json() and wait_for_hint() fail as if the
// service had refused them, yet the request count stays at 0. signed_in() turns the same state
// into a plain false.
TEST_F(JsonTest, NoTokenSendsNothing) {
  tokens->set(std::nullopt);
  EXPECT_EQ(call(Method::Post, "/drive/folders", json{{"op_id", "a"}}),
            fail(Error::api("auth_needed", 401)));
  EXPECT_EQ(run(api->wait_for_hint()), fail(Error::api("auth_needed", 401)));
  EXPECT_FALSE(run(api->signed_in()));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(JsonTest, TokenSourceErrorIsPassedOn) {
  // A source that fails is not the same as a source without a token. Its own error has to come out
  // unchanged, here space_not_found with 404, and must not be turned into auth_needed with 401.
  tokens->set_error(Error::api("space_not_found", 404));
  EXPECT_EQ(call(Method::Get, "/drive/changes"), fail(Error::api("space_not_found", 404)));
  EXPECT_EQ(run(api->wait_for_hint()), fail(Error::api("space_not_found", 404)));
  EXPECT_FALSE(run(api->signed_in()));  // and no error
  EXPECT_EQ(server->request_count(), 0u);
}

// signed_in() asks whether a token exists, not whether the service would take it: even the empty
// text counts as signed in, and no request is made to find out.
TEST_F(JsonTest, SignedInForAnyToken) {
  EXPECT_TRUE(run(api->signed_in()));
  tokens->set("");
  EXPECT_TRUE(run(api->signed_in()));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(JsonTest, RequestCarriesTokenOpIdAndCompactBody) {
  server->script("POST", "/v1/drive/folders", answer(201, R"({"id":"f1"})"));
  auto r = call(Method::Post, "/drive/folders", json{{"op_id", "op-7"}, {"name", "A"}});
  EXPECT_EQ(r, json({{"id", "f1"}}));
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("authorization"), "Bearer t1");
  // The op_id member travels twice: copied into this header and still present in the body compared
  // below.
  EXPECT_EQ(log[0].header("noreth-op-id"), "op-7");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("user-agent"), "NorethDriveAgent/0.2.1");
  // nlohmann::json keeps object members sorted by key, so name comes before op_id although the
  // test wrote them the other way round. Comparing the raw text also pins down that no blanks are
  // sent.
  EXPECT_EQ(log[0].body, R"({"name":"A","op_id":"op-7"})");
}

// The header depends on the body being an object whose op_id is text, while the content type
// depends on there being a body at all. The array case carries the text op_id as an element, which
// must not be mistaken for a member.
TEST_F(JsonTest, OpIdHeaderOnlyForTextOpId) {
  struct Case {
    const char* name;
    Method method;
    std::optional<json> body;
    bool op_header;
    bool content_type;
  };
  const Case cases[] = {
      {"no op_id", Method::Post, json{{"a", 1}}, false, true},
      {"numeric op_id", Method::Post, json{{"op_id", 5}}, false, true},
      {"array body", Method::Post, json::array({"op_id"}), false, true},
      {"op_id on patch", Method::Patch, json{{"op_id", "p"}}, true, true},
      {"get without body", Method::Get, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the size check below would also count the requests of the earlier cases.
    server->clear_log();
    server->script(std::string(method_name(c.method)), "/v1/x", answer(200, "{}"));
    ASSERT_TRUE(call(c.method, "/x", c.body).has_value());
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("noreth-op-id").has_value(), c.op_header);
    EXPECT_EQ(log[0].header("content-type").has_value(), c.content_type);
    if (c.body) {
      EXPECT_EQ(log[0].body, c.body->dump());
    }
  }
}

// The question mark has to reach the server as a separator. If the client escaped it, the whole
// text would be logged as the path and the query would be empty.
TEST_F(JsonTest, QueryTravelsWithThePath) {
  server->script("GET", "/v1/drive/changes", answer(200, R"({"more":false})"));
  ASSERT_TRUE(call(Method::Get, "/drive/changes?cursor=12&limit=5").has_value());
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/drive/changes");
  EXPECT_EQ(log[0].query, "cursor=12&limit=5");
}

// A line break inside a header value would end that header and let the rest be read as a new one.
// The token and the op_id both end up in headers, so both are checked, and a bad value gives a
// Network error before anything is sent.
TEST_F(JsonTest, ControlCharactersInHeaderValuesAreNeverSent) {
  tokens->set("t1\r\nX-Injected: yes");
  EXPECT_TRUE(call(Method::Get, "/x").error().is(Error::Kind::Network));
  EXPECT_TRUE(run(api->wait_for_hint()).error().is(Error::Kind::Network));
  tokens->set("t1");
  // The text with \x01 is written as two literals because a hex escape swallows every hex digit
  // after it: with the b directly behind, it would be read as the one character \x1b.
  for (const char* op : {"a\nb", "a\rb",
                         "a\x01"
                         "b",
                         "a\x7F"}) {
    EXPECT_TRUE(call(Method::Post, "/x", json{{"op_id", op}}).error().is(Error::Kind::Network));
  }
  EXPECT_EQ(server->request_count(), 0u);
  // A tab is an ordinary header character.
  server->script("POST", "/v1/x", answer(200, "{}"));
  EXPECT_TRUE(call(Method::Post, "/x", json{{"op_id", "a\tb"}}).has_value());
}

// Three retries after the first attempt make four requests; then the last 429 comes out as the
// error, with the code from its body. A success ends the retrying early: two refusals and one
// answer are three requests.
TEST_F(JsonTest, RetriesRateLimitedThreeTimes) {
  HttpLimits limits;
  // Keeps the pauses between the attempts short enough for a test. The limits are given to the
  // client when it is made, so a new client has to replace the fixture's.
  limits.retry_second = 1ms;
  api = make_api(limits);
  Fault limited = answer(429, R"({"code":"slow_down"})");
  limited.times = 0;  // every request
  server->script("GET", "/v1/x", limited);
  EXPECT_EQ(call(Method::Get, "/x"), fail(Error::api("slow_down", 429)));
  EXPECT_EQ(server->request_count(), 4u);

  server->clear_faults();
  server->clear_log();
  Fault twice = answer(429);
  twice.times = 2;
  server->script("GET", "/v1/y", twice);
  server->script("GET", "/v1/y", answer(200, "[1]"));
  EXPECT_EQ(call(Method::Get, "/y"), json::array({1}));
  auto log = server->requests();
  ASSERT_EQ(log.size(), 3u);
  // Every attempt carries the same token.
  for (const auto& r : log) EXPECT_EQ(r.header("authorization"), "Bearer t1");
  // Two calls made seven attempts (4 + 3) but asked for the token twice: it is fetched once per
  // call and kept through that call's retries.
  EXPECT_EQ(tokens->asked(), 2);
}

TEST_F(JsonTest, RetryAfterZeroRetriesAtOnce) {
  // A pause of the default length would outlast the test; "retry-after: 0" must be honoured.
  using namespace asio::experimental::awaitable_operators;
  HttpLimits limits;
  limits.retry_second = std::chrono::hours(1);
  api = make_api(limits);
  Fault limited = answer(429);
  limited.retry_after = "0";
  server->script("GET", "/v1/x", limited);
  server->script("GET", "/v1/x", answer(200, "{}"));
  auto op = [&]() -> asio::awaitable<Result<json>> {
    // Turns a retry pause of an hour into an ordinary test failure after a minute instead of a
    // test that hangs.
    asio::steady_timer guard(co_await asio::this_coro::executor, 60s);
    auto request = api->json(Method::Get, "/x", std::nullopt);
    auto timeout = guard.async_wait(asio::use_awaitable);
    // The || operator cancels the operation that loses, and the index of the variant names the
    // winner: 0 is the request, 1 the guard.
    auto r = co_await (std::move(request) || std::move(timeout));
    if (r.index() == 1) co_return fail(Error::network("no retry within a minute"));
    co_return std::get<0>(std::move(r));
  };
  EXPECT_EQ(run(op()), json::object());
  EXPECT_EQ(server->request_count(), 2u);
}

// Giving up has to cut the retry pause short as well. The next attempt lies an hour away, so the
// test would hang if cancelling did not reach the waiting request; the single logged request shows
// that no retry slipped out.
TEST_F(JsonTest, AbandonedDuringTheRetryPause) {
  using namespace asio::experimental::awaitable_operators;
  HttpLimits limits;
  limits.retry_second = std::chrono::hours(1);
  api = make_api(limits);
  server->script("GET", "/v1/x", answer(429));
  auto op = [&]() -> asio::awaitable<int> {
    auto request = api->json(Method::Get, "/x", std::nullopt);
    // wait_for_requests blocks its thread, so it runs on the pool rather than inside the
    // coroutine. It returns when the server has seen the first request, and by winning the race it
    // cancels the json() call.
    auto give_up = pool.run([&](std::stop_token) { server->wait_for_requests(1); });
    auto r = co_await (std::move(request) || std::move(give_up));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(op()), 1);
  EXPECT_EQ(server->request_count(), 1u);
}

// A 401 is final, unlike a 429: the token source is told once that its token is no good, and the
// caller gets the error without a second attempt.
TEST_F(JsonTest, UnauthorizedInvalidatesOnceAndIsNotRetried) {
  server->script("GET", "/v1/x", answer(401, R"({"code":"token_expired"})"));
  EXPECT_EQ(call(Method::Get, "/x"), fail(Error::api("token_expired", 401)));
  EXPECT_EQ(tokens->invalidated(), 1);
  EXPECT_EQ(server->request_count(), 1u);

  // The same through the service's own bearer check.
  tokens->set("unknown");
  EXPECT_EQ(call(Method::Get, "/drive/stream"), fail(Error::api("auth_needed", 401)));
  // The count runs on from the first half of the test: one for the scripted 401 and one for this
  // refusal.
  EXPECT_EQ(tokens->invalidated(), 2);
}

// An unreadable success still counts as a success and gives an object with an error member,
// whereas an unreadable failure becomes an API error with the answer's status. If a failure's JSON
// has no usable code, the status picks one: 404 gives not_found, 403 forbidden, 409 and 500
// server_error.
TEST_F(JsonTest, AnswerDecoding) {
  struct Case {
    const char* name;
    Fault fault;
    Result<json> expected;
  };
  Fault redirect = answer(302, "");
  // The target lies on the same service, so a client that followed it would send a second request,
  // which the count of 1 in the loop would catch.
  redirect.headers = {{"location", "/v1/elsewhere"}};
  const Case cases[] = {
      {"204 gives null", answer(204), json(nullptr)},
      {"empty 200", answer(200, ""), json{{"error", "invalid_response"}}},
      {"not json 200", answer(200, "<html>"), json{{"error", "invalid_response"}}},
      {"trailing text", answer(200, "{} x"), json{{"error", "invalid_response"}}},
      {"trailing blanks", answer(200, "[true] \n"), json::array({true})},
      {"not json 500", answer(500, "oops"), fail(Error::api("invalid_response", 500))},
      {"500 without code", answer(500, "{}"), fail(Error::api("server_error", 500))},
      {"404 hyphen", answer(404, R"({"code":"no-such"})"), fail(Error::api("not_found", 404))},
      {"409 numeric code", answer(409, R"({"code":1,"error":"x"})"),
       fail(Error::api("server_error", 409))},
      {"409 error member", answer(409, R"({"error":"stale_version"})"),
       fail(Error::api("stale_version", 409))},
      {"403", answer(403, "{}"), fail(Error::api("forbidden", 403))},
      {"403 not json", answer(403, ""), fail(Error::api("invalid_response", 403))},
      {"redirect not followed", redirect, fail(Error::api("invalid_response", 302))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_log();
    server->script("GET", "/v1/x", c.fault);
    EXPECT_EQ(call(Method::Get, "/x"), c.expected);
    EXPECT_EQ(server->request_count(), 1u);
  }
}

// Depth is judged apart from syntax. Other unreadable 200 answers give an object with an error
// member (see AnswerDecoding), but one that is too deep is a failure. The text that never closes
// its brackets ends the same way, because the depth limit is met long before the missing end.
TEST_F(JsonTest, AnswerNestingLimit) {
  // `levels` arrays, one inside the other.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // A success too deep to read is an answer of the wrong shape: the service's failure, with the
  // answer's status.
  const auto too_deep = [](std::uint16_t status) -> Result<json> {
    return fail(Error::api("invalid_response", status));
  };
  json deepest = json::array();
  // One array to start with and 127 wrapped around it make 128 levels, the value that nested(128)
  // must decode to.
  for (int i = 1; i < 128; ++i) deepest = json::array({deepest});
  struct Case {
    const char* name;
    Fault fault;
    Result<json> expected;
  };
  const Case cases[] = {
      {"128 levels taken", answer(200, nested(128)), deepest},
      {"129 levels refused", answer(200, nested(129)), too_deep(200)},
      {"100,000 levels refused", answer(200, nested(100'000)), too_deep(200)},
      {"100,000 levels never closed", answer(201, std::string(100'000, '[')), too_deep(201)},
      // A failure keeps its status; its body reads as one that is not JSON.
      {"deep failure", answer(409, R"({"code":)" + nested(100'000) + "}"),
       fail(Error::api("invalid_response", 409))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script("GET", "/v1/x", c.fault);
    EXPECT_EQ(call(Method::Get, "/x"), c.expected);
  }
  EXPECT_EQ(too_deep(200).error().client_code(), "invalid_response");
}

TEST_F(JsonTest, AnswerSizeLimit) {
  // Moving 16 MiB may take a busy machine longer than the production limits.
  HttpLimits roomy;
  roomy.exchange = roomy.piece = 10min;
  api = make_api(roomy);
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // Declared above the limit: refused before reading (the body itself is never sent).
  Fault declared = answer(200, "{}");
  // One byte over the limit, 16,777,217, is enough for a refusal by the header alone.
  declared.content_length = kLimit + 1;
  server->script("GET", "/v1/x", declared);
  EXPECT_EQ(call(Method::Get, "/x"), fail(Error::verification("Response too large")));

  // Exactly the limit is read.
  const std::string big = "\"" + std::string(kLimit - 2, 'a') + "\"";
  // The two quotes count as well: 16,777,214 letters and 2 quotes are exactly 16,777,216 bytes,
  // the largest body taken.
  server->script("GET", "/v1/x", answer(200, big));
  auto r = call(Method::Get, "/x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get_ref<const std::string&>().size(), kLimit - 2);

  // No declared length: counted while reading.
  Fault chunked = answer(200, "\"" + std::string(kLimit - 1, 'a') + "\"");
  // With 16,777,215 letters and 2 quotes the body is one byte too long, and a chunked answer gives
  // no length by which to refuse it up front.
  chunked.chunked = true;
  server->script("GET", "/v1/x", chunked);
  EXPECT_EQ(call(Method::Get, "/x"), fail(Error::verification("Response too large")));
}

TEST_F(JsonTest, StalledBody) {
  // A body that stops after 5 bytes: the wait for the next piece, or the limit of the whole
  // exchange, whichever ends first.
  struct Case {
    const char* name;
    // The error tells which limit ran out: the wait for a piece gives the API error timeout with
    // status 0, the limit of the whole exchange a Network error.
    std::chrono::milliseconds piece, exchange;
    bool timeout;  // else Network
  };
  const Case cases[] = {
      {"piece wait first", 50ms, 30s, true},
      {"exchange limit first", 30s, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits;
    limits.piece = c.piece;
    limits.exchange = c.exchange;
    api = make_api(limits);
    Fault stall = answer(200, R"({"a":"0123456789"})");
    // The five bytes that arrive are the opening brace, the quoted key and the colon, out of 18
    // declared, so there is never a complete document to decode.
    stall.stall_at = 5;
    server->script("GET", "/v1/x", stall);
    auto r = call(Method::Get, "/x");
    ASSERT_FALSE(r.has_value());
    if (c.timeout) {
      EXPECT_EQ(r.error(), Error::api("timeout", 0));
    } else {
      EXPECT_TRUE(r.error().is(Error::Kind::Network));
    }
  }

  // The exchange limit also covers the wait for the status line.
  Fault before = answer(200, "{}");
  // The client still has the limits of the last case above, so its 100 ms for the exchange run out
  // long before this pause of 10 s ends.
  before.stall_before = 10s;
  server->script("GET", "/v1/y", before);
  EXPECT_TRUE(call(Method::Get, "/y").error().is(Error::Kind::Network));
}

TEST_F(JsonTest, TransportFailures) {
  // A dropped connection in the middle of the body.
  Fault drop = answer(200, R"({"a":"0123456789"})");
  drop.drop_at = 4;
  server->script("GET", "/v1/x", drop);
  EXPECT_TRUE(call(Method::Get, "/x").error().is(Error::Kind::Network));

  // A body shorter than declared.
  Fault short_body = answer(200, "{}");
  // Ten bytes are promised and two come. Those two are valid JSON by themselves, yet the answer
  // must count as broken off and not as a success.
  short_body.content_length = 10;
  server->script("GET", "/v1/x", short_body);
  EXPECT_TRUE(call(Method::Get, "/x").error().is(Error::Kind::Network));

  // Nobody listening.
  const std::string origin = server->origin();
  // The origin was copied beforehand because the server takes its port with it. The client goes
  // first, then the server, and the new client is pointed at an address where nothing listens any
  // more.
  api.reset();
  server.reset();
  api = make_api({}, origin);
  EXPECT_TRUE(call(Method::Get, "/x").error().is(Error::Kind::Network));
}

// A failed request names itself for the log: its method and path without the query, with the
// underlying failure beside it.
TEST_F(JsonTest, AFailureNamesItsRequestForTheLog) {
  Fault drop = answer(200, R"({"a":"0123456789"})");
  drop.drop_at = 4;
  server->script("GET", "/v1/drive/sync/snapshot", drop);
  const Error dropped =
      call(Method::Get, "/drive/sync/snapshot?after=secret-cursor&limit=1000").error();
  // The path is named as the caller gave it, without the /v1 that the server sees; the cursor in
  // the query must not reach a log.
  EXPECT_EQ(dropped.request(), "GET /drive/sync/snapshot");
  EXPECT_TRUE(dropped.log_text().starts_with("GET /drive/sync/snapshot: network failure: "))
      << dropped.log_text();
  // The wording of the underlying cause depends on the system, so the test asks only that some
  // text follows the prefix.
  EXPECT_GT(dropped.log_text().size(),
            std::string("GET /drive/sync/snapshot: network failure: ").size());

  server->script("POST", "/v1/drive/folders", answer(409, R"({"code":"name_taken"})"));
  const Error refused = call(Method::Post, "/drive/folders", json::object()).error();
  // These compare equal although only one of them names a request: the name is for the log and
  // takes no part in the comparison.
  EXPECT_EQ(refused, Error::api("name_taken", 409));
  EXPECT_EQ(refused.log_text(), "POST /drive/folders: HTTP 409 (name_taken)");

  tokens->set(std::nullopt);
  // The request is named even though it was never sent.
  EXPECT_EQ(call(Method::Get, "/drive/changes").error().log_text(),
            "GET /drive/changes: HTTP 401 (auth_needed)");
}

// The client's port, as the server saw it, identifies the connection: the same port three times in
// a row means that the calls shared one pooled connection.
TEST_F(JsonTest, ConnectionIsReused) {
  for (int i = 0; i < 3; ++i) server->script("GET", "/v1/x", answer(200, "{}"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(Method::Get, "/x").has_value());
  auto log = server->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_EQ(log[1].remote_port, log[2].remote_port);
}

// Sixteen requests overlap on one client. A single thread runs the io_context, so the handlers
// never run at the same time and the counter needs no lock; io.run() returns when the last request
// has finished.
TEST_F(JsonTest, ConcurrentCalls) {
  asio::io_context io;
  constexpr int kCalls = 16;
  Fault ok = answer(200, R"({"ok":true})");
  ok.times = 0;
  server->script("GET", "/v1/x", ok);
  int good = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, api->json(Method::Get, "/x", std::nullopt),
                   [&](std::exception_ptr, Result<json> r) { good += r.has_value(); });
  }
  io.run();
  EXPECT_EQ(good, kCalls);
}

}  // namespace
}  // namespace noreth::testing
