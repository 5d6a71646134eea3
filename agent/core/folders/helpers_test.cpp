/*
 * Exercises the path, scan, change, ancestry, id, error and replanning helpers, for the greater
 * part by running tables of cases whose label or input is printed on a mismatch. Small builders
 * make entries, scans and nodes with fixed default values, so a case spells out just the fields it
 * is about. The lookup and remap tests chain the helpers as a pass would: a scan is turned into an
 * identity index, agreed entries are located through it, and a remap must keep scan and index in
 * step. Those tests work in memory, while the local change test needs real files because it hashes
 * content. No test depends on state left by another.
 */
#include "agent/core/folders/helpers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"
#include "base/utf8.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Splitting is purely textual, at the last "/": "a/" therefore has an empty base name, and a path
// without a slash has an empty parent.
TEST(PathTextTest, ParentBaseAndCopyNames) {
  EXPECT_EQ(mirrored::parent_path("a/b/c"), "a/b");
  EXPECT_EQ(mirrored::parent_path("c"), "");
  EXPECT_EQ(mirrored::base_name("a/b/c"), "c");
  EXPECT_EQ(mirrored::base_name("c"), "c");
  EXPECT_EQ(mirrored::base_name("a/"), "");

  struct Case {
    const char* path;
    const char* label;
    const char* copy;
  };
  // Only the last "." starts the extension, so archive.tar.gz splits into "archive.tar" and ".gz".
  // A "." at index 0 does not count, which keeps .bashrc whole, while .hidden.txt has a second one
  // and does split. "notes." has the extension ".", which ends up after the label.
  const Case cases[] = {
      {"docs/report.pdf", "conflict", "docs/report (conflict).pdf"},
      {"a/archive.tar.gz", "x", "a/archive.tar (x).gz"},
      {".bashrc", "x", ".bashrc (x)"},
      {".env", "x", ".env (x)"},
      {"notes.", "x", "notes (x)."},
      {"README", "x", "README (x)"},
      {"a/b/.hidden.txt", "case conflict 1", "a/b/.hidden (case conflict 1).txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(mirrored::named_copy(c.path, c.label), c.copy) << c.path;
}

// Copy names of long names stay within what a folder entry may hold, cut at character
// boundaries, and keep their labels so numbered copies stay distinct.
TEST(PathTextTest, CopyNamesOfLongNamesStayValidNames) {
  // With a two-byte character a cut can fall inside it, which an ASCII name could never show.
  const std::string e_acute = "\xC3\xA9";  // two bytes
  std::string long_stem;
  while (long_stem.size() < 250) long_stem += e_acute;  // 250 bytes
  struct Case {
    std::string path;
    std::string label;
    std::string ends_with;
  };
  // Each case takes another way through the shortening. First: the label part is 16 bytes and
  // ".txt" 4, leaving 235 for the stem; byte 235 is the second half of a character, so 234 are
  // kept and the name has 254 bytes. Second: 19 bytes of label part leave 236, a boundary, giving
  // exactly 255. Third: the extension is 251 bytes, so the stem "x" is dropped and 237 bytes of
  // extension follow the 18-byte label part. Fourth: the label part alone is 305 bytes, and its
  // last 255 are kept.
  const std::vector<Case> cases = {
      {"d/" + long_stem + ".txt", "case conflict", " (case conflict).txt"},
      {long_stem, "case conflict 12", " (case conflict 12)"},
      {"x." + long_stem, "case conflict 3", ""},
      {"y", std::string(300, 'L') + " 7", "L 7)"},
  };
  // The tree serves only to ask whether a name is valid; no file is created under the directory.
  auto tree = NativeTree::open(fs::temp_directory_path()).value();
  for (const Case& c : cases) {
    const std::string copy = mirrored::named_copy(c.path, c.label);
    const std::string name = mirrored::base_name(copy);
    EXPECT_LE(name.size(), mirrored::kMaxNameBytes) << copy;
    EXPECT_TRUE(utf8::valid(name)) << copy;
    EXPECT_TRUE(tree.valid_name(name)) << copy;
    EXPECT_TRUE(name.ends_with(c.ends_with)) << name;
    // The directory part is neither shortened nor counted towards the 255 bytes, which limit a
    // single name.
    EXPECT_EQ(mirrored::parent_path(copy), mirrored::parent_path(c.path));
  }
  // The extension is shortened once the stem is gone, and the label stays whole.
  const std::string ext_copy = mirrored::named_copy("x." + long_stem, "case conflict 3");
  // The stem "x" is gone entirely, so the name begins with the label part, directly followed by
  // the start of the extension.
  EXPECT_TRUE(ext_copy.starts_with(" (case conflict 3)." + e_acute)) << ext_copy;
  // The stem gives way and not the number; were the end of the whole name cut off instead, both
  // copies would get the same name.
  EXPECT_NE(mirrored::named_copy(long_stem, "case conflict 1"),
            mirrored::named_copy(long_stem, "case conflict 2"));
}

// Size and modification time are both 1 by default, so two entries with the same identity and kind
// also pass the size and time test for a move. Cases that need that test to fail use sized().
LocalEntry entry(std::string path, std::string identity, std::string kind = "file") {
  return LocalEntry{.path = std::move(path), .kind = std::move(kind), .size = 1,
                    .modified_ns = 1, .identity = std::move(identity)};
}

LocalEntry sized(std::string path, std::string identity, std::uint64_t size,
                 Nanos modified_ns, std::string kind = "file") {
  LocalEntry e = entry(std::move(path), std::move(identity), std::move(kind));
  e.size = size;
  e.modified_ns = modified_ns;
  return e;
}

// Keys each entry by its own path, which keeps the rule that map key and entry path agree. With a
// repeated path the first entry stays, since emplace does not replace.
mirrored::Scanned scan_of(std::initializer_list<LocalEntry> entries) {
  mirrored::Scanned out;
  for (const auto& e : entries) out.emplace(e.path, e);
  return out;
}

// The prefix is compared as plain text, so "b" is found through the entry "b" itself. For "a/y"
// the search lands on "b", which does not begin with it, and for "d" it reaches the end of the
// scan. The two paths of identity "1" are listed in path order because the index is filled by
// walking the sorted scan.
TEST(ScanLookupTest, HasUnderAndIdentityIndex) {
  auto scanned = scan_of({entry("a/x", "1"), entry("b", "2"), entry("c", "1")});
  EXPECT_TRUE(mirrored::has_under(scanned, "a/"));
  EXPECT_TRUE(mirrored::has_under(scanned, "b"));
  EXPECT_FALSE(mirrored::has_under(scanned, "a/y"));
  EXPECT_FALSE(mirrored::has_under(scanned, "d"));
  auto index = mirrored::identity_index(scanned);
  EXPECT_EQ(index["1"], (std::vector<std::string>{"a/x", "c"}));
  EXPECT_EQ(index["2"], (std::vector<std::string>{"b"}));
}

TEST(ScanLookupTest, InOrderAnswersAsSearchesWould) {
  const std::set<std::string, std::less<>> keys{"a", "a/b", "c", "é", "z"};
  const std::map<std::string, int> map{{"a", 1}, {"a/b", 2}, {"c", 3}, {"é", 4}, {"z", 5}};
  // Ascending questions, with keys absent before, between and after the stored ones, a key
  // asked twice and a byte above ASCII.
  const std::vector<std::string> asked{"", "a", "a", "a/", "a/b", "b", "c", "d", "é", "zz"};
  // One walker serves the whole list of questions, since its position carries over from one to the
  // next. A match does not advance it, which is why the second "a" is still found. The set yields
  // its items as keys and the map yields pairs, so both ways of reading a key are covered.
  mirrored::InOrder in_set(keys);
  mirrored::InOrder in_map(map);
  for (const std::string& key : asked) {
    EXPECT_EQ(in_set.contains(key), keys.contains(key)) << key;
    EXPECT_EQ(in_map.contains(key), map.contains(key)) << key;
  }
  // In an empty container the begin and end positions are equal, so the answer must come without
  // reading an item.
  const std::set<std::string, std::less<>> none;
  EXPECT_FALSE(mirrored::InOrder(none).contains("a"));
}

TEST(ScanLookupTest, LocateLocalFindsMovesAndFallsBack) {
  struct Case {
    const char* what;
    mirrored::Scanned scanned;
    LocalEntry agreed;
    const char* found;  // the path found, or "-"
  };
  // The order of the tests in locate_local decides these results. In the shared case identity "1"
  // lists both h1 and h2, so no single move can be told and the entry at a.txt is returned
  // although it carries "9". A reused identity is turned down on kind, size or time, and then too
  // the agreed path is the fallback, or nothing if it is not scanned. The renamed folder matches
  // despite times 9 and 3, because folders are compared by kind alone.
  const Case cases[] = {
      {"still in place", scan_of({entry("a.txt", "1")}), entry("a.txt", "1"), "a.txt"},
      {"renamed in its folder", scan_of({entry("b.txt", "1")}), entry("a.txt", "1"), "b.txt"},
      {"identity shared: the agreed path", scan_of({entry("a.txt", "9"), entry("h1", "1"),
                                                    entry("h2", "1")}),
       entry("a.txt", "1"), "a.txt"},
      {"another file at the path", scan_of({entry("a.txt", "9")}), entry("a.txt", "1"), "a.txt"},
      {"gone", scan_of({entry("z", "9")}), entry("a.txt", "1"), "-"},
      // A file written after the agreed one was deleted may be given its freed identity: only
      // an entry that kept the kind and, for a file, the size and time is taken as moved.
      {"identity reused by a larger file", scan_of({sized("b.txt", "1", 7, 1)}),
       entry("a.txt", "1"), "-"},
      {"identity reused by a file of another time", scan_of({sized("b.txt", "1", 1, 5)}),
       entry("a.txt", "1"), "-"},
      {"identity reused, another file at the agreed path",
       scan_of({entry("a.txt", "9"), sized("b.txt", "1", 7, 1)}), entry("a.txt", "1"), "a.txt"},
      {"identity reused by a folder", scan_of({entry("b", "1", "folder")}), entry("a.txt", "1"),
       "-"},
      {"folder renamed", scan_of({sized("b", "1", 0, 9, "folder")}),
       sized("a", "1", 0, 3, "folder"), "b"},
  };
  for (const Case& c : cases) {
    auto index = mirrored::identity_index(c.scanned);
    const LocalEntry* found = mirrored::locate_local(c.agreed, c.scanned, index);
    EXPECT_EQ(found ? found->path : "-", c.found) << c.what;
  }
}

// An item that one agreed entry finds in place is never taken for another agreed item moved
// there (a hard link of it that is gone, or a second node agreed with the same file), while a
// lone moved item is still found; once moved, an item in place is found like any other.
TEST(ScanLookupTest, AnItemInPlaceIsNoOtherEntrysMove) {
  const auto scanned = scan_of({entry("b.txt", "1"), entry("c.txt", "2")});
  SyncedTree::Entries agreed;
  agreed["x"] = Agreed{Node{}, entry("a.txt", "1"), {}};  // gone from a.txt
  agreed["y"] = Agreed{Node{}, entry("b.txt", "1"), {}};  // in place at b.txt
  agreed["z"] = Agreed{Node{}, entry("d.txt", "2"), {}};  // moved to c.txt
  SyncedTree::View view;
  SyncedTree tree;
  for (const auto& [key, a] : agreed) tree.load(key, a);
  for (const SyncedTree::Ref a : tree.refs()) view.emplace(a.key(), a);
  // Only y finds its own identity at its agreed path, so b.txt is left out and the index holds
  // just "2" with c.txt. For x, a.txt is not scanned and "1" is not listed, hence no result; y
  // needs no index, as its agreed path is tried first.
  auto index = mirrored::identity_index(scanned, view);
  const auto found = [&](const char* key) {
    const LocalEntry* at = mirrored::locate_local(agreed[key].local, scanned, index);
    return at ? at->path : "-";
  };
  EXPECT_EQ(found("x"), "-");
  EXPECT_EQ(found("y"), "b.txt");
  EXPECT_EQ(found("z"), "c.txt");
  // Without the view the lone item at b.txt passes for x's as well.
  const auto every = mirrored::identity_index(scanned);
  EXPECT_EQ(mirrored::locate_local(agreed["x"].local, scanned, every)->path, "b.txt");

  auto moving = scanned;
  mirrored::remap_local(moving, index, "b.txt", "e.txt");
  // b.txt was not listed, so the remap adds e.txt to a new list under "1" instead of replacing a
  // path. Without that, y, still agreed at b.txt, could no longer be found.
  EXPECT_EQ(index["1"], std::vector<std::string>{"e.txt"});
  EXPECT_EQ(mirrored::locate_local(agreed["y"].local, moving, index)->path, "e.txt");
}

TEST(RemapTest, LocalEntriesMoveWithTheirFolder) {
  // In byte order "." comes before "/", so a.txt stands between a and a/x. The remap therefore
  // takes "a" by itself and then walks from "a/", which leaves a.txt and ab alone.
  auto scanned = scan_of({entry("a", "d", "folder"), entry("a/x", "1"), entry("a/y/z", "2"),
                          entry("a.txt", "3"), entry("ab", "4"), entry("b/x", "5")});
  auto index = mirrored::identity_index(scanned);
  mirrored::remap_local(scanned, index, "a", "b");
  std::vector<std::string> paths;
  for (const auto& [path, e] : scanned) {
    paths.push_back(path);
    // The path is stored twice, as the map key and inside the entry, and a remap must rewrite
    // both.
    EXPECT_EQ(e.path, path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "ab", "b", "b/x", "b/y/z"}));
  EXPECT_EQ(scanned["b/x"].identity, "1");  // the moved entry replaced the one there
  EXPECT_EQ(index["1"], (std::vector<std::string>{"b/x"}));
  EXPECT_EQ(index["2"], (std::vector<std::string>{"b/y/z"}));
  EXPECT_EQ(index["3"], (std::vector<std::string>{"a.txt"}));
}

Node node(std::string id, std::string parent, std::string name = "n") {
  Node n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = std::move(name);
  n.kind = "file";
  n.head_revision_id = "r1";
  n.content_version = 1;
  n.version = 1;
  return n;
}

// The match is on "a/", so neither the folder's own entry at "a" nor the sibling "ab" is changed.
// The keys are node ids and stay the same; only the local path inside the entry moves.
TEST(RemapTest, AgreedEntriesBelowTheFolderMoveAndAreMarked) {
  FolderRecord record;
  record.baseline.load("k-a", Agreed{node("k-a", "P"), entry("a", "d", "folder"), {}});
  record.baseline.load("k-ax", Agreed{node("k-ax", "k-a"), entry("a/x", "1"), {}});
  record.baseline.load("k-ab", Agreed{node("k-ab", "P"), entry("ab", "2"), {}});
  mirrored::remap_agreed(record, "a", "b");
  EXPECT_EQ(record.baseline.find("k-a")->local.path, "a");
  EXPECT_EQ(record.baseline.find("k-ax")->local.path, "b/x");
  EXPECT_EQ(record.baseline.find("k-ab")->local.path, "ab");
  // Loading does not mark an entry, so the set names exactly what the remap rewrote.
  EXPECT_EQ(record.baseline.touched(), (std::set<std::string>{"k-ax"}));
}

TEST(ChangeTest, LocalChangesAgainstTheBaseline) {
  TempDir dir;
  write_file(dir.path() / "f.txt", "abc");
  fs::create_directory(dir.path() / "d");
  auto tree = NativeTree::open(dir.path()).value();
  const LocalEntry now = mirrored::local_entry(tree, "f.txt").value();
  const std::string digest = tree.hash("f.txt").value();
  const LocalEntry folder = mirrored::local_entry(tree, "d").value();

  auto agreed = [&](LocalEntry local, std::optional<std::string> hash) {
    return Agreed{node("n", "P"), std::move(local), std::move(hash)};
  };
  // The two altered stamps stand for the agreed state, so that the real file looks changed and its
  // content has to be hashed.
  LocalEntry older = now;
  older.modified_ns -= 1000;
  LocalEntry bigger = now;
  bigger.size += 1;
  struct Case {
    const char* what;
    Agreed agreed;
    LocalEntry scanned;
    bool changed;
  };
  // The first case carries a hash that no file could match, so its "unchanged" proves that equal
  // size, time and identity end the test before any hashing. With another time the digest decides,
  // and without an agreed digest there is nothing to match, so the entry counts as changed. Kind
  // is compared first, which settles the file that became a folder.
  const Case cases[] = {
      {"same stamp, hash never read", agreed(now, "not-even-a-digest"), now, false},
      {"time changed, same content", agreed(older, digest), now, false},
      {"time changed, no agreed hash", agreed(older, std::nullopt), now, true},
      {"size changed, other content", agreed(bigger, std::string(64, '0')), now, true},
      {"file became a folder", agreed(now, digest), folder, true},
      {"folders never change", agreed(folder, std::nullopt), folder, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirrored::changed(tree, c.agreed, c.scanned).value(), c.changed) << c.what;
  }
  // The path is not part of the stamp comparison, so the agreed entry must be the older one: with
  // equal stamps the result would be "unchanged" and the missing file would never be opened.
  LocalEntry gone = now;
  gone.path = "missing.txt";
  auto failed = mirrored::changed(tree, agreed(older, digest), gone);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(Error::Kind::Io));
}

