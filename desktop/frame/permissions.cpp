/*
 * Builds permission manifests from command lists and looks up permissions and sets by name.
 * make_manifest turns each command into an allow and a deny permission through the shared hyphen
 * rule, then lays the irregular ones over them. Catalogue keeps manifests by key and splits
 * qualified names to reach a set. Lookups return pointers into the maps, or null when nothing
 * matches.
 */
#include "desktop/frame/permissions.hpp"

#include <algorithm>

namespace frame {
namespace {

std::string hyphenated(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += command;
  // Starting after the prefix limits the replacement to the command part: "_x_" under "deny-"
  // becomes "deny--x-".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

}  // namespace

std::string allow_id(std::string_view command) {
  return hyphenated("allow-", command);
}

std::string deny_id(std::string_view command) {
  return hyphenated("deny-", command);
}

const Permission* Manifest::permission(std::string_view identifier) const {
  const auto it = permissions.find(std::string(identifier));
  return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* Manifest::set(std::string_view identifier) const {
  // The default set is asked first, so an entry of the same name in the map would be hidden by it.
  if (default_set && default_set->identifier == identifier) return &*default_set;
  const auto it = sets.find(std::string(identifier));
  return it == sets.end() ? nullptr : &it->second;
}

Manifest make_manifest(std::span<const std::string_view> commands,
                       std::span<const std::string_view> default_members,
                       std::vector<Permission> irregular) {
  Manifest manifest;
  PermissionSet defaults;
  defaults.identifier = "default";
  defaults.members.reserve(default_members.size());
  for (std::string_view member : default_members) defaults.members.emplace_back(member);
  manifest.default_set = std::move(defaults);
  for (std::string_view command : commands) {
    Permission allow;
    allow.identifier = allow_id(command);
    allow.commands_allow.emplace_back(command);
    Permission deny;
    deny.identifier = deny_id(command);
    deny.commands_deny.emplace_back(command);
    // emplace keeps an existing entry, so of two commands that map to one identifier, such as
    // "a_b" and "a-b", the first one stays.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  for (Permission& p : irregular) {
    // The key is copied before the permission is moved from. insert_or_assign lets an irregular
    // permission replace a generated one.
    std::string key = p.identifier;
    manifest.permissions.insert_or_assign(std::move(key), std::move(p));
  }
  return manifest;
}

void Catalogue::insert(std::string key, Manifest manifest) {
  manifests_.insert_or_assign(std::move(key), std::move(manifest));
}

const Manifest* Catalogue::manifest(std::string_view key) const {
  const auto it = manifests_.find(std::string(key));
  return it == manifests_.end() ? nullptr : &it->second;
}

const PermissionSet* Catalogue::qualified_set(std::string_view name) const {
  // The last colon splits the name because keys hold colons themselves: "core:event:default" gives
  // "core:event" and "default".
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return nullptr;
  const Manifest* m = manifest(name.substr(0, colon));
  return m == nullptr ? nullptr : m->set(name.substr(colon + 1));
}

std::size_t Catalogue::permission_count() const {
  std::size_t n = 0;
  for (const auto& [key, m] : manifests_) n += m.permissions.size();
  return n;
}

}  // namespace frame
