#include "agent/core/records/json_value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace noreth::jsonio {
namespace {

TEST(JsonValueTest, ObjectKeepsKeyOrderAndRepeats) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const auto* obj = v->object();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 3u);
  EXPECT_EQ((*obj)[0].first, "b");
  EXPECT_EQ((*obj)[1].first, "a");
  EXPECT_EQ((*obj)[2].first, "b");
}

TEST(JsonValueTest, TextMustHoldOneValueAndOnlyWhitespaceAfterIt) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{} \n\t ", true}, {"  [1]", true}, {"{} x", false},    {"{}{}", false},
      {"", false},        {"nul", false},  {"\"a\" 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!v) {
      EXPECT_EQ(v.error().kind(), Error::Kind::Json);
      EXPECT_NE(v.error().display().find("line 1"), std::string::npos) << v.error().display();
    }
  }
}

TEST(JsonValueTest, NumbersKeepTheirClass) {
  struct Case {
    const char* text;
    bool is_unsigned;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    std::uint64_t n = 0;
    EXPECT_EQ(v->unsigned_integer(n), c.is_unsigned);
    if (c.is_unsigned) {
      EXPECT_EQ(n, c.value);
    }
  }
}

TEST(JsonValueTest, FromParsedValueAcceptsSignedNonNegativeIntegers) {
  auto v = from_json(nlohmann::json(5));  // stored by nlohmann as a signed integer
  ASSERT_TRUE(v.has_value());
  std::uint64_t n = 0;
  EXPECT_TRUE(v->unsigned_integer(n));
  EXPECT_EQ(n, 5u);
  auto neg = from_json(nlohmann::json(-5));
  ASSERT_TRUE(neg.has_value());
  EXPECT_FALSE(neg->unsigned_integer(n));
}

TEST(JsonValueTest, DeepNestingIsRefused) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deep).has_value());
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());

  nlohmann::json j = nlohmann::json::array();
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) j = nlohmann::json::array({j});
  EXPECT_FALSE(from_json(j).has_value());
}

// Arrays and objects nested `levels` deep, alternating, with a number at the bottom.
std::string nested(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "1" + close;
}

// Arrays nested `levels` deep, each holding first a string of closing brackets and escapes.
std::string nested_with_strings(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += R"(["\"]}\\]",)";
    close += "]";
  }
  return open + "1" + close;
}

TEST(JsonValueTest, DocumentsOfOutsideTextAreHeldToTheSameNesting) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;    // the nesting error
    bool discarded;  // not JSON
  };
  const Case cases[] = {
      {"a plain value", "[1,{\"a\":null}]", false, false},
      {"the deepest nesting taken", nested(kMaxDepth), false, false},
      {"one level more", nested(kMaxDepth + 1), true, false},
      {"a hundred thousand levels", std::string(100'000, '[') + std::string(100'000, ']'), true,
       false},
      {"deep but never closed", std::string(100'000, '['), true, false},
      {"closers in strings taken as text", nested_with_strings(kMaxDepth), false, false},
      {"closers in strings, one level more", nested_with_strings(kMaxDepth + 1), true, false},
      {"not JSON before it is deep", "{\"a\":x" + nested(kMaxDepth + 1), false, true},
      {"not JSON", "{\"a\":", false, true},
      {"empty", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_document(c.text);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::json("nesting deeper than 128 levels"));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->is_discarded(), c.discarded);
    if (!c.discarded) {
      EXPECT_EQ(*r, nlohmann::json::parse(c.text));
      EXPECT_TRUE(from_json(*r).has_value());  // what is taken can be walked
    }
  }
}

TEST(JsonValueTest, InvalidUtf8InTextIsRefused) {
  EXPECT_FALSE(parse("\"\xff\"").has_value());
}

TEST(TextWriterTest, CompactTextWithMinimalEscapes) {
  TextWriter w;
  w.begin_object()
      .key("s")
      .string("q\"b\\n\n\t\x01\x7f é")
      .key("n")
      .unsigned_integer(18446744073709551615ull)
      .key("a")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\x7f é\",\"n\":18446744073709551615,"
            "\"a\":[true,null,{}]}");
  // nlohmann reads back exactly what was written.
  auto back = nlohmann::json::parse(w.text());
  EXPECT_EQ(back["s"], "q\"b\\n\n\t\x01\x7f é");
}

// Each text alone, at the edges between the ones written as they are and the others.
TEST(TextWriterTest, EachTextIsWrittenByTheSameRules) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 0-9 ~!", R"("plain text 0-9 ~!")"},
      {" ", R"(" ")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\x1f", R"("\u001f")"},
      {"tab\t", R"("tab\t")"},
      {"\xff", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    TextWriter w;
    w.string(c.text);
    EXPECT_EQ(w.text(), c.written);
    TextWriter k;
    k.begin_object().key(c.text).null().end_object();
    EXPECT_EQ(k.text(), "{" + std::string(c.written) + ":null}");
  }
}

