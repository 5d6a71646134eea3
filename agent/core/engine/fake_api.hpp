/*
 * Plays the service in memory, so that the engine's requests can be inspected and their outcomes
 * chosen. A JSON request passes through json(), while the three kinds of upload are each turned
 * into a BytesCall and pass through record(). Both paths log the request before they call the
 * handler, so a handler that looks at the log already finds the request it is answering. One mutex
 * guards the logs, the hint script and the hint count. The handlers and the gate are plain members
 * outside it, so they must be set before requests can run on another thread.
 */
#pragma once
// A DriveApi for engine unit tests: JSON requests and byte uploads are recorded and answered
// by handlers the test sets (a counted upload credits its whole body to its tap); change hints
// come from a script; every other operation fails as Network. A JSON request may first wait on
// a gate the test sets.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/core/service/drive_api.hpp"

namespace noreth::testing {

class FakeApi final : public DriveApi {
 public:
  struct Call {
    Method method;
    std::string path;
    std::optional<nlohmann::json> body;
  };
  using Handler = std::function<Result<nlohmann::json>(const Call&)>;
  struct BytesCall {
    Method method;
    std::string url;
    // Kept exactly as the caller passed it, so a test can tell an upload sent without a token from
    // one sent with an empty token.
    std::optional<std::string> token;
    Bytes body;
    // True for the two counted uploads, which also credit a tap, and false for send_bytes.
    bool counted = false;
  };
  using BytesHandler = std::function<Result<nlohmann::json>(const BytesCall&)>;

  Handler handler = [](const Call&) -> Result<nlohmann::json> {
    return fail(Error::network("no handler"));
  };
  BytesHandler bytes_handler = [](const BytesCall&) -> Result<nlohmann::json> {
    return fail(Error::network("no handler"));
  };
  // Awaited before a JSON request is recorded and answered; none by default.
  std::function<asio::awaitable<void>(const Call&)> gate;
  // Atomic, so that a test may change it while the engine asks from another thread.
  std::atomic<bool> signed_in_value{true};

  // Returns a copy taken under the lock, so the caller can walk through it while further requests
  // are appended.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<BytesCall> bytes_calls() const {
    std::lock_guard lock(mu_);
    return bytes_calls_;
  }

  asio::awaitable<Result<nlohmann::json>> json(Method method, std::string path,
                                               std::optional<nlohmann::json> body) override {
    Call call{method, std::move(path), std::move(body)};
    // The request is not in calls() while it waits here, so a test can hold it back and see that
    // it has not gone through. The gate gets a reference into this coroutine's frame, which stays
    // alive until the wait ends.
    if (gate) {
      auto wait = gate(call);
      co_await std::move(wait);
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    // Runs after the lock is released: the mutex is not recursive, so a handler calling calls()
    // under it would deadlock.
    co_return handler(call);
  }
  asio::awaitable<Result<nlohmann::json>> send_bytes(Method method, std::string url,
                                                     std::optional<std::string> token,
                                                     Bytes bytes) override {
    BytesCall call{method, std::move(url), std::move(token), std::move(bytes), false};
    co_return record(std::move(call));
  }
  asio::awaitable<Result<void>> download(ContentLink, std::filesystem::path) override {
    co_return fail(Error::network("not faked"));
  }
  asio::awaitable<Result<nlohmann::json>> send_bytes_counted(Method method, std::string url,
                                                             std::optional<std::string> token,
                                                             std::span<const std::uint8_t> bytes,
                                                             Tap tap) override {
    // Credited before the handler decides, so an upload that the handler refuses still counts in
    // full.
    tap.add(bytes.size());
    BytesCall call{method, std::move(url), std::move(token), Bytes(bytes.begin(), bytes.end()),
                   true};
    co_return record(std::move(call));
  }
  // Reads the whole source first; a failure of the source is the outcome, unrecorded.
  asio::awaitable<Result<nlohmann::json>> send_source_counted(Method method, std::string url,
                                                              std::optional<std::string> token,
                                                              std::shared_ptr<BodySource> body,
                                                              Tap tap) override {
    Bytes bytes(static_cast<std::size_t>(body->size()));
    std::size_t filled = 0;
    // A source may hand out less than it is asked for: a size of 10 read as 4, 4 and 2 moves
    // filled to 4, 8 and 10. A read of zero before the end is an error, since the loop would
    // otherwise never finish. An empty source skips the loop and is recorded with an empty body.
    while (filled < bytes.size()) {
      auto n = body->read(std::span(bytes).subspan(filled));
      if (!n) co_return fail(std::move(n).error());
      if (*n == 0) co_return fail(Error::invalid("Body shorter than its length"));
      filled += *n;
    }
    tap.add(bytes.size());
    BytesCall call{method, std::move(url), std::move(token), std::move(bytes), true};
    co_return record(std::move(call));
  }
  asio::awaitable<Result<void>> download_counted(ContentLink, std::filesystem::path, Tap) override {
    co_return fail(Error::network("not faked"));
  }
  asio::awaitable<Result<Bytes>> range(ContentLink, std::uint64_t, std::uint64_t) override {
    co_return fail(Error::network("not faked"));
  }
  asio::awaitable<Result<Bytes>> fetch_small(std::string, std::size_t) override {
    co_return fail(Error::network("not faked"));
  }
  // Each change-hint call takes the next scripted result; without one it fails as Network.
  void script_hint(Result<void> result) {
    std::lock_guard lock(mu_);
    hints_.push_back(std::move(result));
  }
  int hint_calls() const {
    std::lock_guard lock(mu_);
    return hint_calls_;
  }
  // Answers at once instead of waiting, and counts the call even when the script has run out: with
  // two scripted results and three calls, the third fails and hint_calls() gives 3.
  asio::awaitable<Result<void>> wait_for_hint() override {
    Result<void> next = fail(Error::network("not faked"));
    {
      std::lock_guard lock(mu_);
      ++hint_calls_;
      if (!hints_.empty()) {
        next = std::move(hints_.front());
        hints_.pop_front();
      }
    }
    co_return next;
  }
  asio::awaitable<bool> signed_in() override { co_return signed_in_value.load(); }

 private:
  Result<nlohmann::json> record(BytesCall call) {
    {
      std::lock_guard lock(mu_);
      bytes_calls_.push_back(call);
    }
    return bytes_handler(call);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<BytesCall> bytes_calls_;
  std::deque<Result<void>> hints_;
  int hint_calls_ = 0;
};

}  // namespace noreth::testing
