// Content links, downloads by link (with ranges and expiry) and shares of the local drive
// service.
#include <gtest/gtest.h>
#include <httplib.h>

#include "devserver/drive.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the drive on a clock that moves only when a test changes `now`. The lambda captures the
// fixture and reads `now` at each call, so adding to it takes effect at the drive's next check
// without any waiting.
struct DriveContentTest : ::testing::Test {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
  Drive drive{Drive::Options{.clock = [this] { return now; }, .link_ttl = 60s}};

  // Uses EXPECT because GoogleTest's ASSERT macros can't be used in a function that returns a
  // value. After a failed request it returns a null json, which the size or field checks of the
  // caller then meet.
  json links(json items) {
    auto answer = drive.content_links(json{{"items", std::move(items)}}, "http://h/c");
    EXPECT_TRUE(answer.has_value());
    return answer ? (*answer)["links"] : json();
  }
  // The token at the end of a link's url.
  static std::string token(const json& link) {
    const std::string url = link["url"];
    return url.substr(url.rfind('/') + 1);
  }
};

// Follows one file through two revisions, then takes its links through each way of ending: the
// clock, expire_links and the trash.
TEST_F(DriveContentTest, LinksNameTheRevisionAndServeItsBytesUntilTheyExpire) {
  const DriveNode f = drive.create_file("root", "f.txt", "one").value();
  const std::string first_revision = f.head()->id;
  // `f` is a copy taken before the edit, so its head still names the first revision; `edited`
  // holds the new head.
  const DriveNode edited = drive.edit(f.id, "two!").value();
  const DriveNode folder = drive.create_folder("root", "dir").value();

  // One item for each outcome: head, older revision, unknown revision, folder and unknown node.
  // The checks below go by index, which also holds the answers to the order of the items.
  json got = links({{{"nodeId", f.id}, {"revisionId", nullptr}},
                    {{"nodeId", f.id}, {"revisionId", first_revision}},
                    {{"nodeId", f.id}, {"revisionId", "r999"}},
                    {{"nodeId", folder.id}, {"revisionId", nullptr}},
                    {{"nodeId", "n404"}, {"revisionId", nullptr}}});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["nodeId"], f.id);
  EXPECT_EQ(got[0]["revisionId"], edited.head()->id);
  // Size counts bytes of the chosen revision: 4 for "two!", and 3 for "one" in the next entry.
  EXPECT_EQ(got[0]["size"], 4);
  EXPECT_EQ(got[0]["sha256"], edited.head()->sha256);
  EXPECT_TRUE(got[0]["url"].get<std::string>().starts_with("http://h/c/"));
  EXPECT_EQ(got[1]["revisionId"], first_revision);
  EXPECT_EQ(got[1]["size"], 3);
  // The extra parentheses keep the preprocessor from splitting the braced json at its commas into
  // several macro arguments.
  EXPECT_EQ(
      got[2],
      (json{{"ok", false}, {"nodeId", f.id}, {"status", 404}, {"code", "revision_not_found"}}));
  EXPECT_EQ(got[3],
            (json{{"ok", false}, {"nodeId", folder.id}, {"status", 400}, {"code", "not_a_file"}}));
  EXPECT_EQ(got[4],
            (json{{"ok", false}, {"nodeId", "n404"}, {"status", 404}, {"code", "not_found"}}));

  EXPECT_EQ(drive.link_content(token(got[0])), Result<std::string>("two!"));
  // The older link still serves the old bytes although the file was edited before the link was
  // made.
  EXPECT_EQ(drive.link_content(token(got[1])), Result<std::string>("one"));
  EXPECT_EQ(drive.link_content("c999"), Result<std::string>(fail(Error::api("not_found", 404))));

  // The links were made with a 60 s lifetime. At 59 s they still work; one more second reaches the
  // expiry exactly, which already counts as expired.
  now += 59s;
  EXPECT_TRUE(drive.link_content(token(got[0])));
  now += 1s;
  EXPECT_EQ(drive.link_content(token(got[0])),
            Result<std::string>(fail(Error::api("link_expired", 403))));

  // A new link works; expire_links ends it at once.
  json again = links({{{"nodeId", f.id}, {"revisionId", nullptr}}});
  EXPECT_TRUE(drive.link_content(token(again[0])));
  drive.expire_links();
  EXPECT_EQ(drive.link_content(token(again[0])),
            Result<std::string>(fail(Error::api("link_expired", 403))));

  // A node that leaves the account's view takes its links with it.
  json third = links({{{"nodeId", f.id}, {"revisionId", nullptr}}});
  // The clock hasn't moved since this link was made, so the refusal below comes from visibility
  // and not from expiry.
  ASSERT_TRUE(drive.trash(f.id));
  EXPECT_EQ(drive.link_content(token(third[0])),
            Result<std::string>(fail(Error::api("forbidden", 403))));
}

