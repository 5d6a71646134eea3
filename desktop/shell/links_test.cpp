/*
 * Checks the address rules with tables of texts and expected answers, without a window or an
 * application object. The texts go through parse_address first, so the tables pin down the parser
 * and the link functions together, and a failed check prints the text it was given. The fixture
 * installs the configuration before each test, because the results for drive.noreth.com and the
 * noreth-drive scheme depend on it.
 */
#include "desktop/shell/links.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/shell/config.hpp"
#include "desktop/shell/test_descriptor.hpp"

namespace noreth::shell {
namespace {

class LinksTest : public ::testing::Test {
 protected:
  // The variable is cleared so that a value in the environment of whoever runs the tests cannot
  // reach the code under test.
  void SetUp() override {
    ::unsetenv("NORETH_API");
    config::set(testing::kSpec);
  }
  // A text that does not parse fails the test but yields an empty Address, so the remaining rows
  // of the table still run.
  static Address parse(const std::string& text) {
    auto a = parse_address(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(Address{});
  }
};

// in_app looks at the scheme alone. The noreth-drive row is false even though app_path turns that
// address into a path: the page shows it, the window does not load it.
TEST_F(LinksTest, InAppAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"trellis://localhost/index.html", true},
      {"trellis-cmd://localhost/notify", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:trellis://localhost/1234", true},
      {"https://drive.noreth.com/x", false},
      {"http://localhost/", false},
      {"file:///etc/passwd", false},
      {"noreth-drive://open/x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(links::in_app(parse(text)), want) << text;
}

TEST_F(LinksTest, InAppPaths) {
  // The host "open" is dropped, while another host becomes the first segment: photos/2024 gives
  // /photos/2024. OPEN is kept as a segment because the comparison is exact and only the https
  // host is lowercased in parsing. A bare "?" is a query that is present but empty, so it survives
  // as "/?".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://drive.noreth.com/folder/1?sort=name#top", "/folder/1?sort=name"},
      {"https://DRIVE.noreth.com/a", "/a"},
      {"https://drive.noreth.com/files/1", std::nullopt},
      {"https://drive.noreth.com/v1/nodes", std::nullopt},
      {"https://drive.noreth.com", "/"},
      {"https://drive.noreth.com/?", "/?"},
      {"https://other.noreth.com/a", std::nullopt},
      {"noreth-drive://open/shared/5?x=1#frag", "/shared/5?x=1"},
      {"noreth-drive://open", "/"},
      {"noreth-drive://photos/2024", "/photos/2024"},
      {"noreth-drive://OPEN/x", "/OPEN/x"},
      {"noreth-drive:shared", "/shared"},
      {"noreth-drive:/shared", "/shared"},
      {"noreth-drive:///x", "/x"},
      {"noreth-drive://auth/callback?code=1", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"trellis://localhost/x", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(links::app_path(parse(text)), want) << text;
}

TEST_F(LinksTest, AddressesThatAreNotUrls) {
  // None of these has a valid scheme: it must start with a letter and cannot contain a space.
  for (const char* text : {"", "relative/path", "/abs", "1abc:x", "a b:c"}) {
    AddressError error;
    EXPECT_FALSE(parse_address(text, &error)) << text;
    EXPECT_EQ(error.message, "relative URL without a base") << text;
  }
  AddressError error;
  // Here the scheme is valid but the host it requires is missing, which gives the other message.
  EXPECT_FALSE(parse_address("https://", &error));
  EXPECT_EQ(error.message, "invalid URL");
}

// What the main frame may show, and which of those pages are the application's own: the
// command scheme and data: documents never, blob: documents only when the application made them.
TEST_F(LinksTest, MainFramePagesAndTheApplicationsOwnPages) {
  struct Case {
    std::string url;
    bool shown;
    bool app_page;
  };
  // The elsewhere row separates the two questions: its scheme is enough to be shown, but an
  // application page also needs the host localhost. The localhost.example.org blob is refused
  // because the origin is compared together with the slash after it.
  const std::vector<Case> cases = {
      {"trellis://localhost/index.html", true, true},
      {"trellis://localhost/folder/?x=1#y", true, true},
      {"trellis://elsewhere/index.html", true, false},
      {"blob:trellis://localhost/0c2f-11", true, true},
      {"blob:http://127.0.0.1:8080/0c2f-11", false, false},
      {"blob:trellis://localhost.example.org/0c2f-11", false, false},
      {"blob:null/0c2f-11", false, false},
      {"data:text/html,x", false, false},
      {"trellis-cmd://localhost/autostart_set", false, false},
      {"about:blank", true, false},
      {"https://example.org/", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"noreth-drive://open/x", false, false},
      {"mailto:a@b.c", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(links::on_main_response(c.url), c.shown) << c.url;
    // "not a url" gets only the on_main_response check, since the other two functions need a
    // parsed address.
    if (const auto url = parse_address(c.url)) {
      EXPECT_EQ(links::shown_in_window(*url), c.shown) << c.url;
      EXPECT_EQ(links::app_page(*url), c.app_page) << c.url;
    }
  }
}

// Navigations of any frame are only allowed or refused: the navigation hook never tells the page
// anything and never opens anything, so a foreign frame cannot make it do so.
TEST_F(LinksTest, NavigationsAreOnlyAllowedOrRefused) {
  // The auth address is refused because app_path gives no path for it and its scheme is not among
  // those handed to the desktop. example.org is allowed here, and the page-load hook deals with it
  // later.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"trellis://localhost/index.html", true},
      {"data:text/html,x", true},
      {"about:blank", true},
      {"https://drive.noreth.com/folder/1", true},
      {"noreth-drive://open/x", true},
      {"mailto:a@b.c", true},
      {"tel:+15550100", true},
      {"https://www.noreth.com/help", true},
      {"https://example.org/", true},
      {"noreth-drive://auth/callback?code=1", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(links::on_navigation(url), allowed) << url;
}

// The address that is opened is the one the parser read, not the text around it.
TEST_F(LinksTest, AnAddressIsTheTextTheParserRead) {
  // Spaces and control characters are stripped at the ends, tabs and line breaks anywhere. In
  // "\x01tel" the escape ends at "t", which is not a hex digit; a letter from a to f there would
  // be read as part of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://example.org/x  ", "https://example.org/x"},
      {"\thttps://exa\nmple.org/a\r\n", "https://example.org/a"},
      {" mailto:someone@example.org\n", "mailto:someone@example.org"},
      {"\x01tel:+15550100 ", "tel:+15550100"},
      {"https://example.org/x", "https://example.org/x"},
  };
  for (const auto& [given, read] : cases) {
    const auto url = parse_address(given);
    // This must stop the test, because the next line dereferences the result.
    ASSERT_TRUE(url) << given;
    EXPECT_EQ(url->text, read) << given;
  }
}

}  // namespace
}  // namespace noreth::shell
