#pragma once
// The agent's one error type. Every fallible call of the agent returns
// std::expected<T, Error>; nothing is thrown across module boundaries.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/try.hpp"

namespace noreth {

class Error {
 public:
  // Declared in this order; the order is part of the contract.
  enum class Kind : std::uint8_t { Io, Database, Json, Network, Api, Invalid, Verification };

  // An operating-system error (errno) of a file or directory operation.
  static Error io(int errnum);
  // An I/O failure without an error number.
  static Error io(std::string message);
  // The state database layer: an SQLite result code with SQLite's message, or a failure of
  // the layer itself (code 0), such as a query that returned no row.
  static Error database(int code, std::string message);
  static Error json(std::string message);
  // A transport failure; the text is kept for diagnostics but never displayed.
  static Error network(std::string transport);
  static Error api(std::string code, std::uint16_t status);
  static Error invalid(std::string text);
  static Error verification(std::string text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_api(std::string_view code) const { return kind_ == Kind::Api && text_ == code; }

  // The display text: shown in logs and sent to local clients as the message.
  std::string display() const;
  // The short code local clients, the queue and folder problems tell failures apart by.
  std::string client_code() const;

  // Api: the code and the HTTP status (0 when no reply stands behind the error).
  const std::string& code() const { return text_; }
  std::uint16_t status() const { return status_; }
  // Io: the error number (0 when the failure has none). Database: the SQLite result code.
  int number() const { return number_; }
  // The carried text of any kind (for Network the transport's own description).
  const std::string& detail() const { return text_; }
  // The folder-relative path of the entry that a failure in a local folder concerns (the one a
  // scan could not read, say); empty when it concerns no entry. Never part of the display text.
  const std::string& path() const { return path_; }
  // The same failure, concerning the entry at `path`.
  Error with_path(std::string path) &&;

  // The same error, naming the request it arose from ("GET /v1/drive/changes"). The name is for
  // the log alone: neither shown to clients nor compared.
  Error during(std::string request) const&;
  Error during(std::string request) &&;
  // The request it arose from; empty when none was named.
  const std::string& request() const { return request_; }
  // The error as the log tells it: the request it arose from, then the underlying failure as
  // the system, the service or the transport gave it (a system error's message and number, an
  // HTTP status with the service's code, the transport's own description).
  std::string log_text() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.number_ == b.number_ &&
           a.status_ == b.status_ && a.path_ == b.path_;
  }

 private:
  Error(Kind kind, std::string text, int number, std::uint16_t status)
      : kind_(kind), text_(std::move(text)), number_(number), status_(status) {}

  Kind kind_;
  std::string text_;
  int number_ = 0;
  std::uint16_t status_ = 0;
  std::string request_;
  std::string path_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail(Error::invalid("..."))`.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace noreth
