/*
 * Pins down the JSON behaviour of the folder records: exact output text, exact failure messages
 * and, for the text form, the line and column of a failure. Most tests are tables of inputs with
 * the expected message, run in a loop where outcome() reduces a read result to one string.
 * FolderOptions and Direction inputs go through both the value reader and the text reader, so a
 * difference between the two forms shows up side by side. Accepted records are also written and
 * read back, and must compare equal to what was written. The expected strings are compared
 * literally, so a change of key order, wording or position in the records code needs a matching
 * change here.
 */
#include "agent/core/folders/records.hpp"

#include <gtest/gtest.h>

namespace noreth {
namespace {

using nlohmann::json;

// Keys stand in declared order, and the absent size limit is written as null rather than left out.
// The folder round trip embeds this text as well, so a new option changes both expectations.
constexpr std::string_view kDefaultOptions =
    R"({"direction":"two_way","keepDeleted":false,"skip":{"system":true,"temp":true,)"
    R"("developer":true,"packages":true},"maxFileBytes":null,"patterns":[],"notify":"errors"})";

// Doubles as a template: other tests replace the first "target", six characters long, with the key
// they send. The aliases are part of the message, listed right after the name they stand for.
constexpr std::string_view kUnknownTarget =
    "unknown field `target`, expected one of `direction`, `keepDeleted`, `keep_deleted`, "
    "`skip`, `maxFileBytes`, `max_file_bytes`, `max_file_size`, `patterns`, `notify`";

// The failure message of a read, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // "ok" doubles as the expected message of inputs that must be read, so one table can hold both
  // successes and failures.
  if (r) return "ok";
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A wrong error kind is recorded and the detail is still returned for comparison.
  EXPECT_TRUE(r.error().is(Error::Kind::Json)) << r.error().display();
  return r.error().detail();
}

// Walks one table through both readers: null keys, aliases and partial presets that must be
// accepted, then duplicates, unknown keys and wrong types that must be refused. An unknown key
// inside skip is ignored, as "extra" shows, while one among the options themselves is refused. A
// null skip gives the default presets, yet a null switch inside skip is an error.
TEST(FolderOptionsTest, DefaultsAliasesAndRefusalsInBothForms) {
  struct Case {
    const char* input;
    const char* message;  // of both readers; the text form adds its position
    const char* written;  // the options written back as text, when read
  };
  // Named copies, because the table below stores raw c_str() pointers that stay valid only while
  // these strings live unchanged. A temporary here would leave the cases dangling.
  const std::string defaults(kDefaultOptions);
  const std::string unknown_target(kUnknownTarget);
  // A duplicate is reported under the main key name whichever spellings collide: max_file_bytes
  // with max_file_size still names maxFileBytes. A limit of 0 is kept as 0 and is distinct from
  // null, which means no limit.
  const Case cases[] = {
      {"{}", "ok", defaults.c_str()},
      {R"({"direction":null,"keepDeleted":null,"skip":null,"maxFileBytes":null,"patterns":null,"notify":null})",
       "ok", defaults.c_str()},
      {R"({"keep_deleted":true})", "ok",
       R"({"direction":"two_way","keepDeleted":true,"skip":{"system":true,"temp":true,"developer":true,"packages":true},"maxFileBytes":null,"patterns":[],"notify":"errors"})"},
      {R"({"max_file_size":500})", "ok",
       R"({"direction":"two_way","keepDeleted":false,"skip":{"system":true,"temp":true,"developer":true,"packages":true},"maxFileBytes":500,"patterns":[],"notify":"errors"})"},
      {R"({"max_file_bytes":0,"direction":"backup","patterns":["*.log"],"notify":"off"})", "ok",
       R"({"direction":"backup","keepDeleted":false,"skip":{"system":true,"temp":true,"developer":true,"packages":true},"maxFileBytes":0,"patterns":["*.log"],"notify":"off"})"},
      {R"({"skip":{"temp":false,"extra":[1,{"a":null}]}})", "ok",
       R"({"direction":"two_way","keepDeleted":false,"skip":{"system":true,"temp":false,"developer":true,"packages":true},"maxFileBytes":null,"patterns":[],"notify":"errors"})"},
      {R"({"keepDeleted":true,"keep_deleted":true})", "duplicate field `keepDeleted`", nullptr},
      {R"({"maxFileBytes":1,"max_file_size":2})", "duplicate field `maxFileBytes`", nullptr},
      {R"({"max_file_bytes":1,"max_file_size":2})", "duplicate field `maxFileBytes`", nullptr},
      {R"({"target":"/x"})", unknown_target.c_str(), nullptr},
      {R"({"skip":{"temp":null}})", "invalid type: null, expected a boolean", nullptr},
      {R"({"direction":"Backup"})",
       "unknown variant `Backup`, expected one of `two_way`, `backup`, `download`", nullptr},
      {R"({"maxFileBytes":-1})", "invalid value: integer `-1`, expected u64", nullptr},
      {R"({"maxFileBytes":1.5})", "invalid type: floating point `1.5`, expected u64", nullptr},
      {R"({"keepDeleted":"yes"})", "invalid type: string \"yes\", expected a boolean", nullptr},
      {R"({"patterns":"*.log"})", "invalid type: string \"*.log\", expected a sequence", nullptr},
      {R"({"patterns":[1]})", "invalid type: integer `1`, expected a string", nullptr},
      {R"({"skip":[]})", "invalid type: sequence, expected struct SkipPresets", nullptr},
      {R"({"notify":false})", "invalid type: boolean `false`, expected a string", nullptr},
      {"null", "invalid type: null, expected struct FolderOptions", nullptr},
      {"[]", "invalid type: sequence, expected struct FolderOptions", nullptr},
      {R"("x")", "invalid type: string \"x\", expected struct FolderOptions", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // json::parse throws on malformed text, so each input in this table must be well-formed JSON.
    // It also keeps a single entry for a literally repeated key, which is why the duplicates here
    // are made from two different spellings that both survive parsing.
    auto from_value = folders::read_value<FolderOptions>(json::parse(c.input));
    EXPECT_EQ(outcome(from_value), c.message);
    auto from_text = folders::read_text<FolderOptions>(c.input);
    std::string text_message = outcome(from_text);
    // A prefix check, since the text reader appends its position to a failure. On success
    // outcome() gives "ok" with nothing after it, so the same check covers both results.
    EXPECT_TRUE(text_message.starts_with(c.message)) << text_message;
    if (std::string_view(c.message) != "ok") {
      EXPECT_NE(text_message.find(" at line 1 column "), std::string::npos) << text_message;
    }
    // written is null for refused inputs, and the two results are dereferenced only when both
    // reads succeeded. A mismatch already recorded above therefore does not lead to reading a
    // value that is not there.
    if (c.written && from_value && from_text) {
      EXPECT_EQ(folders::write_text(*from_value), c.written);
      EXPECT_EQ(*from_text, *from_value);
      EXPECT_EQ(folders::read_text<FolderOptions>(folders::write_text(*from_text)).value(),
                *from_text);
    }
  }
  EXPECT_EQ(folders::write_text(FolderOptions::defaults()), kDefaultOptions);
}

// Uses inputs with two faults each, so that the one reported reveals the order in which a reader
// visits the keys. Reordering the checks in either reader would change which message clients get.
TEST(FolderOptionsTest, TheFirstFaultFollowsEachFormsKeyOrder) {
  struct Case {
    const char* input;
    const char* value_message;
    const char* text_message;
  };
  // The 6 is the length of "target". The search starts at the front, so it hits the quoted key
  // name at the head of the message.
  const std::string unknown_aaa =
      std::string(kUnknownTarget).replace(std::string(kUnknownTarget).find("target"), 6, "aaa");
  const std::string unknown_zzz =
      std::string(kUnknownTarget).replace(std::string(kUnknownTarget).find("target"), 6, "zzz");
  const std::string bad_variant =
      "unknown variant `sideways`, expected one of `two_way`, `backup`, `download`";
  // The column counts from 1 and points at the last character of the offending token. In {"zzz":1
  // the brace is column 1 and the key with its quotes fills 2 to 6, giving 6; in
  // {"direction":"sideways" the value fills 14 to 23, giving 23.
  const std::string zzz_first = unknown_zzz + " at line 1 column 6";
  const std::string variant_first = bad_variant + " at line 1 column 23";
  const Case cases[] = {
      // The value form sees "direction" before "zzz"; the text form meets "zzz" first.
      {R"({"zzz":1,"direction":"sideways"})", bad_variant.c_str(), zzz_first.c_str()},
      // "aaa" sorts before "direction": the value form fails on it; the text form on direction.
      {R"({"direction":"sideways","aaa":1})", unknown_aaa.c_str(), variant_first.c_str()},
      {R"({"direction":"sideways","skip":{"temp":null}})", bad_variant.c_str(),
       variant_first.c_str()},
      {R"({"skip":{"temp":null},"direction":"sideways"})", bad_variant.c_str(),
       "invalid type: null, expected a boolean at line 1 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Parsing into a json object sorts the keys, so the order written in the input is lost before
    // the value reader runs. Only the text reader can still follow it.
    EXPECT_EQ(outcome(folders::read_value<FolderOptions>(json::parse(c.input))), c.value_message);
    EXPECT_EQ(outcome(folders::read_text<FolderOptions>(c.input)), c.text_message);
  }
}

TEST(FolderOptionsTest, TextFormPlacesFailuresOnLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::string unknown_bogus =
      std::string(kUnknownTarget).replace(std::string(kUnknownTarget).find("target"), 6, "bogus") +
      " at line 2 column 9";
  const Case cases[] = {
      {R"({"keepDeleted":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {"{\n  \"bogus\": 1\n}", unknown_bogus.c_str()},
      {"{\"skip\":\n [true]}", "invalid type: sequence, expected struct SkipPresets at line 2 column 2"},
      {R"({"direction":true})", "expected value at line 1 column 14"},
      {R"({"direction":7})", "expected value at line 1 column 14"},
      {R"({"direction":["backup"]})", "expected value at line 1 column 14"},
      {"  5", "invalid type: integer `5`, expected struct FolderOptions at line 1 column 3"},
      {R"({"maxFileBytes":-12})", "invalid value: integer `-12`, expected u64 at line 1 column 19"},
      {R"({"keepDeleted":true,"keep_deleted":false})", "duplicate field `keepDeleted` at line 1 column 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(folders::read_text<FolderOptions>(c.text)), c.message);
  }
  // Malformed text fails with the reader's own message, placed the same way.
  for (const char* bad : {"{", R"({"notify":"errors")", R"({"notify" "errors"})", "{} x", "{'a':1}"}) {
    // Only the presence of a position is checked, not the wording. The inputs cover an unclosed
    // object, a missing colon, text after the closing brace and single quotes; none contains a
    // line break, so the line must be 1.
    auto r = folders::read_text<FolderOptions>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().detail().find(" at line 1 column "), std::string::npos) << bad;
  }
}

// The two forms word a wrong type differently: the value reader names what it found, while the
// text reader stops at the first character with "expected value". Names are case-sensitive, so
// "Download" is refused, at column 10 because the quotes count as part of the token.
TEST(DirectionTest, BothFormsAndTheirTypeMessages) {
  struct Case {
    json value;
    const char* value_message;
    const char* text_message;
  };
  const Case cases[] = {
      {"two_way", "ok", "ok"},
      {"backup", "ok", "ok"},
      {"download", "ok", "ok"},
      {"Download",
       "unknown variant `Download`, expected one of `two_way`, `backup`, `download`",
       "unknown variant `Download`, expected one of `two_way`, `backup`, `download` at line 1 "
       "column 10"},
      {true, "invalid type: boolean `true`, expected string or map", "expected value at line 1 column 1"},
      {3, "invalid type: integer `3`, expected string or map", "expected value at line 1 column 1"},
      {2.5, "invalid type: floating point `2.5`, expected string or map",
       "expected value at line 1 column 1"},
      {json::array(), "invalid type: sequence, expected string or map",
       "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(outcome(folders::read_value<Direction>(c.value)), c.value_message);
    // Dumping the value gives the text reader the same input as compact JSON, which keeps the
    // columns predictable.
    EXPECT_EQ(outcome(folders::read_text<Direction>(c.value.dump())), c.text_message);
  }
  for (Direction d : {Direction::TwoWay, Direction::Backup, Direction::Download}) {
    EXPECT_EQ(folders::read_text<Direction>(folders::write_text(d)).value(), d);
    EXPECT_EQ(folders::read_value<Direction>(folders::to_value(d)).value(), d);
  }
  EXPECT_EQ(folders::write_text(Direction::Backup), "\"backup\"");
}

// The same record gives two key orders: declared order as text, byte order as a value. One preset
// is switched off so that a reader which ignored the input and returned the defaults would fail
// the round trip.
TEST(SkipPresetsTest, BothForms) {
  SkipPresets p;
  p.developer = false;
  EXPECT_EQ(folders::write_text(p),
            R"({"system":true,"temp":true,"developer":false,"packages":true})");
  EXPECT_EQ(folders::to_value(p).dump(),
            R"({"developer":false,"packages":true,"system":true,"temp":true})");
  EXPECT_EQ(folders::read_text<SkipPresets>(folders::write_text(p)).value(), p);
  EXPECT_EQ(folders::read_value<SkipPresets>(folders::to_value(p)).value(), p);
  EXPECT_EQ(folders::read_value<SkipPresets>(json::object()).value(), SkipPresets{});
  // nlohmann turns a braced list of pairs that start with a string into an object, so this is
  // {"system":1}. A number is not accepted in place of a boolean.
  EXPECT_EQ(outcome(folders::read_value<SkipPresets>(json{{"system", 1}})),
            "invalid type: integer `1`, expected a boolean");
}

// The sorting reaches nested objects too: skip moves to the end of the options, and its own
// switches are reordered with developer first.
TEST(FolderOptionsTest, ValueFormKeepsKeysInByteOrder) {
  FolderOptions o;
  o.max_file_bytes = 9;
  EXPECT_EQ(folders::to_value(o).dump(),
            R"({"direction":"two_way","keepDeleted":false,"maxFileBytes":9,"notify":"errors",)"
            R"("patterns":[],"skip":{"developer":true,"packages":true,"system":true,"temp":true}})");
  EXPECT_EQ(folders::read_value<FolderOptions>(folders::to_value(o)).value(), o);
}

// Null is treated differently from key to key. For kind and options an absent key gives the
// default but null is an error, whereas label, parent_id and node_id take null as none. The
// options are read under their own strict rules, so an unknown key inside them fails the whole
// request.
TEST(FolderAddTest, RequiredKindsDefaultsAndNulls) {
  struct Case {
    json params;
    const char* message;
  };
  const Case cases[] = {
      {{{"kind", "synced"}}, "missing field `path`"},
      {{{"path", nullptr}}, "invalid type: null, expected path string"},
      {{{"path", 5}}, "invalid type: integer `5`, expected path string"},
      {{{"path", "/p"}, {"kind", nullptr}}, "invalid type: null, expected a string"},
      {{{"path", "/p"}, {"options", nullptr}}, "invalid type: null, expected struct FolderOptions"},
      {{{"path", "/p"}, {"options", {{"target", "x"}}}}, kUnknownTarget.data()},
      {{{"path", "/p"}, {"label", 1}}, "invalid type: integer `1`, expected a string"},
      {json::array(), "invalid type: sequence, expected struct FolderAdd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(outcome(folders::read_value<FolderAdd>(c.params)), c.message);
  }

  // "space" is not a key of this record and must pass without error, because a caller may send its
  // own parameters in the same object.
  auto bare = folders::read_value<FolderAdd>(
      {{"path", "/home/u/Docs"}, {"space", "s1"}, {"label", nullptr}, {"node_id", nullptr}});
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_EQ(bare->path, "/home/u/Docs");
  EXPECT_EQ(bare->kind, mirrored::synced_kind());
  EXPECT_EQ(bare->options, FolderOptions::defaults());
  // Tests presence rather than content: an optional holding an empty string would count as set and
  // fail here.
  EXPECT_FALSE(bare->label || bare->parent_id || bare->node_id);

  // A kind other than the default is passed along with every optional key, to show that given
  // values replace the defaults.
  auto full = folders::read_value<FolderAdd>({{"path", "/p"},
                                              {"kind", "backup"},
                                              {"options", {{"direction", "backup"}}},
                                              {"label", "Docs"},
                                              {"parent_id", "P"},
                                              {"node_id", "N"}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->options.direction, Direction::Backup);
  EXPECT_EQ(full->label, "Docs");
  EXPECT_EQ(full->parent_id, "P");
  EXPECT_EQ(full->node_id, "N");
}

// Optional keys that are none are omitted rather than written as null, but the reader accepts
// both: "fix":null and a missing fix compare equal. Unknown keys such as "x" are skipped along
// with their values, unlike in the options. An empty path is a valid value and is still written.
TEST(FolderProblemTest, LeavesOutWhatIsNone) {
  FolderProblem plain = FolderProblem::make("a/b", "invalid_name");
  EXPECT_EQ(folders::write_text(plain), R"({"path":"a/b","code":"invalid_name"})");
  EXPECT_EQ(folders::to_value(plain).dump(), R"({"code":"invalid_name","path":"a/b"})");
  FolderProblem full = FolderProblem::make("", "mass_delete", "confirm");
  full.token = "t";
  full.direction = "upload";
  full.files = 40;
  EXPECT_EQ(folders::write_text(full),
            R"({"path":"","code":"mass_delete","fix":"confirm","token":"t","direction":"upload","files":40})");
  EXPECT_EQ(folders::read_text<FolderProblem>(folders::write_text(full)).value(), full);
  // The reason of a failure travels with its problem, in both forms.
  FolderProblem failed = FolderProblem::make("docs/locked", "io", "retry");
  failed.message = "Permission denied";
  EXPECT_EQ(folders::write_text(failed),
            R"({"path":"docs/locked","code":"io","fix":"retry","message":"Permission denied"})");
  EXPECT_EQ(folders::to_value(failed).dump(),
            R"({"code":"io","fix":"retry","message":"Permission denied","path":"docs/locked"})");
  EXPECT_EQ(folders::read_text<FolderProblem>(folders::write_text(failed)).value(), failed);
  // A missing key can only be known once the object ends, so the failure sits on the closing
  // brace, the 12th character of this text.
  EXPECT_EQ(outcome(folders::read_text<FolderProblem>(R"({"path":"a"})")),
            "missing field `code` at line 1 column 12");
  EXPECT_EQ(outcome(folders::read_text<FolderProblem>(R"({"path":null,"code":"c"})")),
            "invalid type: null, expected a string at line 1 column 12");
  EXPECT_EQ(folders::read_text<FolderProblem>(R"({"code":"c","path":"p","fix":null,"x":[]})")
                .value(),
            FolderProblem::make("p", "c"));
}

TEST(FolderProblemTest, TextReaderDecodesEscapesAndRefusesBrokenText) {
  auto escaped = folders::read_text<FolderProblem>(
      " {\"path\" : \"a\\\"b\\\\c\\/\\u00e9\\ud83d\\ude00\\n\",\r\n\"code\":\"c\",\"files\":0} ");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().display();
  EXPECT_EQ(escaped->path, "a\"b\\c/\u00e9\U0001F600\n");
  // files is optional, and an empty optional never equals 0, so this also proves that a written
  // zero is kept apart from an absent count.
  EXPECT_EQ(escaped->files, 0u);
  EXPECT_EQ(folders::read_text<FolderProblem>(folders::write_text(*escaped)).value(), *escaped);

  const char* broken[] = {
      R"({"path":"\ud83d","code":"c"})",           // lone surrogate
      R"({"path":"\q","code":"c"})",               // unknown escape
      "{\"path\":\"a\x01\",\"code\":\"c\"}",  // control character
      "{\"path\":\"\xff\",\"code\":\"c\"}",   // not UTF-8
      R"({"path":"a","code":"c","files":01})",     // leading zero
      R"({"path":"a","code":"c","files":1.})",
      R"({"path":"a","code":"c",})",
      R"({"path":"a" "code":"c"})",
      R"({"path":"a","code":"c"} {})",
      "",
  };
  // The cases differ in where they break, so just the error kind and the presence of a position
  // are required. The empty text counts as a failure as well, not as an empty record.
  for (const char* text : broken) {
    auto r = folders::read_text<FolderProblem>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().is(Error::Kind::Json));
    EXPECT_NE(r.error().detail().find(" at line "), std::string::npos) << r.error().detail();
  }
  // Nesting is limited, whatever the key.
  std::string deep = R"({"path":"a","code":"c","x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  // With the enclosing object the arrays reach depth 201, which must be refused, while depth 101
  // below must be read. Both sit under an ignored key, so skipping an unknown value has to respect
  // the limit too.
  EXPECT_FALSE(folders::read_text<FolderProblem>(deep).has_value());
  std::string shallow = R"({"path":"a","code":"c","x":)" + std::string(100, '[') +
                        std::string(100, ']') + "}";
  EXPECT_TRUE(folders::read_text<FolderProblem>(shallow).has_value());
}

// An empty samples list is still written as [], since the reader refuses a count without that key.
// The failure is placed on the closing brace, column 21.
TEST(SkippedCountTest, AllKeysRequired) {
  SkippedCount c{3, 30, {"a.tmp", "b/c.tmp"}};
  EXPECT_EQ(folders::write_text(c), R"({"files":3,"bytes":30,"samples":["a.tmp","b/c.tmp"]})");
  EXPECT_EQ(folders::read_text<SkippedCount>(folders::write_text(c)).value(), c);
  EXPECT_EQ(outcome(folders::read_text<SkippedCount>(R"({"files":1,"bytes":2})")),
            "missing field `samples` at line 1 column 21");
  // Inserted with skipped_temp first; the output starts with skipped_size because the codes come
  // out in byte order.
  std::map<std::string, SkippedCount> by_code{{"skipped_temp", c}, {"skipped_size", {1, 9, {}}}};
  EXPECT_EQ(folders::to_value(by_code).dump(),
            R"({"skipped_size":{"bytes":9,"files":1,"samples":[]},"skipped_temp":{"bytes":30,"files":3,"samples":["a.tmp","b/c.tmp"]}})");
}

// Leaves pending, uploading and downloading at 0, the options at their defaults, and paused_until
// and transfer at none. The exact text expected in the round trip below depends on these values,
// so changing one means changing both.
Folder sample_folder() {
  Folder f;
  f.id = "f1";
  f.space = "s1";
  f.kind = "synced";
  f.path = "/home/u/Docs";
  f.drive_node = "N";
  f.label = "Docs";
  f.state = "idle";
  f.files = 2;
  f.bytes = 20;
  f.problems = {FolderProblem::make("x", "name_conflict", "rename")};
  f.skipped = {{"skipped_temp", {1, 4, {"a~"}}}};
  f.last_synced = "2024-05-01T10:00:00Z";
  return f;
}

// Absent values are written in two ways: paused_until appears as null, while transfer is left out
// entirely. Reading back must restore none for each.
TEST(FolderViewTest, TextRoundTripAndStoredDefaults) {
  Folder f = sample_folder();
  std::string text = folders::write_text(f).value();
  EXPECT_EQ(text,
            R"({"id":"f1","space":"s1","kind":"synced","path":"/home/u/Docs","drive_node":"N",)"
            R"("label":"Docs","options":)" + std::string(kDefaultOptions) +
                R"(,"state":"idle","files":2,"bytes":20,"pending":0,"uploading":0,)"
                R"("downloading":0,"problems":[{"path":"x","code":"name_conflict","fix":"rename"}],)"
                R"("skipped":{"skipped_temp":{"files":1,"bytes":4,"samples":["a~"]}},)"
                R"("last_synced":"2024-05-01T10:00:00Z","paused_until":null})");
  EXPECT_EQ(folders::read_text<Folder>(text).value(), f);

  // The members not named keep their defaults, so the round trip also covers a partly filled
  // transfer.
  f.transfer = Transfer{.up_bps = 5, .up_bytes_left = 100, .up_files_left = 1, .eta_seconds = 20};
  EXPECT_EQ(folders::read_text<Folder>(folders::write_text(f).value()).value(), f);

  // Without skipped, last_synced, paused_until and transfer.
  const std::string stored =
      R"({"id":"f1","space":"s1","kind":"synced","path":"/p","drive_node":"N","label":"L",)"
      R"("options":{},"state":"idle","files":0,"bytes":0,"pending":0,"uploading":0,)"
      R"("downloading":0,"problems":[],"future_key":{"a":1}})";
  // Stored records lacking the later keys must still load with empty values, and an unknown key
  // with a nested value must not stop the read. Empty options likewise become the defaults.
  auto read = folders::read_text<Folder>(stored);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_TRUE(read->skipped.empty());
  EXPECT_FALSE(read->last_synced || read->paused_until || read->transfer);
  EXPECT_EQ(read->options, FolderOptions::defaults());
}

// Builds each text from pieces: head ends with a comma and counts does not, so a case adds its own
// separators and closing brace. Tolerance for absent keys does not extend to null, as
// "skipped":null is refused, nor to unknown keys inside options.
TEST(FolderViewTest, StoredFolderRefusals) {
  const std::string head =
      R"({"id":"f1","space":"s1","kind":"synced","path":"/p","drive_node":"N","label":"L",)";
  const std::string counts = R"("state":"idle","files":0,"bytes":0,"pending":0,"uploading":0,"downloading":0)";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string unknown_old =
      std::string(kUnknownTarget).replace(std::string(kUnknownTarget).find("target"), 6, "old");
  // The last two cases show the order of the checks. A wrong type is reported as soon as it is
  // met, so "path":7 wins over the missing space. Missing keys are looked for after that, and the
  // first one in declared order is named.
  const std::vector<Case> cases = {
      {head + R"("options":{},)" + counts + "}", "missing field `problems`"},
      {head + R"("options":{"old":1},)" + counts + R"(,"problems":[]})", unknown_old},
      {head + R"("options":null,)" + counts + R"(,"problems":[]})",
       "invalid type: null, expected struct FolderOptions"},
      {head + R"("options":{},)" + counts + R"(,"problems":[],"skipped":null})",
       "invalid type: null, expected a map"},
      {head + R"("options":{},)" + counts + R"(,"problems":[],"files":1})", "duplicate field `files`"},
      {R"({"id":"f1","path":7})", "invalid type: integer `7`, expected path string"},
      {R"({"id":"f1"})", "missing field `space`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = outcome(folders::read_text<Folder>(c.text));
    EXPECT_TRUE(message.starts_with(c.message + " at line 1 column ")) << message;
  }
}

TEST(FolderViewTest, ValueFormSortsKeysAndRefusesBadPaths) {
  Folder f = sample_folder();
  // An empty Transfer is still a present one, so its key must appear and bring the list to 18
  // keys.
  f.transfer = Transfer{};
  json v = folders::to_value(f).value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "downloading", "drive_node", "files", "id",
                                            "kind", "label", "last_synced", "options", "path",
                                            "paused_until", "pending", "problems", "skipped",
                                            "space", "state", "transfer", "uploading"}));
  keys.clear();
  for (auto it = v["options"].begin(); it != v["options"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"direction", "keepDeleted", "maxFileBytes", "notify",
                                            "patterns", "skip"}));
  // Indexing a non-const json inserts null for an absent key, so it is the key list checked above
  // that proves paused_until was really written.
  EXPECT_TRUE(v["paused_until"].is_null());
  EXPECT_TRUE(v["transfer"]["etaSeconds"].is_null());

  f.transfer.reset();
  EXPECT_FALSE(folders::to_value(f).value().contains("transfer"));

  // The bytes 0xff and 0xfe never occur in UTF-8. Both writers must return the same error for such
  // a path instead of replacing the bytes or throwing.
  f.path = "/home/u/\xff\xfe";
  EXPECT_EQ(folders::to_value(f).error(), Error::json("path contains invalid UTF-8 characters"));
  EXPECT_EQ(folders::write_text(f).error(), Error::json("path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace noreth
