/*
 * Checks the JSON forms of the stored folder state and the behaviour of the in-memory baseline
 * built from it. The JSON tests write a value, read it back and compare, then feed hand-built
 * texts that must either read or fail with a Json error whose wording is pinned. The tree tests
 * load or insert sample entries, apply changes, and compare the stored entries with the marks a
 * save would rely on. Small helpers supply one fixed sample, so a case differs from it only in
 * what it sets itself and equality tells exactly whether that difference was kept.
 */
#include "agent/core/folders/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace noreth {
namespace {

// The values are constants on purpose: two calls with the same id and parent give equal nodes,
// which the tests of equal inserts depend on. A time or counter taken at run time here would make
// an equal insert look like a change.
Node file_node(std::string id, std::string parent = "P") {
  Node n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = "a.txt";
  n.kind = "file";
  n.size = 3;
  n.version = 1;
  n.head_revision_id = "r1";
  n.content_version = 1;
  n.updated_at = "2024-01-01T00:00:00Z";
  n.created_at = "2024-01-01T00:00:00Z";
  return n;
}

// Leaves the link target unset, as for a plain file. The modification time of 7 is the base value
// that the "local time only" step moves to 8, so changing it here can quietly turn that step into
// an equal insert.
LocalEntry file_entry(std::string path) {
  return LocalEntry{.path = std::move(path), .kind = "file", .size = 3, .modified_ns = 7,
                    .identity = "Inode { device_id: 1, inode_number: 2 }"};
}

// The id goes into the node only; a test passes the tree key separately and may pick a different
// one. The hash is 64 times 'a', which is a lowercase hex digit, so it counts as a digest the tree
// can pack into 32 bytes.
Agreed agreed(std::string id, std::string path) {
  return Agreed{file_node(std::move(id)), file_entry(std::move(path)), std::string(64, 'a')};
}

// Goes through the real writer, so the texts spliced together below hold a folder object exactly
// as it is stored, and a new folder field does not break them.
std::string folder_text() {
  Folder f;
  f.id = "f1";
  f.space = "s1";
  f.kind = "synced";
  f.path = "/p";
  f.drive_node = "N";
  f.label = "L";
  f.state = "idle";
  return folders::write_text(f).value();
}

TEST(FolderRecordTest, RoundTripWithEveryKeyInOrder) {
  FolderRecord r;
  r.folder = folders::read_text<Folder>(folder_text()).value();
  // The hash "h" is no digest, and the record still has to carry it: the JSON form takes the text
  // as it is. The unset old_id is there to show up as null in the expected text.
  r.pending = PendingEffect{.op_id = "op1", .id = "n1", .path = "a.txt",
                            .local = file_entry("a.txt"), .hash = "h"};
  r.root_identity = "Inode { device_id: 1, inode_number: 9 }";
  r.paused = true;
  r.pause_until = -5;
  r.delete_approved = "tok";
  r.snapshot_done = true;
  r.registered = true;
  r.node_id = "N";
  r.removing = false;
  // The three checks pin the start, the join between folder and pending, and the whole tail.
  // Together they fix the key order and show that unset values such as restore_approved and
  // parent_id are written as null rather than left out. The folder's and the local entry's own
  // keys are not spelled out here.
  const std::string text = r.to_text().value();
  EXPECT_TRUE(text.starts_with(R"({"folder":{"id":"f1",)"));
  EXPECT_NE(text.find(R"(,"pending":{"op_id":"op1","old_id":null,"id":"n1","path":"a.txt","local":{)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      R"(,"root_identity":"Inode { device_id: 1, inode_number: 9 }","paused":true,)"
      R"("pause_until":-5,"delete_approved":"tok","restore_approved":null,"snapshot_done":true,)"
      R"("registered":true,"parent_id":null,"node_id":"N","removing":false})"))
      << text;
  // The record has no equality operator, so writing it again and comparing the texts stands in for
  // one. The baseline is not part of the JSON, which is why it is checked separately and must come
  // back empty.
  FolderRecord back = FolderRecord::from_text(text).value();
  EXPECT_EQ(back.to_text().value(), text);
  EXPECT_EQ(back.pending, r.pending);
  EXPECT_TRUE(back.baseline.entries().empty());
}

TEST(FolderRecordTest, DefaultsUnknownKeysAndRefusals) {
  // Only the folder and root_identity are required. The key later_key stands for one this reader
  // does not know: it is skipped with its whole array value, and since the record has nowhere to
  // keep it, it is gone from the text written afterwards.
  const std::string minimal =
      R"({"folder":)" + folder_text() + R"(,"root_identity":"i","later_key":[1,2]})";
  FolderRecord r = FolderRecord::from_text(minimal).value();
  EXPECT_FALSE(r.paused || r.snapshot_done || r.registered);
  EXPECT_FALSE(r.pending || r.pause_until || r.delete_approved || r.restore_approved ||
               r.parent_id || r.node_id || r.removing);
  EXPECT_EQ(r.to_text().value().find("later_key"), std::string::npos);

  struct Case {
    std::string text;
    std::string message;
  };
  // Left without its closing brace, so that a case can append more keys and close the object
  // itself. Appending just "}" gives a record with a folder and nothing else, which is how the
  // missing root_identity is produced.
  const std::string folder = R"({"folder":)" + folder_text();
  const std::vector<Case> cases = {
      {folder + "}", "missing field `root_identity`"},
      {R"({"root_identity":"i"})", "missing field `folder`"},
      {folder + R"(,"root_identity":"i","paused":null})", "invalid type: null, expected a boolean"},
      {folder + R"(,"root_identity":"i","pause_until":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {folder + R"(,"root_identity":"i","removing":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {folder + R"(,"root_identity":"i","root_identity":"j"})", "duplicate field `root_identity`"},
      {folder + R"(,"root_identity":"i","pending":7})",
       "invalid type: integer `7`, expected struct PendingEffect"},
      {folder + R"(,"root_identity":"i","pending":{"op_id":"o","id":"n"}})",
       "missing field `path`"},
      {"[]", "invalid type: sequence, expected struct FolderRecord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = FolderRecord::from_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is(Error::Kind::Json));
    // The line is 1 because the texts contain no newline. The column is left open, as it shifts
    // with the length of the folder text. Errors inside pending come out with the same wording as
    // those at the top level, without naming the outer key.
    EXPECT_TRUE(read.error().detail().starts_with(c.message + " at line 1 column "))
        << read.error().detail();
  }
  EXPECT_FALSE(FolderRecord::from_text("not json").has_value());
}

TEST(AgreedTest, RoundTripAndRefusals) {
  Agreed a = agreed("n1", "docs/a.txt");
  // This is -(2^70), outside the range of a 64-bit integer, which ends at -(2^63). The round trip
  // therefore fails if writing or reading passes the time through 64 bits.
  a.local.modified_ns = -((static_cast<Nanos>(1) << 70));
  EXPECT_EQ(Agreed::from_text(a.to_text()).value(), a);
  a.hash.reset();
  const std::string text = a.to_text();
  EXPECT_TRUE(text.ends_with(R"(,"hash":null})")) << text;
  EXPECT_EQ(Agreed::from_text(text).value(), a);

  // An absent hash key must read the same as a null one, and the unknown key between node and
  // local must not disturb the local entry that follows it.
  const std::string node = file_node("n1").to_text();
  EXPECT_EQ(Agreed::from_text(R"({"node":)" + node + R"(,"extra":1,"local":)" +
                              file_entry("x").to_text() + "}")
                .value()
                .hash,
            std::nullopt);
  auto no_local = Agreed::from_text(R"({"node":)" + node + "}");
  ASSERT_FALSE(no_local.has_value());
  EXPECT_TRUE(no_local.error().detail().starts_with("missing field `local` at line 1"));
  // The node here has an id of the wrong type and also lacks other keys. The test asks only for a
  // Json error, so it does not depend on which of the two is noticed first.
  auto bad_node = Agreed::from_text(R"({"node":{"id":1},"local":)" + file_entry("x").to_text() + "}");
  ASSERT_FALSE(bad_node.has_value());
  EXPECT_TRUE(bad_node.error().is(Error::Kind::Json));
  EXPECT_TRUE(Agreed::from_text("5").error().detail().starts_with(
      "invalid type: integer `5`, expected struct Agreed"));
}

TEST(AgreedTest, EveryWrittenFormReadsBackAndNearFormsReadAsJson) {
  // Stored entries of every shape read back as they were written.
  Agreed plain = agreed("n1", "docs/a.txt");
  // A quote, a backslash and a tab must be escaped when written and restored when read, so the
  // text in the JSON differs from the value in memory. Code that hands out the raw characters
  // between the quotes would fail here.
  Agreed escaped = plain;
  escaped.node.name = "say \"hi\"\\ \t.txt";
  escaped.local.path = "docs/say \"hi\"\\ \t.txt";
  Agreed unicode = plain;
  unicode.node.name = "caf\xc3\xa9 \xe2\x82\xac.txt";
  unicode.local.path = "d\xc3\xa9j\xc3\xa0/caf\xc3\xa9.txt";
  unicode.node.device_id = "dev";
  Agreed folder = plain;
  folder.node.kind = "folder";
  folder.node.size.reset();
  folder.local.kind = "folder";
  folder.local.modified_ns = -(static_cast<Nanos>(1) << 80);
  folder.hash.reset();
  Agreed link = plain;
  link.local.kind = "symlink";
  link.local.link_target = "../x";
  // Braces, brackets and even a hash of "}" sit inside strings. Finding the end of the node or
  // local object by counting braces without skipping strings would stop in the wrong place.
  Agreed braces = plain;
  braces.node.name = "{[a]}.txt";
  braces.local.path = "}{/x]";
  braces.hash = "}";
  for (const Agreed& a : {plain, escaped, unicode, folder, link, braces}) {
    SCOPED_TRACE(a.to_text());
    auto read = Agreed::from_text(a.to_text());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, a);
  }

  // Texts near the written form: whatever a JSON reader makes of them.
  const std::string node = plain.node.to_text();
  const std::string local = plain.local.to_text();
  const std::string hash = R"(")" + std::string(64, 'a') + R"(")";
  struct Case {
    std::string text;
    const char* error;  // "" when it reads as `plain`
  };
  // The accepted texts differ from the written form in spacing, key order, an unknown key or a
  // missing hash. The refused ones have something after the closing brace, a second hash key even
  // though the first was null, a wrong type, a byte that is not UTF-8, or a raw control character
  // inside a string.
  const Case cases[] = {
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":)" + hash + "} ", ""},
      {R"({"local":)" + local + R"(,"node":)" + node + R"(,"hash":)" + hash + "}", ""},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":)" + hash + R"(,"x":[1]})", ""},
      {R"({ "node":)" + node + R"(,"local":)" + local + R"(,"hash":)" + hash + "}", ""},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":)" + hash + "}}", "line 1"},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":)" + hash + "}x", "line 1"},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":null,"hash":)" + hash + "}",
       "duplicate field `hash`"},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":5})", "invalid type"},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":")" + "\xff" + R"("})",
       "line 1"},
      {R"({"node":)" + node + R"(,"local":)" + local + R"(,"hash":"a)" + "\x01" + R"("})",
       "line 1"},
      {R"({"node":)" + node + R"(,"local":{"path":"p"},"hash":null})", "missing field"},
      {R"({"node":)" + node + R"(,"local":)" + local + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Agreed::from_text(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      // The hash is not compared, because the last case leaves it out and so reads with none,
      // while the sample has one. Comparing whole entries would fail on that case.
      EXPECT_EQ(read->node, plain.node);
      EXPECT_EQ(read->local, plain.local);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is(Error::Kind::Json));
      EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
    }
  }
}

