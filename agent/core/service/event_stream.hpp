#pragma once
// Reading the service's change-hint event stream (server-sent events). Internal to the
// service client; kept apart from the transport so that piece boundaries can be tested.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"

namespace noreth::api {

// Most text held without a complete event.
inline constexpr std::size_t kMaxEventText = 65'536;

// Appends `in` as UTF-8, each maximal invalid byte sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view in);

// Raises `seq` to `n` when `n` is larger; true when it did. One value raises it only once,
// even from several threads at the same moment.
bool raise_seq(std::atomic<std::uint64_t>& seq, std::uint64_t n);

// Splits the stream into events and looks at their "data:" lines. Pieces are fed as they
// arrive; each is converted to text on its own.
class HintReader {
 public:
  explicit HintReader(std::atomic<std::uint64_t>& seq) : seq_(seq) {}

  // True as soon as an event announces a "seq" above every one seen (the rest of the text is
  // then dropped). Invalid "SSE frame too large" when more than kMaxEventText bytes of text
  // wait for the end of their event.
  Result<bool> feed(std::string_view piece);

 private:
  bool event(std::string_view text);

  std::atomic<std::uint64_t>& seq_;
  std::string buffer_;
};

}  // namespace noreth::api