TEST(ChangeTest, RemoteChangesIgnoreVersionSizeAndTimes) {
  const Agreed base{node("n", "P", "a.txt"), entry("a.txt", "1"), {}};
  struct Case {
    const char* what;
    std::function<void(Node&)> edit;
    bool changed;
  };
  // Head revision and content version are each enough alone to count as a change. A revision or
  // parent that has been cleared differs from one that is set, so losing it counts too.
  const Case cases[] = {
      {"nothing", [](Node&) {}, false},
      {"version only", [](Node& n) { n.version = 9; }, false},
      {"size, times, digest",
       [](Node& n) {
         n.size = 5;
         n.updated_at = "2030-01-01T00:00:00Z";
         n.sha256 = "ff";
       },
       false},
      {"content version only", [](Node& n) { n.content_version = 2; }, true},
      {"head revision", [](Node& n) { n.head_revision_id = "r2"; }, true},
      {"head revision gone", [](Node& n) { n.head_revision_id.reset(); }, true},
      {"name", [](Node& n) { n.name = "b.txt"; }, true},
      {"parent", [](Node& n) { n.parent_id = "Q"; }, true},
      {"parent gone", [](Node& n) { n.parent_id.reset(); }, true},
      {"kind", [](Node& n) { n.kind = "folder"; }, true},
  };
  for (const Case& c : cases) {
    // Each edit works on a fresh copy, so the cases do not add up.
    Node n = base.node;
    c.edit(n);
    EXPECT_EQ(mirrored::remote_changed(base, n), c.changed) << c.what;
  }
}

