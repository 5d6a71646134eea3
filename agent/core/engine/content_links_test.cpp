// Content links, the link groups of folder downloads and share links against scripted answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using nlohmann::json;
using testing::FakeApi;
using namespace std::chrono_literals;

// The default size of 10 matches the default in link_json, so a node and a link built from
// defaults agree on size. A test that wants a mismatch passes another size on one side.
Node file(const std::string& id, std::string revision, std::uint64_t size = 10) {
  Node n = testing::make_node(id, std::nullopt, "file", 1, std::move(revision));
  n.size = size;
  return n;
}

// The URL is built from the id, so tests can spell out the expected link. There is no sha256
// member; a test that needs one adds it afterwards.
json link_json(const std::string& id, const std::string& revision, std::uint64_t size = 10) {
  return {{"nodeId", id},
          {"revisionId", revision},
          {"url", "https://content.example/" + id},
          {"size", size}};
}

// Gives each test its own directory and an engine wired to a scripted API. A test sets `answer`
// before a call, runs the coroutine to its end through a helper, then looks at the recorded calls
// or straight into the link cache. `dir` and `api` have to stay declared above `engine`, because
// members are initialised in declaration order and the engine's initialiser uses both.
struct ContentLinkTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<Engine> engine =
      Engine::open(EngineConfig(dir.path(), "acct", "space"), api).value();

  // Answers every request with links for the requested items, unless `answer` is set.
  std::optional<Result<json>> answer;
  ContentLinkTest() {
    // Reads `answer` at call time, so a test can change it between requests. The default branch
    // needs a body with an "items" array and a text revision in every item: a null revision would
    // throw when converted to a string. Its links have size 10, whatever size the node has.
    api->handler = [this](const FakeApi::Call& call) -> Result<json> {
      if (answer) return *answer;
      json links = json::array();
      for (const json& item : (*call.body)["items"])
        links.push_back(link_json(item["nodeId"], item["revisionId"]));
      return json{{"links", links}};
    };
  }

  // ASSERT_TRUE leaves just this helper: when the write fails the test is marked as failed but
  // carries on.
  void store(const Node& n) { ASSERT_TRUE(engine->db()->put_remote(n)); }
  Result<ContentLink> link(const Node& n) {
    return async::testing::block_on(engine->content_link(n));
  }
  // Ids in the order they were sent. An index past the recorded calls throws from at().
  std::vector<std::string> requested_ids(std::size_t call) {
    std::vector<std::string> ids;
    const auto calls = api->calls();
    for (const json& item : (*calls.at(call).body)["items"]) ids.push_back(item["nodeId"]);
    return ids;
  }
  // Makes a cached link older by moving its time stamp back, so no test has to wait. Repeated
  // calls add up. The link must be cached under this id and revision, otherwise at() throws.
  void age(const Node& n, std::chrono::seconds by) {
    std::lock_guard lock(engine->link_cache.mu);
    engine->link_cache.links.at({n.id, *n.head_revision_id}).first -= by;
  }
};

TEST_F(ContentLinkTest, BatchesOfTwoHundredWithTheRequestedNodeFirst) {
  for (int i = 0; i < 500; ++i) {
    char id[16];
    // Zero padding keeps text order equal to number order: f005 sorts before f010, and f499 comes
    // last.
    std::snprintf(id, sizeof id, "f%03d", i);
    store(file(id, std::string("r") + id));
  }
  store(testing::make_folder("folder"));
  // Among the first 200 rows: sent once, in front.
  Node inside = file("f005", "rf005");
  ASSERT_TRUE(link(inside));
  // Not stored at all: in front of 199 others.
  Node outside = file("zzz", "rz");
  ASSERT_TRUE(link(outside));

  // One request per call to link: zzz was not in the first batch, so the cache could not serve it.
  ASSERT_EQ(api->calls().size(), 2u);
  const auto first = requested_ids(0);
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0], "f005");
  // A full batch of 200 is f005 plus 199 others. Moving the node to the front must not leave a
  // second copy at its usual position.
  EXPECT_EQ(std::count(first.begin(), first.end(), "f005"), 1);
  const auto second = requested_ids(1);
  ASSERT_EQ(second.size(), 200u);
  EXPECT_EQ(second[0], "zzz");
  const auto call = api->calls()[0];
  EXPECT_EQ(call.method, Method::Post);
  EXPECT_EQ(call.path, "/drive/content/links");
  EXPECT_EQ((*call.body)["items"][0], (json{{"nodeId", "f005"}, {"revisionId", "rf005"}}));
}

