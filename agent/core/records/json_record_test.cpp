// The quick reading of compact text must give what the long way gives, for every text.
#include "agent/core/records/json_record.hpp"

#include <gtest/gtest.h>

#include "agent/core/records/node.hpp"
#include "agent/core/records/record_fields.hpp"

namespace noreth {
namespace {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> count;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Every kind of field a record may have.
struct Sample {
  std::string text;
  bool flag = false;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  __int128 wide = 0;
  std::optional<std::string> maybe;
  // The default is not empty, so a field that was absent can be told from one read as "".
  std::string kept = "default";
  // A default other than 0 shows whether an absent field kept its value or was overwritten.
  std::uint64_t nullable = 7;
  std::vector<std::string> list;
  Inner inner;
  std::optional<Inner> extra;
  std::optional<std::string> last;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace
}  // namespace noreth

namespace noreth::jsonio {

template <>
struct RecordInfo<Inner> {
  static constexpr std::string_view name = "Inner";
  // The array form may leave off count: both ["n"] and ["n",1] are long enough.
  static constexpr std::size_t min_positional = 1;
  static constexpr auto fields =
      std::make_tuple(field("name", &Inner::name), field("count", &Inner::count, kOptional));
};

template <>
struct RecordInfo<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr std::size_t min_positional = 2;
  // The order here is the order of writing, of the quick reading and of array positions, so moving
  // a field changes all three. With two required fields first, an array may hold 2 to 12 elements.
  // The alias old_kept is known to the long way alone, and last is the one field whose key
  // disappears when it is none.
  static constexpr auto fields = std::make_tuple(
      field("text", &Sample::text), field("flag", &Sample::flag),
      field("small", &Sample::small, kOptional), field("big", &Sample::big, kOptional),
      field("wide", &Sample::wide, kOptional), field("maybe", &Sample::maybe, kOptional),
      field("kept", &Sample::kept, kOptional, kWriteNull, {"old_kept"}),
      field("nullable", &Sample::nullable, kNullable), field("list", &Sample::list, kOptional),
      field("inner", &Sample::inner, kOptional), field("extra", &Sample::extra, kOptional),
      field("last", &Sample::last, kOptional, kLeaveOut));
};

}  // namespace noreth::jsonio

namespace noreth {
namespace {

// The long way alone: the document, then the record reader.
template <class T>
Result<T> long_way(std::string_view text) {
  auto v = jsonio::parse(text);
  if (!v) return fail(std::move(v).error());
  return jsonio::read<T>(*v);
}

// Runs both readings on one text and compares the outcome, then the value or the message. Since
// read_text falls back to the long way whenever the quick reading refuses, a difference means the
// quick reading took a text it should have left alone, or read it differently.
template <class T>
void expect_same(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const Result<T> quick = jsonio::read_text<T>(text);
  const Result<T> slow = long_way<T>(text);
  // The branch below looks at quick alone, which is sound only once both are known to agree. A
  // failure here leaves this helper, and the caller goes on with its next text.
  ASSERT_EQ(quick.has_value(), slow.has_value());
  if (quick) {
    EXPECT_TRUE(*quick == *slow);
  } else {
    EXPECT_EQ(quick.error().display(), slow.error().display());
  }
}

TEST(CompactReadingTest, WrittenTextsReadBackAsTheLongWayReadsThem) {
  Sample full;
  full.text = "na\xc3\xafve \xe2\x82\xac";
  full.flag = true;
  full.small = 4294967295u;
  full.big = 18446744073709551615ull;
  // Minus 2 to the power 100 has 31 digits, within the 38 the quick reading takes.
  full.wide = -(static_cast<__int128>(1) << 100);
  full.maybe = "m";
  full.kept = "";
  full.nullable = 0;
  full.list = {"a", "", "c"};
  full.inner = Inner{"i", 0};
  // A none count is written as null, not left out, so this covers null inside a nested record.
  full.extra = Inner{"e", std::nullopt};
  full.last = "l";
  Sample escaped = full;
  // The quick reading refuses a backslash, so the escapes in this text send it the long way.
  escaped.text = "quote \" back \\ tab \t nl \n ctl \x01";
  Sample wide = full;
  // This value has 38 digits, the longest the quick reading accepts.
  wide.wide = (static_cast<__int128>(1) << 126) + 12345;
  for (const Sample& s : {Sample{}, full, escaped, wide}) {
    const std::string text = jsonio::write_text(s);
    SCOPED_TRACE(text);
    const Result<Sample> read = jsonio::read_text<Sample>(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // Comparing with the source catches a fault that both readings would share, which expect_same
    // alone would miss.
    EXPECT_TRUE(*read == s);
    expect_same<Sample>(text);
  }
  Node node;
  node.id = "n";
  node.name = "x";
  node.kind = "file";
  node.size = 5;
  node.device_id = "d";
  expect_same<Node>(node.to_text());
  expect_same<std::optional<Node>>("null");
  expect_same<std::optional<Node>>(node.to_text());
}

TEST(CompactReadingTest, OtherTextsGiveTheLongWaysOutcome) {
  // An object left open with both required fields in place, so each tail alone decides the
  // outcome; the empty tail leaves it unclosed.
  const std::string head = R"({"text":"t","flag":false)";
  // The wide rows sit at the edges of the signed 128-bit range; their 39 digits exceed the quick
  // reading's limit even where the value fits. Order matters to the quick reading too: with big
  // before small, it passes over small, reads big, then finds a comma where it needs the closing
  // brace and gives up, while the long way takes keys in any order.
  const std::vector<std::string> tails = {
      "}",
      R"(,"small":0,"big":1,"wide":-5,"maybe":null,"kept":"k","nullable":3,"list":[],"inner":{"name":"n"},"extra":null,"last":null})",
      R"(,"wide":170141183460469231731687303715884105727})",
      R"(,"wide":170141183460469231731687303715884105728})",
      R"(,"wide":-170141183460469231731687303715884105728})",
      R"(,"wide":-0})",
      R"(,"wide":01})",
      R"(,"wide":1.0})",
      R"(,"wide":1e3})",
      R"(,"small":4294967296})",
      R"(,"big":18446744073709551616})",
      R"(,"big":-1})",
      R"(,"maybe":"\u0041"})",
      R"(,"maybe":"a\"b"})",
      "\x2c\"maybe\":\"\xff\"}",
      "\x2c\"maybe\":\"\xc0\x80\"}",
      "\x2c\"maybe\":\"\xed\xa0\x80\"}",
      "\x2c\"maybe\":\"a\tb\"}",
      R"(,"nullable":null})",
      R"(,"kept":null})",
      R"(,"old_kept":"k"})",
      R"(,"kept":"a","kept":"b"})",
      R"(,"big":1,"small":2})",
      R"(,"unknown":1})",
      R"(,"list":["a",1]})",
      R"(,"list":["a",]})",
      R"(,"inner":{"count":1}})",
      R"(,"inner":["n",1]})",
      R"(,"extra":{"name":"e","count":null}})",
      R"(,"last":"l"})",
      R"(,"flag":true})",
      "} ",
      "}x",
      " }",
      "",
  };
  for (const std::string& tail : tails) expect_same<Sample>(head + tail);
  // Whole texts that do not share the head: a missing required field, the shortest array allowed,
  // wrong types, a broken literal and values that are not a Sample.
  for (const char* text : {R"({"flag":true})", R"(["t",true])", R"({"text":"t","flag":1})",
                           R"({"text":"t","flag":tru})", "null", "[]", "{}"}) {
    expect_same<Sample>(text);
  }
}

}  // namespace
}  // namespace noreth