TEST(AncestryTest, DescendsFromFollowsParentsAndStopsOnCycles) {
  mirrored::Parents nodes;
  for (const Node& n : {node("b", "a"), node("c", "b"), node("x", "y"), node("y", "x")}) {
    nodes.emplace(n.id, n.parent_id);
  }
  // The node builder always sets a parent, so the top of the chain, which has none, is put in
  // directly.
  nodes.emplace("a", std::nullopt);
  EXPECT_TRUE(mirrored::descends_from(nodes, "c", "a"));
  EXPECT_TRUE(mirrored::descends_from(nodes, "a", "a"));
  // The id is compared with the ancestor before it is looked up, so an id absent from the map
  // still descends from itself.
  EXPECT_TRUE(mirrored::descends_from(nodes, "absent", "absent"));
  EXPECT_FALSE(mirrored::descends_from(nodes, "a", "c"));
  // The walk goes x, y, x and stops when x turns up a second time; without the visited set it
  // would not end.
  EXPECT_FALSE(mirrored::descends_from(nodes, "x", "a"));  // a parent loop
  EXPECT_FALSE(mirrored::descends_from(nodes, "absent", "a"));
}

TEST(OpIdTest, DeterministicVersion4Ids) {
  EXPECT_EQ(mirrored::op_id(std::vector<std::string>{"abc"}), "6437b3ac-3846-4133-bfb6-3b75273a8db5");
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The separator keeps lists with the same joined text apart: {"a", "b"} hashes one NUL between
  // the letters, {"ab"} none and {"a", "", "b"} two. The empty list hashes no bytes at all and
  // still gives a well-formed id.
  const std::vector<std::vector<std::string>> inputs = {{"a", "b"}, {"ab"}, {"a", "", "b"}, {}};
  std::set<std::string> ids;
  for (const auto& parts : inputs) {
    const std::string id = mirrored::op_id(parts);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id, mirrored::op_id(parts));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), inputs.size());
  EXPECT_TRUE(std::regex_match(mirrored::new_op(), form));
  EXPECT_NE(mirrored::new_op(), mirrored::new_op());
}

