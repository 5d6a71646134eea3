// The local drive service's own machinery: routing, tokens, the log, faults.
#include "devserver/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/hash.hpp"

namespace noreth::devserver {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start(
        {.port = 0, .tokens = {"good"}, .keepalive = Millis(60'000), .log_bodies = true});
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServerTest, RoutesCheckBearerTokens) {
  server->route("GET", "/v1/things/([^/]+)", [](const Call& call, httplib::Response& res) {
    Server::answer_json(res, 200, {{"id", call.params.at(0)}});
  });
  auto refused = client->Get("/v1/things/a");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"code":"auth_needed"})");

  auto ok = client->Get("/v1/things/a", {{"Authorization", "Bearer good"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"id":"a"})");

  server->revoke_token("good");
  EXPECT_EQ(client->Get("/v1/things/a", {{"Authorization", "Bearer good"}})->status, 401);
  server->allow_token("other");
  EXPECT_EQ(client->Get("/v1/things/a", {{"Authorization", "Bearer other"}})->status, 200);

  auto missing = client->Get("/v1/unknown");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"code":"not_found"})");
}

TEST_F(ServerTest, LogsEveryRequest) {
  client->Post("/v1/a?x=1&y=2", {{"X-Custom", "v"}}, "body text", "text/plain");
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/a");
  EXPECT_EQ(log[0].query, "x=1&y=2");
  EXPECT_EQ(log[0].header("x-custom"), "v");
  EXPECT_EQ(log[0].body, "body text");
  server->clear_log();
  EXPECT_EQ(server->request_count(), 0u);
}

// Without being asked to, the log drops each body once the request is answered; the route
// still reads the whole body.
TEST(ServerLog, KeepsBodiesOnlyWhenAsked) {
  for (const bool keep : {false, true}) {
    auto server = Server::start({.port = 0, .log_bodies = keep}).value();
    std::string seen;
    server->route(
        "POST", "/echo",
        [&seen](const Call& call, httplib::Response& res) {
          seen = call.body.str();
          Server::answer_json(res, 200, nlohmann::json::object());
        },
        Server::Access::Public);
    httplib::Client client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Post("/echo", "body text", "text/plain"));
    EXPECT_EQ(seen, "body text");
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].answered.has_value());
    EXPECT_EQ(log[0].body, keep ? "body text" : "") << keep;
  }
}

// A bundle body of the contents, each named by its ticket's token.
std::string bundle_of(const std::vector<std::string>& contents,
                      const std::vector<nlohmann::json>& tickets) {
  nlohmann::json head = {{"files", nlohmann::json::array()}};
  std::string bytes;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    head["files"].push_back({{"size", contents[i].size()}, {"token", tickets[i]["token"]}});
    bytes += contents[i];
  }
  const std::string header = head.dump();
  std::string body(4, '\0');
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(header.size() >> (24 - 8 * i));
  return body + header + bytes;
}

// The files of a bundle keep the bytes of the request body that brought them, as session
// content and then as the revisions of the files committed, whether the log keeps its copy of
// the body or not, and whether the body is small or large (received into memory of its own).
TEST(ServerBodies, BundledFilesKeepTheirBytesPastTheRequest) {
  struct Case {
    bool keep;
    std::size_t large;  // files of nearly 1 MiB before the two small ones
  };
  for (const auto [keep, large] : {Case{false, 0}, Case{true, 0}, Case{false, 3}, Case{true, 3}}) {
    SCOPED_TRACE(large);
    auto server = Server::start({.port = 0, .tokens = {"t"}, .log_bodies = keep}).value();
    httplib::Client client("127.0.0.1", server->port());
    const httplib::Headers auth = {{"Authorization", "Bearer t"}};
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < large; ++i) contents.push_back(std::string(1'000'000, 'p') + "art");
    contents.push_back(std::string(70'000, 'a') + "end");
    contents.push_back(std::string("\0second\0", 8));
    std::vector<nlohmann::json> tickets;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      nlohmann::json open = {{"name", "f" + std::to_string(i)}, {"size", contents[i].size()}};
      auto r = client.Post("/v1/drive/uploads", auth, open.dump(), "application/json");
      ASSERT_TRUE(r && r->status == 200) << keep;
      tickets.push_back(nlohmann::json::parse(r->body));
    }
    const std::string body = bundle_of(contents, tickets);
    auto sent = client.Post("/transfer/b", body, "application/octet-stream");
    ASSERT_TRUE(sent && sent->status == 200) << keep;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string id = tickets[i]["upload"]["id"];
      auto r = client.Post("/v1/drive/uploads/" + id + "/complete", auth, "{}",
                           "application/json");
      ASSERT_TRUE(r && r->status == 200) << keep;
      const std::string node = nlohmann::json::parse(r->body)["node"]["id"];
      server->with_drive([&](Drive& d) {
        EXPECT_EQ(d.node(node)->head()->bytes, contents[i]) << keep;
        EXPECT_EQ(d.node(node)->head()->sha256, hash::sha256_hex(contents[i])) << keep;
      });
    }
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 2 * contents.size() + 1);
    EXPECT_EQ(log[contents.size()].body, keep ? body : "") << keep;
  }
}

