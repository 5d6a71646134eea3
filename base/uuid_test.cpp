#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>

namespace noreth {
namespace {

TEST(Uuid, RandomVersion4Form) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = random_uuid();
  const std::string b = random_uuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(Uuid, Version4TextOfGivenBytes) {
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace noreth