TEST(LockTest, LockedErrorsAndTheirProblems) {
  struct Case {
    Error error;
    bool locked;
  };
  // The decision rests on the error's kind and number and not on its words: a text saying "locked"
  // does not count, nor does a service error with the code "locked", which is not an Io error.
  const Case cases[] = {
      {Error::io(EACCES), true},
      {Error::io(EPERM), true},
      {Error::io(EAGAIN), true},
      {Error::io(32), true},
      {Error::io(33), true},
      {Error::io(EBUSY), false},
      {Error::io(ENOENT), false},
      {Error::io("file is locked"), false},
      {Error::invalid("file is locked"), false},
      {Error::api("locked", 423), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirrored::is_locked(c.error), c.locked) << c.error.display();
  }
  // A problem made of a failure carries the system's text where it says more than the code.
  const auto with_message = [](FolderProblem p, std::string message) {
    p.message = std::move(message);
    return p;
  };
  // For a locked file both the code and the caller's fix are overridden, so "retry" becomes
  // "close_file", while the system's text is kept.
  EXPECT_EQ(mirrored::locked_problem("a.txt", Error::io(EACCES), "retry"),
            with_message(FolderProblem::make("a.txt", "waiting_for_close", "close_file"),
                         "Permission denied"));
  EXPECT_EQ(mirrored::locked_problem("a.txt", Error::io(ENOSPC), "retry"),
            with_message(FolderProblem::make("a.txt", "io", "retry"), "No space left on device"));
  // The display text here is the same as the client code, so no message is set and the plain
  // problem is equal to it.
  EXPECT_EQ(mirrored::locked_problem("a.txt", Error::api("quota_exceeded", 409), "retry"),
            FolderProblem::make("a.txt", "quota_exceeded", "retry"));
  EXPECT_EQ(mirrored::failure_problem("a.txt", Error::invalid("Parent must be folder"), "retry"),
            with_message(FolderProblem::make("a.txt", "invalid", "retry"), "Parent must be folder"));
  EXPECT_EQ(mirrored::folder_error("root_replaced"), Error::api("root_replaced", 409));
}

