#pragma once
// SHA-256 over OpenSSL's EVP interface, with the digest as lowercase hexadecimal text.
#include <memory>
#include <string>
#include <string_view>

namespace noreth {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

std::string sha256_hex(std::string_view data);

}  // namespace noreth