TEST_F(ContentLinkTest, FreshLinksComeFromTheCache) {
  Node a = file("a", "ra"), b = file("b", "rb");
  store(a);
  store(b);
  auto first = link(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "https://content.example/a");
  // b arrived with a's batch.
  EXPECT_EQ(link(b), Result<ContentLink>(ContentLink{"b", "rb", "https://content.example/b", 10}));
  // Both sides of the age limit: at 17,999 s the cached link is still served without a request.
  age(a, 17'999s);
  EXPECT_TRUE(link(a));
  EXPECT_EQ(api->calls().size(), 1u);
  age(a, 1s);  // 18000 s old now
  // 17,999 + 1 = 18,000 s is already too old, so this call goes back to the service.
  EXPECT_TRUE(link(a));
  EXPECT_EQ(api->calls().size(), 2u);
  // After the service refused a link, its caller forgets it and the next call asks again.
  engine->forget_link("b", "rb");
  // The cached link of b was never aged, so without forget_link this would be a cache hit and the
  // count would stay at 2.
  EXPECT_TRUE(link(b));
  EXPECT_EQ(api->calls().size(), 3u);
}

TEST_F(ContentLinkTest, AnswerUnderItems) {
  Node a = file("a", "ra");
  answer = json{{"items", json::array({link_json("a", "ra")})}};
  EXPECT_TRUE(link(a));
}

TEST_F(ContentLinkTest, OnlyTheRequestedNodesElementCanFailTheCall) {
  Node a = file("a", "ra"), b = file("b", "rb");
  // Storing b makes it a candidate for a's batch, so its bad elements stand for a node that may
  // really have been asked for.
  store(b);
  const json good = link_json("a", "ra");
  // `elements` becomes the "links" array of the answer; `expected` is the complete result for a,
  // error included.
  struct Case {
    const char* name;
    json elements;
    Result<ContentLink> expected;
  };
  const Result<ContentLink> ok = ContentLink{"a", "ra", "https://content.example/a", 10};
  // In the cases that succeed, the bad element comes before the good one, so reading must continue
  // past it. A status of 403 is kept, while 99 and 1000 fall outside three digits and become 500.
  // The error text comes from "code" or from "error". A link for r-old counts as no answer for ra
  // and gives the same 404 as an empty array.
  const Case cases[] = {
      {"failure of another node", {{{"ok", false}, {"nodeId", "b"}, {"status", 403}}, good}, ok},
      {"unreadable element of another node", {{{"nodeId", "b"}, {"url", 5}}, good}, ok},
      {"wrong size of another node", {link_json("b", "rb", 11), good}, ok},
      {"element that is no object", {7, good}, ok},
      {"failure of the requested node",
       {{{"ok", false}, {"nodeId", "a"}, {"status", 403}, {"code", "forbidden"}}},
       fail(Error::api("forbidden", 403))},
      {"failure status below 100",
       {{{"ok", false}, {"nodeId", "a"}, {"status", 99}, {"error", "odd"}}},
       fail(Error::api("odd", 500))},
      {"failure status of 1000",
       {{{"ok", false}, {"nodeId", "a"}, {"status", 1000}, {"code", "odd"}}},
       fail(Error::api("odd", 500))},
      {"wrong size of the requested node",
       {link_json("a", "ra", 11)},
       fail(Error::verification("Content link size"))},
      {"another revision only",
       {link_json("a", "r-old")},
       fail(Error::api("content_unavailable", 404))},
      {"no element", json::array(), fail(Error::api("content_unavailable", 404))},
  };
  for (const Case& c : cases) {
    {
      // Without clearing, the link cached by a successful case would answer the next one and its
      // elements would never be read. The inner block releases the mutex before link(a) works with
      // the cache.
      std::lock_guard lock(engine->link_cache.mu);
      engine->link_cache.links.clear();
    }
    answer = json{{"links", c.elements}};
    EXPECT_EQ(link(a), c.expected) << c.name;
    std::lock_guard lock(engine->link_cache.mu);
    // A bad element of another node is never cached.
    EXPECT_FALSE(engine->link_cache.links.contains({"b", "rb"})) << c.name;
  }

  // An unreadable element of the requested node fails as an answer of the wrong shape.
  answer = json{{"links", json::array({{{"nodeId", "a"}, {"revisionId", "ra"}}})}};
  // The element names the right node and revision but has no URL. That is reported with status
  // 200, unlike the 404 for an element that is absent.
  auto unreadable = link(a);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), Error::api("invalid_response", 200));
}

