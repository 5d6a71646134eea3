/*
 * Carries out blocking HTTP transfers: a function fills a Request, starts it on an Exchange that
 * holds the stop token, and then takes the answer from that Exchange. JSON calls and uploads pass
 * the answer to decode whatever its status, except for a 429 that is to be retried. Downloads and
 * the event stream look at the status first and use decode just to turn a non-2xx answer into an
 * error. After that, fetch_to and range compare what arrived with the size, range or digest the
 * caller expects, and a mismatch is a verification error.
 */
#include "agent/core/service/http_transfers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "agent/core/service/event_stream.hpp"
#include "base/hash.hpp"
#include "base/try.hpp"

namespace noreth::api {

namespace {

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

Bytes to_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The span borrows the string's memory, so the string must outlive the exchange that sends it;
// json_attempt can rely on this because the caller holds `call` until it returns.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Owns one descriptor, so the early returns in fetch_to close the file. A negative value from a
// failed open may be wrapped; the destructor skips it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Reports a close error that the destructor would drop. fd_ is cleared first, so the destructor
  // cannot close the same number again; EINTR counts as closed, since Linux has released the
  // descriptor by then.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::io(errno));
    return {};
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    // A write may take less than asked: of 10 bytes with 4 taken, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Lets a hex digest match in either letter case, independent of the locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

JsonAttempt json_attempt(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                         const JsonCall& call, unsigned attempt) {
  Exchange exchange(client, std::move(stop));
  Request request(call.method, call.url);
  request.headers = call.headers;
  if (call.body) request.body = as_span(*call.body);
  request.limit = limits.exchange;
  JsonAttempt out;
  if (auto started = exchange.start(std::move(request)); !started) {
    out.result = fail(started.error());
    return out;
  }
  out.status = exchange.status();
  // Attempts 0 to 2 return here with `result` still a JSON null, so the caller must look at
  // retry_seconds first. From attempt 3 on, a 429 goes through decode like other answers.
  if (out.status == 429 && attempt < 3) {
    out.retry_seconds = retry_delay_seconds(exchange.header("retry-after"), attempt);
    return out;
  }
  out.result = decode(exchange, limits.piece);
  return out;
}

Result<nlohmann::json> send(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                            Method method, const std::string& url,
                            const std::optional<std::string>& token, UploadBody body,
                            const std::optional<Tap>& tap) {
  Request request(method, url);
  request.headers.push_back("Content-Type: application/octet-stream");
  if (token) request.headers.push_back(bearer(*token));
  // A span is only borrowed and must stay valid until send returns; a BodySource is handed over as
  // a shared pointer.
  if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&body))
    request.body = *bytes;
  else
    request.source = std::get<std::shared_ptr<BodySource>>(std::move(body));
  if (tap) {
    request.counted = true;
    request.tap = *tap;
  }
  request.stall_limit = limits.send_stall;
  Exchange exchange(client, std::move(stop));
  NORETH_TRY(exchange.start(std::move(request)));
  return decode(exchange, limits.piece);
}

Result<void> fetch_to(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                      const std::string& url, const ContentLink& link,
                      const std::filesystem::path& target, const std::optional<Tap>& tap) {
  Request request(Method::Get, url);
  request.header_limit = limits.download_answer;
  Exchange exchange(client, std::move(stop));
  NORETH_TRY(exchange.start(std::move(request)));
  const auto status = exchange.status();
  // Taking error() here requires decode to fail for every status outside 200 to 299.
  if (!success(status)) return fail(decode(exchange, limits.piece).error());
  const auto declared = exchange.content_length();
  // Runs before the file is created, so a refused answer leaves nothing on disk. A missing content
  // length passes, as the received bytes are counted below.
  if (status != 200 || (declared && *declared != link.size))
    return fail(Error::verification("Size or status"));

  // O_EXCL refuses an existing target. A failure after this point leaves the partial file in
  // place, so it has to be removed before the same path is tried again.
  Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(Error::io(errno));

  hash::Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    auto piece = NORETH_TRY(exchange.next_piece(limits.piece));
    if (!piece) break;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the maximum instead of wrapping to a small number. With link.size 10 and
    // total 8, a piece of 5 gives 13 and fails before it is written.
    total = piece->size() > max - total ? max : total + piece->size();
    if (total > link.size) return fail(Error::verification("Size"));
    sha.update(*piece);
    NORETH_TRY(write_all(file.get(), *piece));
    // Credited after the write, so a piece that failed to reach the file is not counted.
    if (tap) tap->add(piece->size());
  }
  if (total != link.size) return fail(Error::verification("Size or SHA-256"));
  if (link.sha256 && !iequals_ascii(sha.finish_hex(), *link.sha256))
    return fail(Error::verification("Size or SHA-256"));
  // Write errors the kernel held back surface here, before success is reported.
  if (::fsync(file.get()) != 0) return fail(Error::io(errno));
  return file.close();
}

Result<Bytes> range(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                    const std::string& url, std::uint64_t offset, std::uint64_t last,
                    std::uint64_t size) {
  Request request(Method::Get, url);
  request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" + std::to_string(last));
  request.limit = limits.exchange;
  Exchange exchange(client, std::move(stop));
  NORETH_TRY(exchange.start(std::move(request)));
  const auto status = exchange.status();
  if (!success(status)) return fail(decode(exchange, limits.piece).error());
  // A plain 200 would carry the whole content instead of the part asked for.
  if (status != 206) return fail(Error::verification("Expected 206 for range"));
  auto content_range = exchange.header("content-range");
  if (!content_range || !visible_ascii(*content_range) ||
      *content_range != "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" +
                            std::to_string(size))
    return fail(Error::verification("Content-Range"));
  // Both ends are included: offset 100 and last 199 give 100 bytes, and with size 1000 the header
  // must read "bytes 100-199/1000". Needs offset <= last, or the unsigned subtraction wraps.
  const std::uint64_t want = last - offset + 1;
  auto body = NORETH_TRY(bounded_body(exchange, static_cast<std::size_t>(want), limits.piece));
  if (body.size() != want) return fail(Error::verification("Range length"));
  return to_bytes(body);
}

Result<Bytes> fetch_small(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                          const std::string& url, std::size_t limit) {
  Request request(Method::Get, url);
  request.limit = limits.exchange;
  Exchange exchange(client, std::move(stop));
  NORETH_TRY(exchange.start(std::move(request)));
  if (!success(exchange.status())) return fail(decode(exchange, limits.piece).error());
  auto body = NORETH_TRY(bounded_body(exchange, limit, limits.piece));
  return to_bytes(body);
}

Result<void> wait_for_hint(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                           const std::string& url, const std::string& token,
                           std::atomic<std::uint64_t>& seq) {
  Request request(Method::Get, url);
  request.headers.push_back(bearer(token));
  request.header_limit = limits.stream_answer;
  Exchange exchange(client, std::move(stop));
  NORETH_TRY(exchange.start(std::move(request)));
  if (!success(exchange.status())) return fail(decode(exchange, limits.piece).error());
  HintReader reader(seq);
  for (;;) {
    // Waiting has no stop check of its own; the stop token went to the exchange. A stream that
    // ends before a hint is an error, so success always means that feed returned true.
    auto piece = NORETH_TRY(exchange.next_piece(limits.stream_piece));
    if (!piece) return fail(Error::api("stream_closed", 0));
    if (NORETH_TRY(reader.feed(*piece))) return {};
  }
}

}  // namespace noreth::api