// Each receipt is the hash of its own request's bytes, whether they came whole in one PUT or as
// files of a bundle, small or large (received into memory of its own), on a new connection or
// after other bodies on the same one: the server's receive buffers and the body hashing carry
// nothing from one request to the next.
TEST(ServerBodies, ReceiptsHashTheirOwnBytesWhateverCameBefore) {
  struct Step {
    bool bundle;
    std::vector<std::size_t> sizes;  // one for a PUT
    bool new_connection;
  };
  const Step steps[] = {
      {false, {3'000'000}, true},
      {false, {5}, false},
      {true, {1'000'003, 1'000'003, 70'003}, true},
      {true, {3}, false},
      {false, {262'145}, true},
      {true, {1, 4097}, true},
      {false, {2'100'000}, false},
  };
  auto server = Server::start({.port = 0, .tokens = {"t"}}).value();
  const httplib::Headers auth = {{"Authorization", "Bearer t"}};
  std::unique_ptr<httplib::Client> client;
  int seed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(seed) + (step.bundle ? " bundle" : " put"));
    if (step.new_connection || !client)
      client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    std::vector<std::string> contents;
    std::vector<nlohmann::json> tickets;
    for (const std::size_t size : step.sizes) {
      std::string content(size, '\0');
      ++seed;
      for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>((b * 31 + seed) % 253);
      nlohmann::json open = {{"name", "f" + std::to_string(seed)}, {"size", size}};
      auto r = client->Post("/v1/drive/uploads", auth, open.dump(), "application/json");
      ASSERT_TRUE(r && r->status == 200);
      tickets.push_back(nlohmann::json::parse(r->body));
      contents.push_back(std::move(content));
    }
    std::vector<nlohmann::json> receipts;
    if (step.bundle) {
      auto sent =
          client->Post("/transfer/b", bundle_of(contents, tickets), "application/octet-stream");
      ASSERT_TRUE(sent && sent->status == 200);
      const nlohmann::json answer = nlohmann::json::parse(sent->body);
      for (const auto& item : answer["items"]) receipts.push_back(item);
    } else {
      const std::string endpoint = tickets[0]["endpoint"];
      const std::string path = endpoint.substr(endpoint.find("/transfer"));
      const httplib::Headers bearer = {
          {"Authorization", "Bearer " + tickets[0]["token"].get<std::string>()}};
      auto sent = client->Put(path, bearer, contents[0], "application/octet-stream");
      ASSERT_TRUE(sent && sent->status == 200);
      receipts.push_back(nlohmann::json::parse(sent->body));
    }
    ASSERT_EQ(receipts.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(receipts[i]["sha256"], hash::sha256_hex(contents[i])) << i;
      EXPECT_EQ(receipts[i]["size"], contents[i].size()) << i;
      const std::string id = tickets[i]["upload"]["id"];
      auto r =
          client->Post("/v1/drive/uploads/" + id + "/complete", auth, "{}", "application/json");
      ASSERT_TRUE(r && r->status == 200) << i;
      const std::string node = nlohmann::json::parse(r->body)["node"]["id"];
      server->with_drive([&](Drive& d) {
        EXPECT_TRUE(d.node(node)->head()->bytes == contents[i]) << i;
        EXPECT_EQ(d.node(node)->head()->sha256, hash::sha256_hex(contents[i])) << i;
      });
    }
  }
}

TEST_F(ServerTest, FaultsApplyTheGivenNumberOfTimes) {
  Fault f;
  f.status = 503;
  f.body = R"({"code":"busy"})";
  f.retry_after = "7";
  f.times = 2;
  server->script("GET", "/v1/x", f);
  for (int i = 0; i < 2; ++i) {
    auto r = client->Get("/v1/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("retry-after"), "7");
    EXPECT_EQ(r->body, f.body);
  }
  EXPECT_EQ(client->Get("/v1/x")->status, 404);  // the route answers again
}

TEST_F(ServerTest, PeriodicFaultsHitEveryNthRequestOfAnyRoute) {
  server->route(
      "GET", "/v1/[ab]",
      [](const Call&, httplib::Response& res) {
        Server::answer_json(res, 200, {{"ok", true}});
      },
      Server::Access::Public);
  Fault busy{.status = 503, .body = R"({"code":"busy"})"};
  Fault dropped{.status = 200, .body = "0123456789", .drop_at = 0};
  server->script_every(3, {busy, dropped});
  // A fault of the request's own path goes first and is not counted.
  server->script("GET", "/v1/b", Fault{.status = 404, .body = "{}"});
  std::vector<std::string> seen;
  const char* paths[] = {"/v1/b", "/v1/a", "/v1/b", "/v1/a", "/v1/a",
                         "/v1/b", "/v1/a", "/v1/b", "/v1/a", "/v1/a"};
  for (const char* path : paths) {
    auto r = client->Get(path);
    seen.push_back(!r ? "dropped" : std::to_string(r->status));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"404", "200", "200", "503", "200", "200", "dropped",
                                            "200", "200", "503"}));
  server->clear_faults();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client->Get("/v1/a")->status, 200);
}

