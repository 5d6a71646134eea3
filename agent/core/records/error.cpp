/*
 * Builds errors through one factory per source of failure and turns them into text for three
 * readers. Each factory fixes the kind and leaves the fields that do not apply at 0, which the log
 * text relies on to tell whether a number or status exists. A path or request can be attached
 * afterwards; of the three texts only the log names the request, and none includes the path.
 */
#include "agent/core/records/error.hpp"

#include <cstring>

namespace noreth {

Error Error::io(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The constructor takes a std::string, so the text is copied before `buf` goes out of scope.
  return Error(Kind::Io, text, errnum, 0);
}

Error Error::io(std::string message) {
  return Error(Kind::Io, std::move(message), 0, 0);
}

Error Error::database(int code, std::string message) {
  return Error(Kind::Database, std::move(message), code, 0);
}

Error Error::json(std::string message) {
  return Error(Kind::Json, std::move(message), 0, 0);
}

Error Error::network(std::string transport) {
  return Error(Kind::Network, std::move(transport), 0, 0);
}

Error Error::api(std::string code, std::uint16_t status) {
  return Error(Kind::Api, std::move(code), 0, status);
}

Error Error::invalid(std::string text) {
  return Error(Kind::Invalid, std::move(text), 0, 0);
}

Error Error::verification(std::string text) {
  return Error(Kind::Verification, std::move(text), 0, 0);
}

// Callable only on an rvalue: it changes this object and moves it out, so a named error needs
// std::move and is spent afterwards.
Error Error::with_path(std::string path) && {
  path_ = std::move(path);
  return std::move(*this);
}

// The transport's text is withheld for network failures; for an Api error the message is the bare
// service code.
std::string Error::display() const {
  switch (kind_) {
    case Kind::Network:
      return "Network request failed";
    case Kind::Verification:
      return "Content verification failed: " + text_;
    default:
      return text_;
  }
}

Error Error::during(std::string request) const& {
  Error out = *this;
  out.request_ = std::move(request);
  return out;
}

// Reuses the expiring error instead of copying it. As in the other overload, a second call
// replaces the request name rather than adding to it.
Error Error::during(std::string request) && {
  request_ = std::move(request);
  return std::move(*this);
}

// For example, api("not_found", 404) during "GET /x" gives "GET /x: HTTP 404 (not_found)".
std::string Error::log_text() const {
  std::string out = request_.empty() ? std::string() : request_ + ": ";
  switch (kind_) {
    case Kind::Io:
      out += "system error: " + text_;
      if (number_ != 0) out += " (errno " + std::to_string(number_) + ")";
      break;
    case Kind::Database:
      out += "state database error " + std::to_string(number_) + ": " + text_;
      break;
    case Kind::Json:
      out += "unreadable data: " + text_;
      break;
    case Kind::Network:
      out += "network failure: " + text_;
      break;
    case Kind::Api:
      out += status_ == 0 ? "no HTTP answer (" + text_ + ")"
                          : "HTTP " + std::to_string(status_) + " (" + text_ + ")";
      break;
    case Kind::Invalid:
      out += "refused: " + text_;
      break;
    case Kind::Verification:
      // display() already puts its own prefix before the text, so none is added here.
      out += display();
      break;
  }
  return out;
}

std::string Error::client_code() const {
  switch (kind_) {
    case Kind::Io:
      return "io";
    case Kind::Database:
    case Kind::Json:
      return "local_state";
    case Kind::Network:
      return "offline";
    case Kind::Api:
      return text_;
    case Kind::Invalid:
      return "invalid";
    case Kind::Verification:
      return "verification_failed";
  }
  // Reached only if `kind_` holds no declared enumerator; a new kind needs its own case above, or
  // clients would see it as "invalid".
  return "invalid";
}

}  // namespace noreth