// The thread's lent writer over texts in turn (one larger than the room it keeps), with a text
// begun inside each and one left unfinished: every text comes out whole and alone.
TEST(TextWriterTest, LentWritersHandOutEachTextAlone) {
  const std::string large(100'000, 'x');
  const std::string_view values[] = {"first", large, "after the large one", ""};
  for (std::string_view v : values) {
    SCOPED_TRACE(v.size());
    LentWriter outer;
    outer->begin_array().string(v);
    {
      LentWriter inner;
      inner->begin_object().key("k").string("inner").end_object();
      EXPECT_EQ(inner.text(), R"({"k":"inner"})");
    }
    outer->null().end_array();
    EXPECT_EQ(outer.text(), "[\"" + std::string(v) + "\",null]");
  }
  {
    LentWriter unfinished;
    unfinished->begin_object().key("left");
  }
  LentWriter next;
  next->null();
  EXPECT_EQ(next.text(), "null");
}

TEST(TextWriterTest, BadUtf8BytesAreReplaced) {
  TextWriter w;
  w.string(
      "a\xff"
      "b\xc3");
  EXPECT_EQ(w.text(),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

TEST(MemberUnsignedTest, ReadsOnlyAPlainWholeNumberOfAKeyGivenOnce) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {R"({"id":"a","version":7,"name":"x"})", 7},
      {R"( { "version" : 0 } )", 0},
      {R"({"version":18446744073709551615})", 18446744073709551615ull},
      // Strings, nesting and brackets inside strings are passed over; nested keys do not count.
      {R"({"a":{"version":1,"b":[1,{"c":"]}"}]},"s":"\"version\":9","version":3})", 3},
      {R"({"a":{"version":1}})", std::nullopt},
      // Anything but a plain whole number of 64 bits.
      {R"({"version":18446744073709551616})", std::nullopt},
      {R"({"version":-1})", std::nullopt},
      {R"({"version":1.0})", std::nullopt},
      {R"({"version":1e3})", std::nullopt},
      {R"({"version":01})", std::nullopt},
      {R"({"version":"7"})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      // A repeated or escaped key, or a text that is not one sound object.
      {R"({"version":1,"version":2})", std::nullopt},
      {R"({"vers\u0069on":1})", std::nullopt},
      {R"({"version":1)", std::nullopt},
      {R"({"version":1}{})", std::nullopt},
      {R"({"version":1,"a":[1})", std::nullopt},
      {R"({"version":1,"a":"x)", std::nullopt},
      {R"({"version":1,"a":"\q"})", std::nullopt},
      {"{\"version\":1,\"a\":\"\x01\"}", std::nullopt},
      {R"([{"version":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(member_unsigned(c.text, "version"), c.expected);
  }
}

// The members of an object as written, each once per appearance, and the plain readings of
// single values; anything unusual is left to the long way.
TEST(ScanMembersTest, MembersAndPlainValues) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto collect = [&](std::string_view key, std::string_view raw) {
    seen.emplace_back(std::string(key), std::string(raw));
  };
  EXPECT_TRUE(scan_members(R"( {"a" : 1, "b":{"c":[1,"}"]},"a":"x\"y"} )", collect));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"a", "1"}, {"b", R"({"c":[1,"}"]})"}, {"a", R"("x\"y")"}}));
  for (const char* unsound : {R"({"a\u0062":1})", R"({"a":1)", R"({"a":1}x)", "[1]", "",
                              "{\"a\":\"x\ny\"}", "{\"a\x01\":1}", R"({"a":"x)",
                              R"({"a":"x\q"})", R"({"a":"x\")"}) {
    EXPECT_FALSE(scan_members(unsound, collect)) << unsound;
  }
  // Numbers and literals as written, whatever their letters' case.
  seen.clear();
  EXPECT_TRUE(scan_members(R"({"e":-1.5E+3,"t":true,"n":null,"s":"a\\","x":"é/"})", collect));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"e", "-1.5E+3"},
                                                                     {"t", "true"},
                                                                     {"n", "null"},
                                                                     {"s", R"("a\\")"},
                                                                     {"x", R"("é/")"}}));

  struct Text {
    const char* raw;
    std::optional<std::string_view> expected;
  };
  for (const Text& c : {Text{R"("plain")", "plain"}, Text{R"("")", ""},
                        Text{R"("caf\u00e9")", std::nullopt}, Text{"7", std::nullopt},
                        Text{"null", std::nullopt}, Text{R"("a" )", "a"},
                        Text{"\"a\tb\"", std::nullopt}, Text{R"("ab\"c")", std::nullopt},
                        Text{R"("a\\")", std::nullopt}, Text{R"("a)", std::nullopt}}) {
    EXPECT_EQ(plain_string(c.raw), c.expected) << c.raw;
  }
  struct Number {
    const char* raw;
    std::optional<std::int64_t> expected;
  };
  for (const Number& c :
       {Number{"0", 0}, Number{"-12", -12}, Number{"9223372036854775807", INT64_MAX},
        Number{"-9223372036854775808", INT64_MIN}, Number{"9223372036854775808", std::nullopt},
        Number{"01", std::nullopt}, Number{"-", std::nullopt}, Number{"1.0", std::nullopt},
        Number{"1e2", std::nullopt}, Number{"true", std::nullopt}, Number{"\"1\"", std::nullopt}}) {
    EXPECT_EQ(plain_integer(c.raw), c.expected) << c.raw;
  }
}

