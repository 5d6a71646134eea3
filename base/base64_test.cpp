/*
 * Checks the encoder and decoder against fixed pairs, against each other, and against text that
 * must be refused. The fixed pairs cover each tail length and both characters in which the
 * alphabets differ.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace noreth::base64 {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, KnownVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    auto back = decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(text(*back), plain);
  }
  // Without the fill characters too.
  auto unpadded = decode("Zm9vYg");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(text(*unpadded), "foob");
}

TEST(Base64, UrlSafeAlphabetWithoutFill) {
  // The last two rows hold the characters that get replaced: the standard form of the last one is
  // "++8=".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xff\xfe", "__4"}, {"\xfb\xef", "--8"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(
        encode_url(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
        coded);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // Holds n bytes in round n, so lengths 0 to 69 meet each remainder of 3. The values pass 127
  // from n = 4 on (159), which also tests bytes that are negative as signed char.
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(text(*back), bytes);
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // "====" loses two fills as a valid ending would, and then fails on the two that remain.
  const std::string_view cases[] = {
      "Zg=",     // fill of the wrong length
      "Z",       // no encoding has this length
      "Zm9v\n",  // white space
      "Zm-v",    // URL alphabet
      "Zh==",    // unused bits set
      "Zm=v",    // fill in the middle
      "====",
  };
  for (std::string_view coded : cases) EXPECT_FALSE(decode(coded)) << coded;
}

}  // namespace
}  // namespace noreth::base64
