#pragma once
// Blocking HTTP exchanges over libcurl, for the add-ons and the shell's few requests (update
// checks, downloads, the sign-in exchange). Run them off the main thread.
//
// Only http and https are spoken, also when following a redirect. Servers are verified against
// the system's certificate authorities. The body can be capped: a longer announced length, or
// a body that grows past the cap while it streams, ends the exchange without reading further.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace frame::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The whole exchange, from connecting until the body has arrived; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting alone; zero: libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // The largest body accepted (a body of exactly this size is).
  std::optional<std::uint64_t> max_body;
  // Redirects followed (to http and https only); zero: none, the redirect is the answer.
  int max_redirects = 10;
};

struct Response {
  int status = 0;
  std::string body;
  std::optional<std::uint64_t> content_length;  // as announced, when it was
  std::string url;                              // where the answer came from
};

enum class FailureKind {
  Timeout,   // the time limit passed
  TooLarge,  // the body was longer than the cap
  Stopped,   // the stop token asked to stop
  Failed,    // anything else: no connection, TLS, a dropped connection, a bad address
};

struct Failure {
  FailureKind kind = FailureKind::Failed;
  std::string message;
  int status = 0;  // the answer's status when its head had arrived, else 0
};

std::expected<Response, Failure> fetch(const Request& request, std::stop_token stop = {});

// The status code with its standard reason phrase ("404 Not Found"), or the bare code.
std::string status_text(int status);

}  // namespace frame::http
