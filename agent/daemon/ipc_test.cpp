#include "agent/daemon/ipc.hpp"

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/daemon/ipc_test_client.hpp"
#include "agent/daemon/ipc_test_server.hpp"

namespace noreth::ipc {
namespace {

using json = nlohmann::json;
using testing::SocketClient;
using testing::TestServer;

constexpr const char* kInvalid =
    R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":)";

// Sends requests of every kind in one write: each is answered once, the inline ones in request
// order.
void answers_every_request_once(const ConnectionOptions& options);

TEST(ConnectionService, AnswersEveryRequestOnceAndInlineOnesInRequestOrder) {
  testing::WorkThread work;
  for (const bool with_work : {false, true}) {
    SCOPED_TRACE(with_work ? "requests run on a work executor" : "on the connection's own");
    ConnectionOptions options;
    if (with_work) options.work = work.executor();
    answers_every_request_once(options);
  }
}

// A connection with a work executor answers the methods its host answers from memory itself,
// whatever holds the work's thread (a long step of a folder pass); every other request, inline
// or queued, runs on the work's thread.
TEST(ConnectionService, AnswersFromMemoryWhileTheWorkIsHeld) {
  testing::WorkThread work;
  ConnectionOptions options;
  options.work = work.executor();
  TestServer server(options);
  work.hold();
  SocketClient inline_client(server.socket_path);
  SocketClient queued_client(server.socket_path);
  inline_client.call(1, "status");
  queued_client.call(2, "echo");
  SocketClient quick(server.socket_path);
  quick.call(3, "hello");
  auto answering = std::async(std::launch::async, [&] { return quick.answer(); });
  // A generous bound: the answer waits for nothing, so only a stalled machine comes near it.
  const bool answered = answering.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  work.release();
  ASSERT_TRUE(answered) << "the answer from memory waited for the work's thread";
  EXPECT_EQ(answering.get(), (json{{"id", 3}, {"result", {{"method", "hello"}, {"params", json::object()}}}}));
  EXPECT_EQ(inline_client.answer(),
            (json{{"id", 1}, {"result", {{"method", "status"}, {"params", json::object()}}}}));
  EXPECT_EQ(queued_client.answer(),
            (json{{"id", 2}, {"result", {{"method", "echo"}, {"params", json::object()}}}}));
  std::lock_guard lock(server.host->mutex);
  ASSERT_EQ(server.host->calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(server.host->calls[i]);
    EXPECT_EQ(server.host->threads[i] == work.id(), server.host->calls[i] != "hello");
  }
}

void answers_every_request_once(const ConnectionOptions& options) {
  TestServer server(options);
  SocketClient client(server.socket_path);
  struct Case {
    std::string frame;
    std::string answer;
    bool in_order;  // answered by the reader itself, in request order
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"method":"status"})", R"({"id":7,"result":{"method":"status","params":null}})", true},
      {R"([8,"hello",{}])", R"({"id":8,"result":{"method":"hello","params":{}}})", true},
      {R"({"id":null,"method":"status"})", std::string(kInvalid) + "null}", true},
      {R"({"id":{"a":1},"method":"status"})", std::string(kInvalid) + R"({"a":1}})", true},
      {R"({"id":1.5,"method":"status","params":{"z":1,"a":2}})",
       R"({"id":1.5,"result":{"method":"status","params":{"a":2,"z":1}}})", true},
      {R"({"id":-3,"method":"fail","params":{"code":"not_found"}})",
       R"({"error":{"code":"not_found","message":"not_found"},"id":-3})", false},
      {R"({"id":"u","method":"no_such_method"})",
       R"({"error":{"code":"method_not_found","message":"method_not_found"},"id":"u"})", false},
      {R"({"id":"e","method":"echo","params":[1]})",
       R"({"id":"e","result":{"method":"echo","params":[1]}})", false},
  };
  std::string all;
  for (const Case& c : cases) all += SocketClient::frame(c.frame);
  client.send_bytes(all);  // one write: the reader reads them back to back

  std::vector<std::string> received;
  for (std::size_t i = 0; i < cases.size(); ++i) received.push_back(*client.read_text());
  std::multiset<std::string> want_all, got_all(received.begin(), received.end());
  std::vector<std::string> want_order, got_order;
  for (const Case& c : cases) {
    want_all.insert(c.answer);
    if (c.in_order) want_order.push_back(c.answer);
  }
  EXPECT_EQ(got_all, want_all);
  for (const std::string& r : received) {
    if (std::find(want_order.begin(), want_order.end(), r) != want_order.end()) {
      got_order.push_back(r);
    }
  }
  EXPECT_EQ(got_order, want_order);
}

