// The update stand-in of the local drive service: what it offers, as the program sets it.
#include "devserver/update_offers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/base64.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;

// The steps share one server and build on each other: nothing offered, then everything, then the
// web offer taken back. Port 0 lets the system pick a free port, which the client reads back from
// the server.
TEST(UpdateOffersTest, AnswersWhatIsOfferedAnd204Otherwise) {
  auto started = Server::start({.port = 0, .tokens = {"dev"}});
  ASSERT_TRUE(started.has_value());
  auto server = std::move(*started);
  httplib::Client client("127.0.0.1", server->port());
  const std::string web = "/v1/drive/web?current=1&shell=1&channel=stable&id=x&app_version=0.2.1";
  const std::string app = "/v1/drive/app/linux/x86_64/0.2.4?channel=stable&id=x&bundle=appimage";
  // With nothing offered yet, both update routes say "no content", while a named file that does
  // not exist is a plain 404.
  EXPECT_EQ(client.Get(web)->status, 204);
  EXPECT_EQ(client.Get(app)->status, 204);
  EXPECT_EQ(client.Get("/updates/a.zip")->status, 404);

  // An offer's body may be a JSON object or a text, and the text must come back character for
  // character. The file holds a NUL and a 0xff byte, which JSON text cannot carry raw, hence the
  // base64. The explicit length 11 (9 letters and blank, then the 2 bytes) keeps the string from
  // ending at the NUL.
  const json offer = {
      {"web", {{"status", 200}, {"body", {{"builtin", false}}}}},
      {"app", {{"status", 200}, {"body", R"({"version":"0.3.0"})"}}},
      {"files", {{"a.zip", base64::encode(std::string("zip bytes\0\xff", 11))}}},
  };
  auto set = client.Post("/dev/updates", {{"Authorization", "Bearer dev"}}, offer.dump(),
                         "application/json");
  ASSERT_EQ(set->status, 200);
  EXPECT_EQ(json::parse(client.Get(web)->body), (json{{"builtin", false}}));
  EXPECT_EQ(client.Get(app)->body, R"({"version":"0.3.0"})");
  EXPECT_EQ(client.Get("/updates/a.zip")->body, std::string("zip bytes\0\xff", 11));

  // Members left out stay; null takes an offer back; the switch needs the service's token.
  set = client.Post("/dev/updates", {{"Authorization", "Bearer dev"}}, R"({"web": null})",
                    "application/json");
  ASSERT_EQ(set->status, 200);
  EXPECT_EQ(client.Get(web)->status, 204);
  EXPECT_EQ(client.Get(app)->status, 200);
  // The body is a valid one, so only the missing Authorization header can cause the 401.
  EXPECT_EQ(client.Post("/dev/updates", R"({"web": null})", "application/json")->status, 401);
  // A file's content has to be text, so a number in its place is refused even with the right
  // token.
  EXPECT_EQ(client
                .Post("/dev/updates", {{"Authorization", "Bearer dev"}}, R"({"files": {"x": 1}})",
                      "application/json")
                ->status,
            400);
}

}  // namespace
}  // namespace noreth::devserver
