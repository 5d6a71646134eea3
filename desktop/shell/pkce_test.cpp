// The PKCE pair, the login page's address and the reading of sign-in return addresses.
#include "desktop/shell/pkce.hpp"

#include <set>

#include <gtest/gtest.h>

namespace noreth::shell {
namespace {

// 32 bytes are 256 bits, and at 6 bits a character they need 43 characters without fill; a SHA-256
// digest has the same size, so both texts have the same length.
TEST(Pkce, PairsAre43CharactersOfTheUrlAlphabetAndFollowS256) {
  std::set<std::string> verifiers;
  for (int i = 0; i < 50; ++i) {
    const Pkce pair = Pkce::create();
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    for (const std::string* text : {&pair.verifier, &pair.challenge}) {
      EXPECT_EQ(text->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << *text;
    }
    // Building the pair again from its verifier must give the same challenge, which ties the
    // random path to the fixed one checked below.
    EXPECT_EQ(Pkce::from_verifier(pair.verifier).challenge, pair.challenge);
    verifiers.insert(pair.verifier);
  }
  // The set drops duplicates, so 50 entries mean that no verifier came up twice.
  EXPECT_EQ(verifiers.size(), 50u);
  // A verifier and its S256 challenge, computed apart (Python's hashlib and base64).
  EXPECT_EQ(Pkce::from_verifier("dBjftJeZ4CVP-mJ0kDGWWlBwT6fYYXv4bSnTMhqeLjo").challenge,
            "bWtJDgLPn8gKYBkTARD6hzgOy7kc_wKWGVaLS4OUyGc");
}

// Covers trailing slashes, a base with a port and a path, form encoding of the app key, and bases
// that are refused.
TEST(Pkce, TheLoginAddress) {
  const std::string challenge = "bWtJDgLPn8gKYBkTARD6hzgOy7kc_wKWGVaLS4OUyGc";
  struct Case {
    const char* base;
    const char* app;
    // Empty when the base must be refused.
    std::optional<std::string> url;
  };
  // The host is expected in lower case while the port and path are kept. In "a b&c" the space
  // becomes "+" and the ampersand "%26", so the app key cannot split the query into further pairs.
  const Case cases[] = {
      {"https://accounts.noreth.com", "drive",
       "https://accounts.noreth.com/login/?app=drive&native=1&challenge=" + challenge},
      {"https://accounts.noreth.com///", "drive",
       "https://accounts.noreth.com/login/?app=drive&native=1&challenge=" + challenge},
      {"https://Accounts.Noreth.COM:8443/base", "drive",
       "https://accounts.noreth.com:8443/base/login/?app=drive&native=1&challenge=" + challenge},
      {"http://127.0.0.1:4000", "a b&c",
       "http://127.0.0.1:4000/login/?app=a+b%26c&native=1&challenge=" + challenge},
      {"not a url", "drive", std::nullopt},
      // Read as browsers read it: "https:/login/" names the host "login".
      {"https:", "drive", "https://login/?app=drive&native=1&challenge=" + challenge},
      {"https://user@accounts.noreth.com", "drive", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pkce::sign_in_url(c.base, c.app, challenge), c.url) << c.base;
  }
}

TEST(Pkce, SignInReturns) {
  // This is a well-formed code too, so the case with two codes shows that the last one wins, not
  // that a bad one is skipped.
  const std::string code(64, 'a');
  // Sixteen digits four times over make the 64 characters a code needs. Dropping one or adding one
  // below gives 63 and 65, both refused.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string url;
    std::optional<Pair> expected;
  };
  // The accepted returns come first. A bad "to" does not refuse the return but falls back to "/",
  // while a bad or absent code does refuse it. The scheme is compared exactly, so the upper-case
  // form is no return, and a code in the query instead of the fragment does not count.
  const std::vector<Case> cases = {
      {"noreth-drive://auth#code=" + hex + "&to=%2Ffiles%2Fx", Pair{hex, "/files/x"}},
      {"noreth-drive://auth/#code=" + hex, Pair{hex, "/"}},
      {"noreth-drive://auth?x=1#code=" + hex + "&to=/a//b", Pair{hex, "/a//b"}},
      {"noreth-drive://auth/?x#to=/&code=" + hex, Pair{hex, "/"}},
      {"noreth-drive://auth#code=" + code + "&code=" + hex, Pair{hex, "/"}},
      {"noreth-drive://auth#code=" + hex + "&to=files", Pair{hex, "/"}},
      {"noreth-drive://auth#code=" + hex + "&to=%2F%2Fother", Pair{hex, "/"}},
      {"noreth-drive://auth#code=" + hex + "&to=", Pair{hex, "/"}},
      {"noreth-drive://auth#code=" + hex + "&to=/a+b%20c%FF", Pair{hex, "/a b c\xEF\xBF\xBD"}},
      {"noreth-drive://auth#code=" + hex + "&to=/first&to=/second", Pair{hex, "/second"}},
      // Not returns.
      {"noreth-drive://auth#code=" + std::string(64, 'A'), std::nullopt},
      {"noreth-drive://auth#code=" + hex.substr(1), std::nullopt},
      {"noreth-drive://auth#code=" + hex + "0", std::nullopt},
      {"noreth-drive://auth#to=/x", std::nullopt},
      {"noreth-drive://auth?code=" + hex, std::nullopt},
      {"noreth-drive://authx#code=" + hex, std::nullopt},
      {"noreth-drive://auth/x#code=" + hex, std::nullopt},
      {"NORETH-DRIVE://auth#code=" + hex, std::nullopt},
      {"noreth-drive://open/files#code=" + hex, std::nullopt},
      {"other://auth#code=" + hex, std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals checks both whether the address was accepted and the code and path
    // it gave.
    EXPECT_EQ(pkce::parse_auth_return(c.url, "noreth-drive"), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace noreth::shell
