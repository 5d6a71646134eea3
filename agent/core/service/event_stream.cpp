/*
 * Reads server-sent event text piece by piece and tells whether it announced a sequence number
 * higher than any seen before. HintReader::feed repairs and buffers the text, cuts it into frames
 * at blank lines and passes each to event, which looks for a JSON "seq" in the data lines and
 * offers it to raise_seq. An unfinished frame stays in buffer_ for the next call, so pieces must
 * be fed in stream order.
 */
#include "agent/core/service/event_stream.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/records/json_value.hpp"

namespace noreth::api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Decodes the code point that starts at `s[i]` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the length, and 0x7F >> len masks off its length bits. For E3 80 80, len
  // is 3 and the mask 0x0F, leaving 3; two shifts by 6 give 0x3000, which is_space accepts.
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, since
    // decode_at must start there.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

// Appends well-formed sequences unchanged and puts U+FFFD in place of the others, so what it adds
// is valid UTF-8, as trim and decode_at require.
void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (Unicode table 3-7).
    std::size_t need = 0;
    // The narrower ranges below refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b, 0xC2, 0xDF)) {
      need = 2;
    } else if (b == 0xE0) {
      need = 3, lo = 0xA0;
    } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
      need = 3;
    } else if (b == 0xED) {
      need = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 4, lo = 0x90;
    } else if (in(b, 0xF1, 0xF3)) {
      need = 4;
    } else if (b == 0xF4) {
      need = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the bytes that fit. For E2 82 41, got stops at 2 of 3: one replacement is written, i
    // moves by 2, and 41 is read afresh as "A".
    std::size_t got = 1;
    while (got < need && i + got < s.size()) {
      auto c = static_cast<unsigned char>(s[i + got]);
      bool ok = got == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, need));
    } else {
      out += kReplacement;  // the maximal valid prefix becomes one replacement
    }
    i += got;
  }
}

// Raises seq to n and returns true only if n is higher: from 5, 7 succeeds and 5 does not. A
// failed exchange reloads current, so the loop compares again with what another thread may have
// stored.
bool raise_seq(std::atomic<std::uint64_t>& seq, std::uint64_t n) {
  std::uint64_t current = seq.load();
  while (n > current) {
    if (seq.compare_exchange_weak(current, n)) return true;
  }
  return false;
}

Result<bool> HintReader::feed(std::string_view piece) {
  append_utf8_lossy(buffer_, piece);
  // Every "\r\n" of the buffer becomes "\n", also a pair split between two pieces.
  std::size_t write = 0;
  for (std::size_t read = 0; read < buffer_.size(); ++read) {
    if (buffer_[read] == '\r' && read + 1 < buffer_.size() && buffer_[read + 1] == '\n') continue;
    buffer_[write++] = buffer_[read];
  }
  buffer_.resize(write);

  std::size_t start = 0;
  for (;;) {
    auto end = buffer_.find("\n\n", start);
    if (end == std::string::npos) break;
    // A raised number ends the call and drops the rest of the buffer, later frames included.
    if (event(std::string_view(buffer_).substr(start, end + 2 - start))) {
      buffer_.clear();
      return true;
    }
    start = end + 2;
  }
  buffer_.erase(0, start);
  // Checked after the complete frames are removed, so only the unfinished tail counts towards the
  // limit.
  if (buffer_.size() > kMaxEventText) return fail(Error::invalid("SSE frame too large"));
  return false;
}

bool HintReader::event(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    auto parsed = jsonio::parse_document(trim(line.substr(5)));
    // Text that is not a JSON object is skipped without an error, and the next line is tried.
    if (!parsed || !parsed->is_object()) continue;
    const nlohmann::json& value = *parsed;
    auto seq = value.find("seq");
    if (seq == value.end() || !seq->is_number_unsigned()) continue;
    if (raise_seq(seq_, seq->get<std::uint64_t>())) return true;
  }
  return false;
}

}  // namespace noreth::api