// The members of one inner object are told on the way through the outer one: as the outer
// member's raw text, and member by member; a value of any other kind is only told as raw text.
TEST(ScanMembersTest, AnInnerObjectIsToldOnTheWay) {
  using Seen = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    bool sound;
    Seen outer, inner;
  };
  const std::vector<Case> cases{
      {R"({"a":1,"in":{"b":"x","c":{"in":2},"b":[3]},"d":"y"})",
       true,
       {{"a", "1"}, {"in", R"({"b":"x","c":{"in":2},"b":[3]})"}, {"d", R"("y")"}},
       {{"b", R"("x")"}, {"c", R"({"in":2})"}, {"b", "[3]"}}},
      {R"( { "in" : { } , "in" : { "e" : null } } )",
       true,
       {{"in", "{ }"}, {"in", R"({ "e" : null })"}},
       {{"e", "null"}}},
      {R"({"in":[{"b":1}],"x":{"b":2}})", true, {{"in", R"([{"b":1}])"}, {"x", R"({"b":2})"}}, {}},
      {R"({"in":"{\"b\":1}","inner":{"b":2}})",
       true,
       {{"in", R"("{\"b\":1}")"}, {"inner", R"({"b":2})"}},
       {}},
      {R"({"in":null})", true, {{"in", "null"}}, {}},
      {R"({"in":{"b\u0062":1}})", false, {}, {}},
      {R"({"in":{"b":1})", false, {{"in", R"({"b":1})"}}, {{"b", "1"}}},
      {R"({"in":{"b":1,}})", false, {}, {{"b", "1"}}},
      {R"({"in":{"b":1}}x)", false, {{"in", R"({"b":1})"}}, {{"b", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Seen outer, inner;
    const bool sound = scan_members(
        c.text, "in",
        [&](std::string_view key, std::string_view raw) {
          outer.emplace_back(std::string(key), std::string(raw));
        },
        [&](std::string_view key, std::string_view raw) {
          inner.emplace_back(std::string(key), std::string(raw));
        });
    EXPECT_EQ(sound, c.sound);
    EXPECT_EQ(outer, c.outer);
    EXPECT_EQ(inner, c.inner);
    // Whether the text is sound does not depend on the inner object being told.
    if (c.sound) {
      EXPECT_TRUE(scan_members(c.text, [](std::string_view, std::string_view) {}));
    }
  }
}

// A string's contents are told plain or not, and where they end, wherever the byte that
// matters stands: at each place of texts long enough to be read in several words, before,
// across and after word boundaries.
TEST(ScanMembersTest, EveryPlaceInALongStringIsLookedAt) {
  struct Byte {
    std::string text;  // put in place of one filler byte
    bool sound;        // scan_members takes the object
    bool plain;        // plain_string gives the contents
  };
  const std::vector<Byte> bytes{
      {"\\n", true, false},    // an escape
      {"\\\"", true, false},   // an escaped quotation mark
      {"\\\\", true, false},   // an escaped backslash
      {"\\q", false, false},   // not an escape
      {"\x01", false, false},  // control characters
      {"\x1f", false, false}, {"\t", false, false},     {" ", true, true},  // the lowest plain byte
      {"\x7f", true, true},   {"\xc3\xa9", true, true},                     // UTF-8
      {"\xff", true, true},   {"!", true, true},  // next to the quotation mark and the backslash
      {"#", true, true},      {"[", true, true},        {"]", true, true},
  };
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const Byte& b : bytes) {
        std::string contents(length, 'x');
        contents.replace(at, 1, b.text);
        const std::string raw = "\"" + contents + "\"";
        const std::string object = "{\"k\":" + raw + ",\"z\":1}";
        SCOPED_TRACE(object);
        std::vector<std::pair<std::string, std::string>> seen;
        const bool sound = scan_members(object, [&](std::string_view key, std::string_view value) {
          seen.emplace_back(std::string(key), std::string(value));
        });
        EXPECT_EQ(sound, b.sound);
        if (b.sound) {
          EXPECT_EQ(seen,
                    (std::vector<std::pair<std::string, std::string>>{{"k", raw}, {"z", "1"}}));
        }
        EXPECT_EQ(plain_string(raw),
                  b.plain ? std::optional<std::string_view>(contents) : std::nullopt);
        // As a key the same holds, save that a key with an escape is not taken.
        const std::string keyed = "{" + raw + ":1}";
        EXPECT_EQ(scan_members(keyed, [](std::string_view, std::string_view) {}), b.plain);
      }
    }
  }
}

}  // namespace
}  // namespace noreth::jsonio
