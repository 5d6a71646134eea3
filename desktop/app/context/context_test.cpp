/*
 * Checks a built context from three sides: the fixed values it carries, the decisions its command
 * authority makes on page calls, and the error text when a build fails. The tests of the
 * successful build share one context, made through make_context on first use, and just read it.
 * The failure test calls make_context again with altered inputs and compares the returned string,
 * since a failed build hands back text instead of a context.
 */
#include "desktop/app/context/context.hpp"

#include <gtest/gtest.h>

#include "desktop/app/context/icon.hpp"
#include "desktop/app/context/web_assets.hpp"
#include "desktop/frame/name.hpp"

namespace noreth::app {
namespace {

const frame::Context& context() {
  // The static is initialised on the first call, so the tests share one build. If the lambda
  // throws, the static stays uninitialised and the next call builds again, so a broken build shows
  // its error in each test that asks for the context.
  static const frame::Context c = [] {
    auto built = make_context(web_assets());
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return c;
}

TEST(AppContext, RecordMembers) {
  const frame::Context& c = context();
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.page_scripts);
  EXPECT_EQ(c.pattern, frame::ContentPattern::Plain);
  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  // 32 x 32 pixels of 4 bytes make 4096.
  ASSERT_EQ(c.default_window_icon->rgba().size(), 4096u);
  // Borrowed from the program's constant data, not copied.
  EXPECT_EQ(c.default_window_icon->rgba().data(), kWindowIcon.data());

  const frame::PackageInfo& p = c.package;
  EXPECT_EQ(p.name, "Noreth Drive");
  EXPECT_EQ(p.name, c.config.identity.product_name);
  EXPECT_EQ(p.version, (frame::SemVer{0, 2, 4, "", ""}));
  EXPECT_EQ(p.authors, "");
  // Length and ending stand in for the whole text, so an edit that changes the length must change
  // 233 too.
  EXPECT_EQ(p.description.size(), 233u);
  EXPECT_TRUE(p.description.ends_with("desktop/README.md"));
  EXPECT_EQ(p.source_package, "noreth-drive");
  EXPECT_EQ(c.config.identity.identifier, "app.noreth.drive.desktop");
  // The Debian package is built under the same name and version.
  EXPECT_EQ(p.source_package, NORETH_PACKAGE_NAME);
  EXPECT_EQ(p.version.text(), NORETH_PACKAGE_VERSION);
}

TEST(AppContext, AuthorityHoldsCatalogueAndList) {
  const frame::CommandAuthority& a = context().authority;
  // These counts move when a manifest, permission or granted command is added or removed. The 109
  // also appears in the probe's success line, which start_test.cpp compares literally, so the two
  // change together.
  EXPECT_EQ(a.catalogue().manifests().size(), 13u);
  EXPECT_EQ(a.catalogue().permission_count(), 381u);
  EXPECT_EQ(a.allow_list().allowed.size(), 109u);
  EXPECT_TRUE(a.allow_list().denied.empty());
  EXPECT_TRUE(a.allow_list().command_scopes.empty());
  EXPECT_TRUE(a.allow_list().global_scopes.empty());
  EXPECT_FALSE(a.allow_list().app_manifest);
}

TEST(AppContext, AuthorityDecidesPageCalls) {
  const frame::CommandAuthority& a = context().authority;
  const frame::Origin own = frame::Origin::of_page("trellis://localhost/index.html");
  const frame::Origin service = frame::Origin::of_page("https://drive.noreth.com/");
  // Begins with the same characters as the application's own origin but has another host, so a
  // comparison by text prefix would wrongly accept it.
  const frame::Origin lookalike = frame::Origin::of_page("trellis://localhost.noreth.com/");
  struct Case {
    std::string_view key, window;
    // A reference to one of the three origins above, which therefore have to be declared before
    // the table and outlive it.
    const frame::Origin& origin;
    bool runs;
  };
  const Case cases[] = {
      // Granted commands, from the two windows of the application's own pages only.
      {"plugin:window|inner_size", "main", own, true},
      {"plugin:window|inner_size", "menubar", own, true},
      {"plugin:window|inner_size", "Main", own, false},
      {"plugin:window|inner_size", "main2", own, false},
      {"plugin:window|inner_size", "mai", own, false},
      {"plugin:window|inner_size", "", own, false},
      {"plugin:window|inner_size", "main", service, false},
      {"plugin:window|inner_size", "main", lookalike, false},
      {"plugin:notification|notify", "main", own, true},
      {"plugin:app|trellis_version", "menubar", own, true},
      {"plugin:window|internal_toggle_maximize", "main", own, true},
      // Commands of the areas and add-ons that the list does not grant.
      {"plugin:dialog|message", "main", own, false},
      {"plugin:opener|open_url", "main", own, false},
      {"plugin:window|set_title", "main", own, false},
      {"plugin:window|toggle_maximize", "main", own, false},
      {"plugin:webview|create_webview_window", "main", own, false},
      {"plugin:app|exit", "main", own, false},
      {"plugin:Window|inner_size", "main", own, false},
      {"plugin:window|Inner_size", "main", own, false},
      // The application's own commands: from its own pages in any window, never from others.
      {"drive_state", "main", own, true},
      {"notify", "main", own, true},
      {"drive_state", "panel", own, true},
      {"drive_state", "main", service, false},
      {"notify", "main", lookalike, false},
      // The framework's channel fetch.
      {frame::kChannelFetchCommand, "main", own, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.key) + " from \"" + std::string(c.window) + "\" at " +
                             (c.origin.local ? "own page" : c.origin.url);
    // The label is given twice, so each case has the same value in both fields.
    auto decision = a.check({c.key, c.window, c.window, c.origin});
    EXPECT_EQ(decision.has_value(), c.runs) << what;
    // error() may be read only when there is no value. A call that was wrongly allowed has already
    // been reported by the line above.
    if (!c.runs && !decision) {
      EXPECT_EQ(decision.error(), "Command " + std::string(c.key) + " not allowed by ACL") << what;
    }
    if (c.runs && decision && c.key.starts_with("plugin:window")) {
      EXPECT_EQ(decision->size(), 1u) << what;
    }
  }
}

TEST(AppContext, AssetProviderServesTheEmbeddedSet) {
  const frame::Context& c = context();
  ASSERT_NE(c.assets, nullptr);
  const frame::EmbeddedAssets embedded = web_assets();
  // With an empty set the loop below would compare nothing and the test would pass.
  ASSERT_FALSE(embedded.entries().empty());
  for (const frame::EmbeddedEntry& e : embedded.entries()) {
    EXPECT_EQ(c.assets->get(e.path), embedded.get(e.path)) << e.path;
  }
  EXPECT_FALSE(c.assets->get("/no-such-file"));
}

TEST(AppContext, BuildFailuresNameTheirInput) {
  struct Case {
    ContextInputs inputs;
    std::string error;
  };
  // Fields not named keep their defaults, so each case has one bad input. In the last one "main"
  // is valid, and the error names the second pattern, with the position counted from zero within
  // that pattern.
  const Case cases[] = {
      {{.version_text = "0.2"},
       "the generated context failed while it was created: version text \"0.2\": expected three "
       "numbers separated by dots"},
      {{.version_text = "0.2.04"},
       "the generated context failed while it was created: version text \"0.2.04\": the patch "
       "number has a leading zero"},
      {{.window_patterns = {"main", "[menubar"}},
       "the generated context failed while it was created: window pattern \"[menubar\": unclosed "
       "character class at position 0"},
  };
  for (const Case& c : cases) {
    auto built = make_context(web_assets(), c.inputs);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
  }
  // 2^52 bytes is 4 PiB, more than a process can map, so the thread can't be created. Only the
  // start of the message is compared; the size and the system's reason follow it.
  auto no_thread = make_context(web_assets(), {}, std::size_t{1} << 52);
  ASSERT_FALSE(no_thread);
  EXPECT_TRUE(no_thread.error().starts_with("unable to create thread with ")) << no_thread.error();
  // A pre-release and a build suffix are accepted, so the failures above don't come from a rule
  // that allows just three bare numbers.
  EXPECT_TRUE(make_context(web_assets(), {.version_text = "0.2.4-rc.1+b7"}));
}

}  // namespace
}  // namespace noreth::app
