#pragma once
// Throwaway signing keys for tests, made at test time (never committed): Ed25519 keys that sign
// web bundles, and minisign keys that sign releases in minisign's file forms.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace frame::testing {

class Ed25519TestKey {
 public:
  Ed25519TestKey();  // a fresh random key
  // The public key as standard base64 (44 characters).
  std::string public_base64() const;
  // The signature of the message as standard base64 (88 characters).
  std::string sign_base64(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

class MinisignTestKey {
 public:
  MinisignTestKey();  // a fresh random key with a random key identifier
  // The public-key file, and its base64 text as the updater's settings carry it.
  std::string public_file() const;
  std::string public_file_base64() const;
  // A signature file over `data`; `prehashed` signs the BLAKE2b digest ("ED"), else the data
  // itself ("Ed").
  std::string sign(std::string_view data, std::string_view trusted_comment,
                   bool prehashed = true) const;
  // The same signature file with its key identifier replaced by another key's.
  std::string sign_claiming(const MinisignTestKey& other, std::string_view data,
                            std::string_view trusted_comment) const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::string sign_as(const std::array<std::uint8_t, 8>& key_id, std::string_view data,
                      std::string_view trusted_comment, bool prehashed) const;
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

}  // namespace frame::testing
