#pragma once
// Ed25519 signatures (libsodium), and minisign's key and signature files.
//
// A public-key file: a free comment line "untrusted comment: ...", then the base64 text of 42
// bytes: the signature algorithm "Ed" (Ed25519), the 8-byte key identifier and the 32-byte
// Ed25519 public key. Each line ends with a newline.
//
// A signature file, four lines:
//   "untrusted comment: ..."          free text, signed by nothing
//   base64 of 74 bytes                 the algorithm ("Ed": the signature is over the file
//                                      itself; "ED": over the file's 64-byte BLAKE2b digest), the
//                                      key identifier of the signing key, the 64-byte signature
//   "trusted comment: <text>"
//   base64 of 64 bytes                 the global signature: over the signature's 64 bytes
//                                      followed by <text>
// so the trusted comment is bound to the signature and through it to the file.
#include <array>
#include <cstdint>
#include <span>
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

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the four lines (each ending with a newline, the last one optionally; a carriage return
// before a newline is dropped).
Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

// Checks a signature file over `data` with `key`, in this order: the signature names the key's
// identifier, the signature holds for the data, the global signature holds for the signature
// and the trusted comment. Gives the trusted comment, which may be read only after this.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::span<const std::uint8_t> data);

// Standard Ed25519 verification of `message`; false also for a key that is no curve point.
bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message);

}  // namespace frame
