#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace noreth::hash {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Hash, PiecewiseEqualsWhole) {
  // Long enough to cross BLAKE3 chunks (1 KiB) and the SIMD batch sizes several times.
  std::string data(300'001, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Sha256 s;
  Blake3 b;
  std::size_t at = 0, step = 1;
  while (at < data.size()) {
    const std::string_view piece = std::string_view(data).substr(at, step);
    s.update(piece);
    b.update(piece);
    at += piece.size();
    step = step * 3 % 70'001 + 1;
  }
  EXPECT_EQ(s.finish_hex(), sha256_hex(data));
  EXPECT_EQ(b.finish_hex(), blake3_hex(data));
}

// A hasher moved (constructed or assigned) in the middle of its input goes on from where the
// one it came from stood.
TEST(Hash, MovedHashersGoOnWhereTheyStood) {
  const std::string data(5'000, 'x');
  const std::string_view head = std::string_view(data).substr(0, 1'500);
  const std::string_view tail = std::string_view(data).substr(1'500);
  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "assigned" : "constructed");
    Sha256 s;
    Blake3 b;
    s.update(head);
    b.update(head);
    Sha256 s2;
    Blake3 b2;
    b2.update(std::string_view("unrelated"));
    if (assign) {
      s2 = std::move(s);
      b2 = std::move(b);
    } else {
      s2 = Sha256(std::move(s));
      b2 = Blake3(std::move(b));
    }
    s2.update(tail);
    b2.update(tail);
    EXPECT_EQ(s2.finish_hex(), sha256_hex(data));
    EXPECT_EQ(b2.finish_hex(), blake3_hex(data));
  }
}

TEST(Hash, HexDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
}

}  // namespace
}  // namespace noreth::hash