TEST_F(ContentLinkTest, RefusalsBeforeAndAfterTheRequest) {
  Node bare = file("a", "ra");
  // A link belongs to a revision, so a node without one is turned down before anything is sent.
  bare.head_revision_id.reset();
  EXPECT_EQ(link(bare), Result<ContentLink>(fail(Error::invalid("File has no revision"))));
  EXPECT_TRUE(api->calls().empty());

  // "links" is present but is an object, not an array, which fails the whole answer.
  answer = json{{"links", json::object()}};
  EXPECT_EQ(link(file("a", "ra")), Result<ContentLink>(fail(Error::invalid("Content links"))));
  // An error of the request itself reaches the caller unchanged.
  answer = fail(Error::api("space_access_lost", 403));
  EXPECT_EQ(link(file("a", "ra")), Result<ContentLink>(fail(Error::api("space_access_lost", 403))));
}

TEST_F(ContentLinkTest, LinkGroupsAcceptOnlyLinksThatFitTheirNode) {
  Node a = file("a", "ra"), b = file("b", "rb"), c = file("c", "rc"), d = file("d", "rd");
  Node e = file("e", "re");
  a.sha256 = "aaaa";
  e.size.reset();  // no size to compare with
  json with_sha = link_json("b", "rb");
  with_sha["sha256"] = "bbbb";
  // Of the eight elements three survive. a and b match; c has another revision; d says 9 where the
  // node says 10; x is a failure; y lacks a revision and a URL; zz was not asked for. e passes
  // with 99 because its node has no size.
  answer = json{{"links",
                 {link_json("a", "ra"),
                  with_sha,
                  link_json("c", "r-other"),
                  link_json("d", "rd", 9),
                  {{"ok", false}, {"nodeId", "x"}},
                  {{"nodeId", "y"}},
                  link_json("e", "re", 99),
                  link_json("zz", "rzz")}}};
  auto links = async::testing::block_on(engine->links_for({a, b, c, d, e}));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links.at("a").sha256, "aaaa");  // taken from the node
  EXPECT_EQ(links.at("b").sha256, "bbbb");
  EXPECT_EQ(links.at("e").size, 99u);
  EXPECT_EQ(*api->calls().at(0).body, (json{{"items",
                                             {{{"nodeId", "a"}, {"revisionId", "ra"}},
                                              {{"nodeId", "b"}, {"revisionId", "rb"}},
                                              {{"nodeId", "c"}, {"revisionId", "rc"}},
                                              {{"nodeId", "d"}, {"revisionId", "rd"}},
                                              {{"nodeId", "e"}, {"revisionId", "re"}}}}}));
  // Links groups never fill the cache.
  EXPECT_TRUE(engine->link_cache.links.empty());

  // A failed group request gives an empty map, not an error. In a folder download each file then
  // starts without a link and fetch_content asks for one itself.
  answer = fail(Error::network("down"));
  EXPECT_TRUE(async::testing::block_on(engine->links_for({a})).empty());
}

TEST_F(ContentLinkTest, ShareLinks) {
  // The space in the id shows the encoding in the request path, where it becomes a plus sign.
  Node a = file("a b", "ra");
  store(a);
  answer = json{{"url", "https://share.example/s1"}};
  EXPECT_EQ(async::testing::block_on(engine->share_link("a b")),
            Result<std::string>("https://share.example/s1"));
  EXPECT_TRUE(async::testing::block_on(engine->share_link("a b")));
  auto calls = api->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/drive/nodes/a+b/shares");
  EXPECT_EQ((*calls[0].body)["principalType"], "link");
  EXPECT_EQ((*calls[0].body)["role"], "viewer");
  // Exactly three members: principalType, role and op_id. The last one differs between two
  // otherwise equal requests.
  EXPECT_EQ((*calls[0].body).size(), 3u);
  EXPECT_NE((*calls[0].body)["op_id"], (*calls[1].body)["op_id"]);

  answer = json{{"url", 5}};
  EXPECT_EQ(async::testing::block_on(engine->share_link("a b")),
            Result<std::string>(fail(Error::invalid("Share URL"))));
  // An id that is not in the store fails locally. The count below stays at 3: two successful
  // shares and the one with the unreadable URL.
  EXPECT_EQ(async::testing::block_on(engine->share_link("missing")),
            Result<std::string>(fail(Error::api("not_found", 404))));
  EXPECT_EQ(api->calls().size(), 3u);
}

}  // namespace
}  // namespace noreth
