/*
 * Makes and recognises UUID text. random_uuid() draws 16 bytes from the kernel and hands them to
 * uuid_v4(), which overwrites the version and variant bits before formatting. is_uuid() checks
 * only length, hyphens and digits, so it accepts any version.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/hash.hpp"

namespace noreth {

std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  return uuid_v4(b);
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // The call may fill less than asked, so each turn requests the rest; an empty span makes no
    // call.
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails for invalid arguments or a kernel without it.
      std::perror("fatal: getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // 0xff becomes 0x4f here and 0xbf in byte 8; the other 122 bits stay as given.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string h = hash::hex(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

bool is_uuid(std::string_view text) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index counts the hyphens too: 8, then 8 + 1 + 4 = 13, and so on.
    const bool dash = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

}  // namespace noreth
