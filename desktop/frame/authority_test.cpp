/*
 * Checks the path from page URL to decision in tables of cases. Origins and URL patterns are
 * tested alone first, then a CommandAuthority is built over a small hand-made list and asked about
 * calls that differ in key, window, webview or origin. The last tests cover an application with a
 * manifest and the order and identity of the grants returned.
 */
#include "desktop/frame/authority.hpp"

#include <gtest/gtest.h>

#include "desktop/frame/name.hpp"

namespace frame {
namespace {

// Dereferences the parse result unchecked, so it is only for patterns known to parse.
Glob glob(std::string_view text) {
  return *Glob::parse(text);
}

// A grant with both pattern lists empty fits no call, since a match needs at least one window or
// webview pattern to agree.
CommandGrant local_grant(std::vector<std::string_view> windows,
                         std::vector<std::string_view> webviews = {}) {
  CommandGrant grant{.context = ExecutionContext::local()};
  for (auto w : windows) grant.windows.push_back(glob(w));
  for (auto w : webviews) grant.webviews.push_back(glob(w));
  return grant;
}

// With an empty window list this still works as a denial, because access() looks only at a
// denial's context.
CommandGrant remote_grant(std::string_view url_pattern, std::vector<std::string_view> windows) {
  CommandGrant grant{.context = ExecutionContext::remote(*UrlPattern::parse(url_pattern))};
  for (auto w : windows) grant.windows.push_back(glob(w));
  return grant;
}

TEST(Origin, DerivedFromThePageUrl) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"trellis://localhost", true},
      {"trellis://localhost/", true},
      {"trellis://localhost/index.html?x=1#top", true},
      {"trellis://localhost?x", true},
      {"TRELLIS://LocalHost/index.html", true},
      {"trellis://localhost.evil.example/", false},
      {"trellis://localhost:8080/", false},
      {"trellis://localhost@evil.example/", false},
      {"trellis://localhos/", false},
      {"https://localhost/", false},
      {"https://drive.example/trellis://localhost/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const Origin origin = Origin::of_page(c.url);
    EXPECT_EQ(origin.local, c.local) << c.url;
    // A remote origin keeps the page's URL unchanged, which is what remote patterns are matched
    // against later.
    if (!c.local) {
      EXPECT_EQ(origin.url, c.url);
    }
  }
}

TEST(UrlPattern, MatchesSchemeHostAndPathApart) {
  struct Case {
    std::string_view pattern, url;
    bool match;
  };
  const Case cases[] = {
      {"https://*.example.com/*", "https://a.example.com/x/y", true},
      {"https://*.example.com/*", "https://A.Example.COM/x", true},
      {"https://*.example.com/*", "https://evil.test/a.example.com/", false},
      {"https://*.example.com/*", "https://evil.test?.example.com/", false},
      {"https://*.example.com/*", "https://a.example.com@evil.test/", false},
      {"https://*.example.com/*", "https://u@a.example.com/p", true},
      {"https://*.example.com/*", "http://a.example.com/", false},
      {"https://example.com", "https://example.com", true},
      {"https://example.com", "https://example.com/?q#f", true},
      {"https://example.com", "https://example.com/deep", false},
      {"https://example.com/app/*", "https://example.com/app/x?q=/other", true},
      {"https://example.com/app/*", "https://example.com/other?/app/", false},
      {"https://example.com/*", "not a url", false},
  };
  for (const Case& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.url), c.match) << c.pattern << " on " << c.url;
  }
  // Three ways to fail: no "://", an empty host, and a host whose bracket is never closed, which
  // the glob parser refuses.
  EXPECT_FALSE(UrlPattern::parse("example.com/*"));
  EXPECT_FALSE(UrlPattern::parse("https:///path"));
  EXPECT_FALSE(UrlPattern::parse("https://[/"));
}

