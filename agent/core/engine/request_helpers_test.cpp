/*
 * Pins down the exact text the request helpers produce and which answers they accept. The encoding
 * tests compare whole strings, the node and id tests compare two results with each other, and the
 * receipt test runs a table of JSON answers against one operation.
 */
#include "agent/core/engine/request_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/store/files.hpp"

namespace noreth::engine {
namespace {

using nlohmann::json;

TEST(QueryTest, FormEncodedPairsInOrder) {
  EXPECT_EQ(
      query("/drive/changes", {{"cursor", "a b/c"}, {"limit", "500"}, {"device", std::nullopt}}),
      "/drive/changes?cursor=a+b%2Fc&limit=500");
  // With every pair left out, the "?" goes too.
  EXPECT_EQ(query("/drive/changes", {{"cursor", std::nullopt}}), "/drive/changes");
  // Of the marks here only "~" is escaped, and "é" becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(query("/p", {{"k y", "*-._~é"}}), "/p?k+y=*-._%7E%C3%A9");
}

TEST(SegmentTest, EscapesOneSegment) {
  EXPECT_EQ(segment("a/b c"), "a%2Fb+c");
  EXPECT_EQ(segment("node_1.x-y*"), "node_1.x-y*");
  EXPECT_EQ(segment("?#%"), "%3F%23%25");
}

TEST(ParseNodeTest, WrappedOrBare) {
  json node = {{"id", "n1"}, {"name", "a"}, {"kind", "file"}, {"version", 1}};
  auto bare = parse_node(node);
  auto wrapped = parse_node(json{{"node", node}});
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*bare, *wrapped);
  // The key is present, so its null is parsed as the node and the outer object is not tried.
  auto null_node = parse_node(json{{"node", nullptr}});
  ASSERT_FALSE(null_node.has_value());
  // A node of the wrong shape is the service's failure, never the agent's own state.
  EXPECT_EQ(null_node.error(), Error::api("invalid_response", 200));
}

TEST(DerivedOpTest, LayoutAndStability) {
  std::string id = derived_op("op-1", "metadata");
  std::string k = files::key({"op-1", "metadata"});
  ASSERT_EQ(id.size(), 36u);
  // Spells out the layout from the raw key, skipping characters 12 and 16, so a change to either
  // slice or fixed digit fails here: 8, 4, 4, 4 and 12 characters plus four hyphens make 36.
  EXPECT_EQ(id, k.substr(0, 8) + "-" + k.substr(8, 4) + "-4" + k.substr(13, 3) + "-a" +
                    k.substr(17, 3) + "-" + k.substr(20, 12));
  EXPECT_EQ(id, derived_op("op-1", "metadata"));
  EXPECT_NE(id, derived_op("op-1", "reopen-1"));
  // The parts are length-prefixed, so moving a character across the boundary changes the id.
  EXPECT_NE(derived_op("ab", "c"), derived_op("a", "bc"));
}

// Each row varies one part of an answer for a 10-byte item. The size and receipt are checked
// before the digest; a digest that differs only in case passes, a shorter one fails on length, and
// one that is not a string is not compared.
TEST(VerifyReceiptTest, Table) {
  Operation op;
  op.item.size = 10;
  op.sha256 = "abcdef";
  struct Case {
    const char* answer;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {R"({"receipt":"r","size":10})", ""},
      {R"({"receipt":"r","size":10.0})", "Upload receipt size"},
      {R"({"receipt":"","size":10})", "Upload receipt size"},
      {R"({"size":10})", "Upload receipt size"},
      {R"({"receipt":"r","size":-10})", "Upload receipt size"},
      {R"({"receipt":"r","size":11})", "Upload receipt size"},
      {R"({"receipt":5,"size":10})", "Upload receipt size"},
      {R"({"receipt":"r","size":10,"sha256":"ABCDEF"})", ""},
      {R"({"receipt":"r","size":10,"sha256":"abcdee"})", "Upload receipt SHA-256"},
      {R"({"receipt":"r","size":10,"sha256":"abcde"})", "Upload receipt SHA-256"},
      {R"({"receipt":"r","size":10,"sha256":5})", ""},
      {R"([])", "Upload receipt size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = verify_receipt(json::parse(c.answer), op);
    if (std::string(c.error).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::verification(c.error));
    }
  }
  // Without a digest on the operation there is nothing to compare, so even "x" is accepted.
  Operation no_digest;
  no_digest.item.size = 10;
  EXPECT_TRUE(verify_receipt(json::parse(R"({"receipt":"r","size":10,"sha256":"x"})"), no_digest)
                  .has_value());
}

}  // namespace
}  // namespace noreth::engine
