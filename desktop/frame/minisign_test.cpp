/*
 * Checks the public-key reader and the updater settings that carry such a key. The tests build key
 * files from seeded random bytes, which is enough because the reader checks the layout and not
 * whether the bytes are a usable key. Refused inputs are mostly made by altering one part of a
 * good one.
 */
#include "desktop/frame/minisign.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/base64.hpp"
#include "desktop/frame/updater_settings.hpp"

namespace frame {
namespace {

// A throwaway public-key file in minisign's form, with random key bytes.
struct KeyFile {
  MinisignPublicKey key;
  std::string text;
};

// The standard fixes the output of mt19937, so a seed gives the same file on each run. Each cast
// keeps the low 8 bits of a draw.
KeyFile throwaway_key(unsigned seed) {
  std::mt19937 random(seed);
  KeyFile file;
  for (auto& b : file.key.key_id) b = static_cast<std::uint8_t>(random());
  for (auto& b : file.key.key) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), file.key.key_id.begin(), file.key.key_id.end());
  bytes.insert(bytes.end(), file.key.key.begin(), file.key.key.end());
  file.text = "untrusted comment: minisign public key: " + file.key.key_id_hex() + "\n" +
              noreth::base64::encode(bytes) + "\n";
  return file;
}

TEST(Minisign, ReadsAPublicKeyFile) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const KeyFile file = throwaway_key(seed);
    // The first line is 19 + 21 characters of fixed text, 16 hex digits and a newline, 57 in all.
    // The 42 bytes become 56 base64 characters, and their newline makes another 57.
    EXPECT_EQ(file.text.size(), 114u);
    auto key = read_minisign_public_key(file.text);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->key_id, file.key.key_id);
    EXPECT_EQ(key->key, file.key.key);
  }
}

TEST(Minisign, KeyIdIsShownLastByteFirst) {
  MinisignPublicKey key;
  key.key_id = {0x75, 0xC3, 0x4D, 0x93, 0x8B, 0x58, 0x1F, 0x2D};
  EXPECT_EQ(key.key_id_hex(), "2D1F588B934DC375");
}

TEST(Minisign, RefusesOtherForms) {
  const std::string good = throwaway_key(9).text;
  // 42 divides by 3, so the key line is exactly 56 characters with no padding.
  const std::string key_line = good.substr(good.find('\n') + 1, 56);
  const std::string other_algorithm = [&] {
    auto bytes = *noreth::base64::decode(key_line);
    // Makes the algorithm "ED", which the signature reader accepts but the key reader must not.
    bytes[1] = 'D';
    return noreth::base64::encode(bytes);
  }();
  // Cutting 4 base64 characters removes 3 bytes, leaving 39 of the 42. The last case keeps the
  // length at 56, so that only the "!" is wrong.
  const std::string cases[] = {
      "",
      key_line + "\n",                                            // no comment line
      "trusted comment: x\n" + key_line + "\n",                   // not an untrusted comment
      "untrusted comment: x\n" + key_line,                        // last line without newline
      "untrusted comment: x\n" + key_line + "\n\n",               // a third line
      "untrusted comment: x\n" + key_line.substr(4) + "\n",       // too short
      "untrusted comment: x\n" + other_algorithm + "\n",          // not Ed25519
      "untrusted comment: x\n" + key_line.substr(0, 55) + "!\n",  // not base64
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_minisign_public_key(text)) << text;
}

TEST(UpdaterSettings, AcceptsHttpsEndpointsAndAKey) {
  const KeyFile file = throwaway_key(3);
  // The setting holds the base64 of the whole key file, comment line included, so the key bytes
  // inside are encoded twice.
  const std::string pubkey = noreth::base64::encode(file.text);
  const nlohmann::json good = {
      {"endpoints", {"https://updates.example/v1/{{target}}/{{arch}}/{{current_version}}"}},
      {"pubkey", pubkey}};
  auto settings = read_updater_settings(good);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->endpoints.front(),
            "https://updates.example/v1/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(settings->pubkey.key, file.key.key);

  // One bad endpoint refuses the list even after a good one. Wrong JSON types and a missing key
  // must give an error too.
  const nlohmann::json refused[] = {
      {{"endpoints", {"http://updates.example/v1"}}, {"pubkey", pubkey}},
      {{"endpoints", {"file:///tmp/update"}}, {"pubkey", pubkey}},
      {{"endpoints", {"https:///no-host"}}, {"pubkey", pubkey}},
      {{"endpoints", {"https://host/with space"}}, {"pubkey", pubkey}},
      {{"endpoints", {"https://ok.example/", "ftp://x/"}}, {"pubkey", pubkey}},
      {{"endpoints", {1}}, {"pubkey", pubkey}},
      {{"endpoints", "https://ok.example/"}, {"pubkey", pubkey}},
      {{"endpoints", {"https://ok.example/"}}},
      {{"endpoints", {"https://ok.example/"}}, {"pubkey", "not base64!"}},
      {{"endpoints", {"https://ok.example/"}}, {"pubkey", noreth::base64::encode("untrusted comment:\n")}},
      nlohmann::json::array(),
  };
  for (const auto& entry : refused) EXPECT_FALSE(read_updater_settings(entry)) << entry.dump();
  // The scheme compares without regard to case.
  EXPECT_TRUE(read_updater_settings({{"endpoints", {"HTTPS://ok.example/"}}, {"pubkey", pubkey}}));
}

}  // namespace
}  // namespace frame
