/*
 * Pins down the JSON format of the drive records: which inputs are read, which are refused and
 * with what message, and the exact text written. Most tests feed a table of inputs to one reader
 * and compare each outcome with an expected error fragment, where an empty fragment means success.
 * Node, Item and Operation tables go through `run_cases` as text, while transfer records and
 * requests are parsed by nlohmann::json first and read as values. Round trips then check that
 * written records read back equal. Since the texts are compared byte for byte, a change to key
 * order or to a default shows up here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/records/item.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/records/operation.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/records/transfer_records.hpp"

namespace noreth {
namespace {

using nlohmann::json;

// One reading case: the input, and either "" for success or a text the error must contain.
struct ReadCase {
  // Not owned: the string it points into must outlive the call to `run_cases`.
  const char* input;
  const char* error;
};

// `T` has to be named by the caller because it appears only in the result type, while `Reader` is
// deduced. Failures must also have the Json kind and the "local_state" client code, so a right
// message under a wrong kind still fails.
template <class T, class Reader>
void run_cases(const std::vector<ReadCase>& cases, Reader read) {
  for (const auto& c : cases) {
    // Adds the input to any failure message, since all cases share the same lines.
    SCOPED_TRACE(c.input);
    Result<T> r = read(c.input);
    if (std::string(c.error).empty()) {
      // The streamed message is evaluated only when the check fails, so `error()` is not called on
      // a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // Stops the loop when a bad input was accepted, because the checks below need an error to
      // look at. The cases after it are then not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::Json);
      EXPECT_EQ(r.error().client_code(), "local_state");
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

// ---- Node -------------------------------------------------------------------------------------

TEST(NodeTest, MinimalNodeTakesDefaultsAndWritesAllKeysButDeviceId) {
  // Holds only the four required keys, so every other value checked below comes from a default.
  auto n = Node::from_text(R"({"id":"n1","name":"a.txt","kind":"file","version":3})");
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(n->content_version, 0u);
  EXPECT_EQ(n->updated_at, "");
  EXPECT_FALSE(n->size.has_value());
  EXPECT_FALSE(n->device_id.has_value());
  // Nones appear as null and empty times as "", so a stored row shows the same keys each time.
  // `deviceId` alone is absent.
  EXPECT_EQ(n->to_text(),
            R"({"id":"n1","parentId":null,"name":"a.txt","kind":"file","size":null,"version":3,)"
            R"("headRevisionId":null,"contentVersion":0,"role":null,"updatedAt":"","createdAt":"",)"
            R"("trashedAt":null,"sha256":null})");
}

TEST(NodeTest, FullNodeRoundTripsWithDeviceIdLast) {
  // The braces fill the members in the order they are declared, so inserting a member into Node
  // shifts the values after it.
  Node n{"n1", "p1", "a",  "file", 12, 4, "r1", 2, "editor", "2026-01-01T00:00:00Z",
         "c",  "t",  "ab", "dev1"};
  std::string text = n.to_text();
  // The tail `,"deviceId":"dev1"}` is 19 characters long: 12 up to the colon, 6 for the quoted
  // value and 1 for the brace.
  EXPECT_EQ(text.substr(text.size() - 19), R"(,"deviceId":"dev1"})");
  auto back = Node::from_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
  // The value form carries the same keys in byte order.
  json v = n.to_value();
  // `contentVersion` comes before `createdAt` because "o" sorts before "r"; in written text the
  // first key is `id`.
  EXPECT_EQ(v.begin().key(), "contentVersion");
  EXPECT_EQ(v["deviceId"], "dev1");
  EXPECT_EQ(Node::from_value(v).value(), n);
}

TEST(NodeTest, Aliases) {
  // Uses only the alternative names for six fields, covering each field that has any, though not
  // each of its names.
  auto n = Node::from_text(
      R"({"id":"n","name":"x","kind":"folder","version":1,"parent":"p","mtime":"m",)"
      R"("created":"c","head_revision_id":"h","content_version":4,"device_id":"d"})");
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(n->parent_id, "p");
  EXPECT_EQ(n->updated_at, "m");
  EXPECT_EQ(n->created_at, "c");
  EXPECT_EQ(n->head_revision_id, "h");
  EXPECT_EQ(n->content_version, 4u);
  EXPECT_EQ(n->device_id, "d");
  std::string text = n->to_text();
  // Whatever name was read, the text is written with the main key, so aliases don't survive a
  // round trip.
  EXPECT_NE(text.find(R"("parentId":"p")"), std::string::npos);
  EXPECT_NE(text.find(R"("updatedAt":"m")"), std::string::npos);
}

TEST(NodeTest, ReadingRules) {
  // The braces are left off so that `obj` can append further keys to a valid node before closing
  // it.
  const std::string base = R"("id":"n","name":"x","kind":"file","version":1)";
  auto obj = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  // Each entry pairs by position with one in `errors`. Among the less obvious ones, `ID` and
  // `Name` are unknown keys because matching is case-sensitive, so even the number given for
  // `Name` is ignored. 18446744073709551615 is the largest 64-bit unsigned value and must still
  // fit `size`.
  const std::vector<std::string> inputs = {
      obj(R"(,"contentVersion":null)"),
      obj(R"(,"updatedAt":null)"),
      obj(R"(,"parent":"p","parentId":"p")"),
      obj(R"(,"parentId":"p","parent_id":"q")"),
      obj(R"(,"ID":"ignored","Name":5,"extra":{"deep":[1,2]})"),
      R"({"id":"n","name":"x","kind":"file","version":-1})",
      obj(R"(,"size":1.5)"),
      obj(R"(,"size":"5")"),
      obj(R"(,"size":18446744073709551615)"),
      "{}",
      R"({"name":"x","kind":"file"})",
      obj(R"(,"id":"n")"),
      R"(["n",null,"x","file",null,1])",
      R"(["n",null,"x","file",null])",
      R"(["n",null,"x","file",null,1,null,0,null,"","",null,null,"d"])",
      R"(["n",null,"x","file",null,1,null,0,null,"","",null,null,"d",1])",
      "5",
      obj("") + " x",
  };
  // Aliases are reported under the main key, hence `parentId` for a clash between `parentId` and
  // `parent_id`. When several required fields are missing, the first in declared order is named:
  // the input without `id` and `version` reports `id`. The last entry is trailing data, whose
  // error carries a text position.
  const std::vector<const char*> errors = {
      "",
      "updatedAt",
      "duplicate field `parentId`",
      "duplicate field `parentId`",
      "",
      "version",
      "size",
      "size",
      "",
      "missing field `id`",
      "missing field `id`",
      "duplicate field `id`",
      "",
      "invalid length 5",
      "",
      "invalid length 15",
      "invalid type",
      "line 1",
  };
  // Checked first because the loop indexes both lists with one counter.
  ASSERT_EQ(inputs.size(), errors.size());
  std::vector<ReadCase> cases;
  // The cases keep pointers into `inputs`, which must not change until `run_cases` returns.
  for (std::size_t i = 0; i < inputs.size(); ++i) cases.push_back({inputs[i].c_str(), errors[i]});
  run_cases<Node>(cases, [](const char* t) { return Node::from_text(t); });
}

TEST(NodeTest, OptionalNodeFromText) {
  auto none = Node::optional_from_text("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An empty object is not a none; it fails like any incomplete node.
  auto empty = Node::optional_from_text("{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().display().find("`id`"), std::string::npos);
}

// ---- Item -------------------------------------------------------------------------------------

Item sample_item() {
  // Leaves `pinned`, `error` and `can_write` unset, so the expected texts also depend on the
  // defaults false, none and true.
  Item i;
  i.id = "n1";
  i.parent = "root";
  i.name = "a.txt";
  i.kind = "file";
  i.size = 5;
  i.version = 2;
  i.content_version = 1;
  i.modified = "m";
  i.created = "c";
  i.state = "cloud";
  return i;
}

TEST(ItemTest, TextAndValueForms) {
  Item i = sample_item();
  // There is no `error` key at all, not a null one, while the default `can_write` is written out.
  EXPECT_EQ(i.to_text(),
            R"({"id":"n1","parent":"root","name":"a.txt","kind":"file","size":5,"version":2,)"
            R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud",)"
            R"("can_write":true})");
  i.error = "offline";
  i.state = "error";
  // Once set, `error` takes its declared place between `state` and `can_write`.
  EXPECT_NE(i.to_text().find(R"("state":"error","error":"offline","can_write":true})"),
            std::string::npos);
  json v = i.to_value();
  // The value form sorts its keys, so `can_write` moves from last to first and `version` ends the
  // object.
  EXPECT_EQ(v.begin().key(), "can_write");
  EXPECT_EQ((--v.end()).key(), "version");
  EXPECT_EQ(Item::from_value(v).value(), i);
  EXPECT_EQ(Item::from_text(i.to_text()).value(), i);
}

TEST(ItemTest, ReadingRules) {
  // A complete item without `can_write`, the braces left off for `obj` to close.
  const std::string full =
      R"("id":"n1","parent":"root","name":"a","kind":"file","size":5,"version":2,)"
      R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud")";
  auto obj = [&](const std::string& extra) { return "{" + full + extra + "}"; };
  // Null is fine for `error`, an optional member, but not for `can_write`, a plain bool. A number
  // in quotes is not converted, and `Id` does not stand in for `id`. Text after the value fails
  // unless it is whitespace. Arrays are tried at 11, 12 and 14 elements: 12 is the shortest
  // accepted, and 14 is one more than there are fields.
  std::vector<std::pair<std::string, const char*>> table = {
      {obj(""), ""},
      {obj(R"(,"can_write":null)"), "can_write"},
      {obj(R"(,"error":null)"), ""},
      {obj(R"(,"id":"n1")"), "duplicate field `id`"},
      {R"({"id":"n1","parent":"root","name":"a","kind":"file","size":5,"version":2,)"
       R"("content_version":1,"modified":"m","created":"c","state":"cloud"})",
       "missing field `pinned`"},
      {R"({"id":"n1","parent":"root","name":"a","kind":"file","size":-1,"version":2,)"
       R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud"})",
       "size"},
      {R"({"id":"n1","parent":"root","name":"a","kind":"file","size":1.5,"version":2,)"
       R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud"})",
       "size"},
      {R"({"id":"n1","parent":"root","name":"a","kind":"file","size":5,"version":"3",)"
       R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud"})",
       "version"},
      {R"({"id":"n1","parent":"root","name":"a","kind":"file","size":18446744073709551615,)"
       R"("version":2,"content_version":1,"modified":"m","created":"c","pinned":false,)"
       R"("state":"cloud"})",
       ""},
      {R"({"Id":"n1","parent":"root","name":"a","kind":"file","size":5,"version":2,)"
       R"("content_version":1,"modified":"m","created":"c","pinned":false,"state":"cloud"})",
       "missing field `id`"},
      {obj("") + "x", "line 1"},
      {obj("") + " \n", ""},
      {R"(["n1","root","a","file",5,2,1,"m","c",false,"cloud",null])", ""},
      {R"(["n1","root","a","file",5,2,1,"m","c",false,"cloud"])", "invalid length 11"},
      {R"(["n1","root","a","file",5,2,1,"m","c",false,"cloud",null,false,1])", "invalid length 14"},
      {"null", "invalid type"},
      {"\"x\"", "invalid type"},
  };
  std::vector<ReadCase> cases;
  // `t` refers to the string inside `table`, so the pointer stays good while `table` lives.
  for (const auto& [t, e] : table) cases.push_back({t.c_str(), e});
  run_cases<Item>(cases, [](const char* t) { return Item::from_text(t); });

  // The table proves only that such input reads; these checks show which values the missing fields
  // take.
  auto no_can_write = Item::from_text(obj(""));
  EXPECT_TRUE(no_can_write->can_write);
  EXPECT_FALSE(no_can_write->error.has_value());
  // Searching for the bare word is enough, as no other key or value in this item contains it.
  EXPECT_EQ(no_can_write->to_text().find("error"), std::string::npos);
  // The short array ends before `can_write`, which must then default to true just as in the object
  // form.
  auto array = Item::from_text(R"(["n1","root","a","file",5,2,1,"m","c",false,"cloud",null])");
  EXPECT_TRUE(array->can_write);
}

TEST(ItemTest, FromNode) {
  struct Case {
    std::optional<std::string> role;
    bool can_write;
  };
  // Covers no role, both roles that may write, and three that may not. "Editor" and "" show that
  // the comparison is exact and that an empty role differs from none.
  const Case cases[] = {{std::nullopt, true}, {"manager", true}, {"editor", true},
                        {"viewer", false},    {"Editor", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("(none)"));
    // Parent and size stay unset on purpose, to check their replacement by "root" and 0.
    Node n;
    n.id = "n1";
    n.name = "a";
    n.kind = "file";
    n.version = 7;
    n.content_version = 3;
    n.updated_at = "u";
    n.created_at = "c";
    n.role = c.role;
    n.head_revision_id = "r";
    Item i = Item::from(n);
    EXPECT_EQ(i.can_write, c.can_write);
    EXPECT_EQ(i.parent, "root");
    EXPECT_EQ(i.size, 0u);
    EXPECT_EQ(i.state, "cloud");
    EXPECT_FALSE(i.pinned);
    EXPECT_EQ(i.version, 7u);
    EXPECT_EQ(i.content_version, 3u);
    EXPECT_EQ(i.modified, "u");
    EXPECT_EQ(i.created, "c");
  }
  // The opposite case: a parent and a size that are present must be carried over, even for a
  // folder.
  Node child{"c1", "p1", "b", "folder", 9, 1, std::nullopt, 0, std::nullopt, "", "", {}, {}, {}};
  Item i = Item::from(child);
  EXPECT_EQ(i.parent, "p1");
  EXPECT_EQ(i.size, 9u);
}

// ---- Operation and Part -----------------------------------------------------------------------

const std::string kItemText =
    R"({"id":"local:op1","parent":"root","name":"a","kind":"file","size":5,"version":0,)"
    R"("content_version":0,"modified":"m","created":"c","pinned":false,"state":"uploading",)"
    R"("can_write":true})";

TEST(OperationTest, MinimalPayloadTakesDefaults) {
  // Everything the reader demands and nothing more. `kItemText` is already in the writer's form,
  // so it can be reused in the expected output below.
  std::string text = R"({"op_id":"op1","node_id":"local:op1","action":"create","item":)" +
                     kItemText + R"(,"base_version":0})";
  auto op = Operation::from_text(text);
  ASSERT_TRUE(op.has_value()) << op.error().display();
  EXPECT_FALSE(op->spool || op->upload_id || op->receipt || op->committed_node || op->origin);
  // A missing `parts` gives an empty list, since the member has no separate none.
  EXPECT_TRUE(op->parts.empty());
  EXPECT_FALSE(op->join_started || op->name_changed || op->parent_changed || op->conflict_copy);
  EXPECT_EQ(op->attempt, 0u);
  EXPECT_EQ(op->priority, 0);
  // Optional values are written as null and `parts` as `[]`, but `origin` and the two planned
  // lists leave no key behind.
  EXPECT_EQ(*op->to_text(),
            R"({"op_id":"op1","node_id":"local:op1","action":"create","item":)" + kItemText +
                R"(,"base_revision_id":null,"base_version":0,"spool":null,"sha256":null,)"
                R"("upload_id":null,"parts":[],"receipt":null,"join_started":false,"attempt":0,)"
                R"("name_changed":false,"parent_changed":false,"committed_node":null,)"
                R"("conflict_copy":false,"priority":0})");
}

TEST(OperationTest, FullPayloadRoundTrips) {
  // Sets most fields away from their defaults, so that a field lost on the way would make the
  // final comparison fail.
  Operation op;
  op.op_id = "op1";
  op.node_id = "n1";
  op.action = "modify";
  op.item = sample_item();
  op.base_revision_id = "r1";
  op.base_version = 4;
  op.spool = "/spool/abc";
  op.sha256 = std::string(64, 'a');
  op.upload_id = "u1";
  op.parts = {{1, "e1", 10}, {2, "e2", 3}};
  op.receipt = "rc";
  op.join_started = true;
  op.attempt = 2;
  op.name_changed = true;
  op.committed_node = Node{"n1", {}, "a", "file", 5, 9, "r2", 1, {}, "", "", {}, {}, {}};
  op.conflict_copy = true;
  op.origin = "folder1";
  op.priority = 1;
  auto text = op.to_text();
  ASSERT_TRUE(text.has_value());
  // Nested parts follow their own table, with `n` first, not the byte order of the value form.
  EXPECT_NE(text->find(R"("parts":[{"n":1,"etag":"e1","size":10},{"n":2,"etag":"e2","size":3}])"),
            std::string::npos);
  // `priority` closes the object because the planned lists after it are none and left out.
  EXPECT_NE(text->find(R"("origin":"folder1","priority":1})"), std::string::npos);
  EXPECT_EQ(Operation::from_text(*text).value(), op);
}

// A folder's deletion keeps the nodes below it that it was planned to take, with their versions
// then; one queued before the versions were kept still reads, without them.
TEST(OperationTest, AFolderDeletionsPlannedNodesRoundTripWithTheirVersions) {
  Operation op;
  op.op_id = "op1";
  op.node_id = "n1";
  op.action = "delete";
  op.item = sample_item();
  // The two lists match by position: n2 was at version 1 and n3 at version 7.
  op.planned_below = std::vector<std::string>{"n2", "n3"};
  op.planned_versions = std::vector<std::uint64_t>{1, 7};
  const std::string text = op.to_text().value();
  // Both lists come last in the text, which the cut below relies on.
  EXPECT_NE(text.find(R"("planned_below":["n2","n3"],"planned_versions":[1,7]})"),
            std::string::npos)
      << text;
  EXPECT_EQ(Operation::from_text(text).value(), op);

  // Cuts the text just before the comma of the last key and closes the object again, giving a
  // payload with `planned_below` alone.
  const std::string older = text.substr(0, text.find(R"(,"planned_versions")")) + "}";
  const auto read = Operation::from_text(older);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->planned_below, op.planned_below);
  // The missing list stays none and is not replaced by an empty one, so a reader can tell that no
  // versions were kept.
  EXPECT_EQ(read->planned_versions, std::nullopt);
}

TEST(OperationTest, SpoolPathThatIsNotUtf8CannotBeWritten) {
  Operation op;
  // The byte 0xFF occurs in no valid UTF-8 text. The other fields can stay empty, because the path
  // is checked before anything is written.
  op.spool = "/spool/\xff";
  auto text = op.to_text();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), Error::Kind::Json);
}

TEST(OperationTest, ReadingRules) {
  // Ends after the item with the object still open, so each row decides whether `base_version`
  // follows.
  const std::string head = R"({"op_id":"op1","node_id":"n","action":"create","item":)" + kItemText;
  auto obj = [&](const std::string& extra) { return head + extra + "}"; };
  // Null suits `receipt` and `committed_node`, which are optional members, but not `parts`,
  // `join_started` or `priority`, which may only be absent. Range limits are tried at their edges:
  // 255 fits the 8-bit `priority` and 256 does not, and 4294967296 is one too many for the 32-bit
  // `attempt`. An error inside `item` also names the outer field. The array needs 11 elements, so
  // dropping the final null fails.
  std::vector<std::pair<std::string, const char*>> table = {
      {obj(R"(,"base_version":0)"), ""},
      {obj(""), "missing field `base_version`"},
      {obj(R"(,"base_version":null)"), "base_version"},
      {obj(R"(,"base_version":0,"receipt":null,"committed_node":null)"), ""},
      {obj(R"(,"base_version":0,"parts":null)"), "parts"},
      {obj(R"(,"base_version":0,"join_started":null)"), "join_started"},
      {obj(R"(,"base_version":0,"priority":null)"), "priority"},
      {obj(R"(,"base_version":0,"priority":256)"), "priority"},
      {obj(R"(,"base_version":0,"priority":255)"), ""},
      {obj(R"(,"base_version":0,"attempt":4294967296)"), "attempt"},
      {obj(R"(,"base_version":0,"Origin":5)"), ""},
      {obj(R"(,"base_version":0,"op_id":"x")"), "duplicate field `op_id`"},
      {R"({"op_id":"o","node_id":"n","action":"delete","item":{},"base_version":0})",
       "missing field `id` in field `item`"},
      {obj(R"(,"base_version":0,"parts":[{"n":1,"etag":"e"},{"n":2}])"), "missing field `etag`"},
      {R"(["op1","n","create",)" + kItemText + R"(,null,0,null,null,null,[],null])", ""},
      {R"(["op1","n","create",)" + kItemText + R"(,null,0,null,null,null,[]])",
       "invalid length 10"},
  };
  std::vector<ReadCase> cases;
  // Borrows from `table`, which outlives the run.
  for (const auto& [t, e] : table) cases.push_back({t.c_str(), e});
  run_cases<Operation>(cases, [](const char* t) { return Operation::from_text(t); });
}

TEST(PartTest, Forms) {
  // The array and object forms must give the same part, with the missing size read as 0.
  EXPECT_EQ((Part{1, "e1", 0}), Part::from_text(R"([1,"e1"])").value());
  EXPECT_EQ((Part{1, "e1", 0}), Part::from_text(R"({"n":1,"etag":"e1"})").value());
  // Compares the whole message: at the top level no "in field" suffix is added.
  EXPECT_EQ(Part::from_text(R"({"n":1})").error().display(), "missing field `etag`");
  EXPECT_FALSE(Part::from_text("[1]").has_value());
  // 4294967296 is 2 to the 32nd, one above the largest part number that fits, and is refused
  // instead of wrapping to 0.
  EXPECT_FALSE(Part::from_text(R"({"n":4294967296,"etag":"e"})").has_value());
  Part p{3, "e", 7};
  EXPECT_EQ(p.to_text(), R"({"n":3,"etag":"e","size":7})");
  // The value form sorts `etag` before `n`, while the text above keeps the declared order.
  EXPECT_EQ(p.to_value().dump(), R"({"etag":"e","n":3,"size":7})");
  // Mixes an object and an array in one list; each element is read on its own.
  auto list = Part::list_from_value(json::parse(R"([{"n":1,"etag":"a"},[2,"b",4]])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (Part{2, "b", 4}));
}

// ---- Upload, Ticket, ContentLink --------------------------------------------------------------

TEST(TransferRecordsTest, ContentLink) {
  // Both spellings are accepted, but not together, and the clash is reported under the snake_case
  // key whichever comes first. `Node_id` is neither spelling, so it is ignored and the field
  // counts as missing. The clashing keys differ in spelling, so both survive `json::parse` and
  // reach the reader.
  std::vector<std::pair<std::string, const char*>> table = {
      {R"({"nodeId":"node1","revisionId":"rev1","url":"u","size":5})", ""},
      {R"({"node_id":"node1","revision_id":"rev1","url":"u","size":5})", ""},
      {R"({"node_id":"n","nodeId":"n","revision_id":"r","url":"u","size":5})",
       "duplicate field `node_id`"},
      {R"({"nodeId":"n","node_id":"n","revision_id":"r","url":"u","size":5})",
       "duplicate field `node_id`"},
      {R"({"node_id":"n","revisionId":"r","revision_id":"r","url":"u","size":5})",
       "duplicate field `revision_id`"},
      {R"({"node_id":"n","revision_id":"r","url":"u","size":5,"sha256":null})", ""},
      {R"({"node_id":"n","revision_id":"r","url":"u","size":5,"sha256":5})", "sha256"},
      {R"({"node_id":"n","revision_id":"r","url":"u","size":-1})", "size"},
      {R"({"Node_id":"n","revision_id":"r","url":"u","size":1})", "missing field `node_id`"},
      {R"(["n","r","u",5])", ""},
      {R"(["n","r","u"])", "invalid length 3"},
  };
  for (const auto& [t, e] : table) {
    SCOPED_TRACE(t);
    // The input is parsed before the reader sees it, so malformed text would throw here and could
    // not be a row of this table.
    auto r = ContentLink::from_value(json::parse(t));
    if (std::string(e).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(e), std::string::npos) << r.error().display();
    }
  }
  // Depends on the first two rows being the same link in the two spellings; keep them at the top.
  auto a = ContentLink::from_value(json::parse(table[0].first)).value();
  auto b = ContentLink::from_value(json::parse(table[1].first)).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (ContentLink{"node1", "rev1", "u", 5, std::nullopt}));
}

TEST(TransferRecordsTest, UploadAndTicket) {
  // A valid upload that several rows embed, so that each of them varies only the ticket around it.
  const std::string upload =
      R"({"id":"u1","chunkSize":5,"chunks":2,"mode":"chunked","state":"open"})";
  // A null `token` is accepted, but `parts` may only be absent and `upload` must be an object or
  // array. Faults in the nested upload come through as errors of the ticket. `1.0` is refused for
  // `chunkSize` because it is a floating-point value, even though it is whole. In the array form
  // two elements are too few, as the token's place must be filled.
  std::vector<std::pair<std::string, const char*>> table = {
      {R"({"upload":)" + upload + R"(,"endpoint":"https://h/u/1"})", ""},
      {R"({"upload":)" + upload + R"(,"endpoint":"e","token":null})", ""},
      {R"({"upload":)" + upload + R"(,"endpoint":"e","parts":null})", "parts"},
      {R"({"upload":null,"endpoint":"e"})", "upload"},
      {R"({"upload":{"id":"u1","chunkSize":5,"chunks":2,"mode":"put"},"endpoint":"e"})",
       "missing field `state`"},
      {R"({"upload":{"id":"u1","chunkSize":5,"chunks":4294967296,"mode":"put","state":"open"},)"
       R"("endpoint":"e"})",
       "chunks"},
      {R"({"upload":{"id":"u1","chunkSize":1.0,"chunks":1,"mode":"put","state":"open"},)"
       R"("endpoint":"e"})",
       "chunkSize"},
      {R"([["u1",5,2,"chunked","open"],"e",null])", ""},
      {R"([["u1",5,2,"chunked","open"],"e"])", "invalid length 2"},
      {R"({"upload":)" + upload +
           R"(,"endpoint":"e","token":"t","parts":[{"n":1,"etag":"x","size":5}]})",
       ""},
  };
  for (const auto& [t, e] : table) {
    SCOPED_TRACE(t);
    auto r = Ticket::from_value(json::parse(t));
    if (std::string(e).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(e), std::string::npos) << r.error().display();
    }
  }
  // Takes the last row, the one with a token and a part, so new rows belong above it.
  auto t = Ticket::from_value(json::parse(table.back().first)).value();
  EXPECT_EQ(t.upload, (Upload{"u1", 5, 2, "chunked", "open"}));
  EXPECT_EQ(t.token, "t");
  // The vector must hold the one part given; the ticket's own equality is not used here.
  ASSERT_EQ(t.parts.size(), 1u);
  EXPECT_EQ(Upload::from_value(json::parse(R"(["u1",5,2,"chunked","open"])")).value(),
            (Upload{"u1", 5, 2, "chunked", "open"}));
}

// ---- Create, Modify, Delete -------------------------------------------------------------------

TEST(RequestsTest, Delete) {
  // `space` is not a field of the request and is ignored, so callers may send it alongside.
  auto d = Delete::from_value(
      json::parse(R"({"space":"s1","id":"item1","base_version":3,"op_id":"op1"})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Delete{"item1", 3, "op1"}));
  EXPECT_EQ(Delete::from_value(json::parse(R"(["item1",3,"op1"])")).value(), *d);
  // Delete has no optional field, so an array one short is refused.
  auto short_array = Delete::from_value(json::parse(R"(["item1",3])"));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().display().find("invalid length 2"), std::string::npos);
  // Valid JSON that is neither an object nor an array can't be a request.
  for (const char* bad : {R"("x")", "null", "5"}) {
    EXPECT_FALSE(Delete::from_value(json::parse(bad)).has_value()) << bad;
  }
}

TEST(RequestsTest, ModifyBaseVersionRules) {
  // A present but unusable value must give an error naming the field, unlike a missing key, which
  // has its own message below.
  for (const char* bv : {"null", "\"3\"", "-1", "1.5"}) {
    SCOPED_TRACE(bv);
    auto r = Modify::from_value(
        json::parse(std::string(R"({"id":"i","op_id":"o","base_version":)") + bv + "}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("base_version"), std::string::npos);
  }
  auto missing = Modify::from_value(json::parse(R"({"id":"i","op_id":"o"})"));
  EXPECT_EQ(missing.error().display(), "missing field `base_version`");

  auto plain = Modify::from_value(json::parse(R"({"id":"i","base_version":3,"op_id":"o"})"));
  auto null_name =
      Modify::from_value(json::parse(R"({"id":"i","base_version":3,"op_id":"o","name":null})"));
  ASSERT_TRUE(plain.has_value());
  // A null name equals an absent one, so neither can be told apart as a wish to clear the name.
  EXPECT_EQ(*plain, *null_name);
  EXPECT_FALSE(plain->name || plain->parent || plain->source_path);

  // The array form needs nulls for name, parent and source path; without them "o" would land in
  // the place of `name`.
  EXPECT_TRUE(Modify::from_value(json::parse(R"(["i",3,null,null,null,"o"])")).has_value());
  EXPECT_FALSE(Modify::from_value(json::parse(R"(["i",3,"o"])")).has_value());
}

TEST(RequestsTest, Create) {
  auto c =
      Create::from_value(json::parse(R"({"parent":"root","name":"a","kind":"file","op_id":"o"})"));
  ASSERT_TRUE(c.has_value());
  // A create without a source path is valid even for the kind "file"; the reader doesn't relate
  // the two fields.
  EXPECT_FALSE(c->source_path.has_value());
  auto no_op = Create::from_value(json::parse(R"({"parent":"root","name":"a","kind":"file"})"));
  EXPECT_EQ(no_op.error().display(), "missing field `op_id`");
  // `Parent` is skipped as an unknown key, so the error is about the missing `parent`, not about
  // the spelling.
  auto upper =
      Create::from_value(json::parse(R"({"Parent":"root","name":"a","kind":"file","op_id":"o"})"));
  EXPECT_EQ(upper.error().display(), "missing field `parent`");
  auto src = Create::from_value(json::parse(
      R"({"parent":"root","name":"a","kind":"file","op_id":"o","source_path":"/t/x"})"));
  EXPECT_EQ(src->source_path, "/t/x");
}

}  // namespace
}  // namespace noreth
