#pragma once
// `HttpApi`: the drive service client over HTTP (libcurl), the only implementation of
// `DriveApi`. One HttpApi has one HTTP client with its own connection pool (see
// http_exchange.hpp), a shared TokenSource and the highest change-hint sequence seen.
//
// Blocking transfers run on an async::BlockingPool and are awaited; see drive_api.hpp for how
// operations are started and abandoned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/core/service/drive_api.hpp"
#include "agent/core/records/error.hpp"

namespace noreth {

namespace async {
class BlockingPool;
}

namespace api {
class CurlClient;
// An upload's body: bytes in memory, or a source read as the body is sent.
using UploadBody = std::variant<std::span<const std::uint8_t>, std::shared_ptr<BodySource>>;
}  // namespace api

// Every time limit of the client. Tests shorten them; the defaults are the production values.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  // A JSON request, a range read or a small fetch, from sending until the answer is read.
  std::chrono::milliseconds exchange{30'000};
  // Longest wait for the next piece of an answer body or a download.
  std::chrono::milliseconds piece{20'000};
  // Longest wait for the next piece of the event stream.
  std::chrono::milliseconds stream_piece{90'000};
  // Longest wait for the status line of a download, and of the event stream (exchanges that
  // have no overall limit): a server that accepts and never answers fails as Api "timeout".
  std::chrono::milliseconds download_answer{20'000};
  std::chrono::milliseconds stream_answer{90'000};
  // An upload without progress: restarts whenever the transport accepts a piece of the body,
  // and bounds the wait for the answer after the last piece.
  std::chrono::milliseconds send_stall{120'000};
  // One second of a 429 pause ("retry-after" seconds, or 1, 2, 4).
  std::chrono::milliseconds retry_second{1'000};
};

// An address after parsing: scheme and host in lower case, `href` the address to use.
struct ParsedUrl {
  std::string href;
  std::string scheme;
  std::string host;  // IPv6 addresses in brackets
};

struct HttpApiOptions {
  HttpLimits limits;
  async::BlockingPool* pool = nullptr;  // none: async::BlockingPool::shared()
};

class HttpApi final : public DriveApi, public std::enable_shared_from_this<HttpApi> {
 public:
  using Options = HttpApiOptions;

  // `origin` is the service origin ("https://drive.example"); "http" is accepted only for
  // the hosts localhost, 127.0.0.1 and [::1]. Invalid "API origin" when it does not parse,
  // Invalid "API requires HTTPS (loopback HTTP is allowed for tests)" for another scheme or
  // host, Network when the HTTP client cannot be built.
  static Result<std::shared_ptr<HttpApi>> create(std::string_view origin,
                                                 std::shared_ptr<TokenSource> tokens,
                                                 Options options = {});

  // Checks a transfer address handed out by the service: Invalid "Data URL" when it does not
  // parse, Invalid "Data URL requires HTTPS" for another scheme than https, or http on a
  // host other than the loopback ones.
  static Result<ParsedUrl> data_url(std::string_view address);

  // The origin as given, trailing "/" removed, then "/v1".
  const std::string& base() const { return base_; }
  // The highest change-hint sequence number seen by this HttpApi.
  std::uint64_t seq() const { return seq_.load(); }

  ~HttpApi() override;

  asio::awaitable<Result<nlohmann::json>> json(Method method, std::string path,
                                               std::optional<nlohmann::json> body) override;
  asio::awaitable<Result<nlohmann::json>> send_bytes(Method method, std::string url,
                                                     std::optional<std::string> token,
                                                     Bytes bytes) override;
  asio::awaitable<Result<void>> download(ContentLink link, std::filesystem::path target) override;
  asio::awaitable<Result<nlohmann::json>> send_bytes_counted(Method method, std::string url,
                                                             std::optional<std::string> token,
                                                             std::span<const std::uint8_t> bytes,
                                                             Tap tap) override;
  asio::awaitable<Result<nlohmann::json>> send_source_counted(Method method, std::string url,
                                                              std::optional<std::string> token,
                                                              std::shared_ptr<BodySource> body,
                                                              Tap tap) override;
  asio::awaitable<Result<void>> download_counted(ContentLink link, std::filesystem::path target,
                                                 Tap tap) override;
  asio::awaitable<Result<Bytes>> range(ContentLink link, std::uint64_t offset,
                                       std::uint64_t length) override;
  asio::awaitable<Result<Bytes>> fetch_small(std::string url, std::size_t limit) override;
  asio::awaitable<Result<void>> wait_for_hint() override;
  asio::awaitable<bool> signed_in() override;

 private:
  HttpApi(std::string base, std::shared_ptr<TokenSource> tokens, Options options,
          std::shared_ptr<api::CurlClient> client);

  // json without the request's name on its failures.
  asio::awaitable<Result<nlohmann::json>> exchange(Method method, std::string path,
                                                   std::optional<nlohmann::json> body);
  asio::awaitable<Result<nlohmann::json>> send(Method method, std::string url,
                                               std::optional<std::string> token,
                                               api::UploadBody body, std::optional<Tap> tap);
  asio::awaitable<Result<void>> fetch_to(ContentLink link, std::filesystem::path target,
                                         std::optional<Tap> tap);

  std::string base_;
  std::shared_ptr<TokenSource> tokens_;
  HttpLimits limits_;
  async::BlockingPool& pool_;
  std::shared_ptr<api::CurlClient> client_;
  std::atomic<std::uint64_t> seq_{0};
};

namespace api {

// The service's error for a failed answer: the body's "code" member (else its "error"
// member) when that is a text of at most 80 ASCII letters, digits and "_"; otherwise a code
// chosen by the status. Never fails.
Error api_error(std::uint16_t status, const nlohmann::json& body);

// Seconds to pause after a 429 at `attempt` (0, 1, 2): the "retry-after" value when it is a
// plain unsigned decimal number of seconds, else 2^attempt; at most 60.
std::uint64_t retry_delay_seconds(std::optional<std::string_view> retry_after, unsigned attempt);

}  // namespace api

}  // namespace noreth
