/*
 * Wraps OpenSSL's SHA-256 and the C implementation of BLAKE3 as hashers that are fed in pieces and
 * give 32-byte digests. Sha256 owns a heap context through a pointer, which a move hands over,
 * while Blake3 keeps its state in its own bytes, which a move copies. A failing OpenSSL call ends
 * the program, so callers have no error to handle.
 */
#include "base/hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "blake3.h"

namespace noreth::hash {

namespace {
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High digit first: 0x0a gives "0a".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

namespace {
// The SHA-256 method, looked up once: a context set up with it skips the lookup by name that
// EVP_sha256() costs at every initialisation.
const EVP_MD* sha256_method() {
  // A function-local static is initialised once even when several threads arrive together. The
  // fetched method is kept for the life of the program, so it is never freed.
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return method;
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_method(), nullptr) != 1) {
    fatal("SHA-256 unavailable");
  }
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
// The null left behind makes the other object's destructor harmless, as EVP_MD_CTX_free accepts
// null.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // Frees the context held so far, which would leak once the pointer is overwritten.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::byte> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatal("SHA-256 update");
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 final");
  }
  return out;
}

// Stops the build if the library's state outgrows the bytes reserved in the header or needs a
// stricter alignment.
static_assert(sizeof(blake3_hasher) <= Blake3::kStateBytes && alignof(blake3_hasher) <= 16);
// The moves by memcpy and the destructor that does nothing rely on this.
static_assert(std::is_trivially_copyable_v<blake3_hasher>);

void* Blake3::state() {
  return std::launder(reinterpret_cast<blake3_hasher*>(state_));
}
const void* Blake3::state() const {
  return std::launder(reinterpret_cast<const blake3_hasher*>(state_));
}

Blake3::Blake3() {
  // The placement new begins the life of a hasher inside the raw bytes; `state` later reaches that
  // same object.
  blake3_hasher_init(new (state_) blake3_hasher);
}
Blake3::~Blake3() = default;
// The state is plain data: a move copies it (the object moved from still hashes on its own).
Blake3::Blake3(Blake3&& other) noexcept {
  std::memcpy(state_, other.state_, sizeof(blake3_hasher));
}
Blake3& Blake3::operator=(Blake3&& other) noexcept {
  if (this != &other) std::memcpy(state_, other.state_, sizeof(blake3_hasher));
  return *this;
}

void Blake3::update(std::span<const std::byte> data) {
  blake3_hasher_update(static_cast<blake3_hasher*>(state()), data.data(), data.size());
}

// Finalizing reads the state through a const pointer, so a digest can be taken midway.
Digest Blake3::finish() const {
  Digest out{};
  blake3_hasher_finalize(static_cast<const blake3_hasher*>(state()), out.data(), out.size());
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string blake3_hex(std::string_view data) {
  return hex(blake3(std::as_bytes(std::span(data))));
}

Digest blake3(std::span<const std::byte> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace noreth::hash
