/*
 * Checks the JSON of the reply records, mostly by comparing the whole dump() text. nlohmann's
 * default object keeps its keys sorted, so the expected strings list them alphabetically and not
 * in the order the code sets them. Comparing whole text also catches a key that had to be left
 * out.
 */
#include "agent/core/records/replies.hpp"

#include <gtest/gtest.h>

namespace noreth {
namespace {

using nlohmann::json;

TEST(RepliesTest, ListPageLeavesOutNextPageOnTheLastPage) {
  ListPage last;
  EXPECT_EQ(last.to_value().dump(), R"({"items":[]})");
  ListPage more;
  more.next_page = "500";
  EXPECT_EQ(more.to_value().dump(), R"({"items":[],"next_page":"500"})");
}

TEST(RepliesTest, EmptyLocalChangesCarriesEveryKey) {
  LocalChanges c;
  c.anchor = "g:0";
  EXPECT_EQ(c.to_value().dump(), R"({"anchor":"g:0","deleted":[],"more":false,"updated":[]})");
}

TEST(RepliesTest, SpaceStatus) {
  SpaceStatus s;
  s.id = "s1";
  s.name = "My files";
  s.state = "idle";
  s.anchor = "g:3";
  EXPECT_EQ(s.to_value().dump(),
            R"({"anchor":"g:3","cursor":null,"device_id":null,"drive_transfer":{},"errors":0,)"
            R"("id":"s1","moving":{},"name":"My files","pending_ops":0,"state":"idle",)"
            R"("transfer":{},"uploading":0})");
  // Two messages must give errors 2 and bring in the error_details key, which the dump above, made
  // with none, lacks.
  s.error_details = {"offline", "Network request failed"};
  s.cursor = "c1";
  json v = s.to_value();
  EXPECT_EQ(v["errors"], 2);
  EXPECT_EQ(v["error_details"], json({"offline", "Network request failed"}));
  EXPECT_EQ(v["cursor"], "c1");
}

TEST(RepliesTest, DeviceKindLeavesOutAbsentValues) {
  // With no value set the result must still be an object, {} and not null.
  EXPECT_EQ(DeviceKind{}.to_value().dump(), "{}");
  DeviceKind k;
  k.os_version = "Debian 12";
  EXPECT_EQ(k.to_value().dump(), R"({"osVersion":"Debian 12"})");
  k.form_factor = "laptop";
  k.model = "X1";
  EXPECT_EQ(k.to_value().dump(), R"({"formFactor":"laptop","model":"X1","osVersion":"Debian 12"})");
}

TEST(RepliesTest, FetchResult) {
  FetchResult f{"/tmp/a", Item{}};
  auto v = f.to_value();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["path"], "/tmp/a");
  // The byte 0xFF never occurs in valid UTF-8, so this path must give a Json error instead of a
  // value.
  FetchResult bad{"/tmp/\xff", Item{}};
  ASSERT_FALSE(bad.to_value().has_value());
  EXPECT_EQ(bad.to_value().error().kind(), Error::Kind::Json);
}

TEST(RepliesTest, Events) {
  struct Case {
    Event event;
    std::string dump;
  };
  SpaceStatus st;
  st.id = "s";
  const Case cases[] = {
      {{Event::Changed{"s1", "g:4"}}, R"({"anchor":"g:4","event":"changed","space":"s1"})"},
      {{Event::AuthNeeded{}}, R"({"event":"auth_needed"})"},
      {{Event::Folder{json{{"id", "f1"}}}}, R"({"event":"folder","folder":{"id":"f1"}})"},
      {{Event::FolderProblem{"f1", "s1", json{{"code", "x"}}}},
       R"({"event":"folder_problem","folder":"f1","problem":{"code":"x"},"space":"s1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_value().dump(), c.dump);
  // Checks the tag and one nested key; the full text would repeat every key of SpaceStatus.
  Event status{Event::Status{"s1", st}};
  EXPECT_EQ(status.name(), "status");
  EXPECT_EQ(status.to_value()["status"]["id"], "s");
}

}  // namespace
}  // namespace noreth
