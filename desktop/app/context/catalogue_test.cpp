/*
 * Checks the value returned by permission_catalogue against tables written out by hand: sizes,
 * byte order, the naming of permissions and the contents of the default sets. The tests share one
 * catalogue, built on first use by the catalogue() helper and afterwards just read, so they do not
 * depend on the order they run in. Lookups go from a manifest key to its permissions and default
 * set, or from a qualified name such as "core:path:default" straight to a set. A permission added
 * to or dropped from the catalogue has to be matched in these tables, above all in the counts.
 */
#include "desktop/app/context/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "desktop/frame/name.hpp"

namespace noreth::app {
namespace {

// The function-local static is built once and lives until the program ends, so references and
// iterators taken from it stay valid through a test. Calling permission_catalogue() for begin()
// and again for end() would give iterators of two different objects.
const frame::Catalogue& catalogue() {
  static const frame::Catalogue c = permission_catalogue();
  return c;
}

// Compares the common length as unsigned bytes and, when that part is equal, puts the shorter
// string first: "core" comes before "core:app". Equal strings give false, as std::is_sorted
// requires of a strict ordering.
bool byte_less(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

TEST(Catalogue, ManifestsAndCounts) {
  // `permissions` counts identifiers and `commands` counts distinct command names. Where the pair
  // rule holds throughout, the first is twice the second, as with the 158 and 79 of core:window;
  // dialog (10 and 3) and opener (7 and 3) differ because of their irregular permissions.
  struct Case {
    std::string_view key;
    std::size_t permissions, commands, default_members;
  };
  // In byte order of the keys, which is also the order the catalogue lists them in.
  const Case cases[] = {
      {"core", 0, 0, 9},           {"core:app", 32, 16, 8},
      {"core:event", 8, 4, 4},     {"core:image", 10, 5, 5},
      {"core:menu", 44, 22, 22},   {"core:path", 16, 8, 8},
      {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12},
      {"core:webview", 36, 18, 4}, {"core:window", 158, 79, 28},
      {"dialog", 10, 3, 3},        {"notification", 34, 17, 17},
      {"opener", 7, 3, 3},
  };
  // The loop below stops after its 13 rows, so this check is what catches a surplus manifest at
  // the end.
  ASSERT_EQ(catalogue().manifests().size(), 13u);
  // The total is the sum of the permissions column: 32 + 8 + 10 + 44 + 16 + 2 + 24 + 36 + 158 + 10
  // + 34 + 7 = 381.
  EXPECT_EQ(catalogue().permission_count(), 381u);
  // The iterator moves in step with the table, so order is checked along with content.
  auto it = catalogue().manifests().begin();
  for (const Case& c : cases) {
    ASSERT_NE(it, catalogue().manifests().end());
    EXPECT_EQ(it->first, c.key);
    const frame::Manifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.key;
    // The set merges repeats across the allow and deny lists. In dialog the ask, confirm and
    // message pairs all name `message`, which with `open` and `save` makes 3 commands out of 10
    // permissions.
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions) {
      commands.insert(p.commands_allow.begin(), p.commands_allow.end());
      commands.insert(p.commands_deny.begin(), p.commands_deny.end());
    }
    EXPECT_EQ(commands.size(), c.commands) << c.key;
    ASSERT_TRUE(m.default_set) << c.key;
    EXPECT_EQ(m.default_set->members.size(), c.default_members) << c.key;
    // The default set is held apart from `sets`, so this is empty although default_set is present.
    EXPECT_TRUE(m.sets.empty()) << c.key;
    EXPECT_FALSE(m.global_scope_schema) << c.key;
    ++it;
  }
  // Core areas only under their "core:" keys, add-ons only under their plain names.
  for (std::string_view missing :
       {"app", "event", "window", "core:dialog", "core:notification", "Core:app", "core:", ""}) {
    // Lookup needs the full key in its exact case, so neither the bare prefix "core:" nor
    // "Core:app" finds anything. A miss is a null pointer, not an empty manifest.
    EXPECT_EQ(catalogue().manifest(missing), nullptr) << missing;
  }
}

TEST(Catalogue, KeysAndIdentifiersInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, m] : catalogue().manifests()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), byte_less));
  for (const auto& [key, m] : catalogue().manifests()) {
    std::vector<std::string> ids;
    for (const auto& [id, p] : m.permissions) {
      // A permission carries its identifier a second time beside the map key; the two must agree
      // because lookups go by the key.
      EXPECT_EQ(id, p.identifier) << key;
      ids.push_back(id);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), byte_less)) << key;
    // Every allow- permission comes before every deny- permission.
    const auto first_deny = std::find_if(
        ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("deny-"); });
    // The list is split at the first deny- identifier. This check and the next together rule out a
    // third prefix and an allow- after a deny-. For the core manifest, which has no permissions,
    // both ranges are empty and all_of returns true.
    EXPECT_TRUE(std::all_of(ids.begin(), first_deny, [](const std::string& id) {
      return id.starts_with("allow-");
    })) << key;
    EXPECT_TRUE(std::all_of(first_deny, ids.end(), [](const std::string& id) {
      return id.starts_with("deny-");
    })) << key;
  }
}