// One table over a small list with every kind of entry: local and remote grants, webview
// patterns, a denial for remote pages, and an application command.
TEST(CommandAuthority, DecidesCallsStepByStep) {
  // app_manifest stays false here, so plain names such as "drive_state" are decided by origin
  // alone, while "plugin:" keys need an entry in the list.
  AllowList list;
  list.allowed["plugin:window|title"].push_back(local_grant({"main", "menubar"}));
  list.allowed["plugin:window|size"].push_back(local_grant({"main*"}));
  list.allowed["plugin:window|size"].push_back(local_grant({}, {"view-?"}));
  list.allowed["plugin:web|open"].push_back(remote_grant("https://docs.example/*", {"main"}));
  list.allowed["plugin:web|open"].push_back(local_grant({"main"}));
  list.allowed["plugin:web|fetch"].push_back(remote_grant("https://*.example/*", {"*"}));
  list.denied["plugin:web|fetch"].push_back(remote_grant("https://bad.example/*", {}));
  list.allowed["plugin:web|mixed"].push_back(local_grant({"main"}));
  list.denied["plugin:web|mixed"].push_back(local_grant({"other"}));
  const CommandAuthority authority(Catalogue{}, std::move(list));

  const Origin local = Origin::local_page();
  const Origin docs = Origin::remote("https://docs.example/page");
  const Origin bad = Origin::remote("https://bad.example/page");
  const Origin elsewhere = Origin::remote("https://elsewhere.test/");
  const std::string_view fetch_key = kChannelFetchCommand;
  struct Case {
    std::string_view key, window, webview;
    Origin origin;
    int grants;  // -1: refused
  };
  // For "plugin:window|size", window "main2" fits the first grant through "main*" and webview
  // "view-1" fits the second through "view-?", giving 2 together and 1 when only one side fits.
  // "view-12" has one character too many for "?", and window "other" does not help, so that call
  // is refused.
  const Case cases[] = {
      {"plugin:window|title", "main", "main", local, 1},
      {"plugin:window|title", "menubar", "menubar", local, 1},
      {"plugin:window|title", "Main", "Main", local, -1},
      {"plugin:window|title", "main2", "main2", local, -1},
      {"plugin:window|title", "main", "main", docs, -1},
      {"plugin:window|TITLE", "main", "main", local, -1},
      // A grant fits through its window patterns or through its webview patterns.
      {"plugin:window|size", "main2", "x", local, 1},
      {"plugin:window|size", "main2", "view-1", local, 2},
      {"plugin:window|size", "other", "view-1", local, 1},
      {"plugin:window|size", "other", "view-12", local, -1},
      // Remote grants need a remote origin that their pattern matches.
      {"plugin:web|open", "main", "main", docs, 1},
      {"plugin:web|open", "main", "main", local, 1},
      {"plugin:web|open", "main", "main", elsewhere, -1},
      // A denial whose context matches the origin wins; its windows do not matter.
      {"plugin:web|fetch", "any", "any", docs, 1},
      {"plugin:web|fetch", "any", "any", bad, -1},
      {"plugin:web|mixed", "main", "main", local, -1},
      // Commands without an entry.
      {"plugin:dialog|message", "main", "main", local, -1},
      // The application's own commands run from its own pages only.
      {"drive_state", "main", "main", local, 0},
      {"drive_state", "anything", "anything", local, 0},
      {"drive_state", "main", "main", docs, -1},
      // An origin nobody derived is remote.
      {"drive_state", "main", "main", Origin{}, -1},
      {"plugin:window|title", "main", "main", Origin{}, -1},
      // The channel fetch is never refused.
      {fetch_key, "any", "any", elsewhere, 0},
  };
  for (const Case& c : cases) {
    const CommandCall call{c.key, c.window, c.webview, c.origin};
    auto decision = authority.check(call);
    const std::string what = std::string(c.key) + " from " + std::string(c.window) + "/" +
                             std::string(c.webview) + " at " +
                             (c.origin.local ? "local" : c.origin.url);
    // Zero and -1 differ: zero is a call allowed with an empty grant list, -1 a refusal that
    // carries the text for the page.
    if (c.grants < 0) {
      ASSERT_FALSE(decision) << what;
      EXPECT_EQ(decision.error(), "Command " + std::string(c.key) + " not allowed by ACL") << what;
    } else {
      // The streamed error() is evaluated only if the assertion fails, which is exactly when the
      // decision holds an error.
      ASSERT_TRUE(decision) << what << ": " << decision.error();
      EXPECT_EQ(decision->size(), static_cast<std::size_t>(c.grants)) << what;
    }
  }
}

TEST(CommandAuthority, ApplicationManifestMakesOwnCommandsNeedGrants) {
  AllowList list;
  // With this flag set, application commands take the same route through access() as "plugin:"
  // keys, so being local is no longer enough. "drive_state" then needs window "main", and
  // "drive_quit" has no entry at all.
  list.app_manifest = true;
  list.allowed["drive_state"].push_back(local_grant({"main"}));
  const CommandAuthority authority(Catalogue{}, std::move(list));
  EXPECT_TRUE(authority.check({"drive_state", "main", "main", Origin::local_page()}));
  EXPECT_FALSE(authority.check({"drive_state", "other", "other", Origin::local_page()}));
  EXPECT_FALSE(authority.check({"drive_quit", "main", "main", Origin::local_page()}));
}

TEST(CommandAuthority, AccessListsTheFittingGrantsInOrder) {
  AllowList list;
  list.allowed["plugin:a|b"].push_back(local_grant({"x"}));
  list.allowed["plugin:a|b"].push_back(local_grant({"main"}));
  list.allowed["plugin:a|b"].push_back(local_grant({"m*"}));
  const CommandAuthority authority(Catalogue{}, std::move(list));
  auto access = authority.access({"plugin:a|b", "main", "main", Origin::local_page()});
  ASSERT_TRUE(access);
  // access() returns pointers into the authority's own list, so the expected addresses come from
  // allow_list() and not from the local `list`, which was moved away. The grant for "x" at index 0
  // does not fit window "main"; those at 1 and 2 do, and keep their order.
  const auto& grants = authority.allow_list().allowed.at("plugin:a|b");
  ASSERT_EQ(access->size(), 2u);
  EXPECT_EQ((*access)[0], &grants[1]);
  EXPECT_EQ((*access)[1], &grants[2]);
}

}  // namespace
}  // namespace frame