// These refusals are failures of the whole call, unlike the per-item entries checked above.
TEST_F(DriveContentTest, BadRequests) {
  // In turn: no items, items that aren't an array, an item without nodeId, and a revisionId that
  // is neither text nor null.
  for (const json& body :
       {json::object(), json{{"items", 5}}, json{{"items", {{{"revisionId", nullptr}}}}},
        json{{"items", {{{"nodeId", "n1"}, {"revisionId", 5}}}}}}) {
    EXPECT_EQ(drive.content_links(body, "http://h/c"),
              Result<json>(fail(Error::api("invalid_request", 400))))
        << body;
  }
  json many = json::array();
  // One item over the limit of 200. No node n1 exists here, but the size is checked before any
  // item is looked up, so the answer is 400 and not a list of not_found entries.
  for (int i = 0; i < 201; ++i) many.push_back({{"nodeId", "n1"}, {"revisionId", nullptr}});
  EXPECT_EQ(drive.content_links(json{{"items", many}}, "http://h/c"),
            Result<json>(fail(Error::api("invalid_request", 400))));
  // An empty items array is a valid request, so the 403 can come only from the lost space.
  drive.lose_space();
  EXPECT_EQ(drive.content_links(json{{"items", json::array()}}, "http://h/c"),
            Result<json>(fail(Error::api("space_access_lost", 403))));
}

// Share ids come from a counter, which lets the test see whether a call made a new share or
// repeated an old answer.
TEST_F(DriveContentTest, Shares) {
  const DriveNode f = drive.create_file("root", "f.txt", "one").value();
  const json body = {{"principalType", "link"}, {"role", "viewer"}, {"op_id", "op-1"}};
  auto first = drive.share(f.id, body, "http://h/s");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (json{{"id", "s1"}, {"role", "viewer"}, {"url", "http://h/s/s1"}}));
  EXPECT_EQ(drive.share(f.id, body, "http://h/s"), first);  // a repeated op id
  json other = body;
  other["op_id"] = "op-2";
  // Getting s2 here shows that the repeated op-1 call above used up no id.
  EXPECT_EQ((*drive.share(f.id, other, "http://h/s"))["id"], "s2");
  // Without an op_id nothing can be replayed, so the unknown node is reached and answers 404.
  EXPECT_EQ(drive.share("n404", json{{"principalType", "link"}, {"role", "viewer"}}, "http://h/s"),
            Result<json>(fail(Error::api("not_found", 404))));
  EXPECT_EQ(drive.share(f.id, json{{"principalType", "user"}, {"role", "viewer"}}, "http://h/s"),
            Result<json>(fail(Error::api("invalid_request", 400))));
}

