/*
 * Builds web bundles for tests and signs them. web_app gives the entries, make_zip turns them into
 * archive bytes, and BundleSigner describes these bytes as a manifest or as the text of
 * current.json. Both descriptions hash the archive and sign version and hash through the same
 * function, so they agree for the same archive. Failures while making an archive are thrown as
 * runtime errors.
 */
#include "desktop/shell/testing/bundle_maker.hpp"

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/hash.hpp"

namespace noreth::shell::testing {

std::string make_zip(const std::vector<ZipEntry>& entries) {
  // mkstemp replaces the X characters in this string, which from then on holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "noreth-zip-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  int error = 0;
  // mkstemp has already created an empty file; truncating makes libzip start a new archive in its
  // place.
  zip_t* zip = zip_open(pattern.c_str(), ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    // The buffer is not copied, and the 0 leaves its ownership here. libzip reads it when the
    // archive is closed, so the entries must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add " + e.name);
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.method == "store") {
      zip_set_file_compression(zip, i, ZIP_CM_STORE, 0);
    } else if (e.method == "bzip2") {
      if (zip_set_file_compression(zip, i, ZIP_CM_BZIP2, 0) != 0)
        throw std::runtime_error("bzip2 is not supported by libzip here");
    } else {
      // "aes" comes here as well and is encrypted on top of being deflated. A method name not
      // known above is deflated too.
      zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 0);
      if (e.method == "aes" && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret") != 0)
        throw std::runtime_error("encryption is not supported by libzip here");
    }
  }
  // The archive is written only at this point, so the file must not be read back earlier.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
  std::ifstream in(pattern, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(pattern);
  return bytes;
}

std::vector<ZipEntry> web_app(const std::string& version, const std::string& marker) {
  return {
      {"desktop-bundle.json", nlohmann::json{{"version", version}}.dump()},
      {"index.html", "<!doctype html><html><head><title>" + marker +
                         "</title></head><body><h1 id=\"marker\">" + marker +
                         "</h1></body></html>"},
      {"app.js", "window.__bundle = " + nlohmann::json(version).dump() + ";"},
  };
}

std::string sha256_hex(const std::string& bytes) {
  return hash::sha256_hex(bytes);
}

// Signs three lines without a final line break: the fixed first line, the version, and the hash as
// given. For version "1.2.0" the text is "noreth-drive-web\n1.2.0\n" followed by the hash. A
// change to either value needs a new signature.
std::string BundleSigner::signature(const std::string& version, const std::string& sha256) const {
  return key_.sign_base64("noreth-drive-web\n" + version + "\n" + sha256);
}

nlohmann::json BundleSigner::manifest(const std::string& version, const std::string& archive,
                                      const std::string& url) const {
  const std::string sha = sha256_hex(archive);
  return {
      {"version", version}, {"sha256", sha}, {"url", url}, {"signature", signature(version, sha)}};
}

// Carries the same signature as the manifest, but names a file in place of a URL and returns text
// instead of a JSON object.
std::string BundleSigner::current(const std::string& version, const std::string& archive,
                                  const std::string& file) const {
  const std::string sha = sha256_hex(archive);
  return nlohmann::json{
      {"version", version}, {"sha256", sha}, {"signature", signature(version, sha)}, {"file", file}}
      .dump();
}

}  // namespace noreth::shell::testing