TEST(PendingEffectTest, RoundTripChildrenDefaultAndRefusals) {
  // This is the shape of a deletion: an empty path, no local entry, and the baseline keys to drop
  // in children. The empty path must still be written, since reading refuses a text without it.
  PendingEffect e{.op_id = "op", .old_id = "old", .id = "n", .path = "",
                  .children = {"c1", "c2"}};
  const std::string text = e.to_text();
  EXPECT_EQ(text,
            R"({"op_id":"op","old_id":"old","id":"n","path":"","local":null,"hash":null,"children":["c1","c2"]})");
  EXPECT_EQ(PendingEffect::from_text(text).value(), e);
  // A missing children key gives an empty list, while an explicit null is refused below. That
  // differs from old_id, local and hash, where null is a normal value.
  EXPECT_TRUE(PendingEffect::from_text(R"({"op_id":"op","id":"n","path":"p"})")
                  .value()
                  .children.empty());
  EXPECT_TRUE(PendingEffect::from_text(R"({"op_id":"op","id":"n"})")
                  .error()
                  .detail()
                  .starts_with("missing field `path`"));
  EXPECT_TRUE(PendingEffect::from_text(R"({"op_id":"op","id":"n","path":"p","children":null})")
                  .error()
                  .detail()
                  .starts_with("invalid type: null, expected a sequence"));
}