namespace noreth {
namespace {

// Strings are looked through several bytes at a time: a byte that ends or refuses the quick
// reading (a quote, an escape, a control character, a byte above 0x7f, valid UTF-8 or not) is
// met at every place in strings of every length around a word, as is a plain byte next to those
// limits.
TEST(CompactReadingTest, StringsWithEveryKindOfByteAtEveryPlace) {
  // clang-format off
  const std::vector<std::string> bytes = {
      "\\\"", "\\\\", "\\n",                          // escapes
      "\x01", "\x1f", "\t",                          // control characters
      " ", "!", "#", "[", "]", "~", "\x7f",          // plain, beside the limits
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",  // UTF-8
      "\x80", "\xff", "\xc0\x80"};                   // not UTF-8
  // clang-format on
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::string& b : bytes) {
        // The special bytes take the place of one plain character. With length 9 and at 7, seven
        // letters come first, so a sequence of several bytes starts in the last place of the first
        // eight-byte word and runs into the next.
        const std::string text = std::string(at, 'a') + b + std::string(length - at - 1, 'z');
        expect_same<Sample>(R"({"text":")" + text + R"(","flag":false})");
        // Here only two bytes follow the string, so its tail is often too short for a whole word
        // and is read byte by byte. In the text above, 15 bytes follow, and a word can reach past
        // the closing quote.
        expect_same<Sample>(R"({"text":"t","flag":false,"maybe":")" + text + R"("})");
      }
    }
    // Cut short: no closing quote.
    expect_same<Sample>(R"({"text":")" + std::string(length, 'a'));
  }
  // These 36 characters fill four whole words; the fifth holds 6789 and the closing quote, so the
  // byte loop finishes it. The result is checked against the known text, not against the other
  // reading.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  const Result<Sample> read =
      jsonio::read_text<Sample>(R"({"text":")" + plain + R"(","flag":true})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, plain);
}

}  // namespace
}  // namespace noreth
