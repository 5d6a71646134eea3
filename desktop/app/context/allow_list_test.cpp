/*
 * Checks the written-out table against the permission catalogue and then checks the list built
 * from it. The first test follows the default sets down to single commands and expects the same
 * keys in the same order, so a change to a default set of the core areas or of notification has to
 * be made in both places. The other tests cover the order and the count per area, the content of
 * each grant, and the error for a malformed pattern.
 */
#include "desktop/app/context/allow_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "desktop/app/context/catalogue.hpp"

namespace noreth::app {
namespace {

// The order matters: the grant test expects "main" at index 0 and "menubar" at index 1.
const std::string_view kWindows[] = {"main", "menubar"};

// The command keys that a permission set stands for, followed through the catalogue: a
// qualified member leads to the set of another manifest, a plain member is an allow permission
// of one command, which page script calls as "plugin:<area>|<command>".
void resolve(const frame::Catalogue& catalogue, std::string_view manifest_key,
             const frame::PermissionSet& set, std::set<std::string>& keys) {
  for (const std::string& member : set.members) {
    // The last colon separates the manifest key from the set name. In "core:path:default" it is at
    // index 9, which gives "core:path"; the first colon would give just "core". A plain member
    // such as "allow-emit" has no colon and falls through to the permission lookup.
    if (const std::size_t colon = member.rfind(':'); colon != std::string::npos) {
      const frame::PermissionSet* other = catalogue.qualified_set(member);
      ASSERT_NE(other, nullptr) << member;
      resolve(catalogue, std::string_view(member).substr(0, colon), *other, keys);
      continue;
    }
    const frame::Permission* p = catalogue.manifest(manifest_key)->permission(member);
    ASSERT_NE(p, nullptr) << manifest_key << " " << member;
    // Collecting keys can express what is allowed but not what is denied, so a member with a deny
    // side has to fail here.
    ASSERT_TRUE(p->commands_deny.empty()) << member;
    // Five is the length of "core:", so "core:window" becomes "window" while "notification" stays
    // whole.
    const std::string_view area =
        manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
    for (const std::string& command : p->commands_allow) {
      keys.insert("plugin:" + std::string(area) + "|" + command);
    }
  }
}

TEST(AllowList, WrittenOutKeysEqualTheResolvedDefaultSets) {
  const frame::Catalogue catalogue = permission_catalogue();
  std::set<std::string> resolved;
  resolve(catalogue, "core", *catalogue.qualified_set("core:default"), resolved);
  resolve(catalogue, "notification", *catalogue.qualified_set("notification:default"), resolved);

  const auto keys = allowed_command_keys();
  const std::vector<std::string> written(keys.begin(), keys.end());
  // The set yields its strings sorted and without duplicates, so this comparison catches a
  // missing, extra, repeated or misplaced key.
  EXPECT_EQ(written, std::vector<std::string>(resolved.begin(), resolved.end()));
  EXPECT_EQ(resolved.size(), 109u);
}

TEST(AllowList, KeysInByteOrderByArea) {
  const auto keys = allowed_command_keys();
  ASSERT_EQ(keys.size(), 109u);
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  EXPECT_EQ(keys.back(), "plugin:window|title");
  // The predicate also reports equal neighbours, so finding no such pair proves the keys both
  // sorted and unique.
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(),
                                 [](auto a, auto b) { return !(a < b); }) == keys.end());
  std::map<std::string, int> per_area;
  for (std::string_view key : keys) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Seven is the length of "plugin:". In "plugin:app|name" the bar is at index 10, and 10 - 7 =
    // 3 characters give "app".
    per_area[std::string(key.substr(7, key.find('|') - 7))]++;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"notification", 17},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 28}}));
  // Nothing of the dialog and opener add-ons, and none of the window commands that change a
  // window apart from the maximise toggle.
  for (std::string_view absent :
       {"plugin:dialog|message", "plugin:opener|open_url", "plugin:window|set_title",
        "plugin:window|show", "plugin:window|toggle_maximize",
        "plugin:webview|create_webview_window", "plugin:app|exit", "plugin:app|app_hide"}) {
    // Whole keys are compared, so "internal_toggle_maximize" in the table does not count as
    // "toggle_maximize".
    EXPECT_EQ(std::find(keys.begin(), keys.end(), absent), keys.end()) << absent;
  }
}

TEST(AllowList, OneLocalGrantForMainAndMenubar) {
  auto list = page_allow_list(kWindows);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->allowed.size(), 109u);
  EXPECT_TRUE(list->denied.empty());
  EXPECT_TRUE(list->command_scopes.empty());
  EXPECT_TRUE(list->global_scopes.empty());
  EXPECT_FALSE(list->app_manifest);
  for (const auto& [key, grants] : list->allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    const frame::CommandGrant& g = grants[0];
    EXPECT_TRUE(g.context.is_local()) << key;
    ASSERT_EQ(g.windows.size(), 2u) << key;
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_EQ(g.windows[1].text(), "menubar");
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.scope_id) << key;
  }
}

TEST(AllowList, APatternThatDoesNotCompileIsTheError) {
  const std::string_view patterns[] = {"main", "menu[bar"};
  auto list = page_allow_list(patterns);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().pattern, "menu[bar");
  // The position counts from zero: "menu" fills 0 to 3 and the unclosed bracket is at 4.
  EXPECT_EQ(list.error().error.position, 4u);
}

}  // namespace
}  // namespace noreth::app
