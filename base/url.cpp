/*
 * Splits a web address into scheme, host, port, path, query and fragment, and encodes or decodes
 * percent and form text. `parse` first drops ignored characters, then cuts the text from left to
 * right, passing the host and the path to helpers that bring them to one normal spelling. A host
 * goes down one of three ways: bracketed IPv6, a name whose last label is numeric and so must be
 * IPv4, or a plain domain. The helpers work on views into a string that `parse` owns, while the
 * result holds its own strings.
 */
#include "base/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "base/utf8.hpp"

namespace noreth::url {

namespace {

// Plain range tests keep this independent of the C locale, and bytes from 0x80 up never match.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// Gives -1 for anything that is not a hex digit; callers test for that before using the value.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Listing "%" means that an escape left undecoded, or one that decodes to "%", makes the host
// invalid. Bytes from 0x80 up pass.
bool forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7f) return true;  // C0 controls, blank, DELETE
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

// Makes a single pass and does not read its own output again: "%2541" gives "%41", not "A". An
// incomplete or malformed escape is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Always returns at least one part, even for empty text, so callers may use `back()` at once. The
// parts are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal after 0x. Values
// past 2^32 saturate, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // With the prefix gone nothing may be left: "0x" alone reads as 0. A lone "0" stays decimal,
    // while "08" fails because 8 is no octal digit.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at each step keeps the product from overflowing however long the part is, and 2^33
    // is still above the largest limit `ipv4` compares with.
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// as well.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough even when they are no valid number. "08" must go to `ipv4` and be
  // refused there, not pass as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts and writes them as four decimal bytes. All parts but the last are one
// byte each; the last fills the bytes that remain.
std::optional<std::string> ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last one has 5 - n bytes: one part may go up to 2^32 - 1, two leave 2^24 - 1,
  // four leave 255.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // "127.1" gives 1 + (127 << 24) = 2130706433, which is written as 127.0.0.1.
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Reads the address without its brackets into eight 16-bit pieces. `piece` is the next slot to
// fill and `compress` the slot just after the "::", unset while none was seen. Pieces after the
// "::" are first stored right behind it and moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  // A leading colon is valid only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undefined.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal part of an embedded IPv4 address,
      // so the position goes back to read them again.
      p -= length;
      // The four decimal parts fill two pieces, so at least two slots must be free.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        std::optional<unsigned> part;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A part that began with 0 may have no further digit, so "01" is refused here, whereas
            // `ipv4` reads it as octal.
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two parts share a piece, high byte first: 127 and then 0 give 0x7f00.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that does not come. A closing "::" gets past
      // this, since its second colon is still ahead.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the "::" to the end, last one first, and leaves zeros in the gap. For
    // "::1" `compress` is 1 and `piece` 2, so one swap brings the 1 from slot 1 to slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and the starting length of 1
    // rules out a single zero. `best` stays 8, a slot never reached, when no run qualifies.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one ":" is already written, so only the second is added; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // Builds the digits from the lowest up without leading zeros; the test for an empty piece
    // still writes one "0" for zero.
    for (unsigned v = a[i]; v != 0 || piece.empty(); v >>= 4)
      piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Gives the host in its normal form, or none if it cannot be one. Escapes are decoded before
// lower-casing and checking, so "%41" ends as "a" and an escaped "/" is refused like a plain one.
std::optional<std::string> host_text(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return ipv6_text(*a);
  }
  const std::string decoded = percent_decode(input);
  if (decoded.empty() || !utf8::valid(decoded)) return std::nullopt;
  std::string domain = lower(decoded);
  for (char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A numeric ending commits the host to IPv4: if that fails, the whole host fails and is not kept
  // as a domain.
  if (ends_in_number(domain)) return ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
bool double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of an http or https URL: dot segments resolved, "/" for none.
std::string path_text(std::string_view raw) {
  std::vector<std::string_view> segments;
  // The path begins after its first separator (an absent path counts as an empty segment).
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    const bool end = i == raw.size();
    if (!end && raw[i] != '/' && raw[i] != '\\') continue;
    const std::string_view segment = raw.substr(start, i - start);
    // ".." drops the segment before it and has no effect at the root. As the last segment it
    // leaves an empty one, so "/a/.." becomes "/" and "/a/b/.." becomes "/a/".
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    start = i + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

std::string strip_ignored(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
  // stripped as well.
  const auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::optional<Url> parse(std::string_view input) {
  const std::string text = strip_ignored(input);
  const std::string_view s = text;

  // scheme ":"
  if (s.empty() || !ascii_alpha(s.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (ascii_alpha(s[colon]) || ascii_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = lower(s.substr(0, colon));
  // For other schemes the rest of the text is not examined, so a result here says nothing about
  // whether it is well formed.
  if (url.scheme != "http" && url.scheme != "https") return url;

  // Any run of slashes and backslashes introduces the authority.
  std::size_t p = colon + 1;
  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = s.substr(p, end - p);

  // User info ends at the last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.user_info = true;
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // host [":" port]; a colon inside brackets belongs to the host.
  std::size_t port_at = std::string_view::npos;
  bool brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = true;
    if (authority[i] == ']') brackets = false;
    // Stops at the first colon outside brackets, so a second one lands in the port text and is
    // refused as a non-digit.
    if (authority[i] == ':' && !brackets) {
      port_at = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, port_at);
  auto host_value = host_text(host);
  if (!host_value) return std::nullopt;
  url.host = std::move(*host_value);
  if (port_at != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_at + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!digits.empty()) {
      std::uint64_t port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit keeps `port` small however many digits follow. Leading zeros
        // do no harm: "00443" is 443.
        if (port > 65535) return std::nullopt;
      }
      const std::uint64_t default_port = url.scheme == "https" ? 443 : 80;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // path, then "?" query, then "#" fragment
  std::size_t path_end = end;
  while (path_end < s.size() && s[path_end] != '?' && s[path_end] != '#') ++path_end;
  url.path = path_text(s.substr(end, path_end - end));
  std::size_t rest = path_end;
  if (rest < s.size() && s[rest] == '?') {
    // Only "#" ends the query, so further "?" characters belong to it. After a "#" nothing is
    // split any more.
    std::size_t query_end = s.find('#', rest);
    if (query_end == std::string_view::npos) query_end = s.size();
    url.query = std::string(s.substr(rest + 1, query_end - rest - 1));
    rest = query_end;
  }
  if (rest < s.size() && s[rest] == '#') url.fragment = std::string(s.substr(rest + 1));
  return url;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that the shift below gives an index from 0 to 15 for bytes from 0x80 up
  // too.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t blank = text.find(' ', from);
    // When no blank is left the count is huge, and `substr` cuts it to the rest of the text.
    out += percent_encode(text.substr(from, blank - from), "*-._");
    if (blank == std::string_view::npos) return out;
    out += '+';
    from = blank + 1;
  }
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  // Plus signs are replaced before decoding, so an escaped one survives: "a%2Bb" gives "a+b", not
  // "a b".
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus);
}

}  // namespace noreth::url
