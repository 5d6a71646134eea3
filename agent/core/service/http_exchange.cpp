/*
 * Carries one request per Exchange over pooled libcurl sessions. Starting an exchange borrows a
 * session, configures its easy handle and drives the multi handle until the final answer's headers
 * are in; later reads drive it further and hand out body pieces from a queue. The libcurl
 * callbacks run inside those drives on the caller's thread, so exchange state needs no lock, and a
 * stop request reaches in from another thread just to wake the poll. The exchange must be started
 * before its answer is read, and its destructor returns the session to the client. The functions
 * at the end collect the pieces into a bounded body and turn it into JSON or an error.
 */
#include "agent/core/service/http_exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "agent/core/records/json_value.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/service/http_api.hpp"
#include "base/try.hpp"

namespace noreth::api {

namespace {

// A session returned when this many are already idle is destroyed, which closes its connections.
constexpr std::size_t kMaxIdleSessions = 32;
// Answer bytes held before the transfer is paused until the reader catches up.
constexpr std::size_t kMaxQueued = 1024 * 1024;

// ASCII only and independent of the locale; other bytes come back unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands header lines over with their line ending, so CR and LF are cut here as well.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void curl_global();

// "scheme://host:port" of an address, the port given even where it is the scheme's default;
// empty when the address cannot be read.
std::string origin_of(const std::string& url) {
  curl_global();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // An empty result does not stop the request; the connection's keep-alive time is then not
  // recorded.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (auto [part, prefix] : {std::pair{CURLUPART_SCHEME, ""}, std::pair{CURLUPART_HOST, "://"},
                              std::pair{CURLUPART_PORT, ":"}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || !text)
      return {};
    out += prefix;
    out += text;
    // libcurl allocated the text, so it is copied first and then freed with libcurl's own
    // function.
    curl_free(text);
  }
  for (char& c : out) c = lower(c);
  return out;
}

void curl_global() {
  // A local static is initialised once even when several threads arrive together, and later
  // callers wait until that has finished.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// The scheme is checked by hand, so that a foreign one can be reported to the caller, and libcurl
// then parses and normalises http and https addresses.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of an address.
  auto c0 = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0(text.back())) text.remove_suffix(1);

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":"
  auto colon = text.find(':');
  // Without a scheme there is no address. "localhost:8080" does pass, as scheme "localhost"
  // without a host, and secure_or_loopback then refuses it.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = lower(text[i]);
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(c);
  }
  // Returned before libcurl sees it, since its parser would refuse a scheme it does not support.
  // The text stays as written apart from the trimmed ends.
  if (scheme != "http" && scheme != "https") {
    return ParsedUrl{.href = std::string(text), .scheme = scheme, .host = {}};
  }

  curl_global();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  char* host_part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK || host_part == nullptr)
    return std::nullopt;
  std::string host(host_part);
  curl_free(host_part);
  if (host.empty()) return std::nullopt;
  for (char& c : host) c = lower(c);
  // The lowered host is written back so that href and host agree.
  if (curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* href = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &href, 0) != CURLUE_OK || href == nullptr)
    return std::nullopt;
  ParsedUrl parsed{.href = href, .scheme = scheme, .host = std::move(host)};
  // The initialiser above has already copied href into a string.
  curl_free(href);
  return parsed;
}

bool secure_or_loopback(const ParsedUrl& url) {
  if (url.scheme == "https") return !url.host.empty();
  return url.scheme == "http" &&
         (url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]");
}

bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte such as 0x80 would be negative and fail the range test without
    // this cast. CR and LF fall below 0x20, so a value cannot end its header line early.
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Unlike header_value_ok, this also refuses the bytes from 0x80 up.
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// ---- CurlClient ----

struct CurlClient::Session {
  // A connection the multi handle keeps to an origin: when the last exchange over it ended and
  // how long its server said it keeps it open while idle.
  struct Kept {
    Clock::time_point ended;
    Millis keep_alive;
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::map<std::string, Kept> kept;  // by origin; only where the server said how long
  // The easy handle goes before the multi handle. It must no longer be attached by then, which
  // ~Exchange sees to before it gives a session back.
  ~Session() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Result<std::shared_ptr<CurlClient>> CurlClient::create(Millis connect_limit) {
  curl_global();
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<CurlClient> client(new CurlClient());
  client->connect_limit_ = connect_limit;
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail(Error::network("cannot create the HTTP client"));
  // Stored before the options are set, so a failed return below frees the share through the
  // destructor.
  client->share_ = share;
  // One mutex per kind of shared data keeps DNS lookups and TLS session lookups from blocking each
  // other; the remainder keeps the index inside the array.
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlClient*>(self)->locks_[static_cast<unsigned>(data) % 8].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClient*>(self)->locks_[static_cast<unsigned>(data) % 8].unlock();
  };
  CURLSHcode rc =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(unlock));
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_USERDATA, client.get());
  // Connections are not shared; they stay with the multi handle of the session that opened them.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return fail(Error::network(curl_share_strerror(rc)));
  return client;
}

