/*
 * Signs test data with libsodium keys and lays the results out as the texts a verifier reads. Each
 * key object draws its pair once, in its constructor, and keeps it for life, so its public text
 * and its signatures match. Both kinds sign through one detached-signature helper; the minisign
 * kind adds an identifier and a second signature that binds the trusted comment.
 */
#include "desktop/frame/testing/signing.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace frame::testing {
namespace {

void ready() {
  // sodium_init gives 1 when the library is already set up, so only a negative value stops the
  // process.
  if (sodium_init() < 0) std::abort();
}

std::string sign_detached(const std::array<std::uint8_t, 64>& secret,
                          std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return std::string(sig.begin(), sig.end());
}

}  // namespace

Ed25519TestKey::Ed25519TestKey() {
  ready();
  crypto_sign_keypair(public_.data(), secret_.data());
}

std::string Ed25519TestKey::public_base64() const {
  return noreth::base64::encode(public_);
}

std::string Ed25519TestKey::sign_base64(std::string_view message) const {
  return noreth::base64::encode(sign_detached(secret_, noreth::bytes_of(message)));
}

MinisignTestKey::MinisignTestKey() {
  ready();
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

// The key line encodes 42 bytes: the two-letter tag, the 8-byte identifier and the 32-byte key.
std::string MinisignTestKey::public_file() const {
  std::vector<std::uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key_id_.begin(), key_id_.end());
  bytes.insert(bytes.end(), public_.begin(), public_.end());
  return "untrusted comment: minisign public key\n" + noreth::base64::encode(bytes) + "\n";
}

std::string MinisignTestKey::public_file_base64() const {
  return noreth::base64::encode(public_file());
}

std::string MinisignTestKey::sign(std::string_view data, std::string_view trusted_comment,
                                  bool prehashed) const {
  return sign_as(key_id_, data, trusted_comment, prehashed);
}

// Neither signature covers the identifier, so both still verify with this key's public half; only
// the claimed identifier is the other key's.
std::string MinisignTestKey::sign_claiming(const MinisignTestKey& other, std::string_view data,
                                           std::string_view trusted_comment) const {
  return sign_as(other.key_id_, data, trusted_comment, true);
}

std::string MinisignTestKey::sign_as(const std::array<std::uint8_t, 8>& key_id,
                                     std::string_view data, std::string_view trusted_comment,
                                     bool prehashed) const {
  std::string signature;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), noreth::bytes_of(data).data(), data.size(),
                       nullptr, 0);
    signature = sign_detached(secret_, digest);
  } else {
    signature = sign_detached(secret_, noreth::bytes_of(data));
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(key_id.begin(), key_id.end());
  line += signature;
  // The second signature covers the 64 raw signature bytes followed by the comment, so a changed
  // comment breaks it even when the data is the same.
  const std::string global =
      sign_detached(secret_, noreth::bytes_of(signature + std::string(trusted_comment)));
  return "untrusted comment: signature from a test key\n" + noreth::base64::encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         noreth::base64::encode(global) + "\n";
}

}  // namespace frame::testing
