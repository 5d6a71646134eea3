/*
 * Tests how requests are read, how answers are written, which methods count as inline, and how
 * parameters are extracted, mostly with tables of input and exact expected result. JSON results
 * are compared as dump() text, which fixes the order of members as well as their values. Request
 * frames go through parse_body first, so those cases cover the parser and read_request together.
 * Nothing here needs a socket or an event loop.
 */
#include "agent/daemon/ipc_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/daemon/ipc_frame.hpp"

namespace noreth::ipc {
namespace {

using json = nlohmann::json;

// One frame and its expected outcome. A non-null answer marks the frame as invalid, and id, method
// and params are then not looked at; otherwise those three must be set.
struct RequestCase {
  const char* frame;
  // For a valid request: the id, method and params read (as compact JSON text).
  const char* id = nullptr;
  // Plain text without JSON quotes, unlike id and params: the id "a" is written with its quotes,
  // the method status without.
  const char* method = nullptr;
  const char* params = nullptr;
  // For an invalid one: the whole answer text.
  const char* answer = nullptr;
};

// The refusal when there is no id to echo: the frame is not an object, has no "id", or has a null
// one. Members appear in sorted order, "error" before "id".
constexpr const char* kInvalidNull =
    R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":null})";

TEST(ReadRequest, ReadsBothFormsAndAnswersEveryInvalidOneExactly) {
  // The array form does not echo its first element when refused: ["a",5] is answered with a null
  // id, while the object {"id":1,"method":5} is answered with id 1. Numbers keep their form, so
  // 1.5 and -3 come back as sent.
  const std::vector<RequestCase> cases = {
      {R"({"id":7,"method":"status"})", "7", "status", "null"},
      {R"({"method":"status","id":"a","params":{},"extra":1})", R"("a")", "status", "{}"},
      {R"([1,"status"])", "1", "status", "null"},
      {R"([1,"status",{}])", "1", "status", "{}"},
      {R"({"id":1.5,"method":"x","params":[1]})", "1.5", "x", "[1]"},
      {R"({"id":-3,"method":"x"})", "-3", "x", "null"},
      {R"({"id":1,"id":2,"method":"a","method":"b"})", "2", "b", "null"},  // the last one counts
      {R"({"id":1,"method":"x","params":{"k":1,"k":2}})", "1", "x", R"({"k":2})"},
      {R"({"id":1,"method":"no_such_method"})", "1", "no_such_method", "null"},
      {R"([1])", nullptr, nullptr, nullptr, kInvalidNull},
      {R"([1,"status",{},4])", nullptr, nullptr, nullptr, kInvalidNull},
      {R"([null,"status"])", nullptr, nullptr, nullptr, kInvalidNull},
      {R"(["a",5])", nullptr, nullptr, nullptr, kInvalidNull},
      {R"({"method":"status"})", nullptr, nullptr, nullptr, kInvalidNull},
      {R"("status")", nullptr, nullptr, nullptr, kInvalidNull},
      {R"(12)", nullptr, nullptr, nullptr, kInvalidNull},
      {R"(null)", nullptr, nullptr, nullptr, kInvalidNull},
      {R"({"id":null,"method":"status"})", nullptr, nullptr, nullptr, kInvalidNull},
      {R"({"id":{"a":1},"method":"status"})", nullptr, nullptr, nullptr, R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":{"a":1}})"},
      {R"({"id":true,"method":"status"})", nullptr, nullptr, nullptr, R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":true})"},
      {R"({"id":[2],"method":"status"})", nullptr, nullptr, nullptr, R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":[2]})"},
      {R"({"id":1,"method":5})", nullptr, nullptr, nullptr, R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":1})"},
      {R"({"id":"x"})", nullptr, nullptr, nullptr, R"({"error":{"code":"invalid_request","message":"Request needs id, method and params"},"id":"x"})"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.frame);
    // Repeated members are already merged by the parser, so read_request sees just the last "id"
    // and "method".
    auto read = read_request(parse_body(c.frame).value());
    if (c.answer) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().dump(), c.answer);
    } else {
      ASSERT_TRUE(read) << read.error().dump();
      EXPECT_EQ(read->id.dump(), c.id);
      EXPECT_EQ(read->method, c.method);
      EXPECT_EQ(read->params.dump(), c.params);
    }
  }
}