// A body of exactly the limit is read; every bad frame ends the connection without an answer,
// after the answers already due have been written.
TEST(ConnectionService, ReadsFramesUpToTheLimitAndClosesOnABadOne) {
  TestServer server;
  const std::string status = SocketClient::frame(R"({"id":1,"method":"status"})");
  struct Case {
    const char* name;
    std::string bad;
  };
  const std::vector<Case> cases = {
      {"length 4,194,305", SocketClient::header(4'194'305) + "{}"},
      {"length 0", SocketClient::header(0)},
      {"not JSON", SocketClient::frame("{\"id\":2,")},
      {"trailing text", SocketClient::frame(R"({"id":2,"method":"status"} x)")},
      {"invalid UTF-8", SocketClient::frame("{\"id\":2,\"method\":\"st\xc3\"}")},
      // Echoing such an id would recurse once per level.
      {"nested 100,000 deep", SocketClient::frame("{\"id\":" + std::string(100'000, '[') +
                                                  std::string(100'000, ']') + ",\"method\":\"x\"}")},
  };
  std::size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketClient client(server.socket_path);
    ++connections;
    client.send_bytes(status + c.bad);
    EXPECT_EQ(*client.read_text(), R"({"id":1,"result":{"method":"status","params":null}})");
    EXPECT_EQ(client.bytes_until_closed(), 0u);
  }

  SocketClient client(server.socket_path);
  ++connections;
  std::string largest(4'194'304 - 2, 'x');
  client.send_body("\"" + largest + "\"");  // one JSON value, not a request
  EXPECT_EQ(*client.read_text(), std::string(kInvalid) + "null}");
  client.shutdown_write();  // a frame boundary: the orderly end
  EXPECT_EQ(client.bytes_until_closed(), 0u);
  for (const std::string& end : server.ended(connections)) EXPECT_EQ(end, "ok");
}

TEST(ConnectionService, AnAnswerTooLargeForAFrameEndsTheConnection) {
  TestServer server;
  SocketClient client(server.socket_path);
  client.call(1, "echo", json{{"size", 4'194'304}});  // a string of that size, quoted
  EXPECT_EQ(client.bytes_until_closed(), 0u);
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"IPC frame exceeds limit"});
}

// 200 slow requests at once: 128 are handed on, at most 16 of them run, and the other 72 are
// refused at once; an inline request behind them is answered without waiting for any.
TEST(ConnectionService, HoldsQueuedRequestsToItsLimits) {
  TestServer server;
  SocketClient client(server.socket_path);
  std::string burst;
  for (int id = 1; id <= 200; ++id) {
    burst += SocketClient::frame(json{{"id", id}, {"method", "gate"}}.dump());
  }
  burst += SocketClient::frame(R"({"id":1000,"method":"status"})");
  client.send_bytes(burst);

  for (int id = 129; id <= 200; ++id) {
    EXPECT_EQ(*client.read_text(),
              R"({"error":{"code":"timeout","message":"Transfer queue full; retry later"},"id":)" +
                  std::to_string(id) + "}");
  }
  EXPECT_EQ(client.next()["id"], 1000);
  auto& host = *server.host;
  ASSERT_TRUE(host.wait([&] { return host.running == 16; }));
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.max_running, 16);
  }
  host.open_gate();
  std::set<int> answered;
  for (int i = 0; i < 128; ++i) {
    json a = client.next();
    EXPECT_EQ(a["result"]["method"], "gate");
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 128u);
  EXPECT_EQ(*answered.begin(), 1);
  EXPECT_EQ(*answered.rbegin(), 128);
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.max_running, 16);
  EXPECT_EQ(host.cancelled, 0);
}

// Freed permits take new requests: a connection is limited in what it has outstanding, not in
// how much it sends over its life.
TEST(ConnectionService, QueuePermitsComeBackWithTheirAnswers) {
  TestServer server;
  server.host->open_gate();
  SocketClient client(server.socket_path);
  for (int round = 0; round < 3; ++round) {
    std::string burst;
    for (int i = 1; i <= 128; ++i) {
      burst += SocketClient::frame(json{{"id", round * 1000 + i}, {"method", "gate"}}.dump());
    }
    client.send_bytes(burst);
    for (int i = 0; i < 128; ++i) EXPECT_FALSE(client.next().contains("error"));
  }
}

TEST(ConnectionService, PushesEveryEventToAnIdleClient) {
  TestServer server;
  SocketClient client(server.socket_path);
  client.call(1, "status");  // once answered, the connection listens to events
  client.answer();
  for (int i = 0; i < 3; ++i) server.host->send_changed(i);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.next(), json({{"event", "changed"}, {"space", ""}, {"anchor", std::to_string(i)}}));
  }
}

// While a large answer is being written, an answer and an event become ready: the answer goes
// first.
TEST(ConnectionService, WritesAReadyAnswerBeforeAReadyEvent) {
  TestServer server;
  auto& host = *server.host;
  SocketClient client(server.socket_path);
  // The reader answers each inline request before it reads the next: once "hello" has been
  // called, the first two answers are with the writer, which is stuck in the first one, far larger
  // than the socket holds, since the client is not reading.
  client.call(1, "status", json{{"size", 3'000'000}});
  client.call(2, "status");
  client.call(3, "hello");
  ASSERT_TRUE(host.wait([&] { return host.calls.size() == 3; }));
  host.send_changed(0);  // ready together with the answer to "status"


  EXPECT_EQ(client.next()["id"], 1);
  EXPECT_EQ(client.next()["id"], 2);
  std::vector<json> rest = {client.next(), client.next()};
  EXPECT_TRUE(rest[0].contains("event") || rest[1].contains("event"));
}

