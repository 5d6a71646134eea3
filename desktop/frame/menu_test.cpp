/*
 * Checks two menu text functions: one rewrites accelerators in the toolkit's form, the other gives
 * the labels of predefined items.
 */
#include "desktop/frame/menu.hpp"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(MenuTest, AcceleratorsInTheToolkitsForm) {
  // In "CmdOrCtrl++" the last plus is the key and not a separator. An unknown modifier or a
  // missing key must give nothing, not a partial accelerator.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+R", "<Primary>r"},
      {"CmdOrCtrl+0", "<Primary>0"},
      {"CmdOrCtrl+=", "<Primary>equal"},
      {"CmdOrCtrl+-", "<Primary>minus"},
      {"CmdOrCtrl++", "<Primary>plus"},
      {"Alt+Shift+CmdOrCtrl+V", "<Alt><Shift><Primary>v"},
      {"F11", "F11"},
      {"Hyper+K", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(toolkit_accelerator(text), want) << text;
}

TEST(MenuTest, PredefinedItemsThisPlatformDoesNotShowHaveNoLabel) {
  EXPECT_EQ(predefined_label(Predefined::Services), "");
  EXPECT_EQ(predefined_label(Predefined::HideOthers), "");
  EXPECT_EQ(predefined_label(Predefined::ShowAll), "");
  EXPECT_EQ(predefined_label(Predefined::Copy), "Copy");
}

}  // namespace
}  // namespace frame
