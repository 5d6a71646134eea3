#pragma once
// Incremental SHA-256 (OpenSSL) and BLAKE3 (the official C implementation) with hexadecimal
// digests. Both never fail: a hashing state that cannot be set up is a fatal program fault.
// A hasher is made for every file copied: BLAKE3's state lives in the object itself (no block
// of ~1.9 KB asked from the heap per file), SHA-256's is OpenSSL's context alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace noreth::hash {

using Digest = std::array<std::uint8_t, 32>;

// Lowercase hexadecimal text of the bytes, two digits each.
std::string hex(std::span<const std::uint8_t> bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> data);
  void update(std::string_view data) { update(std::as_bytes(std::span(data))); }
  // Ends the computation; the object may not be updated afterwards.
  Digest finish();
  std::string finish_hex() { return hex(finish()); }

 private:
  evp_md_ctx_st* ctx_ = nullptr;  // null once moved from
};

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(std::span<const std::byte> data);
  void update(std::string_view data) { update(std::as_bytes(std::span(data))); }
  // The digest of everything fed so far; more input may follow.
  Digest finish() const;
  std::string finish_hex() const { return hex(finish()); }

  // Room for the C implementation's state (checked against it where it is known).
  static constexpr std::size_t kStateBytes = 1920;

 private:
  void* state();
  const void* state() const;
  alignas(16) std::byte state_[kStateBytes];
};

std::string sha256_hex(std::string_view data);
std::string blake3_hex(std::string_view data);
// BLAKE3 of one buffer, with no allocation.
Digest blake3(std::span<const std::byte> data);

}  // namespace noreth::hash