// A client that falls more than 512 events behind gets a resync notice in place of the events it
// lost, and then the events still kept. (While a notice is being written the client may fall
// behind again: each lag gets its own notice.)
TEST(ConnectionService, ALaggingClientGetsAResyncNotice) {
  TestServer server;
  SocketClient client(server.socket_path);
  client.call(1, "status");
  client.answer();
  constexpr int kEvents = 6000;  // about 6 MB: far more than the socket holds
  for (int i = 0; i < kEvents; ++i) server.host->send_changed(i, 1000);

  int last = -1;
  int resyncs = 0;
  bool after_resync = false;
  while (last != kEvents - 1) {
    json f = client.next();
    if (f == json{{"event", "status"}, {"resync", true}}) {
      ++resyncs;
      after_resync = true;
      continue;
    }
    int n = std::stoi(f["anchor"].get<std::string>());
    EXPECT_GT(n, last);
    if (n != last + 1) {
      EXPECT_TRUE(after_resync) << "events " << last + 1 << ".." << n - 1 << " lost silently";
    }
    after_resync = false;
    last = n;
  }
  EXPECT_GE(resyncs, 1);
}

TEST(ConnectionService, AClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  ConnectionOptions options;
  options.write_limit = std::chrono::seconds(1);
  TestServer server(options);
  SocketClient client(server.socket_path);
  client.call(1, "status");
  client.answer();
  for (int i = 0; i < 6000; ++i) server.host->send_changed(i, 1000);  // more than the socket holds
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"IPC client stopped reading"});
  client.bytes_until_closed();  // what was written before, then the end
}

TEST(ConnectionService, ShutdownClosesConnectionsWithoutAnswersToRunningRequests) {
  TestServer server;
  auto& host = *server.host;
  SocketClient client(server.socket_path);
  client.call(1, "gate");
  ASSERT_TRUE(host.wait([&] { return host.running == 1; }));
  server.shutdown.send(true);
  EXPECT_EQ(client.bytes_until_closed(), 0u);
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"ok"});
  EXPECT_TRUE(host.wait([&] { return host.cancelled == 1; }));
}

// A shutdown flag that loses its sender without turning true cannot turn true any more; the
// connection serves on instead of ending or waking without end.
TEST(ConnectionService, ServesOnWhenTheShutdownFlagLosesItsSender) {
  TestServer server;
  SocketClient client(server.socket_path);
  client.call(1, "status");
  client.answer();
  server.shutdown = async::StopSender(false);  // the connection's flag has lost its sender
  for (int id = 2; id < 5; ++id) {
    client.call(id, "echo");
    EXPECT_EQ(client.answer()["id"], id);
  }
  server.host->send_changed(0);
  EXPECT_EQ(client.next()["event"], "changed");
  client.close();
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"ok"});
}

// The peer closes after an inline and a queued request: the inline one is answered, the queued
// one is cancelled without an answer, and the connection closes.
TEST(ConnectionService, APeerThatClosesCancelsItsQueuedRequests) {
  TestServer server;
  auto& host = *server.host;
  SocketClient client(server.socket_path);
  client.call(1, "gate");
  ASSERT_TRUE(host.wait([&] { return host.running == 1; }));
  client.call(2, "status");
  client.shutdown_write();
  EXPECT_EQ(client.next()["id"], 2);
  EXPECT_EQ(client.bytes_until_closed(), 0u);
  EXPECT_TRUE(host.wait([&] { return host.cancelled == 1; }));
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"ok"});
}

TEST(ConnectionService, RefusesAPeerOfAnotherUserWithoutAByte) {
  ConnectionOptions options;
  options.agent_uid = ::geteuid() + 1;
  TestServer server(options);
  SocketClient client(server.socket_path);
  try {
    client.call(1, "status");
  } catch (const std::runtime_error&) {
    // The connection may be closed before the request is even sent.
  }
  EXPECT_EQ(client.bytes_until_closed(), 0u);
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"IPC peer denied"});
  std::lock_guard lock(server.host->mutex);
  EXPECT_EQ(server.host->subscribed, 0);
  EXPECT_TRUE(server.host->calls.empty());
}

TEST(TimingLine, GivesMillisecondsWithThreeDecimals) {
  using std::chrono::microseconds;
  EXPECT_EQ(timing_line("status", microseconds(1500), microseconds(0), "ok"),
            "ipc method=status queue_ms=1.500 dispatch_ms=0.000 result=ok");
  EXPECT_EQ(timing_line("fetch", std::chrono::nanoseconds(123'456'789), std::chrono::seconds(2),
                        "not_found"),
            "ipc method=fetch queue_ms=123.457 dispatch_ms=2000.000 result=not_found");
}

}  // namespace
}  // namespace noreth::ipc
