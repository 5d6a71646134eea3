#pragma once
// Blocking HTTP exchanges over libcurl, run on a blocking-pool thread by HttpApi. Internal
// to the service client.
//
// Connection pooling: a `CurlClient` keeps idle sessions, each a curl multi handle with one
// easy handle. A multi handle keeps the connections of its finished transfers alive, so the
// next exchange that takes the session (most recently used first) reuses them. DNS answers
// and TLS sessions are shared by all sessions of a client through a locked share handle.
// An exchange that is dropped before its answer has been read removes its transfer from the
// multi handle, which closes that connection.
//
// A pooled connection that the server closed as the request went out on it (an idle
// connection timing out there) fails before any answer byte; the request then goes once more
// on a fresh connection (libcurl does so itself where it can, the exchange where libcurl gives
// up). A body is sent again only for a request that may be repeated (`repeatable`); any other
// such request fails as Network. So that such a request does not meet that moment, it never goes
// out on a connection that has been idle for long enough that its server may be closing it:
// where the server said how long it keeps an idle connection (`Keep-Alive: timeout=N`), a
// session that has been idle to that origin for half of it, or for all of it but a second when
// that is less, is given up for a new one (`reusable`).
//
// Every wait inside an exchange polls the multi handle, and a stop request wakes that poll,
// so an abandoned exchange stops at once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/service/drive_api.hpp"
#include "agent/core/records/error.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/core/service/tap.hpp"
#include "base/version.hpp"

namespace noreth::api {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kUserAgent = kAgentUserAgent;
// Largest piece of a counted upload body.
inline constexpr std::size_t kUploadPiece = 65'536;

// Parses an address (scheme and host brought to lower case, IPv4 and IPv6 hosts to their
// canonical text). An address whose scheme is not http or https is returned with that
// scheme and no host. None when the text is not an address.
std::optional<ParsedUrl> parse_url(std::string_view text);
// https, or http on one of the loopback hosts localhost, 127.0.0.1 and [::1].
bool secure_or_loopback(const ParsedUrl& url);

// Whether a header value can be sent as is: no byte below 0x20 other than TAB, and no 0x7F.
bool header_value_ok(std::string_view value);
// Every byte TAB or 0x20..0x7E.
bool visible_ascii(std::string_view value);

class CurlClient {
 public:
  struct Session;

  // Fails with Network when libcurl cannot set up a handle.
  static Result<std::shared_ptr<CurlClient>> create(Millis connect_limit);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // The most recently used idle session, or a new one. `fresh`: always a new one.
  Result<std::unique_ptr<Session>> acquire(bool fresh = false);
  void release(std::unique_ptr<Session> session);
  Millis connect_limit() const { return connect_limit_; }
  void* share() const { return share_; }

 private:
  CurlClient() = default;

  Millis connect_limit_{10'000};
  void* share_ = nullptr;  // CURLSH*
  std::mutex locks_[8];    // one per curl_lock_data
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;
};

struct Request {
  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}

  Method method = Method::Get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value", values already checked
  // With a body, it is sent with its length as Content-Length (also when empty).
  std::optional<std::span<const std::uint8_t>> body;
  // Or a body read from its source as it is sent (`body` unset). A failure of the source ends
  // the exchange with the source's error.
  std::shared_ptr<BodySource> source;
  // Counted: the body is handed over in pieces of at most kUploadPiece bytes, each credited
  // to the tap before it is handed over.
  bool counted = false;
  Tap tap;
  // Limit of the whole exchange, from sending until the answer has been read.
  std::optional<Millis> limit;
  // Limit on waiting for the status line and headers, for exchanges without an overall limit
  // (downloads, the event stream): a server that accepts and never answers fails as Api
  // "timeout" instead of holding the caller for ever.
  std::optional<Millis> header_limit;
  // Limit without upload progress: restarts whenever a piece of the body is accepted, and
  // bounds the wait for the answer after the last piece.
  std::optional<Millis> stall_limit;
};

class Exchange {
 public:
  Exchange(CurlClient& client, std::stop_token stop);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and waits for the final answer's status and headers. A transport
  // failure or an exceeded limit is Network.
  Result<void> start(Request request);

  std::uint16_t status() const { return status_; }
  // The first header of that name (ASCII case ignored), surrounding blanks removed.
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared body length, when the answer declares one.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body (never empty); none when the body has ended. Waits at most
  // `wait` for it: Api "timeout" (status 0) when nothing came in time, Network when the
  // transport failed or a limit of the whole exchange passed first.
  Result<std::optional<std::string>> next_piece(Millis wait);

 private:
  enum class Waited { Ready, Ended, Expired };
  template <class Ready>
  Result<Waited> pump(Ready ready, std::optional<Clock::time_point> until);
  Error transport_error() const;
  bool has_body() const { return request_.body || request_.source; }
  std::size_t body_size() const;
  // Copies the body's next `count` bytes into `into`; fewer when a source gives fewer, none
  // with body_error_ set when it fails.
  std::size_t take_body(char* into, std::size_t count);
  // Whether the finished transfer failed on a pooled connection before any answer byte, and
  // the request may go again.
  bool closed_unanswered() const;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* self);
  static int on_seek(void* self, std::int64_t offset, int origin);

  struct Wake {
    void* multi;
    void operator()() const;
  };

  CurlClient& client_;
  std::stop_token stop_;
  std::unique_ptr<CurlClient::Session> session_;
  std::optional<std::stop_callback<Wake>> wake_;
  Request request_;
  void* header_list_ = nullptr;  // curl_slist*
  char error_text_[256] = {};

  std::string origin_;  // "scheme://host:port" of the request
  bool added_ = false;
  bool finished_ = false;
  int result_ = 0;  // CURLcode of the finished transfer
  Clock::time_point finished_at_{};

  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_progress_{};

  std::size_t sent_ = 0;
  std::size_t piece_left_ = 0;
  std::size_t credited_ = 0;         // body bytes credited to the tap, across sends of the body
  std::optional<Error> body_error_;  // the source failed: the exchange's outcome

  std::uint16_t status_ = 0;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;

  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  bool paused_ = false;
};

// Whether a connection that has been idle for `idle` may carry a request that must not be sent
// twice, when its server keeps an idle connection open for `keep_alive`: for less than half of
// that, and for less than all of it but a second (the server's idle time began before the last
// answer reached the client, and the request takes a moment to reach the server).
bool reusable(Clock::duration idle, Millis keep_alive);
// The idle time limit a `Keep-Alive` header value ("timeout=5, max=100") gives; none without one.
std::optional<Millis> keep_alive_timeout(std::string_view value);

// Whether sending the request twice does no more than sending it once: GET, PUT and DELETE,
// and a request that names its operation with an op id header (the service answers a repeated
// operation id with the first outcome).
bool repeatable(Method method, const std::vector<std::string>& headers);

// Reads the rest of the body, at most `limit` bytes, waiting at most `piece_wait` per piece.
// A declared or actual body above the limit is Verification "Response too large" (a declared
// one before anything is read).
Result<std::string> bounded_body(Exchange& exchange, std::size_t limit, Millis piece_wait);

// The answer as a JSON value: null for 204 (body unread); the body (at most 16 MiB) parsed,
// a body that is not JSON reading as {"error": "invalid_response"}; a status outside 2xx
// becomes the service's Api error. A body nested deeper than jsonio::kMaxDepth levels is Json
// "Response nested deeper than 128 levels" on a success, and reads as not JSON otherwise.
Result<nlohmann::json> decode(Exchange& exchange, Millis piece_wait);

inline constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;

}  // namespace noreth::api
