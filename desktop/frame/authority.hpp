#pragma once
// The command authority: decides for every command that page script calls whether it may run.
//
// A call names its command key ("plugin:window|inner_size" for a command of a core area or an
// add-on, a plain name such as "drive_state" for a command of the application), the labels of
// the calling window and webview, and its origin. The origin is never taken from page data:
// the runtime derives it from the URL of the page that made the call (`Origin::of_page`).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frame/error.hpp"
#include "desktop/frame/glob.hpp"
#include "desktop/frame/permissions.hpp"

namespace frame {

// The origin of the application's own pages: the framework serves them under this scheme and
// host from the application's assets.
inline constexpr std::string_view kAppOrigin = "trellis://localhost";

// Where a call comes from: one of the application's own pages (local), or any other page
// (remote, with the page's URL).
// An origin nobody set is remote: only the framework's own derivation makes a call local.
struct Origin {
  bool local = false;
  std::string url;  // remote only

  static Origin local_page() { return Origin{true, {}}; }
  static Origin remote(std::string url) { return Origin{false, std::move(url)}; }
  // Local when the URL is `app_origin` itself or a path, query or fragment under it; remote
  // otherwise (another scheme, host or port, or a longer host that merely begins alike).
  static Origin of_page(std::string_view url, std::string_view app_origin = kAppOrigin);
};

// A pattern over URLs: scheme, authority (host and port) and path are matched separately, each
// as a glob; the query and fragment of a URL are not looked at. Scheme and host compare in
// lower case. User information in a URL's authority is not part of its host.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  UrlPattern(std::string text, Glob scheme, Glob authority, Glob path)
      : text_(std::move(text)),
        scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        path_(std::move(path)) {}
  std::string text_;
  Glob scheme_, authority_, path_;
};

// Local (the application's own pages) or remote with a URL pattern, shared between copies.
struct ExecutionContext {
  std::shared_ptr<const UrlPattern> remote_pattern;  // null: local

  static ExecutionContext local() { return {}; }
  static ExecutionContext remote(UrlPattern pattern) {
    return {std::make_shared<const UrlPattern>(std::move(pattern))};
  }
  bool is_local() const { return remote_pattern == nullptr; }
  // A local context matches only a local origin; a remote one only a remote origin whose URL
  // its pattern matches.
  bool matches(const Origin& origin) const;
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeRecord {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// The resolved grants under which page script may call commands.
struct AllowList {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> global_scopes;  // by area or add-on name
  // Whether the application declares a manifest of its own commands; when it does not, its
  // commands run from its own pages without a grant.
  bool app_manifest = false;
};

struct CommandCall {
  std::string_view key;
  std::string_view window;
  std::string_view webview;
  Origin origin;
};

class CommandAuthority {
 public:
  CommandAuthority(Catalogue catalogue, AllowList allow_list)
      : catalogue_(std::move(catalogue)), list_(std::move(allow_list)) {}

  // The grants that fit the call, in their order; nothing when no grant fits or a denial
  // matches the call's origin.
  std::optional<std::vector<const CommandGrant*>> access(const CommandCall& call) const;

  // The decision for one call: the access it runs with (empty for the application's own
  // commands and for the channel fetch), or the refusal text for the page,
  // "Command <key> not allowed by ACL".
  std::expected<std::vector<const CommandGrant*>, std::string> check(const CommandCall& call) const;

  const Catalogue& catalogue() const { return catalogue_; }
  const AllowList& allow_list() const { return list_; }

 private:
  Catalogue catalogue_;
  AllowList list_;
};

// The text a page receives for a refused call.
std::string refusal_text(std::string_view key);

}  // namespace frame