TEST(Answers, ListMembersSortedWithTheCodeAndTextOfEachErrorKind) {
  struct Case {
    Error error;
    const char* answer;
  };
  // Two kinds, database and json, share the code "local_state". A network error shows a fixed text
  // in place of its detail, an api error uses its code as the message too, and a verification
  // error puts a prefix before its detail. Error 2 is ENOENT, whose system text is expected.
  const std::vector<Case> cases = {
      {Error::io(2), R"({"error":{"code":"io","message":"No such file or directory"},"id":4})"},
      {Error::database(5, "database is locked"),
       R"({"error":{"code":"local_state","message":"database is locked"},"id":4})"},
      {Error::json("bad record"), R"({"error":{"code":"local_state","message":"bad record"},"id":4})"},
      {Error::network("connection reset by the host"),
       R"({"error":{"code":"offline","message":"Network request failed"},"id":4})"},
      {Error::api("not_found", 404), R"({"error":{"code":"not_found","message":"not_found"},"id":4})"},
      {Error::invalid("Missing string space"),
       R"({"error":{"code":"invalid","message":"Missing string space"},"id":4})"},
      {Error::verification("size differs"),
       R"({"error":{"code":"verification_failed","message":"Content verification failed: size differs"},"id":4})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_answer(4, c.error).dump(), c.answer);
  }
  // The result's own members are sorted as well: b, a goes in and a, b comes out.
  EXPECT_EQ(success_answer("q", json{{"b", 1}, {"a", 2}}).dump(), R"({"id":"q","result":{"a":2,"b":1}})");
  EXPECT_EQ(queue_full_answer(9).dump(),
            R"({"error":{"code":"timeout","message":"Transfer queue full; retry later"},"id":9})");
  EXPECT_EQ(resync_notice().dump(), R"({"event":"status","resync":true})");
}

TEST(InlineMethods, AreTheTenCheapReadsByExactName) {
  // The names are written out again, not taken from is_inline, so removing or renaming one there
  // fails here.
  for (const char* m : {"hello", "status", "item", "items", "list", "pins", "folders", "changes",
                        "web_url", "settings_get"}) {
    EXPECT_TRUE(is_inline(m)) << m;
  }
  // The first two differ from "status" just by a capital and by a trailing space, which shows that
  // names are neither folded nor trimmed. An empty or unknown name is not inline either.
  for (const char* m : {"Status", "status ", "pause", "resume", "settings_set", "fetch", "folder_add",
                        "thumbnails", "", "no_such_method"}) {
    EXPECT_FALSE(is_inline(m)) << m;
  }
}

TEST(ParamReaders, ReadTheirMembersOrFailWithTheirTexts) {
  // The parser stores 10 and 18446744073709551615, which is 2^64-1, as unsigned, -1 as signed and
  // 10.0 as a float. That stored type decides what the number reader accepts.
  json p = json::parse(R"({"n":10,"big":18446744073709551615,"neg":-1,"f":10.0,"s":"10",
      "e":"","version":0,"ids":["a","b","a"]})");
  EXPECT_EQ(param::number(p, "n").value(), 10u);
  EXPECT_EQ(param::number(p, "big").value(), 18446744073709551615u);
  // In turn: a negative value, a float although it is whole, digits in a string, and no member at
  // all. None is converted, and the four share one text.
  for (const char* name : {"neg", "f", "s", "missing"}) {
    EXPECT_EQ(param::number(p, name).error(), Error::invalid(std::string("Missing number ") + name));
  }
  EXPECT_EQ(param::string(p, "s").value(), "10");
  EXPECT_EQ(param::string(p, "e").value(), "");
  for (const char* name : {"n", "missing"}) {
    EXPECT_EQ(param::string(p, name).error(), Error::invalid(std::string("Missing string ") + name));
  }
  // An array and a null have no members, so they fail just as an object without the name does.
  EXPECT_EQ(param::number(json::array({1}), "n").error(), Error::invalid("Missing number n"));
  EXPECT_EQ(param::string(json(), "space").error(), Error::invalid("Missing string space"));

  // Version 0 is a value of its own and must not be confused with no version.
  EXPECT_EQ(param::version(p).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(param::version(json::object()).value(), std::nullopt);
  EXPECT_EQ(param::version(json{{"version", nullptr}}).value(), std::nullopt);
  EXPECT_EQ(param::version(json(5)).value(), std::nullopt);  // not an object: no members
  // A version that is present but of the wrong type is an error and is not taken for an absent
  // one, so a client's mistake does not pass as a request without a version.
  for (const char* bad : {R"({"version":-1})", R"({"version":1.0})", R"({"version":"3"})",
                          R"({"version":[1]})"}) {
    EXPECT_EQ(param::version(json::parse(bad)).error(),
              Error::invalid("version must be a content version integer or null"))
        << bad;
  }

  // The list has exactly as many entries as allowed; the repeated "a" counts towards the limit and
  // is kept.
  EXPECT_EQ(param::item_ids(p, 3).value(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(param::item_ids(json{{"ids", json::array()}}, 32).value(), std::vector<std::string>{});
  json ids32 = json{{"ids", json::array()}};
  // Fills the list to the limit of 32, which must pass; the entry added afterwards makes 33 and
  // must fail.
  for (int i = 0; i < 32; ++i) ids32["ids"].push_back("id" + std::to_string(i));
  EXPECT_EQ(param::item_ids(ids32, 32).value().size(), 32u);
  ids32["ids"].push_back("one more");
  EXPECT_EQ(param::item_ids(ids32, 32).error(), Error::invalid("ids must contain at most 32 strings"));
  // A null has size 0 and the object size 1, far below 1000, so it is the type that is refused
  // here, with the text that names the limit.
  for (const char* bad : {R"({})", R"({"ids":null})", R"({"ids":"a"})", R"({"ids":{"a":1}})"}) {
    EXPECT_EQ(param::item_ids(json::parse(bad), 1000).error(),
              Error::invalid("ids must contain at most 1000 strings"))
        << bad;
  }
  // Three entries pass the limit of 5; reading then stops at the 1, and the "a" already read is
  // dropped with the failed result.
  EXPECT_EQ(param::item_ids(json::parse(R"({"ids":["a",1,null]})"), 5).error(),
            Error::invalid("ids must be strings"));
}

}  // namespace
}  // namespace noreth::ipc
