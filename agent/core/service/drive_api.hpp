#pragma once
// The agent's narrow interfaces to the drive service: `DriveApi` (what engines call) and
// `TokenSource` (where bearer tokens come from). `HttpApi` (http_api.hpp) implements DriveApi.
//
// Every operation is an asio coroutine and lazy: calling it only packages the arguments into
// a pending operation; the work starts when the caller first awaits it. A caller may abandon
// an operation at any time, by cancelling the awaiting coroutine through asio's cancellation
// (for example `co_await (api.download(...) || timer.async_wait(use_awaitable))`) or by
// destroying an operation it never awaited: the work stops there, its connection is released
// and nothing is undone (a download file keeps what was written). An abandoned operation that
// still completes gives `Network` "abandoned". Arguments are taken by value, so a pending
// operation owns everything it needs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/service/tap.hpp"
#include "agent/core/records/transfer_records.hpp"

namespace noreth {

using Bytes = std::vector<std::uint8_t>;

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

// "GET", "POST", ...
std::string_view method_name(Method method);

namespace api {

// A success answer of the service without the shape its request expects (a member missing or
// of another type, values nested too deep): the service's failure, "invalid_response" as for a
// reply body that is not JSON, never one of the agent's own state. `status` is the reply's.
inline Error invalid_answer(std::uint16_t status = 200) {
  return Error::api("invalid_response", status);
}
// A record read from an answer of the service: a Json failure of the reading becomes
// invalid_answer(); any other outcome stays as it is.
template <class T>
Result<T> from_answer(Result<T> read) {
  if (!read && read.error().is(Error::Kind::Json)) return std::unexpected(invalid_answer());
  return read;
}

}  // namespace api

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current bearer token; none when nobody is signed in. May make requests of its own.
  // Safe to call from several tasks at once.
  virtual asio::awaitable<Result<std::optional<std::string>>> token() = 0;
  // The service refused the token last handed out: never hand it out again. Never fails.
  virtual asio::awaitable<void> invalidate() = 0;
};

// A request body made piece by piece as the transport takes it, so that it never lies in
// memory whole (a bundle read from its spool files). Used by one request at a time, on the
// thread that sends it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, sent as Content-Length.
  virtual std::uint64_t size() const = 0;
  // Fills `into` with the next bytes of the body: all of it unless the body ends first (0 at
  // its end). A failure ends the request with that error; nothing of it is taken as sent.
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // Goes back to the body's first byte, for a request sent again.
  virtual Result<void> rewind() = 0;
};

class DriveApi {
 public:
  virtual ~DriveApi() = default;

  // A JSON request to the service: `path` is relative to the API base ("/drive/changes?x=1"),
  // `body` is sent as compact JSON. The answer's JSON value (null for 204).
  virtual asio::awaitable<Result<nlohmann::json>> json(Method method, std::string path,
                                                       std::optional<nlohmann::json> body) = 0;
  // Uploads `bytes` to a transfer address handed out by the service, with `token` as the
  // bearer credential when given. The decoded JSON answer.
  virtual asio::awaitable<Result<nlohmann::json>> send_bytes(Method method, std::string url,
                                                             std::optional<std::string> token,
                                                             Bytes bytes) = 0;
  // Streams the link's content into a new file at `target` (which must not exist) and checks
  // its size and SHA-256; the file is flushed to disk before success.
  virtual asio::awaitable<Result<void>> download(ContentLink link,
                                                 std::filesystem::path target) = 0;
  // As send_bytes, crediting every piece of the body to `tap` as the transport takes it. The
  // bytes stay the caller's (who may reuse their memory) and must live until the answer.
  virtual asio::awaitable<Result<nlohmann::json>> send_bytes_counted(
      Method method, std::string url, std::optional<std::string> token,
      std::span<const std::uint8_t> bytes, Tap tap) = 0;
  // As send_bytes_counted with the body taken from `body` as it is sent. A failure of the body
  // ends the request with that error.
  virtual asio::awaitable<Result<nlohmann::json>> send_source_counted(
      Method method, std::string url, std::optional<std::string> token,
      std::shared_ptr<BodySource> body, Tap tap) = 0;
  // As download, crediting every written piece to `tap`.
  virtual asio::awaitable<Result<void>> download_counted(ContentLink link,
                                                         std::filesystem::path target, Tap tap) = 0;
  // At most 8 MiB of the link's content from `offset`, cut at the end of the content.
  virtual asio::awaitable<Result<Bytes>> range(ContentLink link, std::uint64_t offset,
                                               std::uint64_t length) = 0;
  // A small body (a thumbnail) of at most `limit` bytes.
  virtual asio::awaitable<Result<Bytes>> fetch_small(std::string url, std::size_t limit) = 0;
  // Completes when the service's event stream announces a change not seen before.
  virtual asio::awaitable<Result<void>> wait_for_hint() = 0;
  // Whether the token source currently yields a token. Never fails.
  virtual asio::awaitable<bool> signed_in() = 0;
};

}  // namespace noreth
