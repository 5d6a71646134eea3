#pragma once
// Public keys in minisign's key-file form: a free comment line "untrusted comment: ...", then
// the base64 text of 42 bytes: the signature algorithm "Ed" (Ed25519), the 8-byte key
// identifier and the 32-byte Ed25519 public key. Each line ends with a newline.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/frame/error.hpp"

namespace frame {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The key identifier as minisign shows it: 16 upper-case hex digits, last byte first.
  std::string key_id_hex() const;
};

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);

}  // namespace frame
