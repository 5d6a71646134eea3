#pragma once
// The permission catalogue: for every command area of the framework and every add-on, a
// manifest with its permissions and its default permission set. All maps are ordered by the
// bytes of their keys.
//
// Names:
//   manifest key   "core:" + area for a core area ("core:window"), the plain name for an
//                  add-on ("notification"), "core" for the core manifest
//   permission     the pair rule: "allow-" or "deny-" + the command with "_" written as "-"
//   set member     a permission of the same manifest ("allow-listen"), or a set of another
//                  manifest named by its key, a colon and the set ("core:app:default")
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace frame {

// A scope value: null, boolean, number, text, list or map (ordered by key).
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> value;
  friend bool operator==(const ScopeValue&, const ScopeValue&) = default;
};

enum class Platform : std::uint8_t { Linux, Windows, MacOS, Android, Ios };

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<Platform>> platforms;
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in their declared order, not sorted
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;  // sets besides the default one
  std::optional<nlohmann::json> global_scope_schema;

  const Permission* permission(std::string_view identifier) const;
  // The default set under "default", else a set of `sets`.
  const PermissionSet* set(std::string_view identifier) const;
};

// "allow-" + the command with every "_" written as "-".
std::string allow_id(std::string_view command);
// "deny-" + the command with every "_" written as "-".
std::string deny_id(std::string_view command);

// A manifest built from its command list by the pair rule, its default set's members in their
// order, and the permissions that do not follow the rule.
Manifest make_manifest(std::span<const std::string_view> commands,
                       std::span<const std::string_view> default_members,
                       std::vector<Permission> irregular = {});

class Catalogue {
 public:
  Catalogue() = default;
  explicit Catalogue(std::map<std::string, Manifest> manifests)
      : manifests_(std::move(manifests)) {}

  // Inserts or replaces the manifest under its key.
  void insert(std::string key, Manifest manifest);

  const std::map<std::string, Manifest>& manifests() const { return manifests_; }
  const Manifest* manifest(std::string_view key) const;
  // A set named by its qualified name: the manifest key before the last colon, the set after it.
  const PermissionSet* qualified_set(std::string_view name) const;
  std::size_t permission_count() const;

 private:
  std::map<std::string, Manifest> manifests_;
};

}  // namespace frame