CurlClient::~CurlClient() {
  idle_.clear();  // every handle that uses the share goes first
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<std::unique_ptr<CurlClient::Session>> CurlClient::acquire(bool fresh) {
  if (!fresh) {
    // The lock covers the list alone. Taking from the back gives the session returned last, whose
    // connections have had the least time to go stale.
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  auto session = std::make_unique<Session>();
  session->multi = curl_multi_init();
  session->easy = curl_easy_init();
  // If one of the two handles was created, ~Session frees it.
  if (session->multi == nullptr || session->easy == nullptr)
    return fail(Error::network("cannot create an HTTP transfer"));
  return session;
}

void CurlClient::release(std::unique_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(session));
}

// ---- Exchange ----

void Exchange::Wake::operator()() const {
  // This libcurl call may be made from another thread while pump is polling. The poll returns and
  // pump sees the stop request at the top of its loop.
  curl_multi_wakeup(static_cast<CURLM*>(multi));
}

// Holds a plain reference, so the client must outlive the exchange.
Exchange::Exchange(CurlClient& client, std::stop_token stop)
    : client_(client), stop_(std::move(stop)) {}

Exchange::~Exchange() {
  wake_.reset();  // waits for a wake-up that is running right now
  if (session_) {
    // A transfer that did not finish well leaves no connection to reuse; one that did is kept
    // unless its answer said otherwise.
    std::optional<Millis> keep_alive;
    // An exchange dropped before its transfer ended has finished_ unset, so its origin's entry is
    // erased below.
    if (finished_ && result_ == CURLE_OK && !origin_.empty()) {
      const auto connection = header("Connection");
      if (auto value = header("Keep-Alive");
          value && !(connection && connection->find("close") != std::string_view::npos))
        keep_alive = keep_alive_timeout(*value);
    }
    if (keep_alive) {
      session_->kept[origin_] = {finished_at_, *keep_alive};
    } else {
      // Without an entry, start makes no idle check for this origin.
      session_->kept.erase(origin_);
    }
    // Detached before the session goes back, because the next exchange attaches the same easy
    // handle again.
    if (added_) curl_multi_remove_handle(session_->multi, session_->easy);
    // Clears the options, among them pointers to this exchange's callbacks data and error buffer
    // that would otherwise dangle. Connections belong to the multi handle and survive.
    curl_easy_reset(session_->easy);
    client_.release(std::move(session_));
  }
  if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

Error Exchange::transport_error() const {
  // The source's error comes first, since libcurl knows merely that a callback aborted. The error
  // buffer is next, being more specific than the general text for the code.
  if (body_error_) return *body_error_;
  if (error_text_[0] != '\0') return Error::network(error_text_);
  return Error::network(curl_easy_strerror(static_cast<CURLcode>(result_)));
}

Result<void> Exchange::start(Request request) {
  if (stop_.stop_requested()) return fail(Error::network("abandoned"));
  request_ = std::move(request);
  origin_ = origin_of(request_.url);
  session_ = NORETH_TRY(client_.acquire());
  if (!repeatable(request_.method, request_.headers)) {
    // The session's connection to the origin may be closing at the server by now: a request
    // that must not be sent twice takes a new session, and so a new connection.
    const auto kept = session_->kept.find(origin_);
    // With a stated 5 seconds, an idle time of 2.6 seconds is past the half and the session is
    // replaced. The old one is destroyed, along with its connections to other origins.
    if (kept != session_->kept.end() &&
        !reusable(Clock::now() - kept->second.ended, kept->second.keep_alive))
      session_ = NORETH_TRY(client_.acquire(true));
  }
  CURL* easy = session_->easy;

  curl_slist* list = nullptr;
  for (const auto& h : request_.headers) list = curl_slist_append(list, h.c_str());
  // Never wait for "100 Continue" before sending a body.
  list = curl_slist_append(list, "Expect:");
  header_list_ = list;

  bool ok = true;
  // The option function is variadic, so each value must have exactly the type libcurl reads, hence
  // the long literals and casts. A refusal is remembered and checked once after the last option.
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Behind a proxy, a tunnel's own "200 Connection established" must not pass for the answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_.connect_limit().count()));
  set(CURLOPT_SHARE, static_cast<CURLSH*>(client_.share()));
  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kUploadPiece));
  const auto method = std::string(method_name(request_.method));
  if (has_body()) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadPiece));
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size()));
    set(CURLOPT_READFUNCTION, &Exchange::on_read);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
    set(CURLOPT_SEEKDATA, this);
    // Upload mode already sends PUT, so other methods need their name set.
    if (request_.method != Method::Put) set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (request_.method != Method::Get) set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return fail(Error::network("HTTP client refused a setting"));

  // One clock reading starts the limits, so time spent acquiring a session does not count.
  const auto now = Clock::now();
  if (request_.limit) deadline_ = now + *request_.limit;
  last_progress_ = now;

  // Registered after the session is final, because the callback keeps its multi handle. If the
  // stop came earlier, the callback runs at once and pump then notices the request itself.
  wake_.emplace(stop_, Wake{session_->multi});
  if (CURLMcode mc = curl_multi_add_handle(session_->multi, easy); mc != CURLM_OK)
    return fail(Error::network(curl_multi_strerror(mc)));
  added_ = true;

  std::optional<Clock::time_point> header_deadline;
  // Computed once, so a second send shares the time left instead of getting a new allowance.
  if (request_.header_limit) header_deadline = now + *request_.header_limit;
  auto waited = NORETH_TRY(pump([this] { return headers_done_; }, header_deadline));
  if (waited == Waited::Ended && closed_unanswered()) {
    // The pooled connection was closed under the request: once more on a fresh one.
    curl_multi_remove_handle(session_->multi, easy);
    added_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    error_text_[0] = '\0';
    // The body starts again from its first byte, but credited_ keeps its value so that the tap
    // does not count the same bytes twice.
    sent_ = 0;
    piece_left_ = 0;
    if (request_.source) NORETH_TRY(request_.source->rewind());
    status_ = 0;
    headers_.clear();
    // Rules out another pooled connection that may be just as stale. The check above is not
    // repeated, so the exchange itself resends at most once.
    if (curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK)
      return fail(Error::network("HTTP client refused a setting"));
    if (CURLMcode mc = curl_multi_add_handle(session_->multi, easy); mc != CURLM_OK)
      return fail(Error::network(curl_multi_strerror(mc)));
    added_ = true;
    waited = NORETH_TRY(pump([this] { return headers_done_; }, header_deadline));
  }
  if (waited == Waited::Ready) return {};
  if (waited == Waited::Expired) return fail(Error::api("timeout", 0));
  if (finished_ && (result_ != CURLE_OK || body_error_)) return fail(transport_error());
  return fail(Error::network("the connection closed without an answer"));
}