TEST(ReplanTest, WhichFailedFolderOperationsArePlannedAgain) {
  // Only the presence of an origin matters to replan, so its value is arbitrary.
  auto op = [](const char* action, bool folder) {
    Operation o;
    o.action = action;
    if (folder) o.origin = "f1";
    return o;
  };
  struct Case {
    const char* code;
    Operation operation;
    bool replan;
  };
  // The checks run in order: no origin ends in no, "version_conflict" in yes even for a deletion,
  // and another failed deletion in no. After that the action counts for two codes: "name_taken" is
  // planned again for a create but not a modify, "invalid_parent" the other way round. A code
  // outside the list, such as "offline", leaves the operation pending.
  const Case cases[] = {
      {"io", op("modify", true), true},
      {"gone", op("create", true), true},
      {"not_found", op("modify", true), true},
      {"hash_mismatch", op("modify", true), true},
      {"verification_failed", op("create", true), true},
      {"name_taken", op("create", true), true},
      {"name_taken", op("modify", true), false},
      {"invalid_parent", op("modify", true), true},
      {"invalid_parent", op("create", true), false},
      {"invalid_parent", op("modify", false), false},
      {"io", op("delete", true), false},
      {"io", op("modify", false), false},
      {"offline", op("modify", true), false},
      {"version_conflict", op("delete", true), true},
      {"version_conflict", op("modify", true), true},
      {"version_conflict", op("delete", false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirrored::replan(c.code, c.operation), c.replan)
        << c.code << " " << c.operation.action;
  }
}

}  // namespace
}  // namespace noreth
