/*
 * Parses minisign key and signature files and checks them with libsodium. Both readers decode
 * base64 records of a fixed size and copy the fields out by offset. verify_minisign parses the
 * signature text, compares key identifiers, then calls verify_ed25519 twice: over the data or its
 * digest, then over the signature bytes followed by the trusted comment. Bad input comes back as
 * an error message, while a libsodium that cannot start aborts the process.
 */
#include "desktop/frame/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/base64.hpp"

namespace frame {

std::string MinisignPublicKey::key_id_hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Walks the stored bytes backwards, high half first, so an identifier ending in 0x1F, 0x2D is
  // shown starting with "2D1F".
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
  // The second newline must be the last character of the text, so even an empty third line is
  // refused.
  if (second_end == std::string_view::npos || second_end + 1 != rest.size()) {
    return fail("public key: expected exactly two lines, each ending with a newline");
  }
  const auto bytes = noreth::base64::decode(rest.substr(0, second_end));
  if (!bytes) return fail("public key: the key line is not base64");
  // 2 algorithm bytes, 8 of identifier and 32 of key make 42. The check comes before the indexing
  // and the copies from offsets 2 and 10, which rely on it.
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

namespace frame {
namespace {

void sodium_ready() {
  // A local static is initialised once even when several threads arrive together, so callers may
  // call this before each use.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The next line of `text` from `at` without its line end; none when the text has ended.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at,
                                          bool last = false) {
  // `at` moves only when a line is returned; on failure it stays where it was.
  if (at >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) {
    if (!last) return std::nullopt;
    end = text.size();
  }
  std::string_view line = text.substr(at, end - at);
  // Without a final newline `end` is already the text's size. Adding one would put `at` past it
  // and break the caller's comparison with the size.
  at = end == text.size() ? end : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  std::size_t at = 0;
  const auto comment = next_line(text, at);
  if (!comment || !comment->starts_with(kUntrusted)) {
    return fail("signature: the first line is not an untrusted comment");
  }
  const auto sig_line = next_line(text, at);
  const auto sig = sig_line ? noreth::base64::decode(*sig_line) : std::nullopt;
  // 2 algorithm bytes, 8 of identifier and 64 of signature make 74.
  if (!sig || sig->size() != 74) {
    return fail("signature: the second line is not the base64 text of a signature");
  }
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("signature: the signature algorithm is not Ed25519");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  const auto trusted = next_line(text, at);
  if (!trusted || !trusted->starts_with(kTrusted)) {
    return fail("signature: the third line is not a trusted comment");
  }
  out.trusted_comment = std::string(trusted->substr(kTrusted.size()));
  const auto global_line = next_line(text, at, true);
  const auto global = global_line ? noreth::base64::decode(*global_line) : std::nullopt;
  if (!global || global->size() != 64) {
    return fail("signature: the fourth line is not the base64 text of a global signature");
  }
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  // `at` equals the size whether or not the fourth line had its newline, so only real extra text,
  // a blank line included, fails here.
  if (at != text.size()) return fail("signature: text follows the global signature");
  return out;
}

bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
  sodium_ready();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::span<const std::uint8_t> data) {
  auto sig = read_minisign_signature(signature_file);
  if (!sig) return std::unexpected(sig.error());
  // The identifier is covered by neither signature, so a match proves nothing by itself. It gives
  // a clearer error for the wrong key; the checks below decide.
  if (sig->key_id != key.key_id) {
    MinisignPublicKey named;
    named.key_id = sig->key_id;
    return fail("signature: made with the key " + named.key_id_hex() + ", not with " +
                key.key_id_hex());
  }
  sodium_ready();
  // `message` may come to point into this array, so it has to live until the first verification is
  // done. Its full size is the 64 bytes of BLAKE2b-512.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> message = data;
  if (sig->prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (!verify_ed25519(key.key, sig->signature, message)) {
    return fail("signature: the signature does not match the file");
  }
  // Rebuilds the bytes that the global signature covers: the 64 signature bytes, then the comment
  // without its prefix or line end. For "version:2.0.0" that is 64 + 13 = 77 bytes.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!verify_ed25519(key.key, sig->global_signature, global)) {
    return fail("signature: the trusted comment does not match its signature");
  }
  return std::move(sig->trusted_comment);
}

}  // namespace frame
