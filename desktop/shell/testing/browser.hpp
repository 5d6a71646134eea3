#pragma once
// A browser on the local drive service's login page, for tests: it opens the login address,
// signs in and answers the return link (noreth-drive://auth#...) that the page sends it to.
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

namespace noreth::shell::testing {

// Signs in at `login_url` (an address of the service at `origin`, listening on 127.0.0.1:`port`)
// for the page path `to`; the return link, or "" (with the test failed).
inline std::string sign_in_as_browser(const std::string& origin, int port,
                                      const std::string& login_url, const std::string& to) {
  EXPECT_TRUE(login_url.starts_with(origin + "/login/?")) << login_url;
  if (!login_url.starts_with(origin + "/")) return "";
  httplib::Client browser("127.0.0.1", port);
  auto page = browser.Get(login_url.substr(origin.size()));
  EXPECT_TRUE(page && page->status == 200);
  const std::string challenge = login_url.substr(login_url.find("challenge=") + 10);
  auto posted = browser.Post(
      "/login", httplib::Params{{"app", "drive"}, {"challenge", challenge}, {"to", to}});
  EXPECT_TRUE(posted && posted->status == 303);
  if (!posted) return "";
  const std::string& body = posted->body;
  const auto from = body.find("href=\"") + 6;
  std::string link = body.substr(from, body.find('"', from) - from);
  for (auto at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;")) {
    link.replace(at, 5, "&");
  }
  return link;
}

}  // namespace noreth::shell::testing