// Stored effects read as a JSON reader reads them: the same effect, or the same failure. A space
// after a text keeps its meaning for a JSON reader but makes it unlike any written form, so the
// text with it is read as a whole document.
TEST(PendingEffectTest, EveryTextReadsAsTheWholeDocumentReadsIt) {
  const PendingEffect plain{.op_id = "c0000000-0000-4000-8000-000000000000",
                            .id = "local:c0000000-0000-4000-8000-000000000000",
                            .path = "docs/a.txt",
                            .local = file_entry("docs/a.txt"),
                            .hash = std::string(64, 'a')};
  // Two children, one child and none, as in the sample above, cover a list with a separator,
  // without one, and an empty list.
  PendingEffect removal{.op_id = "op", .old_id = "old", .id = "n", .children = {"c1", "c2"}};
  PendingEffect one_child = removal;
  one_child.children = {"c1"};
  PendingEffect escaped = plain;
  escaped.path = "say \"hi\"\\ \t.txt";
  escaped.local->path = escaped.path;
  PendingEffect unicode = plain;
  unicode.path = "d\xc3\xa9j\xc3\xa0/caf\xc3\xa9 \xe2\x82\xac.txt";
  unicode.local->path = unicode.path;
  unicode.children = {"\xe2\x82\xac"};
  PendingEffect braces = plain;
  braces.path = "}{/x]";
  braces.local->path = "{[a]}.txt";
  braces.hash = "],}";
  braces.children = {"[", "}"};
  PendingEffect folder = plain;
  folder.local->kind = "folder";
  folder.local->modified_ns = -(static_cast<Nanos>(1) << 80);
  folder.hash.reset();
  PendingEffect link = plain;
  link.local->kind = "symlink";
  link.local->link_target = "../x";

  std::vector<std::string> texts;
  for (const PendingEffect& e :
       {plain, removal, one_child, escaped, unicode, braces, folder, link}) {
    SCOPED_TRACE(e.to_text());
    auto read = PendingEffect::from_text(e.to_text());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, e);
    texts.push_back(e.to_text());
  }
  const std::string local = plain.local->to_text();
  // Head stops right after the local key and tail begins after its value, so a case can put any
  // value between them. Cases that damage an earlier key spell out their own start and use only
  // the tail.
  const std::string head = R"({"op_id":"op","old_id":null,"id":"n","path":"p","local":)";
  const std::string tail = R"(,"hash":null,"children":[]})";
  // Some damage is subtle. Dropping the last character of the local text removes its closing
  // brace, so the tail's hash and children become keys of the local object, the final brace closes
  // that object, and the outer one never ends. The zero byte is added as a single character
  // because inside a literal it would cut the string short.
  for (std::string damaged : std::initializer_list<std::string>{
           head + local + tail + "}",
           head + local + tail + "x",
           head + local + R"(,"hash":null,"children":[],"op_id":"again"})",
           head + local + R"(,"hash":null,"children":[],"more":[1]})",
           head + local + R"(,"hash":null,"children":["a",]})",
           head + local + R"(,"hash":null,"children":["a" "b"]})",
           head + local + R"(,"hash":null,"children":[null]})",
           head + local + R"(,"hash":null,"children":[5]})",
           head + local + R"(,"hash":null,"children":null})",
           head + local + R"(,"hash":5,"children":[]})",
           head + local + R"(,"hash":"a)" + "\x01" + R"(","children":[]})",
           head + local + R"(,"hash":")" + "\xff" + R"(","children":[]})",
           head + R"({"path":"p"})" + tail,
           head + "5" + tail,
           head + local.substr(0, local.size() - 1) + tail,
           head + local + R"(,"hash":null,"children":["a")",
           R"({"op_id":5,"old_id":null,"id":"n","path":"p","local":null)" + tail,
           R"({"op_id":"op","old_id":7,"id":"n","path":"p","local":null)" + tail,
           R"({"op_id":"op","old_id":null,"id":null,"path":"p","local":null)" + tail,
           R"({"op_id":"op","old_id":null,"id":"n","path":")" + std::string("\xc3") +
               R"(","local":null)" + tail,
           R"({"op_id":"op","id":"n","path":"p"})",
           R"({"op_id":"op","old_id":null,"id":"n","local":null)" + tail,
           R"({"old_id":null,"op_id":"op","id":"n","path":"p","local":null)" + tail,
           std::string(R"({"op_id":"o)") + '\0' +
               R"(p","old_id":null,"id":"n","path":"p","local":null)" + tail,
           "",
           "{",
       }) {
    texts.push_back(std::move(damaged));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto read = PendingEffect::from_text(text);
    const auto whole = PendingEffect::from_text(text + " ");
    // Stops the test on a mismatch, because the branches below take the value or the error from
    // both results after looking at only one of them.
    ASSERT_EQ(read.has_value(), whole.has_value());
    if (read) {
      EXPECT_EQ(*read, *whole);
    } else {
      EXPECT_TRUE(read.error().is(Error::Kind::Json));
      const std::string message = read.error().detail();
      const std::string expected = whole.error().detail();
      // The same failure; a position at the end of the text moves with the space.
      EXPECT_EQ(message.substr(0, message.find(" at line")),
                expected.substr(0, expected.find(" at line")));
    }
  }
}

