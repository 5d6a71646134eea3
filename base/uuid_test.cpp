/*
 * Checks the making and recognition of UUID text. Fixed bytes pin the exact output of uuid_v4(),
 * while the result of random_uuid() can only be matched against a pattern and passed to is_uuid().
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>

namespace noreth {
namespace {

TEST(Uuid, RandomVersion4Form) {
  // The fourth group starts with 8, 9, a or b because the fixed top bits 10 leave four values for
  // that digit.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = random_uuid();
  const std::string b = random_uuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(Uuid, Version4TextOfGivenBytes) {
  std::array<std::uint8_t, 16> zeros{};
  // Zero bytes show which bits are set; the 0xff bytes below show which are cleared, turning f
  // into 4 and b.
  EXPECT_EQ(uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Uuid, Forms) {
  struct Case {
    const char* text;
    bool uuid;
  };
  for (const Case& c : {
           Case{"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},
           Case{"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", true},
           Case{"0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b", true},
           Case{"00000000-0000-0000-0000-000000000000", true},
           Case{"", false},
           Case{"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5", false},    // one digit short
           Case{"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b0", false},  // one digit more
           Case{"0f8e2a4c-1b3d-4e5f-8a9b0-c1d2e3f4a5b", false},   // a hyphen misplaced
           Case{"0f8e2a4c-1b3d-4e5f-8a9g-0c1d2e3f4a5b", false},   // not hexadecimal
           Case{"{0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b}", false},
           Case{"op-1", false},
       }) {
    EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
  }
  EXPECT_TRUE(is_uuid(random_uuid()));
}

}  // namespace
}  // namespace noreth
