/*
 * Checks the naming rule, the building of a manifest and the lookup of sets through a catalogue.
 * The manifests are made by make_manifest from small local arrays, so the tests also cover how its
 * output fits the lookup methods.
 */
#include "desktop/frame/permissions.hpp"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(Permissions, PairRuleWritesEveryUnderscoreAsHyphen) {
  EXPECT_EQ(allow_id("fetch_data_store_identifiers"), "allow-fetch-data-store-identifiers");
  EXPECT_EQ(deny_id("fetch_data_store_identifiers"), "deny-fetch-data-store-identifiers");
  EXPECT_EQ(allow_id("new"), "allow-new");
  // Leading and trailing underscores are converted as well; the first hyphen belongs to the
  // prefix.
  EXPECT_EQ(deny_id("_x_"), "deny--x-");
}

TEST(Permissions, ManifestFromCommandsAndIrregulars) {
  const std::string_view commands[] = {"remove_at", "remove", "emit_to"};
  const std::string_view defaults[] = {"allow-remove-at", "allow-emit-to"};
  // The scope is present but empty, which differs from an absent one. The comparison with the
  // stored permission further down would notice if that difference were lost.
  Permission extra{.identifier = "allow-everything", .scope_allow = std::vector<ScopeValue>{}};
  // The braces copy the permission, so the local one keeps its values for the later comparison.
  const Manifest m = make_manifest(commands, defaults, {extra});

  // Pairs in byte order, the prefix first; the irregular one stands under its identifier.
  std::vector<std::string> ids;
  for (const auto& [id, p] : m.permissions) ids.push_back(id);
  // "allow-remove" comes before "allow-remove-at" because a text sorts before a longer one that it
  // begins.
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-emit-to", "allow-everything", "allow-remove",
                                           "allow-remove-at", "deny-emit-to", "deny-remove",
                                           "deny-remove-at"}));
  const Permission* allow = m.permission("allow-remove-at");
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->commands_allow, std::vector<std::string>{"remove_at"});
  EXPECT_TRUE(allow->commands_deny.empty());
  EXPECT_FALSE(allow->description);
  const Permission* deny = m.permission("deny-remove-at");
  ASSERT_NE(deny, nullptr);
  EXPECT_TRUE(deny->commands_allow.empty());
  EXPECT_EQ(deny->commands_deny, std::vector<std::string>{"remove_at"});
  EXPECT_EQ(*m.permission("allow-everything"), extra);

  // The default set keeps its members' order, with a present, empty description.
  ASSERT_TRUE(m.default_set);
  EXPECT_EQ(m.default_set->identifier, "default");
  EXPECT_EQ(m.default_set->description, "");
  EXPECT_EQ(m.default_set->members, (std::vector<std::string>{"allow-remove-at", "allow-emit-to"}));
  EXPECT_TRUE(m.sets.empty());
  EXPECT_FALSE(m.global_scope_schema);
}

TEST(Permissions, QualifiedSetsLeadToTheirManifest) {
  Catalogue catalogue;
  const std::string_view area[] = {"listen"};
  const std::string_view area_defaults[] = {"allow-listen"};
  const std::string_view core_defaults[] = {"core:event:default"};
  catalogue.insert("core:event", make_manifest(area, area_defaults));
  // A manifest without commands still has a default set, and its member here names a set of
  // another manifest.
  catalogue.insert("core", make_manifest({}, core_defaults));

  const PermissionSet* set = catalogue.qualified_set("core:event:default");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->members, std::vector<std::string>{"allow-listen"});
  ASSERT_NE(catalogue.qualified_set("core:default"), nullptr);
  EXPECT_EQ(catalogue.qualified_set("core:default")->members,
            std::vector<std::string>{"core:event:default"});
  // The key must be given in full: "event" alone finds no manifest, "other" is no set of
  // "core:event", and "default" has no colon to split at.
  EXPECT_EQ(catalogue.qualified_set("event:default"), nullptr);
  EXPECT_EQ(catalogue.qualified_set("core:event:other"), nullptr);
  EXPECT_EQ(catalogue.qualified_set("default"), nullptr);
  EXPECT_EQ(catalogue.manifest("event"), nullptr);
  // The single command "listen" yields an allow and a deny permission; the core manifest adds
  // none.
  EXPECT_EQ(catalogue.permission_count(), 2u);
}

}  // namespace
}  // namespace frame
