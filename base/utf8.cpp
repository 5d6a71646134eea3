/*
 * Scans UTF-8 left to right with one shared step: sequence() judges the bytes at an index, and the
 * public functions loop over it. A nonzero length moves the index past a whole sequence; a zero
 * makes valid() stop, while the other two handle the `bad` bytes and skip them. Since `bad` is at
 * least 1, those loops end on any input.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace noreth::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; then `bad` is the
// length of its maximal ill-formed subpart (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
  } else if (b == 0xe0) {
    // A second byte below 0xa0 would spell a value under U+0800, which fits in two bytes.
    need = 2, lo = 0xa0;
  } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
    need = 2;
  } else if (b == 0xed) {
    // ED A0 80 would be U+D800, so this cap keeps surrogates out.
    need = 2, hi = 0x9f;
  } else if (b == 0xf0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xf1 && b <= 0xf3) {
    need = 3;
  } else if (b == 0xf4) {
    need = 3, hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok = i + k < s.size() && byte(i + k) >= (k == 1 ? lo : 0x80) &&
                    byte(i + k) <= (k == 1 ? hi : 0xbf);
    if (!ok) {
      // The k bytes before the failing one form the subpart, and the failing byte is examined
      // afresh: F0 9F 98 78 gives 3, then 78 stands alone.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence(bytes, i, bad);
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        // Bytes of an ill-formed part are 0x80 or more, so the results lie in U+DC80 to U+DCFF.
        out += static_cast<char32_t>(0xDC00 + static_cast<std::uint8_t>(bytes[i + k]));
      }
      i += bad;
      continue;
    }
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      // E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    }
    out += cp;
    i += n;
  }
  return out;
}

}  // namespace noreth::utf8