bool Exchange::closed_unanswered() const {
  const auto code = static_cast<CURLcode>(result_);
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING)
    return false;
  // A status line means the server has begun to answer, so the failure is no longer a stale
  // connection.
  if (status_ != 0 || !repeatable(request_.method, request_.headers)) return false;
  CURL* easy = session_->easy;
  long connects = -1;  // none made for this transfer: it went out on a pooled connection
  long header_bytes = -1;
  curl_off_t received = -1;
  return curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
         curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes) == CURLE_OK &&
         curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK &&
         connects == 0 && header_bytes == 0 && received == 0;
}

// Each round lets libcurl work, collects its result, tests the caller's condition, checks the
// limits and then sleeps. Passing `until` gives Expired for the caller to interpret; a stop or an
// exceeded exchange limit is an error.
template <class Ready>
Result<Exchange::Waited> Exchange::pump(Ready ready, std::optional<Clock::time_point> until) {
  CURLM* multi = session_->multi;
  for (;;) {
    if (stop_.stop_requested()) return fail(Error::network("abandoned"));
    if (!finished_) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return fail(Error::network(curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          finished_at_ = Clock::now();
          result_ = msg->data.result;
        }
      }
    }
    // Tested before the end, because one round can deliver the last body bytes and finish the
    // transfer; those bytes must still be handed out.
    if (ready()) return Waited::Ready;
    if (finished_) return Waited::Ended;

    const auto now = Clock::now();
    std::optional<Clock::time_point> wake_at = until;
    if (deadline_) {
      if (now >= *deadline_) return fail(Error::network("the exchange took too long"));
      wake_at = wake_at ? std::min(*wake_at, *deadline_) : *deadline_;
    }
    if (request_.stall_limit) {
      const auto stall_end = last_progress_ + *request_.stall_limit;
      if (now >= stall_end) return fail(Error::network("the upload made no progress in time"));
      wake_at = wake_at ? std::min(*wake_at, stall_end) : stall_end;
    }
    if (until && now >= *until) return Waited::Expired;

    // The longest single sleep. Waking without cause is harmless, as the loop checks everything
    // again.
    int wait_ms = 60'000;
    if (wake_at) {
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the limit. The clamp
      // keeps the value within int.
      auto left = std::chrono::ceil<Millis>(*wake_at - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
      return fail(Error::network(curl_multi_strerror(mc)));
  }
}

std::optional<std::string_view> Exchange::header(std::string_view name) const {
  // The returned view points into this list, so it must not outlive the exchange.
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Exchange::content_length() const {
  curl_off_t length = -1;
  if (session_ &&
      curl_easy_getinfo(session_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

Result<std::optional<std::string>> Exchange::next_piece(Millis wait) {
  if (pieces_.empty()) {
    auto waited = NORETH_TRY(pump([this] { return !pieces_.empty(); }, Clock::now() + wait));
    if (waited == Waited::Expired) return fail(Error::api("timeout", 0));
    if (waited == Waited::Ended) {
      // Reached with an empty queue, so pieces that arrived before a failure are delivered first.
      if (result_ != CURLE_OK) return fail(transport_error());
      return std::optional<std::string>();
    }
  }
  std::string piece = std::move(pieces_.front());
  pieces_.pop_front();
  queued_ -= piece.size();
  // The piece is out of the queue and the flag cleared before resuming, because libcurl may call
  // on_write from within the call and that may pause again.
  if (paused_ && queued_ < kMaxQueued) {
    paused_ = false;
    curl_easy_pause(session_->easy, CURLPAUSE_CONT);
  }
  return std::optional<std::string>(std::move(piece));
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Exchange*>(self_ptr);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx one): start over.
    self->headers_.clear();
    self->status_ = 0;
    auto space = line.find(' ');
    // Needs three characters after the space: in "HTTP/1.1 204 No Content" the space is at 8 and
    // the digits build up as 2, 20, 204.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      for (char c : line.substr(space + 1, 3)) code = code * 10 + static_cast<unsigned>(c - '0');
      self->status_ = static_cast<std::uint16_t>(code);
    }
    return line.size();
  }
  if (trim_blanks(line).empty()) {
    // The blank line after an interim answer such as 100 does not count; waiting goes on for the
    // final one.
    if (self->status_ >= 200) self->headers_done_ = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Repeated names are kept as separate entries in order of arrival.
    self->headers_.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_blanks(line.substr(colon + 1))));
  }
  return line.size();
}

