/*
 * Checks sha256_hex against known digests, and that text fed in three pieces hashes like the
 * whole.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace noreth {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("hello world"),
            "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  Sha256 pieces;
  pieces.update("hello");
  pieces.update(" ");
  pieces.update("world");
  EXPECT_EQ(pieces.hex(), sha256_hex("hello world"));
}

}  // namespace
}  // namespace noreth