// A fault without a status that cuts the body lets the route act: the service has done the work
// and the client gets a short answer (or none of its body).
TEST_F(ServerTest, AnAnswerLostAfterTheRouteActed) {
  int acted = 0;
  server->route(
      "POST", "/v1/act",
      [&acted](const Call&, httplib::Response& res) {
        ++acted;
        Server::answer_json(res, 201, {{"done", "yes, all of it"}});
      },
      Server::Access::Public);
  for (const std::size_t drop_at : {0u, 5u}) {
    SCOPED_TRACE(drop_at);
    server->script("POST", "/v1/act", Fault{.drop_at = drop_at});
    EXPECT_FALSE(client->Post("/v1/act", "{}", "application/json")) << "the answer is cut";
  }
  // The same through the program's switch.
  auto scripted =
      client->Post("/dev/faults", {{"Authorization", "Bearer good"}},
                   R"({"method":"POST","path":"/v1/act","drop_at":0})", "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200);
  EXPECT_FALSE(client->Post("/v1/act", "{}", "application/json"));
  EXPECT_EQ(acted, 3);
  auto whole = client->Post("/v1/act", "{}", "application/json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(whole->body, R"({"done":"yes, all of it"})");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(acted, 4);
}

TEST_F(ServerTest, LogNotesWhenEachRequestCameAndWasAnsweredAndHow) {
  auto before = std::chrono::steady_clock::now();
  client->Get("/v1/nothing");
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_GE(log[0].received, before);
  ASSERT_TRUE(log[0].answered);
  EXPECT_GE(*log[0].answered, log[0].received);
  EXPECT_LE(*log[0].answered, std::chrono::steady_clock::now());
  EXPECT_EQ(log[0].status, 404);
}

TEST_F(ServerTest, FillerBodies) {
  Fault f;
  f.status = 200;
  f.body_size = 100'000;
  f.chunked = true;
  server->script("GET", "/v1/x", f);
  auto r = client->Get("/v1/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Server::filler(100'000));
  EXPECT_FALSE(r->has_header("content-length"));
}

TEST_F(ServerTest, BlobRanges) {
  client->Put("/transfer/blobs/b", "0123456789", "application/octet-stream");
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", 416, R"({"code":"range_not_satisfiable"})", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = client->Get("/transfer/blobs/b", {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("content-range"), c.content_range);
  }
  auto whole = client->Get("/transfer/blobs/b");
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
}

TEST_F(ServerTest, StopEndsStalls) {
  Fault f;
  f.status = 200;
  f.body = "abcdef";
  f.stall_at = 2;
  server->script("GET", "/v1/x", f);
  std::thread stopper([&] {
    ASSERT_TRUE(server->wait_for_requests(1));
    server->stop();
  });
  auto r = client->Get("/v1/x");
  stopper.join();
  EXPECT_FALSE(r && r->body == "abcdef");
}

// A socket connected to 127.0.0.1:`port`; -1 when it cannot connect.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A held answer: the route has done its work (as a reply lost on its way would leave it) while
// the client still waits for the answer.
TEST_F(ServerTest, AHeldAnswerComesAfterTheRouteRan) {
  std::mutex mu;
  std::condition_variable ran_cv;
  bool ran = false;
  server->route(
      "POST", "/v1/make",
      [&](const Call&, httplib::Response& res) {
        {
          std::lock_guard lock(mu);
          ran = true;
        }
        ran_cv.notify_all();
        Server::answer_json(res, 200, {{"made", true}});
      },
      Server::Access::Public);
  server->script("POST", "/v1/make", Fault{.hold_after = Millis(600'000)});
  std::thread asking([&] { client->Post("/v1/make", "{}", "application/json"); });
  {
    std::unique_lock lock(mu);
    ran_cv.wait(lock, [&] { return ran; });
  }
  const auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].answered);  // the answer is held back
  server->stop();                 // which ends the hold
  asking.join();
}

// Requests that arrive together on one connection, as a client may send them without waiting,
// are each read whole, however their bodies fall across the receives: small, around the
// library's and the server's read sizes, and large enough for a memory file of its own when
// the log keeps no copy.
TEST(ServerConnections, ReadsRequestsThatArriveTogether) {
  const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 262'143, 262'145, 2'100'000, 3};
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    auto server = Server::start({.port = 0, .log_bodies = keep}).value();
    std::mutex mu;
    std::vector<std::string> seen;
    server->route(
        "POST", "/echo",
        [&](const Call& call, httplib::Response& res) {
          std::lock_guard lock(mu);
          seen.push_back(call.body.str());
          Server::answer_json(res, 200, nlohmann::json::object());
        },
        Server::Access::Public);
    std::string wire;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string body(sizes[i], '\0');
      for (std::size_t b = 0; b < body.size(); ++b) body[b] = static_cast<char>((b * 13 + i) % 251);
      wire += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              (i + 1 == sizes.size() ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
      bodies.push_back(std::move(body));
    }
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < wire.size();) {
      const ssize_t n = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    // The last request closes the connection once answered.
    std::string answers;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answers.append(buffer, n);
    ::close(fd);
    std::size_t answered = 0;
    for (std::size_t at = 0; (at = answers.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at)
      ++answered;
    EXPECT_EQ(answered, sizes.size());
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(seen[i] == bodies[i]) << i;
    auto log = server->requests();
    ASSERT_EQ(log.size(), sizes.size());
    for (const auto& entry : log) EXPECT_EQ(entry.remote_port, log[0].remote_port);
    if (keep) {
      for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(log[i].body == bodies[i]) << i;
    }
  }
}

// A client that goes quiet within a request's body: the service waits for the rest (for its read
// limit, an hour here), yet its stop does not wait for the client.
TEST(ServerConnections, AStopDoesNotWaitForAClientQuietWithinABody) {
  auto server = Server::start({.port = 0, .read_limit = std::chrono::hours(1)}).value();
  struct Arrived : BodyWatch {
    explicit Arrived(std::promise<void>& p) : promise(p) {}
    void feed(std::string_view) override {
      if (!told) promise.set_value();
      told = true;
    }
    std::promise<void>& promise;
    bool told = false;
  };
  std::promise<void> arrived;
  server->route(
      "POST", "/quiet",
      [](const Call&, httplib::Response& res) {
        Server::answer_json(res, 200, nlohmann::json::object());
      },
      Server::Access::Public, [&] { return std::make_unique<Arrived>(arrived); });
  const int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  const std::string start = "POST /quiet HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  // The first half of the body has arrived; the rest never comes.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  server->stop();
  ::close(fd);
}

// The TCP_NODELAY setting of this process's socket from `local_port` to `peer_port` on
// 127.0.0.1; none when there is no such socket.
std::optional<int> nodelay_between(int local_port, int peer_port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != peer_port)
      continue;
    int on = -1;
    len = sizeof on;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) found = on;
  }
  ::closedir(fds);
  return found;
}

// An answer goes out as its head and then its body. The service's end of every connection
// sends at once (no waiting for the head to be acknowledged), or the body would wait for the
// client's delayed acknowledgement, request after request, on a new connection as on one kept
// alive.
TEST(ServerConnections, AnswersAreSentWithoutWaitingForAcknowledgements) {
  auto server = Server::start({.port = 0}).value();
  std::mutex mu;
  std::vector<std::optional<int>> seen;
  server->route(
      "GET", "/nodelay",
      [&](const Call& call, httplib::Response& res) {
        // The connection is open while its request is answered.
        auto on = nodelay_between(server->port(), call.request.remote_port);
        std::lock_guard lock(mu);
        seen.push_back(on);
        Server::answer_json(res, 200, nlohmann::json::object());
      },
      Server::Access::Public);
  httplib::Client first("127.0.0.1", server->port());
  httplib::Client second("127.0.0.1", server->port());
  first.set_keep_alive(true);
  for (httplib::Client* client : {&first, &first, &second}) {
    auto answer = client->Get("/nodelay");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& on : seen) {
    ASSERT_TRUE(on.has_value());
    EXPECT_NE(*on, 0);
  }
}

}  // namespace
}  // namespace noreth::devserver