std::size_t Exchange::on_write(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Exchange*>(self_ptr);
  const std::size_t bytes = size * n;
  if (bytes == 0) return 0;
  // Tested before adding, so the queue may pass the limit by one piece. libcurl keeps the refused
  // bytes and delivers them again after the transfer resumes.
  if (self->queued_ >= kMaxQueued) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->pieces_.emplace_back(data, bytes);
  self->queued_ += bytes;
  return bytes;
}

std::size_t Exchange::body_size() const {
  return request_.source ? static_cast<std::size_t>(request_.source->size())
                         : request_.body->size();
}

// The memory branch does not check the range; on_read passes a count within the rest of the body.
std::size_t Exchange::take_body(char* into, std::size_t count) {
  if (!request_.source) {
    std::memcpy(into, request_.body->data() + sent_, count);
    return count;
  }
  auto read = request_.source->read({reinterpret_cast<std::uint8_t*>(into), count});
  if (!read) {
    body_error_ = std::move(read).error();
    return 0;
  }
  // Returning zero would mean the end of the body to libcurl, so a source that dries up early is
  // made an error.
  if (*read == 0) body_error_ = Error::invalid("Body shorter than its length");
  return *read;
}

std::size_t Exchange::on_read(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Exchange*>(self_ptr);
  if (self->piece_left_ == 0) {
    const std::size_t remaining = self->body_size() - self->sent_;
    if (remaining == 0) return 0;
    // A counted body of 100,000 bytes goes as pieces of 65,536 and 34,464; an uncounted one is a
    // single piece.
    self->piece_left_ = self->request_.counted ? std::min(kUploadPiece, remaining) : remaining;
    // A body sent again credits only what was never credited.
    const std::size_t end = self->sent_ + self->piece_left_;
    // If that body is sent again after its first piece was credited, the first piece adds nothing
    // and the second adds 34,464.
    if (self->request_.counted && end > self->credited_) {
      self->request_.tap.add(end - self->credited_);
      self->credited_ = end;
    }
  }
  const std::size_t count = self->take_body(data, std::min(size * n, self->piece_left_));
  // The transfer ends here: the server sees a body shorter than its length.
  if (self->body_error_) return CURL_READFUNC_ABORT;
  self->sent_ += count;
  self->piece_left_ -= count;
  self->last_progress_ = Clock::now();
  return count;
}

