#pragma once
// Web bundles for tests: ZIP archives made at test time, and their signed offers (manifest and
// current.json) under a throwaway bundle signing key.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/frame/testing/signing.hpp"

namespace noreth::shell::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  // "store", "deflate", "bzip2" (another method), or "aes" (deflated and encrypted).
  std::string method = "deflate";
};
std::string make_zip(const std::vector<ZipEntry>& entries);

// A whole web app of one version: desktop-bundle.json and index.html (which shows `marker`).
std::vector<ZipEntry> web_app(const std::string& version, const std::string& marker);

std::string sha256_hex(const std::string& bytes);

// Signs bundles for the app key "drive".
class BundleSigner {
 public:
  std::string public_key() const { return key_.public_base64(); }
  std::string signature(const std::string& version, const std::string& sha256) const;
  // {"version","sha256","url","signature"} for the archive.
  nlohmann::json manifest(const std::string& version, const std::string& archive,
                          const std::string& url) const;
  // current.json's text for the archive stored under `file`.
  std::string current(const std::string& version, const std::string& archive,
                      const std::string& file) const;

 private:
  frame::testing::Ed25519TestKey key_;
};

}  // namespace noreth::shell::testing
