// Minisign signatures: files made by the reference minisign tool and by the test signer are
// accepted, and every way of passing off other bytes, another key or another trusted comment
// is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "desktop/frame/minisign.hpp"
#include "desktop/frame/testing/signing.hpp"

namespace frame {
namespace {

namespace fs = std::filesystem;
using testing::MinisignTestKey;

// Only a view of the text: the string must outlive its use. A temporary passed within a call lives
// until that full expression ends.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binary mode keeps each byte as written. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes through the public-key reader, so these tests also depend on the test signer writing a
// well-formed key file; value() throws if it does not.
MinisignPublicKey key_of(const MinisignTestKey& key) {
  return read_minisign_public_key(key.public_file()).value();
}

// Standard input is empty, so a tool that prompts cannot hang the test. The result is the status
// from std::system, where 0 means that the command succeeded.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

TEST(MinisignSignature, TheReferenceToolsSignaturesAreAcceptedAndOursPassItsCheck) {
  noreth::testing::TempDir dir;
  const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec";
  const fs::path file = dir.path() / "release.AppImage";
  // The temporary stream closes at the end of the statement, so all 70,003 bytes are on disk
  // before the tool reads them.
  std::ofstream(file, std::ios::binary) << std::string(70'000, 'x') << "end";
  // -W makes a key without a password, which lets the signing below run without a prompt.
  ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0)
      << "the minisign tool is needed (scripts/install-deps installs it)";
  // The tool writes its signature beside the file, with ".minisig" added to the name. The tabs in
  // the comment must come back unchanged.
  ASSERT_EQ(run("minisign -S -s " + sec.string() + " -m " + file.string() +
                " -t 'timestamp:1\tfile:release.AppImage\tversion:1.2.3'"),
            0);
  auto key = read_minisign_public_key(slurp(pub));
  ASSERT_TRUE(key) << key.error().message;
  const std::string data = slurp(file);
  const std::string signature = slurp(fs::path(file.string() + ".minisig"));
  auto comment = verify_minisign(*key, signature, bytes(data));
  ASSERT_TRUE(comment) << comment.error().message;
  EXPECT_EQ(*comment, "timestamp:1\tfile:release.AppImage\tversion:1.2.3");
  EXPECT_FALSE(verify_minisign(*key, signature, bytes(data + "!")));

  // The test signer's files pass the reference tool's own check, in both forms.
  const MinisignTestKey ours;
  std::ofstream(dir.path() / "ours.pub") << ours.public_file();
  for (bool prehashed : {true, false}) {
    // Replaces the signature that the tool made above. Verification looks for this name by
    // default, so it now reads the test signer's file.
    std::ofstream(fs::path(file.string() + ".minisig"))
        << ours.sign(data, "version:1.2.3", prehashed);
    EXPECT_EQ(
        run("minisign -V -q -p " + (dir.path() / "ours.pub").string() + " -m " + file.string()), 0)
        << prehashed;
  }
}

TEST(MinisignSignature, RefusesAnythingButTheKeysSignatureOfTheseBytesAndThisComment) {
  const MinisignTestKey key, other;
  const std::string data = "the package bytes";
  const std::string good = key.sign(data, "version:2.0.0");
  // Both forms must pass untouched first; otherwise the refusals below would show nothing.
  ASSERT_TRUE(verify_minisign(key_of(key), good, bytes(data)));
  ASSERT_TRUE(verify_minisign(key_of(key), key.sign(data, "version:2.0.0", false), bytes(data)));

  // A trusted comment changed after signing: the global signature no longer holds.
  std::string forged_comment = good;
  // 13 is the length of "version:2.0.0", and the new text is as long, so the layout stays valid
  // and only the signed words differ.
  forged_comment.replace(forged_comment.find("version:2.0.0"), 13, "version:9.0.0");
  // The key identifier of the trusted key over another key's signature.
  const std::string foreign_claim = other.sign_claiming(key, data, "version:2.0.0");
  // Another key's honest signature.
  const std::string foreign = other.sign(data, "version:2.0.0");
  // The signature line of one file with the comment and global signature of another.
  const std::string other_data_sig = key.sign("other bytes", "version:2.0.0");
  // The key and its identifier are right, but the signature is for other bytes, so the first check
  // fails before the global signature is looked at.
  std::string spliced = good;
  // Gives the text between the first and second newline, which is the base64 signature line.
  const auto line2 = [](const std::string& s) {
    const auto a = s.find('\n') + 1;
    return s.substr(a, s.find('\n', a) - a);
  };
  spliced.replace(spliced.find(line2(good)), line2(good).size(), line2(other_data_sig));

  // The exact message is compared, so a case passes only when the intended check refuses it, not
  // merely when something does.
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"tampered bytes", good, data + " ", "signature: the signature does not match the file"},
      {"forged trusted comment", forged_comment, data,
       "signature: the trusted comment does not match its signature"},
      {"foreign key claiming the trusted key's id", foreign_claim, data,
       "signature: the signature does not match the file"},
      {"spliced signature line", spliced, data, "signature: the signature does not match the file"},
      {"not a signature file", "hello", data,
       "signature: the first line is not an untrusted comment"},
      {"empty", "", data, "signature: the first line is not an untrusted comment"},
      {"text after the global signature", good + "x\n", data,
       "signature: text follows the global signature"},
  };
  for (const Case& c : cases) {
    auto verified = verify_minisign(key_of(key), c.signature, bytes(c.data));
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().message, c.error) << c.what;
  }
  // Kept out of the table because this message also contains both key identifiers; only its fixed
  // beginning is compared.
  auto refused = verify_minisign(key_of(key), foreign, bytes(data));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("signature: made with the key "))
      << refused.error().message;

  // Line ends written as CRLF and a missing last newline are read alike.
  std::string crlf;
  // The carriage return must be dropped from the trusted comment too: left in, it would add a byte
  // to the globally signed text and fail the check.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(key_of(key), crlf, bytes(data)));
  EXPECT_TRUE(verify_minisign(key_of(key), good.substr(0, good.size() - 1), bytes(data)));
}

TEST(Ed25519, VerifiesOnlyTheKeysSignatureOfTheMessage) {
  const testing::Ed25519TestKey key, other;
  const auto pk = *noreth::base64::decode(key.public_base64());
  const auto sig = *noreth::base64::decode(key.sign_base64("message"));
  // The spans below have a fixed extent, and building one from a count other than 32 or 64 is
  // undefined, so wrong sizes must stop the test here.
  ASSERT_EQ(pk.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  // These spans point into the decoded vectors, which therefore stay as named locals for the whole
  // test.
  const std::span<const std::uint8_t, 32> pk_span(pk.data(), 32);
  const std::span<const std::uint8_t, 64> sig_span(sig.data(), 64);
  EXPECT_TRUE(verify_ed25519(pk_span, sig_span, bytes("message")));
  // One letter differs only in case, with the length unchanged.
  EXPECT_FALSE(verify_ed25519(pk_span, sig_span, bytes("messagE")));
  const auto other_pk = *noreth::base64::decode(other.public_base64());
  EXPECT_FALSE(verify_ed25519(std::span<const std::uint8_t, 32>(other_pk.data(), 32), sig_span,
                              bytes("message")));
  // A key that is no point of the curve verifies nothing.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_FALSE(verify_ed25519(not_a_point, sig_span, bytes("message")));
}

}  // namespace
}  // namespace frame
