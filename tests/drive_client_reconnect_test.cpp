// The service client over a pooled connection that the service closed just as the client sent
// its next request on it (an idle kept-alive connection timing out): nothing of an answer came
// back, so a request that may be sent twice goes again on a fresh connection; one that may not
// fails as a transport failure.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/drive_fixture.hpp"

namespace noreth::testing {
namespace {

using nlohmann::json;

// A bare HTTP service on 127.0.0.1 that answers the first request of every connection with
// 200 {} and closes the connection without answering the next request on it: unread, as soon
// as its first bytes arrive, or (`read_before_hang_up`) once it has been read whole.
class HangingUpService {
 public:
  HangingUpService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingUpService() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
  }

  std::atomic<bool> read_before_hang_up = false;
  // Said in the first answer as "Keep-Alive: timeout=N" when not negative.
  std::atomic<int> keep_alive_seconds = -1;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines read whole and answered, and the connections hung up on with a request
  // unread.
  std::vector<std::string> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  int hung_up() const {
    std::lock_guard lock(mutex_);
    return hung_up_;
  }

 private:
  // Waits until `fd` is readable; false when the service stops first.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (readable(listener_)) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (std::string line; read_request(conn, line)) {
        const int keep_alive = keep_alive_seconds;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
            (keep_alive < 0 ? "" : "Keep-Alive: timeout=" + std::to_string(keep_alive) + "\r\n") +
            "\r\n{}";
        {
          std::lock_guard lock(mutex_);  // before the client can see the answer
          answered_.push_back(line);
        }
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (read_before_hang_up ? read_request(conn, line) : readable(conn)) {
          std::lock_guard lock(mutex_);
          ++hung_up_;
        }
      }
      ::close(conn);
    }
  }
  // Reads one request (head and Content-Length body); its first line.
  bool read_request(int conn, std::string& line) const {
    std::string in;
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        need = head_end + 4 +
               (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
        line = in.substr(0, in.find("\r\n"));
      }
      if (head_end != std::string::npos && in.size() >= need) return true;
      if (!readable(conn)) return false;
      char buf[4096];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> answered_;
  int hung_up_ = 0;
  std::thread thread_;
};

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpApi::Options options;
    options.pool = &pool;
    auto made = HttpApi::create(service.origin(), tokens, options);
    ASSERT_TRUE(made.has_value());
    api = *made;
  }
  void TearDown() override { api.reset(); }

  HangingUpService service;
  async::BlockingPool pool;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<HttpApi> api;
};

TEST_F(ReconnectTest, RepeatableRequestsGoAgainOnAFreshConnection) {
  struct Case {
    const char* name;
    Method method;
    std::optional<json> body;
    bool read;      // the service read the request before it hung up
    bool repeated;  // sent again on a fresh connection (otherwise: a transport failure)
  };
  const json named = {{"op_id", "op-1"}, {"name", "A"}};
  const Case cases[] = {
      {"GET", Method::Get, std::nullopt, false, true},
      {"GET read", Method::Get, std::nullopt, true, true},
      {"POST with an op id", Method::Post, named, false, true},
      {"POST with an op id read", Method::Post, named, true, true},
      {"PATCH with an op id read", Method::Patch, json{{"op_id", "op-2"}}, true, true},
      {"DELETE with a body read", Method::Delete, json{{"files", "keep"}}, true, true},
      {"POST without an op id read", Method::Post, json{{"name", "A"}}, true, false},
      {"PATCH without an op id read", Method::Patch, json{{"name", "A"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.read_before_hang_up = c.read;
    // The first request opens the pooled connection, the second finds it closed.
    ASSERT_EQ(run(api->json(Method::Get, "/first", std::nullopt)), json::object());
    const std::size_t before = service.answered().size();
    const auto second = run(api->json(c.method, "/second", c.body));
    if (c.repeated) {
      EXPECT_EQ(second, json::object());
      const auto answered = service.answered();
      ASSERT_EQ(answered.size(), before + 1);
      EXPECT_TRUE(answered.back().ends_with("/v1/second HTTP/1.1")) << answered.back();
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().is(Error::Kind::Network)) << second.error().display();
      EXPECT_EQ(service.answered().size(), before);
    }
  }
  EXPECT_GE(service.hung_up(), static_cast<int>(std::size(cases)));
}

// A request that may not be sent twice does not go out on a pooled connection that has been idle
// for as long as its server said it keeps one ("Keep-Alive: timeout=0" here: not at all), where it
// would meet the server closing it: it takes a new connection. Well within that time (60 s) the
// pooled connection serves it (and here meets the service hanging up).
TEST_F(ReconnectTest, ARequestThatMayNotGoTwiceAvoidsAConnectionItsServerMayBeClosing) {
  struct Case {
    const char* name;
    int keep_alive;
    bool fresh;  // sent on a new connection
  };
  const Case cases[] = {
      {"kept for no time", 0, true},
      {"kept for a minute", 60, false},
  };
  const json body = {{"name", "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.read_before_hang_up = true;
    service.keep_alive_seconds = c.keep_alive;
    ASSERT_EQ(run(api->json(Method::Get, "/first", std::nullopt)), json::object());
    const std::size_t before = service.answered().size();
    const int hung_up = service.hung_up();
    const auto second = run(api->json(Method::Post, "/second", body));
    if (c.fresh) {
      EXPECT_EQ(second, json::object());
      const auto answered = service.answered();
      ASSERT_EQ(answered.size(), before + 1);
      EXPECT_EQ(answered.back(), "POST /v1/second HTTP/1.1");
      EXPECT_EQ(service.hung_up(), hung_up);
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().is(Error::Kind::Network)) << second.error().display();
      EXPECT_EQ(service.answered().size(), before);
      EXPECT_EQ(service.hung_up(), hung_up + 1);
    }
  }
}

TEST_F(ReconnectTest, AnUploadSentAgainIsCountedOnce) {
  ASSERT_EQ(run(api->json(Method::Get, "/first", std::nullopt)), json::object());
  auto recorder = std::make_shared<Recorder>();
  const std::string body(200'000, 'b');
  const auto sent = run(api->send_bytes_counted(Method::Put, service.origin() + "/transfer/p1",
                                                std::nullopt, bytes(body), Tap(recorder)));
  EXPECT_EQ(sent, json::object());
  EXPECT_EQ(service.answered().back(), "PUT /transfer/p1 HTTP/1.1");
  EXPECT_EQ(recorder->total(), body.size());
}

}  // namespace
}  // namespace noreth::testing
