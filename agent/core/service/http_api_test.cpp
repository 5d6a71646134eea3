// Construction rules and the pure pieces of the service client. Exchanges with a service are
// tested against the local drive service in tests/.
#include "agent/core/service/http_api.hpp"

#include <gtest/gtest.h>

#include "agent/core/service/http_exchange.hpp"

namespace noreth {
namespace {

// Yields no token and ignores invalidation, which is enough here because the tests only build an
// HttpApi and call pure functions; nothing is sent.
class NoTokens : public TokenSource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> token() override {
    co_return std::optional<std::string>();
  }
  asio::awaitable<void> invalidate() override { co_return; }
};

// Expected text for an origin that reads as an address but is neither https nor loopback http.
// Text that does not read as an address gives "API origin" instead.
const char* const kHttps = "API requires HTTPS (loopback HTTP is allowed for tests)";

TEST(HttpApiTest, OriginRules) {
  struct Case {
    const char* origin;
    const char* error;  // nullptr: accepted
    const char* base;
  };
  const Case cases[] = {
      {"https://drive.example", nullptr, "https://drive.example/v1"},
      {"https://drive.example///", nullptr, "https://drive.example/v1"},
      {"https://drive.example/api/", nullptr, "https://drive.example/api/v1"},
      {"HTTPS://Drive.Example", nullptr, "HTTPS://Drive.Example/v1"},
      {"https://10.1.2.3:8443", nullptr, "https://10.1.2.3:8443/v1"},
      {"http://localhost:8080", nullptr, "http://localhost:8080/v1"},
      {"http://LOCALHOST:8080/", nullptr, "http://LOCALHOST:8080/v1"},
      {"http://127.0.0.1:9", nullptr, "http://127.0.0.1:9/v1"},
      {"http://[::1]:9", nullptr, "http://[::1]:9/v1"},
      {"http://127.0.0.2", kHttps, nullptr},
      {"http://drive.example", kHttps, nullptr},
      {"http://127.0.0.1@drive.example/", kHttps, nullptr},
      {"http://localhost.drive.example/", kHttps, nullptr},
      {"ftp://localhost", kHttps, nullptr},
      {"mailto:someone", kHttps, nullptr},
      {"not a url", "API origin", nullptr},
      {"", "API origin", nullptr},
      {"https://", "API origin", nullptr},
      {"://x", "API origin", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto api = HttpApi::create(c.origin, std::make_shared<NoTokens>());
    if (c.error == nullptr) {
      // ASSERT leaves the test function on failure, so the dereferences below never touch a
      // missing value; the rows after a failed one do not run.
      ASSERT_TRUE(api.has_value()) << api.error().display();
      EXPECT_EQ((*api)->base(), c.base);
      EXPECT_EQ((*api)->seq(), 0u);
    } else {
      ASSERT_FALSE(api.has_value());
      EXPECT_EQ(api.error(), Error::invalid(c.error));
    }
  }
}

// Data URLs follow the same https-or-loopback rule as origins, but the result is the parsed
// address, whose host is in lower case and keeps the brackets of an IPv6 literal.
TEST(HttpApiTest, DataUrl) {
  struct Case {
    const char* url;
    const char* error;
    const char* host;
  };
  const Case cases[] = {
      {"https://files.example/a/b?sig=1", nullptr, "files.example"},
      {"HTTPS://FILES.example/x", nullptr, "files.example"},
      {"http://127.0.0.1:4000/blob", nullptr, "127.0.0.1"},
      {"http://[::1]/blob", nullptr, "[::1]"},
      {"http://localhost/blob", nullptr, "localhost"},
      {"http://files.example/blob", "Data URL requires HTTPS", nullptr},
      {"http://127.0.0.2/blob", "Data URL requires HTTPS", nullptr},
      {"ftp://files.example/blob", "Data URL requires HTTPS", nullptr},
      {"file:///etc/passwd", "Data URL requires HTTPS", nullptr},
      {"no address", "Data URL", nullptr},
      {"", "Data URL", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = HttpApi::data_url(c.url);
    if (c.error == nullptr) {
      ASSERT_TRUE(url.has_value()) << url.error().display();
      EXPECT_EQ(url->host, c.host);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error(), Error::invalid(c.error));
    }
  }
}

// Pins how an error answer's body and status become one code: a usable string from the body,
// otherwise a name derived from the status.
TEST(HttpApiTest, ApiErrorCodes) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::uint16_t status;
    json body;
    const char* code;
  };
  // The mere presence of "code" decides: a number or null there hides "error" and falls back to
  // the status name. The empty string is accepted as a code, 80 bytes are the longest accepted,
  // and 409, 500 and 302 fall back to "server_error".
  const Case cases[] = {
      {"code", 409, json{{"code", "conflict"}}, "conflict"},
      {"error when no code", 409, json{{"error", "stale_version"}}, "stale_version"},
      {"code wins over error", 409, json{{"code", "a"}, {"error", "b"}}, "a"},
      {"numeric code hides a usable error", 409, json{{"code", 7}, {"error", "b"}}, "server_error"},
      {"null code hides error", 404, json{{"code", nullptr}, {"error", "b"}}, "not_found"},
      {"empty code", 400, json{{"code", ""}}, ""},
      {"replacement object", 500, json{{"error", "invalid_response"}}, "invalid_response"},
      {"neither", 500, json::object(), "server_error"},
      {"hyphen", 404, json{{"code", "not-found"}}, "not_found"},
      {"space", 404, json{{"code", "not found"}}, "not_found"},
      {"non-ascii", 404, json{{"code", "n\xC3\xA4"}}, "not_found"},
      {"80 bytes", 404, json{{"code", std::string(80, 'a')}}, nullptr},
      {"81 bytes", 404, json{{"code", std::string(81, 'a')}}, "not_found"},
      {"401", 401, json::array(), "auth_needed"},
      {"403", 403, json(nullptr), "forbidden"},
      {"429", 429, json("x"), "rate_limited"},
      {"302", 302, json::object(), "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = api::api_error(c.status, c.body);
    // The 80-byte row has nullptr as its code, because its expected value is built at run time.
    const std::string expected = c.code ? c.code : std::string(80, 'a');
    EXPECT_EQ(e, Error::api(expected, c.status));
  }
}

// Without a readable header the delay doubles per attempt, 1, 2, 4 seconds; a readable one
// replaces it, capped at 60.
TEST(HttpApiTest, RetryDelay) {
  struct Case {
    std::optional<std::string_view> header;
    unsigned attempt;
    std::uint64_t seconds;
  };
  // One leading plus is accepted, but signs, fractions, blanks and dates are not. The largest
  // 64-bit number still parses and is capped to 60; one more overflows and falls back to the
  // attempt's delay, 2 seconds for attempt 1.
  const Case cases[] = {
      {std::nullopt, 0, 1},
      {std::nullopt, 1, 2},
      {std::nullopt, 2, 4},
      {"3", 0, 3},
      {"+3", 2, 3},
      {"0", 1, 0},
      {"120", 0, 60},
      {"60", 0, 60},
      {"", 1, 2},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 2, 4},
      {"-1", 0, 1},
      {"1.5", 0, 1},
      {"1 ", 0, 1},
      {"++1", 0, 1},
      {"18446744073709551615", 0, 60},
      {"18446744073709551616", 1, 2},
      {"\x7F"
       "1",
       0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(api::retry_delay_seconds(c.header, c.attempt), c.seconds);
  }
}

TEST(HttpApiTest, HeaderValues) {
  // Bytes from 0x80 up pass, so UTF-8 text can be sent.
  EXPECT_TRUE(api::header_value_ok("abc.DEF-123_\t~ \x80\xFF"));
  EXPECT_FALSE(api::header_value_ok("a\r\nX-Injected: 1"));
  EXPECT_FALSE(api::header_value_ok("a\n"));
  // The explicit length keeps the NUL inside the value; a plain literal would end at it and pass
  // as "a".
  EXPECT_FALSE(api::header_value_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(api::header_value_ok("a\x7F"));
}

// How long a server keeps an idle connection, and whether a connection idle for so long may carry
// a request that must not be sent twice.
TEST(HttpApiTest, KeepAliveLimits) {
  using std::chrono::milliseconds;
  // The parameter name is matched without regard to case, position or blanks around "=". Zero is a
  // real limit, distinct from none, and ten digits are too many to be read.
  const struct {
    const char* value;
    std::optional<milliseconds> timeout;
  } headers[] = {
      {"timeout=5, max=100", milliseconds(5000)},
      {"max=1000, TimeOut = 1", milliseconds(1000)},
      {"timeout=0", milliseconds(0)},
      {"max=100", std::nullopt},
      {"", std::nullopt},
      {"timeout=", std::nullopt},
      {"timeout=-1", std::nullopt},
      {"timeout=1.5", std::nullopt},
      {"timeout=9999999999", std::nullopt},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(api::keep_alive_timeout(c.value), c.timeout);
  }
  // Both bounds are exclusive. At 2000 ms they meet at 1000; below that the one-second margin is
  // stricter, so a 1000 ms limit allows no reuse even at idle 0, and above it the half is, 2500
  // for 5000 ms.
  const struct {
    milliseconds idle;
    milliseconds keep_alive;
    bool reusable;
  } idle[] = {
      {milliseconds(0), milliseconds(0), false},
      {milliseconds(0), milliseconds(1000), false},
      {milliseconds(999), milliseconds(2000), true},
      {milliseconds(1000), milliseconds(2000), false},
      {milliseconds(2499), milliseconds(5000), true},
      {milliseconds(2500), milliseconds(5000), false},
      {milliseconds(0), milliseconds(60000), true},
      {milliseconds(30000), milliseconds(60000), false},
  };
  for (const auto& c : idle) {
    SCOPED_TRACE(std::to_string(c.idle.count()) + " of " + std::to_string(c.keep_alive.count()));
    EXPECT_EQ(api::reusable(c.idle, c.keep_alive), c.reusable);
  }
}

}  // namespace
}  // namespace noreth
