// The tray item on a private session bus, read and clicked by a tray host of the test's own as
// a desktop's tray would.
#include "desktop/frame/status_item.hpp"

#include <gtest/gtest.h>

#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/testing/tray_host.hpp"

namespace frame {
namespace {

using testing::Desktop;
using testing::TrayHost;
using testing::wait_until;

TrayImage picture() {
  // Two pixels of four bytes: the first has alpha 40, the second 255. The test compares the host's
  // picture with this one for equality, so the half-transparent pixel shows whether the colour
  // bytes survive the trip unchanged.
  TrayImage image{2, 1, {10, 20, 30, 40, 50, 60, 70, 255}};
  return image;
}

std::vector<MenuItem> menu() {
  // The helper takes a label and items but no id, so the id is set afterwards. Submenus need one;
  // the separator below goes without.
  MenuItem folders = MenuItem::submenu("Folders", {MenuItem::plain("none", "Nothing", false)});
  folders.id = "folders";
  return {MenuItem::plain("status", "Starting", false),
          MenuItem::separator(),
          MenuItem::plain("open", "Open"),
          MenuItem::check("pause", "Pause", false),
          folders,
          MenuItem::plain("quit", "Quit")};
}

// The desktop starts before any item is made, so the item finds the private bus. The callbacks
// made here capture the fixture, and items live in the test bodies, so they are gone before
// `events_` and `activations_`.
class StatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    desktop_ = Desktop::start(&error);
    ASSERT_TRUE(desktop_) << error;
  }

  std::unique_ptr<StatusItem> make() {
    StatusItemOptions options;
    options.id = "drive";
    options.title = "Thing";
    options.tooltip = "A thing";
    options.icon = picture();
    options.menu = menu();
    options.on_menu_event = [this](const std::string& id) { events_.push_back(id); };
    options.on_activate = [this](int x, int y) { activations_.emplace_back(x, y); };
    auto item = StatusItem::create(std::move(options));
    // An ASSERT cannot return from a function with a result, so a failure is recorded here and the
    // caller's ASSERT_TRUE on the null pointer ends the test.
    EXPECT_TRUE(item) << (item ? "" : item.error().message);
    return item ? std::move(*item) : nullptr;
  }

  std::unique_ptr<Desktop> desktop_;
  std::vector<std::string> events_;
  std::vector<std::pair<int, int>> activations_;
};

TEST_F(StatusItemTest, AHostReadsTheMenuAndPictureAndItsClicksComeBack) {
  TrayHost host(desktop_->bus_address());
  auto item = make();
  ASSERT_TRUE(item);
  ASSERT_TRUE(host.wait_registered());
  EXPECT_EQ(host.registered().front(), item->bus_name());
  EXPECT_EQ(host.text_property("Id"), "drive");
  EXPECT_EQ(host.text_property("Title"), "Thing");
  EXPECT_EQ(host.text_property("ToolTip"), "A thing");
  EXPECT_EQ(host.item_is_menu(), true);
  EXPECT_EQ(host.icon(), picture());

  auto root = host.menu();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->rows(), (std::vector<std::string>{"Starting (disabled)", "---", "Open",
                                                    "Pause [ ]", "Folders >", "Quit"}));
  EXPECT_EQ(root->child("Folders")->rows(), (std::vector<std::string>{"Nothing (disabled)"}));

  // A plain item, a check item (its mark turns as the click's own effect), a disabled item.
  ASSERT_TRUE(host.click(root->child("Open")->number));
  ASSERT_TRUE(host.click(root->child("Pause")->number));
  // The click on the disabled row is delivered too; what shows that it had no effect is that
  // "status" is absent from `events_`.
  ASSERT_TRUE(host.click(root->child("Starting")->number));
  EXPECT_EQ(events_, (std::vector<std::string>{"open", "pause"}));
  // `root` is a snapshot from before the clicks, so the menu is read again to see the new mark.
  EXPECT_EQ(host.menu()->child("Pause")->toggle_state, 1);
  EXPECT_EQ(item->item("pause")->checked, true);

  // Changes made by the program, and a submenu filled anew.
  ASSERT_TRUE(item->set_label("status", "Up to date"));
  ASSERT_TRUE(item->set_checked("pause", false));
  ASSERT_TRUE(item->set_submenu(
      "folders", {MenuItem::check("f:1", "Photos", true), MenuItem::check("f:2", "Docs", false)}));
  // Two different refusals: "nothing" is no id of this menu, while "open" is one but names a plain
  // item, which holds no rows.
  EXPECT_FALSE(item->set_label("nothing", "x"));
  EXPECT_FALSE(item->set_submenu("open", {}));
  // Three changes were made, but the test asks for at least one signal and so leaves open whether
  // they are announced together.
  EXPECT_TRUE(wait_until([&] { return host.layout_signals() >= 1; }));
  root = host.menu();
  EXPECT_EQ(root->child("Up to date")->enabled, false);
  EXPECT_EQ(root->child("Pause")->toggle_state, 0);
  EXPECT_EQ(root->child("Folders")->rows(), (std::vector<std::string>{"Photos [x]", "Docs [ ]"}));
  EXPECT_FALSE(item->item("none"));  // the old row is gone, with its id
  ASSERT_TRUE(host.click(root->child("Folders")->child("Docs")->number));
  EXPECT_EQ(events_.back(), "f:2");

  TrayImage next{1, 1, {1, 2, 3, 4}};
  item->set_icon(next);
  EXPECT_TRUE(wait_until([&] { return host.new_icon_signals() == 1; }));
  EXPECT_EQ(host.icon(), next);
  item->set_icon(next);  // the same picture again: no signal
  // The activation comes after the repeated picture, so the signal count is read only after
  // another exchange with the item.
  ASSERT_TRUE(host.activate(5, 7));
  EXPECT_EQ(host.new_icon_signals(), 1);
  EXPECT_EQ(activations_, (std::vector<std::pair<int, int>>{{5, 7}}));
}

TEST_F(StatusItemTest, TheItemRegistersWithAWatcherThatComesLater) {
  auto item = make();
  ASSERT_TRUE(item);
  // The host is connected but does not hold the watcher's name yet, so the item has to notice the
  // name being taken after its own creation.
  TrayHost host(desktop_->bus_address(), /*take_name=*/false);
  ASSERT_TRUE(host.take_name());
  ASSERT_TRUE(host.wait_registered());
  EXPECT_EQ(host.registered().front(), item->bus_name());
}

TEST_F(StatusItemTest, AMenuWithoutIdsOrWithRepeatedIdsIsRefused) {
  // One menu for each reason to refuse: an empty id, the id "a" shared by a plain and a check
  // item, and a predefined item, which a tray menu does not have.
  for (const auto& bad : std::vector<std::vector<MenuItem>>{
           {MenuItem::plain("", "No id")},
           {MenuItem::plain("a", "One"), MenuItem::check("a", "Two", false)},
           {MenuItem::standard(Predefined::Copy)}}) {
    StatusItemOptions options;
    options.menu = bad;
    EXPECT_FALSE(StatusItem::create(std::move(options)));
  }
}

}  // namespace
}  // namespace frame
