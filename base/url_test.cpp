/*
 * Runs tables of addresses through `parse` and compares the parts it returns, then checks the
 * encoders and decoders on short texts. Valid and refused addresses share one table, with a null
 * host marking refusal. Rows that differ only in spelling expect the same host, which pins the
 * normalisation as well as the splitting. Each row's input is attached to its failures through
 * SCOPED_TRACE.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace noreth::url {
namespace {

// The defaults describe the usual result: path "/" and no port. The port is an int so that -1,
// which no URL can name, can stand for none.
struct Case {
  const char* input;
  const char* host;  // nullptr: the text is not a URL
  const char* path = "/";
  int port = -1;
};

TEST(UrlTest, HostsPortsAndPathsOfHttpUrls) {
  const Case cases[] = {
      {"https://Drive.Example.COM", "drive.example.com"},
      {"https://h:8443/", "h", "/", 8443},
      {"https://h:443", "h"},  // the default port is dropped
      {"http://h:80/", "h"},
      {"https://h:", "h"},
      {"  https://h\t/\n ", "h"},
      {"https:h", "h"},
      {"https:\\\\h\\", "h"},
      {"HTTPS:///h", "h"},
      {"http://127.1", "127.0.0.1"},
      {"http://0x7f.0.0.1", "127.0.0.1"},
      {"http://2130706433", "127.0.0.1"},
      {"http://0177.0.0.1.", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"http://[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"http://[1::]", "[1::]"},
      {"http://loc%61lhost", "localhost"},
      {"https://h//", "h", "//"},
      {"https://h/.", "h", "/"},
      {"https://h/a/..", "h", "/"},
      {"https://h/%2E%2e/", "h", "/"},
      {"https://h/a/./b", "h", "/a/b"},
      {"https://h/v1", "h", "/v1"},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://user@", nullptr},
      {"https://h:99999", nullptr},
      {"https://h:8x", nullptr},
      {"https://h h", nullptr},
      {"https://h%25", nullptr},
      {"https://%zz", nullptr},
      {"https://[::1", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]", nullptr},
      {"https://[1::2::3]", nullptr},
      {"http://1.2.3.4.5", nullptr},
      {"http://256.0.0.1", nullptr},
      {"http://08", nullptr},
      {"http://%ff", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
      {"://x", nullptr},
      {"1https://h", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    // ASSERT, not EXPECT, because the lines below dereference the result; a failure ends the whole
    // test and skips the later rows.
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    if (c.port < 0) {
      EXPECT_FALSE(u->port.has_value());
    } else {
      EXPECT_EQ(u->port, c.port);
    }
  }
}

TEST(UrlTest, UserInfoQueryAndFragmentAreSeenEvenWhenEmpty) {
  struct Parts {
    const char* input;
    bool user_info;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Parts cases[] = {
      {"https://h", false, std::nullopt, std::nullopt},
      {"https://u:p@h", true, std::nullopt, std::nullopt},
      {"https://@h", true, std::nullopt, std::nullopt},
      {"https://a@b@h", true, std::nullopt, std::nullopt},
      {"https://h?", false, "", std::nullopt},
      {"https://h?a=1#f", false, "a=1", "f"},
      {"https://h#", false, std::nullopt, ""},
      {"https://h#x?y", false, std::nullopt, "x?y"},
      {"https://h/p?q#", false, "q", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->user_info, c.user_info);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->host, "h");
  }
}

TEST(UrlTest, OtherSchemesAreReadOnlyUpToTheirName) {
  for (const char* input : {"mailto:someone", "FTP://h/x", "a+b-c.d:anything", "file:///etc"}) {
    SCOPED_TRACE(input);
    auto u = parse(input);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->host.empty());
    EXPECT_TRUE(u->path.empty());
  }
  EXPECT_EQ(parse("FTP://h/x")->scheme, "ftp");
}

// Control characters and blanks go only at the ends, line breaks also from the middle; a blank
// inside the text stays.
TEST(UrlTest, StripIgnoredRemovesWhatTheParserSkips) {
  EXPECT_EQ(strip_ignored(" \x01https://h/\t\n\r "), "https://h/");
  EXPECT_EQ(strip_ignored("https://h\r\n/x"), "https://h/x");
  EXPECT_EQ(strip_ignored("https://h/a b"), "https://h/a b");
}

}  // namespace
}  // namespace noreth::url

namespace noreth::url {
namespace {

TEST(UrlEscapes, PercentAndFormEncodingAndTheirReading) {
  EXPECT_EQ(percent_encode("a b/c+d~é\x01", "-._~/"), "a%20b/c%2Bd~%C3%A9%01");
  EXPECT_EQ(percent_encode("0.2.4+build.1", "-."), "0.2.4%2Bbuild.1");
  EXPECT_EQ(form_encode("a b&c=d*-._~"), "a+b%26c%3Dd*-._%7E");
  EXPECT_EQ(form_encode(""), "");
  // Lower-case hex digits are read too, while "%zz" and the cut-off "%4" come through unchanged.
  EXPECT_EQ(form_decode("a+b%26c%3dd%zz%4"), "a b&c=d%zz%4");
  // The byte 0xff is not valid UTF-8, so this shows that the round trip works on raw bytes.
  EXPECT_EQ(form_decode(form_encode("x y/z\xff")), "x y/z\xff");
}

}  // namespace
}  // namespace noreth::url