TEST(SyncedTreeTest, EveryChangeMarksItsKeyAndEqualInsertsDoNot) {
  struct Step {
    const char* what;
    std::function<void(SyncedTree&)> change;
    std::set<std::string> touched;
  };
  // Insert compares with what is stored and marks nothing when it is equal, however small a real
  // difference may be. Remove and update do not compare: they mark the key even when it is absent,
  // or when the change function leaves the entry as it was.
  const std::vector<Step> steps = {
      {"equal insert", [](SyncedTree& t) { t.insert("a", agreed("a", "a.txt")); }, {}},
      {"new insert", [](SyncedTree& t) { t.insert("c", agreed("c", "c.txt")); }, {"c"}},
      {"node version only",
       [](SyncedTree& t) {
         Agreed a = agreed("a", "a.txt");
         a.node.version = 2;
         t.insert("a", a);
       },
       {"a"}},
      {"local time only",
       [](SyncedTree& t) {
         Agreed a = agreed("a", "a.txt");
         a.local.modified_ns = 8;
         t.insert("a", a);
       },
       {"a"}},
      {"hash only",
       [](SyncedTree& t) {
         Agreed a = agreed("a", "a.txt");
         a.hash.reset();
         t.insert("a", a);
       },
       {"a"}},
      {"remove absent", [](SyncedTree& t) { EXPECT_FALSE(t.remove("zz")); }, {"zz"}},
      {"remove present", [](SyncedTree& t) { EXPECT_TRUE(t.remove("b")); }, {"b"}},
      {"update absent",
       [](SyncedTree& t) { EXPECT_FALSE(t.update("zz", [](Agreed&) {})); },
       {"zz"}},
      {"update present", [](SyncedTree& t) { EXPECT_TRUE(t.update("a", [](Agreed&) {})); }, {"a"}},
      {"reading",
       [](SyncedTree& t) {
         EXPECT_TRUE(t.find("a"));
         EXPECT_TRUE(t.ref("a"));
         EXPECT_EQ(t.refs().begin() == t.refs().end(), false);
       },
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // A new tree for each step keeps marks from carrying over. The rows go in through load, since
    // insert would mark "a" and "b" before the step runs.
    SyncedTree tree;
    tree.load("a", agreed("a", "a.txt"));
    tree.load("b", agreed("b", "b.txt"));
    EXPECT_TRUE(tree.touched().empty());
    s.change(tree);
    EXPECT_EQ(tree.touched(), s.touched);
  }
}

// Loading takes rows in any order: the tree holds each key once, the row loaded last under it,
// in key order, with nothing marked changed. Inserting an entry equal to the stored one (compared
// packed, in place) changes nothing; another one replaces it.
TEST(SyncedTreeTest, LoadingTakesRowsInAnyOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rows;  // key, path
  };
  // The rows of a case end with the path loaded last under each key: in "a key again at the end",
  // "a" goes from "0" to "1". The prefix case adds the empty key and "ab", so the order must come
  // out as "", "a", "ab", "b", "c", "d".
  const std::vector<Case> cases = {
      {"ascending", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"descending", {{"d", "4"}, {"c", "3"}, {"b", "2"}, {"a", "1"}}},
      {"mixed", {{"b", "2"}, {"d", "4"}, {"a", "1"}, {"c", "3"}}},
      {"a key again at the end", {{"a", "0"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"a", "1"}}},
      {"the last key again", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "0"}, {"d", "4"}}},
      {"prefixes", {{"a", "1"}, {"ab", "5"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"", "6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncedTree tree;
    std::map<std::string, std::string> expected;
    for (const auto& [key, path] : c.rows) {
      tree.load(key, agreed(key, path));
      expected[key] = path;
    }
    std::map<std::string, std::string> held;
    std::vector<std::string> order;
    // The keys are gathered in a list as well as a map. A key stored twice would collapse in the
    // map and still pass the sorted check, which allows equal neighbours; only the list's size
    // gives it away.
    for (const SyncedTree::Ref ref : tree.refs()) {
      order.emplace_back(ref.key());
      held[std::string(ref.key())] = std::string(ref.local_path());
    }
    EXPECT_EQ(held, expected);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), expected.size());
    EXPECT_TRUE(tree.touched().empty());
    EXPECT_EQ(tree.changes(), 0u);

    // Works for the whole table because in each case "b" ends up with path "2". A new case must
    // keep that, or this insert is no longer equal to the stored entry and marks the key.
    tree.insert("b", agreed("b", "2"));
    EXPECT_TRUE(tree.touched().empty());
    tree.insert("b", agreed("b", "2 moved"));
    EXPECT_EQ(tree.touched(), std::set<std::string>{"b"});
    EXPECT_EQ(tree.find("b")->local.path, "2 moved");
    EXPECT_EQ(tree.size(), expected.size());
  }
}