TEST(Catalogue, PlacesInCatalogueOrder) {
  struct Case {
    std::string_view key;
    std::size_t index;  // 0-based; counted from the end when `from_end`
    bool from_end;
    std::string_view id;
  };
  // The core:window rows pin the boundary between the halves: its 79 allow- identifiers take
  // places 0 to 78, so place 79 holds the first deny-.
  const Case cases[] = {
      {"core:menu", 0, false, "allow-append"},
      {"core:menu", 0, true, "deny-text"},
      {"core:path", 0, false, "allow-basename"},
      {"core:path", 0, true, "deny-resolve-directory"},
      {"core:resources", 0, false, "allow-close"},
      {"core:resources", 0, true, "deny-close"},
      {"core:tray", 0, false, "allow-get-by-id"},
      {"core:tray", 0, true, "deny-set-visible"},
      {"core:webview", 0, false, "allow-clear-all-browsing-data"},
      {"core:webview", 0, true, "deny-webview-size"},
      {"core:window", 0, false, "allow-activity-name"},
      {"core:window", 78, false, "allow-unminimize"},
      {"core:window", 79, false, "deny-activity-name"},
      {"core:window", 0, true, "deny-unminimize"},
      {"dialog", 0, false, "allow-ask"},
      {"dialog", 0, true, "deny-save"},
      {"notification", 0, false, "allow-batch"},
      {"notification", 0, true, "deny-show"},
      {"opener", 0, false, "allow-default-urls"},
      {"opener", 1, false, "allow-open-path"},
      {"opener", 2, false, "allow-open-url"},
  };
  for (const Case& c : cases) {
    const auto& perms = catalogue().manifest(c.key)->permissions;
    std::vector<std::string> ids;
    for (const auto& [id, p] : perms) ids.push_back(id);
    // For core:menu, 0 from the end gives 44 - 1 - 0 = 43. On an empty list the unsigned
    // subtraction would wrap to a huge value, which the ASSERT_LT below stops before it is used as
    // an index.
    const std::size_t at = c.from_end ? ids.size() - 1 - c.index : c.index;
    ASSERT_LT(at, ids.size()) << c.key;
    EXPECT_EQ(ids[at], c.id) << c.key << " at " << at;
  }
  // Prefixes sort first; a hyphen sorts before any letter.
  const std::pair<std::string_view, std::vector<std::string_view>> orders[] = {
      {"core:menu", {"allow-is-checked", "allow-is-enabled", "allow-items"}},
      {"core:menu", {"allow-remove", "allow-remove-at"}},
      {"core:menu", {"allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"}},
      {"core:path", {"allow-resolve", "allow-resolve-directory"}},
      {"core:tray",
       {"allow-set-icon", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-menu"}},
      {"core:webview", {"allow-create-webview", "allow-create-webview-window"}},
      {"core:window", {"allow-set-focus", "allow-set-focusable"}},
      {"core:window", {"allow-set-max-size", "allow-set-maximizable"}},
      {"core:window", {"allow-set-size", "allow-set-size-constraints", "allow-set-skip-taskbar"}},
      {"core:window", {"allow-set-fullscreen", "allow-set-fullscreen-on-monitor"}},
      {"core:window", {"allow-set-title", "allow-set-title-bar-style"}},
      {"core:window", {"allow-is-maximizable", "allow-is-maximized"}},
      {"core:window", {"allow-set-always-on-bottom", "allow-set-always-on-top"}},
      {"core:window", {"allow-theme", "allow-title", "allow-toggle-maximize"}},
      {"core:app", {"allow-supports-multiple-windows", "allow-trellis-version", "allow-version"}},
      {"notification",
       {"allow-remove-active", "allow-remove-listener", "allow-request-permission"}},
  };
  for (const auto& [key, ids] : orders) {
    const auto& perms = catalogue().manifest(key)->permissions;
    // end() stands for "no predecessor yet", so the first identifier of a row is looked up but not
    // compared.
    auto prev = perms.end();
    for (std::string_view id : ids) {
      const auto it = perms.find(std::string(id));
      ASSERT_NE(it, perms.end()) << key << " " << id;
      if (prev != perms.end()) {
        // Comparing with std::next demands direct neighbours, not just the right order: a new
        // identifier that sorts between allow-theme and allow-title would fail here.
        EXPECT_EQ(std::next(prev), it) << key << ": " << prev->first << " then " << id;
      }
      prev = it;
    }
  }
}

// Every permission follows the pair rule but five: four of the dialog add-on and one of the
// opener add-on. None has a description, a version, platforms or a denied scope.
TEST(Catalogue, PairRuleAndItsFiveExceptions) {
  // Holds "key identifier" for whatever fits neither half of the pair rule, so a failed comparison
  // at the end shows the offenders by name.
  std::set<std::string> irregular;
  for (const auto& [key, m] : catalogue().manifests()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_FALSE(p.description) << key << " " << id;
      EXPECT_FALSE(p.version) << key << " " << id;
      EXPECT_FALSE(p.platforms) << key << " " << id;
      EXPECT_FALSE(p.scope_deny) << key << " " << id;
      // The size test comes first so that commands_allow[0] exists when it is read. dialog's
      // allow-ask fails on the identifier, since its one command is `message`; an allowed scope
      // would also make a permission irregular.
      const bool allow_pair = p.commands_allow.size() == 1 && p.commands_deny.empty() &&
                              id == frame::allow_id(p.commands_allow[0]) && !p.scope_allow;
      const bool deny_pair = p.commands_deny.size() == 1 && p.commands_allow.empty() &&
                             id == frame::deny_id(p.commands_deny[0]) && !p.scope_allow;
      // Each half looks for its partner in the same manifest, so removing one deny- permission is
      // noticed from its allow- side.
      if (allow_pair) {
        EXPECT_TRUE(m.permission(frame::deny_id(p.commands_allow[0]))) << key << " " << id;
      } else if (deny_pair) {
        EXPECT_TRUE(m.permission(frame::allow_id(p.commands_deny[0]))) << key << " " << id;
      } else {
        irregular.insert(key + " " + id);
      }
    }
  }
  // Equality of whole sets fails on a sixth exception and also when one of the five becomes
  // regular.
  EXPECT_EQ(irregular,
            (std::set<std::string>{"dialog allow-ask", "dialog allow-confirm", "dialog deny-ask",
                                   "dialog deny-confirm", "opener allow-default-urls"}));

  const frame::Manifest& dialog = *catalogue().manifest("dialog");
  // Ask and confirm have no command of their own: their permissions name `message`, the same
  // command that allow-message and deny-message govern.
  for (std::string_view id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(dialog.permission(id)->commands_allow, std::vector<std::string>{"message"});
    EXPECT_TRUE(dialog.permission(id)->commands_deny.empty());
  }
  for (std::string_view id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(dialog.permission(id)->commands_deny, std::vector<std::string>{"message"});
    EXPECT_TRUE(dialog.permission(id)->commands_allow.empty());
  }

  // This permission names no command and carries just a scope, so there is no command from which
  // an identifier could be derived.
  const frame::Permission& urls = *catalogue().manifest("opener")->permission("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow);
  // The comparison is element by element, so the order of the four patterns counts as well as
  // their text. Each entry is a map with the single member "url".
  std::vector<frame::ScopeValue> expected;
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    expected.push_back(frame::ScopeValue{
        frame::ScopeValue::Map{{"url", frame::ScopeValue{std::string(pattern)}}}});
  }
  EXPECT_EQ(*urls.scope_allow, expected);
  EXPECT_FALSE(catalogue().manifest("opener")->permission("deny-default-urls"));
}

// Default sets are named "default" with an empty description, and every member resolves: to an
// allow- permission of the same manifest, or (in the core manifest only) to a default set of
// another manifest. No set holds a deny- permission.
TEST(Catalogue, DefaultSetsResolve) {
  for (const auto& [key, m] : catalogue().manifests()) {
    ASSERT_TRUE(m.default_set) << key;
    EXPECT_EQ(m.default_set->identifier, "default") << key;
    EXPECT_EQ(m.default_set->description, "") << key;
    // insert() reports false for a member already seen, which is how a repeat is found.
    std::set<std::string> seen;
    for (const std::string& member : m.default_set->members) {
      EXPECT_TRUE(seen.insert(member).second) << key << " repeats " << member;
      EXPECT_FALSE(member.starts_with("deny-")) << key << " " << member;
      // Members of the core set are qualified by manifest key and looked up across the whole
      // catalogue: "core:path:default" is the default set of core:path. Members elsewhere are bare
      // identifiers, looked up in their own manifest.
      if (key == "core") {
        EXPECT_TRUE(member.ends_with(":default")) << member;
        EXPECT_NE(catalogue().qualified_set(member), nullptr) << member;
      } else {
        EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
        EXPECT_NE(m.permission(member), nullptr) << key << " " << member;
      }
    }
  }
  // Member order is the set's own, not the catalogue's.
  struct Case {
    std::string_view key;
    // A leading run of the members, not necessarily the whole list: core:app gives 3 of its 8.
    std::vector<std::string_view> first;
    std::string_view last;
  };
  const Case cases[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"},
       "core:tray:default"},
      {"core:app",
       {"allow-version", "allow-name", "allow-trellis-version"},
       "allow-supports-multiple-windows"},
      {"core:event",
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
       "allow-emit-to"},
      {"core:image", {"allow-new", "allow-from-bytes"}, "allow-size"},
      {"core:menu", {"allow-new", "allow-append"}, "allow-set-icon"},
      {"core:path", {"allow-resolve-directory"}, "allow-is-absolute"},
      {"core:resources", {"allow-close"}, "allow-close"},
      {"core:tray", {"allow-new", "allow-get-by-id"}, "allow-set-show-menu-on-left-click"},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size"},
       "allow-internal-toggle-devtools"},
      {"core:window",
       {"allow-get-all-windows", "allow-scale-factor"},
       "allow-internal-toggle-maximize"},
      {"dialog", {"allow-message", "allow-save", "allow-open"}, "allow-open"},
      {"notification", {"allow-is-permission-granted"}, "allow-permission-state"},
      {"opener",
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
       "allow-default-urls"},
  };
  for (const Case& c : cases) {
    const auto& members = catalogue().manifest(c.key)->default_set->members;
    // Stops the test before members[i] could read past the end of a shorter list.
    ASSERT_GE(members.size(), c.first.size()) << c.key;
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(members[i], c.first[i]) << c.key;
    EXPECT_EQ(members.back(), c.last) << c.key;
  }
  // Index 12 lies between the leading run and the last member checked above. In byte order
  // allow-text would be the last of the 22 allow- identifiers, at index 21, so this place shows
  // that the set keeps its own order.
  EXPECT_EQ(catalogue().manifest("core:menu")->default_set->members[12], "allow-text");
}

TEST(Catalogue, FrameworkVersionCommandIsNamedAfterTheFramework) {
  // The command is put together from frame::kName, so the catalogue must follow that constant if
  // it changes.
  const std::string command = std::string(frame::kName) + "_version";
  const frame::Manifest& app = *catalogue().manifest("core:app");
  // Asserted before the next check, which dereferences the result.
  ASSERT_NE(app.permission(frame::allow_id(command)), nullptr);
  EXPECT_EQ(app.permission(frame::allow_id(command))->commands_allow,
            std::vector<std::string>{command});
  ASSERT_NE(app.permission(frame::deny_id(command)), nullptr);
}

}  // namespace
}  // namespace noreth::app
