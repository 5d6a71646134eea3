// HTTP exchanges against a loopback server: answers, caps on the body (announced or streamed),
// redirects only to http and https, time limits and stops.
#include "desktop/frame/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/url.hpp"

namespace frame::http {
namespace {

std::string encoded(const std::string& text) {
  return noreth::url::percent_encode(text, "-._~");
}

class Site {
 public:
  Site() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("User-Agent"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    // A length is announced, then nothing is sent until the test ends.
    server_.Get("/announced", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.get_param_value("size"));
      res.set_content_provider(size, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 hold();
                                 return false;
                               });
    });
    // A body of `size` bytes sent in pieces without announcing its length.
    server_.Get("/streamed", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.get_param_value("size"));
      res.set_chunked_content_provider(
          "application/octet-stream",
          [size, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (sent == size) {
              sink.done();
              return true;
            }
            const std::size_t n = std::min<std::size_t>(4096, size - sent);
            const std::string piece(n, 'b');
            sent += n;
            return sink.write(piece.data(), piece.size());
          });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      arrived_ = true;
      hold();
      res.set_content("late", "text/plain");
    });
    server_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("where"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen would leave its thread listening.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Site() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool arrived() const { return arrived_.load(); }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [&] { return released_; });
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<bool> arrived_{false};
};

TEST(Http, AnswersWithStatusBodyAndHeaders) {
  Site site;
  Request get;
  get.url = site.url("/hello");
  get.headers = {{"User-Agent", "Test/1.0"}};
  auto answer = fetch(get);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello Test/1.0");

  Request post;
  post.method = "POST";
  post.url = site.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  answer = fetch(post);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"a":1})");

  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299");
}

TEST(Http, TheBodyCapHoldsForAnnouncedAndStreamedBodies) {
  Site site;
  Request r;
  r.max_body = 10'000;
  // An announced length over the cap ends the exchange before any body byte: the server never
  // sends one until the test ends.
  r.url = site.url("/announced?size=10001");
  auto answer = fetch(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::TooLarge);
  EXPECT_EQ(answer.error().status, 200);
  // Streamed without a length: the cap holds as the body arrives; exactly the cap is accepted.
  r.url = site.url("/streamed?size=10001");
  answer = fetch(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::TooLarge);
  r.url = site.url("/streamed?size=10000");
  answer = fetch(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.size(), 10'000u);
}

TEST(Http, RedirectsAreFollowedOnlyToHttpAndHttps) {
  Site site;
  Request r;
  r.url = site.url("/to?where=" + encoded(site.url("/hello")));
  auto answer = fetch(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello ");
  EXPECT_EQ(answer->url, site.url("/hello"));
  for (const char* where : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    r.url = site.url(std::string("/to?where=") + encoded(where));
    answer = fetch(r);
    ASSERT_FALSE(answer) << where;
    EXPECT_EQ(answer.error().kind, FailureKind::Failed) << where;
  }
  // Without redirects the redirect itself is the answer.
  r.url = site.url("/to?where=" + encoded(site.url("/hello")));
  r.max_redirects = 0;
  answer = fetch(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // Only http and https are spoken at all.
  r.url = "file:///etc/hostname";
  EXPECT_FALSE(fetch(r));
}

TEST(Http, TimeLimitsAndStopsEndAStalledExchange) {
  Site site;
  Request r;
  r.url = site.url("/stall");
  r.timeout = std::chrono::milliseconds(200);
  auto answer = fetch(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::Timeout);

  std::stop_source stop;
  r.timeout = {};
  std::thread stopper([&] {
    while (!site.arrived()) std::this_thread::yield();
    stop.request_stop();
  });
  answer = fetch(r, stop.get_token());
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::Stopped);

  // Nobody listens: no answer at all.
  r.url = "http://127.0.0.1:1/";
  answer = fetch(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::Failed);
  EXPECT_EQ(answer.error().status, 0);
}

}  // namespace
}  // namespace frame::http
