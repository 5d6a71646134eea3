/*
 * Gives tests a running drive server, an HTTP client wired to it, and doubles for the token source
 * and the tap sink. DriveTest starts the server first, because the client takes its origin from
 * it, and tears the two down in reverse. The client asks the shared FakeTokens for its token, so a
 * test changes the answers there while the client lives. Both doubles guard their state with a
 * mutex, so the test thread can read them while other threads call in.
 */
#pragma once
// The service client against the local drive service, in-process.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/core/service/http_api.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"
#include "base/testing/files.hpp"
#include "devserver/server.hpp"

namespace noreth {

// Readable failures in test output.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error{kind " << static_cast<int>(e.kind()) << ", \"" << e.detail() << "\", status "
      << e.status() << "}";
}
// GoogleTest finds this overload by argument-dependent lookup: Error as a template argument makes
// noreth an associated namespace of the expected type. The void case has its own branch because
// there is no value to dereference.
template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (!r) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok: " << ::testing::PrintToString(*r);
  }
}

}  // namespace noreth

namespace noreth::testing {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A token source whose answers the test sets.
class FakeTokens : public TokenSource {
 public:
  // A set error wins over the token, and set() does not clear it, so later calls keep failing. The
  // count goes up before the outcome is chosen, so failed requests count too. Nothing is awaited
  // under the lock, so the coroutine can't suspend while holding it.
  asio::awaitable<Result<std::optional<std::string>>> token() override {
    std::lock_guard lock(mutex_);
    ++asked_;
    if (error_) co_return fail(*error_);
    co_return token_;
  }
  // Only counts the call: token() keeps returning the same token until the test calls set().
  asio::awaitable<void> invalidate() override {
    std::lock_guard lock(mutex_);
    ++invalidated_;
    co_return;
  }

  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  void set_error(Error e) {
    std::lock_guard lock(mutex_);
    error_ = std::move(e);
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int invalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
  }

 private:
  mutable std::mutex mutex_;
  // Matches the token that DriveTest's server is started with, so requests are accepted by
  // default.
  std::optional<std::string> token_ = "t1";
  std::optional<Error> error_;
  int asked_ = 0;
  int invalidated_ = 0;
};

// A tap sink that records every credit and can tell a waiting thread about them.
class Recorder : public TapSink {
 public:
  void credit(std::uint64_t bytes) noexcept override {
    {
      std::lock_guard lock(mutex_);
      credits_.push_back(bytes);
    }
    changed_.notify_all();
  }
  std::vector<std::uint64_t> credits() const {
    std::lock_guard lock(mutex_);
    return credits_;
  }
  std::uint64_t total() const {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (auto c : credits_) sum += c;
    return sum;
  }
  // Blocks until something was credited.
  void wait_for_any() const {
    std::unique_lock lock(mutex_);
    // The predicate also covers a credit that came before the wait. Credits are never removed, so
    // once one is recorded this returns at once; without one it blocks with no timeout.
    changed_.wait(lock, [&] { return !credits_.empty(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::uint64_t> credits_;
};

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> op) {
  return async::testing::block_on(std::move(op));
}

inline std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
inline Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Server::Options options{
        .port = 0, .tokens = {"t1"}, .keepalive = 60s, .log_bodies = true};
    options.drive = drive_options;
    auto started = devserver::Server::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    api = make_api();
  }
  void TearDown() override {
    api.reset();  // closes pooled connections before the server stops
    server.reset();
  }

  // An empty origin means the fixture's own server, which must be running by then. A failed
  // creation marks the test failed and returns null.
  std::shared_ptr<HttpApi> make_api(HttpLimits limits = {}, std::string origin = {}) {
    HttpApi::Options options;
    options.limits = limits;
    // The client gets a pointer to the fixture's pool, so it must not be used beyond the fixture's
    // life.
    options.pool = &pool;
    auto made = HttpApi::create(origin.empty() ? server->origin() : origin, tokens, options);
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  std::string blob_url(const std::string& id) const {
    return server->origin() + "/transfer/blobs/" + id;
  }
  // Stores content on the transfer host and returns its link.
  ContentLink put_blob(const std::string& id, const std::string& content,
                       std::optional<std::string> sha256 = std::nullopt) {
    // Storing under an id already in use replaces the content. For example, "abc" under "b1"
    // yields a link ending in /transfer/blobs/b1 with size 3; the hash is passed on as given, not
    // computed.
    server->with_state([&](devserver::State& s) { s.blobs[id] = content; });
    return ContentLink{"n1", "r1", blob_url(id), content.size(), std::move(sha256)};
  }

  devserver::Drive::Options drive_options;  // set before SetUp runs
  async::BlockingPool pool;
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<HttpApi> api;
  TempDir scratch;
  // Initialised from scratch, so it must stay declared after it.
  const std::filesystem::path dir = scratch.path();
};

}  // namespace noreth::testing