// Every entry reads back exactly as stored, whatever its optional fields hold: digests that
// pack into bytes and those that must not (upper case, short, not hex), a key other than the
// node's id, extreme numbers and empty texts; an equal entry stored again changes nothing.
TEST(SyncedTreeTest, EntriesReadBackAsStored) {
  const auto full = [] {
    Agreed a = agreed("id-1", "dir/a.txt");
    a.node.parent_id = "parent";
    a.node.size = std::numeric_limits<std::uint64_t>::max();
    a.node.version = 1ULL << 63;
    a.node.head_revision_id = "rev";
    // 127 is the largest number that fits in seven bits, and the local size of 128 below is the
    // first that does not. Variable-length numbers commonly grow from one byte to two at this
    // step.
    a.node.content_version = 127;
    a.node.role = "owner";
    a.node.updated_at = "2026-01-02T03:04:05.678Z";
    a.node.created_at = "";
    a.node.trashed_at = "t";
    a.node.sha256 = std::string(64, 'f');
    a.node.device_id = "dev";
    a.local.kind = "symlink";
    a.local.size = 128;
    a.local.modified_ns = -(static_cast<Nanos>(1) << 100);
    a.local.identity = "";
    a.local.link_target = "../x";
    a.hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return a;
  };
  struct Case {
    const char* what;
    std::string key;
    std::function<void(Agreed&)> change;
  };
  const std::vector<Case> cases = {
      {"every optional", "id-1", [](Agreed&) {}},
      {"no optional", "id-1",
       [](Agreed& a) {
         a = Agreed{};
         a.node.id = "id-1";
       }},
      {"key other than the id", "local:op", [](Agreed&) {}},
      {"upper-case digests", "id-1",
       [](Agreed& a) {
         // Packing these as bytes would bring them back in lower case, 'F' as 'f', so they have to
         // be kept as text.
         a.node.sha256 = std::string(64, 'F');
         a.hash = std::string(64, 'A');
       }},
      {"digests of other lengths", "id-1",
       [](Agreed& a) {
         // 63 digits do not fill whole bytes. 66 do, as 33 bytes, but a packed digest is 32 bytes
         // long, so this length must stay text too.
         a.node.sha256 = std::string(63, 'a');
         a.hash = std::string(66, 'b');
       }},
      {"digests not hex", "id-1",
       [](Agreed& a) {
         // 'g' is the first letter that is no hex digit. The empty hash is a present value and
         // must read back as empty text, not as no hash.
         a.node.sha256 = std::string(64, 'g');
         a.hash = "";
       }},
      {"largest time", "id-1",
       [](Agreed& a) {
         a.local.modified_ns = static_cast<Nanos>(~static_cast<unsigned __int128>(0) >> 1);
       }},
      {"smallest time", "id-1",
       [](Agreed& a) {
         // The magnitude of the smallest 128-bit value, 2^127, does not fit the signed type, so
         // the value is reached by negating 2^127 - 1 and then subtracting 1.
         a.local.modified_ns = -static_cast<Nanos>(~static_cast<unsigned __int128>(0) >> 1) - 1;
       }},
      {"long texts", "id-1",
       [](Agreed& a) {
         // Both lengths pass a common limit: 70000 is more than 16 bits hold (65535) and 300 more
         // than 8 bits hold (255).
         a.node.name = std::string(70000, 'n');
         a.local.path = std::string(300, 'p');
       }},
      {"largest local size, a folder", "id-1",
       [](Agreed& a) {
         a.local.kind = "folder";
         a.local.size = std::numeric_limits<std::uint64_t>::max();
         a.local.identity = "dev:ino";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Agreed entry = full();
    c.change(entry);
    SyncedTree tree;
    // The neighbours sort on either side of the keys used by the cases, "id-1" and "local:op", so
    // the lookup has to pick the middle entry and the key order can be checked.
    tree.load("a-first", agreed("a-first", "0.txt"));
    tree.load("z-last", agreed("z-last", "9.txt"));
    tree.insert(c.key, entry);
    EXPECT_EQ(tree.find(c.key), entry);
    const SyncedTree::Ref ref = tree.ref(c.key);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref.key(), c.key);
    EXPECT_EQ(ref.local_path(), entry.local.path);
    EXPECT_EQ(ref.local_identity(), entry.local.identity);
    const SyncedTree::Ref::LocalView local = ref.local_view();
    EXPECT_EQ(local.path, entry.local.path);
    EXPECT_EQ(local.kind, entry.local.kind);
    EXPECT_EQ(local.size, entry.local.size);
    EXPECT_EQ(local.identity, entry.local.identity);
    std::vector<std::string> keys;
    for (const SyncedTree::Ref r : tree.refs()) keys.emplace_back(r.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a-first", c.key, "z-last"}));
    const std::uint64_t changes = tree.changes();
    // An equal insert must not replace the stored block. The reference taken earlier is read once
    // more below, and without a pin it stays valid only while the entry is left unchanged.
    tree.insert(c.key, entry);
    EXPECT_EQ(tree.changes(), changes);
    EXPECT_EQ(Agreed::from_text((*ref).to_text()), entry);
  }
}

TEST(SyncedTreeTest, FlushForgetsMarksOnlyAfterSuccess) {
  SyncedTree tree;
  tree.insert("a", agreed("a", "a.txt"));
  // Nothing is stored under "b", so this leaves a mark without an entry. A save needs such marks
  // too, to learn that a row may have to go.
  tree.remove("b");
  std::vector<std::set<std::string>> written;
  auto failing = [&](const std::set<std::string>& keys) -> Result<void> {
    written.push_back(keys);
    return fail(Error::database(5, "database is locked"));
  };
  EXPECT_FALSE(tree.flush(failing).has_value());
  EXPECT_EQ(tree.touched(), (std::set<std::string>{"a", "b"}));
  auto working = [&](const std::set<std::string>& keys) -> Result<void> {
    written.push_back(keys);
    return {};
  };
  EXPECT_TRUE(tree.flush(working).has_value());
  EXPECT_TRUE(tree.touched().empty());
  // The second call received the same keys as the first, which shows that the failed save lost
  // nothing.
  EXPECT_EQ(written, (std::vector<std::set<std::string>>{{"a", "b"}, {"a", "b"}}));

  // Copies and moves carry entries and marks.
  tree.insert("c", agreed("c", "c.txt"));
  SyncedTree copy = tree;
  SyncedTree moved = std::move(copy);
  // Only "c" is marked, as the successful flush forgot the earlier keys. The two entries are "a"
  // and "c", since "b" was never stored.
  EXPECT_EQ(moved.touched(), (std::set<std::string>{"c"}));
  EXPECT_EQ(moved.entries().size(), 2u);
}

TEST(SyncedTreeTest, PinnedEntriesReadAsTheyWereWhileChangesTakeEffect) {
  // The path is captured by value because the returned function runs long after this call has
  // ended. The inner function may capture by reference, as it is used only during the update.
  const auto moved = [](std::string path) {
    return [path](SyncedTree& t) { t.update("a", [&](Agreed& e) { e.local.path = path; }); };
  };
  struct Case {
    const char* what;
    std::vector<std::function<void(SyncedTree&)>> changes;
  };
  const std::vector<Case> cases = {
      {"insert over", {[](SyncedTree& t) { t.insert("a", agreed("a", "new.txt")); }}},
      {"changed in place once", {moved("x.txt")}},
      {"changed twice", {moved("x.txt"), moved("y.txt")}},
      {"insert after a change",
       {moved("x.txt"), [](SyncedTree& t) { t.insert("a", agreed("a", "z.txt")); }}},
      {"removed", {[](SyncedTree& t) { EXPECT_EQ(t.remove("a")->local.path, "a.txt"); }}},
      {"removed then stored again",
       {[](SyncedTree& t) { t.remove("a"); },
        [](SyncedTree& t) { t.insert("a", agreed("a", "back.txt")); }, moved("again.txt")}},
      {"new key changed",
       {[](SyncedTree& t) { t.insert("c", agreed("c", "c.txt")); },
        [](SyncedTree& t) { t.update("c", [](Agreed& e) { e.hash.reset(); }); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unpinned tree goes through the same changes and serves as the expected result: a pin may
    // affect what old references read, but not the entries or marks the tree ends up with.
    SyncedTree plain;
    SyncedTree pinned;
    for (SyncedTree* t : {&plain, &pinned}) {
      t->load("a", agreed("a", "a.txt"));
      t->load("b", agreed("b", "b.txt"));
    }
    {
      SyncedTree::Pin pin(pinned);
      SyncedTree::Pin inner(pinned);  // pins nest
      const SyncedTree::Ref a = pinned.ref("a");
      const SyncedTree::Ref b = pinned.ref("b");
      for (const auto& change : c.changes) {
        change(plain);
        change(pinned);
      }
      { SyncedTree::Pin empty; }  // an empty pin releases nothing
      { SyncedTree::Pin gone = std::move(inner); }
      // By now the inner pin has been moved away and released, so the outer one alone keeps these
      // references readable. Had the empty pin, or the one moved from, released a count as well,
      // the old blocks could already be freed. In the removal case the key is gone from the tree,
      // yet its reference still reads "a.txt".
      EXPECT_EQ(*a, agreed("a", "a.txt"));
      EXPECT_EQ(*b, agreed("b", "b.txt"));
      EXPECT_EQ(pinned.entries(), plain.entries());
      EXPECT_EQ(pinned.touched(), plain.touched());
    }
    // Unpinned, changes happen in place again.
    for (SyncedTree* t : {&plain, &pinned}) {
      // The references taken above must not be used past the end of the pins' scope, so this part
      // reads the trees only through their own entries.
      t->update("b", [](Agreed& e) { e.local.path = "last.txt"; });
    }
    EXPECT_EQ(pinned.entries(), plain.entries());
  }
}

}  // namespace
}  // namespace noreth
