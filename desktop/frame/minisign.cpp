#include "desktop/frame/minisign.hpp"

#include <algorithm>

#include "base/base64.hpp"

namespace frame {

std::string MinisignPublicKey::key_id_hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 15];
  }
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
  constexpr std::string_view kComment = "untrusted comment: ";
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || !text.starts_with(kComment)) {
    return fail("public key: the first line is not an untrusted comment");
  }
  std::string_view rest = text.substr(first_end + 1);
  const std::size_t second_end = rest.find('\n');
  if (second_end == std::string_view::npos || second_end + 1 != rest.size()) {
    return fail("public key: expected exactly two lines, each ending with a newline");
  }
  const auto bytes = noreth::base64::decode(rest.substr(0, second_end));
  if (!bytes) return fail("public key: the key line is not base64");
  if (bytes->size() != 42) return fail("public key: the key line does not hold 42 bytes");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("public key: the signature algorithm is not Ed25519");
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

}  // namespace frame