// libcurl calls this when it needs to send the body again by itself. Refusing the rewind keeps a
// request that must not be repeated from going out twice.
int Exchange::on_seek(void* self_ptr, std::int64_t offset, int origin) {
  auto* self = static_cast<Exchange*>(self_ptr);
  if (!repeatable(self->request_.method, self->request_.headers)) return CURL_SEEKFUNC_CANTSEEK;
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->body_size())
    return CURL_SEEKFUNC_FAIL;
  if (self->request_.source) {
    // A source goes back to its start only.
    if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (auto rewound = self->request_.source->rewind(); !rewound) {
      self->body_error_ = std::move(rewound).error();
      return CURL_SEEKFUNC_FAIL;
    }
  }
  self->sent_ = static_cast<std::size_t>(offset);
  // Makes on_read begin a new piece at the new position.
  self->piece_left_ = 0;
  return CURL_SEEKFUNC_OK;
}

bool reusable(Clock::duration idle, Millis keep_alive) {
  // A limit of 5000 ms allows reuse below 2500, one of 1500 ms below 500, and one of 1000 ms or
  // less not at all.
  return idle < keep_alive / 2 && idle < keep_alive - Millis(1000);
}

std::optional<Millis> keep_alive_timeout(std::string_view value) {
  // Comma-separated parameters; "timeout" names the seconds, ASCII case ignored.
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view part = trim_blanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto equals = part.find('=');
    if (equals == std::string_view::npos ||
        !iequals(trim_blanks(part.substr(0, equals)), "timeout"))
      continue;
    const std::string_view digits = trim_blanks(part.substr(equals + 1));
    // The first "timeout" decides: if its value is unreadable the result is none, and later
    // parameters are not looked at.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    long seconds = 0;
    for (char c : digits) seconds = seconds * 10 + (c - '0');
    return Millis(seconds * 1000);
  }
  return std::nullopt;
}

bool repeatable(Method method, const std::vector<std::string>& headers) {
  if (method == Method::Get || method == Method::Put || method == Method::Delete) return true;
  return std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    // The name with its colon is 13 characters, so the header must have something after the colon.
    return h.size() > 13 && iequals(std::string_view(h).substr(0, 13), "Noreth-Op-Id:");
  });
}

// ---- reading answers ----

Result<std::string> bounded_body(Exchange& exchange, std::size_t limit, Millis piece_wait) {
  if (auto declared = exchange.content_length(); declared && *declared > limit)
    return fail(Error::verification("Response too large"));
  std::string body;
  for (;;) {
    auto piece = NORETH_TRY(exchange.next_piece(piece_wait));
    if (!piece) return body;
    // Written as a subtraction so that it cannot wrap: body never exceeds the limit here, because
    // a larger piece is refused before it is added.
    if (piece->size() > limit - body.size()) return fail(Error::verification("Response too large"));
    body += *piece;
  }
}

Result<nlohmann::json> decode(Exchange& exchange, Millis piece_wait) {
  // Returns before the body is touched, as a 204 answer has none.
  if (exchange.status() == 204) return nlohmann::json(nullptr);
  auto body = NORETH_TRY(bounded_body(exchange, kAnswerLimit, piece_wait));
  const auto status = exchange.status();
  const bool success = status >= 200 && status <= 299;
  auto value = jsonio::parse_document(body);
  // Nested deeper than anything may walk: a success is refused outright; a failure keeps its
  // status and reads as a body that is not JSON.
  if (!value) {
    if (success) return fail(invalid_answer(status));
    value = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // A success that is not JSON comes back as this object rather than as an error, while a failure
  // passes it to api_error, which takes "invalid_response" as its code.
  if (value->is_discarded()) *value = nlohmann::json{{"error", "invalid_response"}};
  if (success) return std::move(*value);
  return fail(api_error(status, *value));
}

}  // namespace noreth::api