// Goes through HTTP to check what the drive alone doesn't show: addresses, byte ranges, status
// codes and which routes need the bearer token. Port 0 lets the system pick a free port, read back
// through port().
TEST(ContentRoutesTest, DownloadsByLinkWithRanges) {
  auto server = Server::start({.port = 0, .tokens = {"t"}}).value();
  server->with_drive([](Drive& d) { return d.create_file("root", "f.txt", "0123456789"); });
  httplib::Client client("127.0.0.1", server->port());
  const httplib::Headers auth = {{"Authorization", "Bearer t"}};

  // The first node made in the new drive has the id n1, which this body and the share path below
  // rely on.
  auto links = client.Post("/v1/drive/content/links", auth,
                           R"({"items":[{"nodeId":"n1","revisionId":null}]})", "application/json");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->status, 200);
  const std::string url = json::parse(links->body)["links"][0]["url"];
  const std::string prefix = server->origin() + "/transfer/content/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The client is already bound to the host, so only the part after the origin is requested.
  const std::string path = url.substr(server->origin().size());

  auto whole = client.Get(path);  // no token needed
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  // Both ends of a byte range are inclusive: 2-4 is three bytes, "234", out of 10.
  auto part = client.Get(path, {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-4/10");
  // The last byte of the file is at offset 9, so a range starting at 10 can't be satisfied.
  EXPECT_EQ(client.Get(path, {{"Range", "bytes=10-12"}})->status, 416);

  server->with_drive([](Drive& d) { d.expire_links(); });
  auto expired = client.Get(path);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(expired->body, R"({"code":"link_expired"})");

  auto share =
      client.Post("/v1/drive/nodes/n1/shares", auth,
                  R"({"principalType":"link","role":"viewer","op_id":"x"})", "application/json");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->status, 200);
  EXPECT_EQ(json::parse(share->body)["url"], server->origin() + "/s/s1");
  // The body is valid and only the Authorization header is absent, so 401 comes from the token
  // check.
  EXPECT_EQ(client.Post("/v1/drive/content/links", R"({"items":[]})", "application/json")->status,
            401);
}

TEST(ContentRoutesTest, NodesCarryTheirThumbnailAddress) {
  auto server = Server::start({.port = 0, .tokens = {"t"}}).value();
  const DriveNode f =
      server->with_drive([](Drive& d) { return d.create_file("root", "f.png", "pixels"); }).value();
  // The order of creation fixes the ids used below: n1 for the picture, n2 for the empty file, n3
  // for the folder.
  server->with_drive([](Drive& d) { return d.create_file("root", "empty", ""); });
  server->with_drive([](Drive& d) { return d.create_folder("root", "dir"); });
  httplib::Client client("127.0.0.1", server->port());
  const httplib::Headers auth = {{"Authorization", "Bearer t"}};

  auto got = client.Get("/v1/drive/nodes/n1", auth);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  const json node = json::parse(got->body)["node"];
  EXPECT_EQ(node["id"], "n1");
  EXPECT_EQ(node["headRevisionId"], f.head()->id);
  const std::string thumb = node["thumb"];
  // The address holds the head revision's id, so it changes when the file gets a new head.
  EXPECT_EQ(thumb, server->origin() + "/transfer/thumbs/n1/" + f.head()->id);
  auto bytes = client.Get(thumb.substr(server->origin().size()));  // no token needed
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->body, "WEBP thumbnail of " + f.head()->id);

  // Empty files and folders have none; unknown revisions and nodes answer 404.
  for (const char* id : {"n2", "n3"}) {
    auto other = client.Get(std::string("/v1/drive/nodes/") + id, auth);
    ASSERT_TRUE(other);
    EXPECT_FALSE(json::parse(other->body)["node"].contains("thumb")) << id;
  }
  // Sent without a token: this public route answers 404 for an unknown revision, while the node
  // route below answers 401.
  EXPECT_EQ(client.Get("/transfer/thumbs/n1/r999")->status, 404);
  EXPECT_EQ(client.Get("/v1/drive/nodes/n999", auth)->status, 404);
  EXPECT_EQ(client.Get("/v1/drive/nodes/n1")->status, 401);
}

}  // namespace
}  // namespace noreth::devserver
