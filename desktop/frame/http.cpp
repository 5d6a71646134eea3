/*
 * Runs one blocking libcurl exchange per fetch and turns its outcome into a Response or a Failure.
 * A Transfer on fetch's stack is shared with the callbacks, which libcurl runs on the calling
 * thread inside curl_easy_perform. The header and body callbacks measure the answer against the
 * cap, and the progress callback polls the stop token. A callback can only abort the transfer, so
 * too_large keeps the reason until fetch sorts the result codes.
 */
#include "desktop/frame/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace frame::http {
namespace {

// Concurrent first callers wait in call_once until the initialisation is done, so no easy handle
// is created before it.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows the request and the handle, both of which outlive the perform call in fetch.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::stop_token stop;
  std::string body;
  bool too_large = false;
};

// libcurl passes one complete header line per call, without a terminating zero, so the length must
// come from size * count. Any return value other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* raw) {
  auto* t = static_cast<Transfer*>(raw);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The end of one answer's head: a redirect's own length does not count.
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400 && t->request->max_redirects > 0) return n;
  curl_off_t length = -1;
  // libcurl reports -1 for an unannounced length, so the sign is tested before the cast, which
  // would otherwise turn it into a huge number. With a cap of 10000, an announced 10001 stops here
  // and 10000 goes on.
  if (t->request->max_body &&
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0 && static_cast<std::uint64_t>(length) > *t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* raw) {
  auto* t = static_cast<Transfer*>(raw);
  const std::size_t n = size * count;
  // Tested before appending, so the stored body never exceeds the cap. With a cap of 10000 and
  // 8192 bytes held, a piece of 1808 is kept and one of 1809 ends the transfer.
  if (t->request->max_body && t->body.size() + n > *t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A nonzero return makes the perform call end with CURLE_ABORTED_BY_CALLBACK, which fetch reports
// as Stopped. libcurl also calls this while no data moves, though only about once a second, so a
// stop can take that long to be noticed.
int on_progress(void* raw, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(raw)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

// Any completed exchange is a Response, also one with status 404 or 500; callers must look at the
// status themselves.
std::expected<Response, Failure> fetch(const Request& request, std::stop_token stop) {
  curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy)
    return std::unexpected(Failure{FailureKind::Failed, "the HTTP client could not start"});
  Transfer t;
  t.request = &request;
  t.easy = easy.get();
  t.stop = std::move(stop);

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  // A header name with nothing after the colon removes the header libcurl would add itself, so
  // larger bodies go out without first waiting for a "100 Continue".
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // libcurl keeps the pointer and makes no copy of the list, so it has to live until the transfer
  // is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                      &curl_slist_free_all);
  CURL* e = easy.get();
  bool ok = true;
  // Refusals are collected and checked once before the transfer starts, so a libcurl that rejects
  // the protocol limits never runs without them. The options are variadic arguments, hence the
  // exact types at the calls, such as 1L for a long.
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(e, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  if (request.timeout.count() > 0)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The body is not copied either; the caller's request holds it throughout. The explicit size
  // lets it contain zero bytes.
  if (request.body) {
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (!ok)
    return std::unexpected(Failure{FailureKind::Failed, "the HTTP client refused a setting"});

  const CURLcode result = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    Failure failure{FailureKind::Failed, curl_easy_strerror(result), static_cast<int>(status)};
    // Must come first: an abort by on_header or on_body reaches this point as a plain write error,
    // which would otherwise be reported as Failed.
    if (t.too_large) {
      failure.kind = FailureKind::TooLarge;
      failure.message = "the answer is too large";
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      failure.kind = FailureKind::Timeout;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      failure.kind = FailureKind::Stopped;
    }
    return std::unexpected(std::move(failure));
  }
  Response response;
  response.status = static_cast<int>(status);
  response.body = std::move(t.body);
  curl_off_t length = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    response.content_length = static_cast<std::uint64_t>(length);
  }
  // The string belongs to the easy handle and goes away with it, so it is copied into the
  // response.
  char* url = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    response.url = url;
  }
  return response;
}

std::string status_text(int status) {
  struct Reason {
    int code;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const Reason& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.text;
  }
  return std::to_string(status);
}

}  // namespace frame::http
