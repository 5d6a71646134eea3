/*
 * Exercises the native folder tree against real files: nearly every test builds a small layout in
 * its own TempDir, opens a tree on it, and compares what the tree returns with expectations
 * written out by hand or read independently through stat. The tests go from opening and resolving
 * paths, through scanning and removing temporary copies, to identities, stamps and names. Failures
 * are compared as whole Error values, so a change of message text breaks them as surely as a
 * change of behaviour. The last test needs no tree: it checks the JSON form of a LocalEntry,
 * including times wider than 64 bits.
 */
#include "agent/core/store/native_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "agent/core/store/test_support.hpp"

namespace noreth {
namespace {

using namespace noreth::testutil;
namespace fs = std::filesystem;

// Builds the expected identity from the device and inode numbers, without the code under test.
// stat follows links, so this suits files and folders but not link entries, whose identity has
// another form. A failed stat throws, which ends the test instead of comparing against garbage.
std::string stat_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
  return "Inode { device_id: " + std::to_string(st.st_dev) +
         ", inode_number: " + std::to_string(st.st_ino) + " }";
}

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well
// as the contents.
std::vector<std::string> paths_of(const std::vector<LocalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(NativeTreeOpen, RulesForTheRoot) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "real", dir / "via-link");

  EXPECT_EQ(NativeTree::open("relative/path").error(),
            Error::invalid("Folder path must be absolute"));
  // Cut at the NUL, the path would name the directory "real".
  EXPECT_EQ(NativeTree::open((dir / "real").string() + std::string("\0/x", 3)).error(),
            Error::invalid("Folder path must not contain a NUL character"));
  EXPECT_EQ(NativeTree::open(dir / "missing").error(), Error::io(ENOENT));
  EXPECT_EQ(NativeTree::open(dir / "file").error(),
            Error::invalid("Folder path must be a directory"));
  // The system follows via-link to real, goes up to the parent, then follows via-link again, so
  // the canonical root is real and neither the link nor the dots survive in root().
  const auto tree = NativeTree::open(dir / "via-link/../via-link/.");
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(tree->root(), dir / "real");
}

TEST(NativeTreePath, ResolvesAndRefuses) {
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  fs::create_directories(dir / "a");
  // This link leads back to its own parent folder, so a/b/c would reach a/c if links were
  // followed. It serves both as a refused step on the way and as an accepted last name.
  fs::create_directory_symlink(dir / "a", dir / "a/b");
  write_file(dir / "file", "x");
  fs::create_directories(dir / "d");
  fs::create_symlink("/etc", dir / "d/c");

  struct Case {
    std::string rel;
    std::optional<fs::path> resolved;  // none: refused with `error`
    std::string error;
  };
  const std::string bad = "Expected a relative folder path";
  const std::string crosses = "Folder path crosses a symlink";
  // Empty parts and inner dots are dropped: "a//b/" gives a/b and "x/./y" gives x/y. A leading
  // dot, a leading slash, a NUL or any ".." is refused, even where the path would stay inside the
  // root. Names that do not exist are no obstacle, so a path can be resolved before anything is
  // created there.
  const Case cases[] = {
      {"", {}, bad},
      {"/a", {}, bad},
      {"./a", {}, bad},
      {".", {}, bad},
      {"..", {}, bad},
      {"a/../b", {}, bad},
      {"a/..", {}, bad},
      {std::string("a\0b", 3), {}, bad},
      {"a//b/", dir / "a/b", ""},
      {"x/./y", dir / "x/y", ""},
      {"a/b/c", {}, crosses},       // a/b is a link
      {"file/inner", {}, crosses},  // a file on the way
      {"missing/b/c", dir / "missing/b/c", ""},
      {"d/c", dir / "d/c", ""},  // the last name may be a link
  };
  for (const Case& c : cases) {
    const auto r = tree.path(c.rel);
    if (c.resolved) {
      ASSERT_TRUE(r) << ::testing::PrintToString(c.rel) << ": " << r.error().display();
      EXPECT_EQ(*r, *c.resolved);
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.rel);
      EXPECT_EQ(r.error(), Error::invalid(c.error)) << ::testing::PrintToString(c.rel);
    }
  }
}

// The tree is opened once and its root is then swapped underneath it. Each call has to look at the
// root afresh: a missing root gives the system's ENOENT, while a file or a link in its place gives
// the tree's own error.
TEST(NativeTreePath, RootThatChanged) {
  TempDir dir;
  fs::create_directory(dir / "root");
  const NativeTree tree = open_tree(dir / "root");
  fs::remove(dir / "root");
  EXPECT_EQ(tree.path("a").error(), Error::io(ENOENT));
  EXPECT_EQ(tree.scan().error(), Error::io(ENOENT));
  write_file(dir / "root", "now a file");
  EXPECT_EQ(tree.path("a").error(), Error::invalid("Root is no longer a directory"));
  fs::remove(dir / "root");
  fs::create_directory(dir / "elsewhere");
  // The link leads to a real directory, so a check that followed links would accept it and the
  // tree would then work in another folder.
  fs::create_directory_symlink(dir / "elsewhere", dir / "root");
  EXPECT_EQ(tree.scan().error(), Error::invalid("Root is no longer a directory"));
  EXPECT_EQ(tree.identity("x").error(), Error::invalid("Root is no longer a directory"));
}

TEST(NativeTreeScan, EmptyRoot) {
  TempDir dir;
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_TRUE(entries->empty());
}

// Entries are sorted by the bytes of the whole path, not folder by folder. The space (0x20) sorts
// before the slash (0x2f), so "a b" falls between "a" and "a/x", and a folder's contents need not
// follow it directly. Capital B (0x42) comes before a (0x61).
TEST(NativeTreeScan, OrderKindsSizesAndIdentities) {
  TempDir dir;
  write_file(dir / "a/x", "12345");
  write_file(dir / "a b", "");
  write_file(dir / "a/y/z", "zz");
  write_file(dir / "B", "b");
  write_file(dir / ".hidden", "h");
  // A scan reports names that look like temporary copies as it does others; leaving them out is
  // not its job.
  write_file(dir / ".noreth-0000.tmp", "t");
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(paths_of(*entries), (std::vector<std::string>{".hidden", ".noreth-0000.tmp", "B", "a",
                                                          "a b", "a/x", "a/y", "a/y/z"}));
  for (const LocalEntry& e : *entries) {
    const fs::path abs = dir / e.path;
    EXPECT_EQ(e.identity, stat_identity(abs)) << e.path;
    EXPECT_EQ(e.kind, fs::is_directory(abs) ? "folder" : "file") << e.path;
    // Folders report size 0, whatever size the file system gives the directory itself.
    EXPECT_EQ(e.size, e.kind == "file" ? fs::file_size(abs) : 0u) << e.path;
    EXPECT_FALSE(e.link_target) << e.path;
    struct stat st;
    ::lstat(abs.c_str(), &st);
    EXPECT_TRUE(e.modified_ns == local_tree::modified_ns(st)) << e.path;
  }
}

TEST(NativeTreeScan, LinksAreReportedNotFollowed) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "secret", "s");
  write_file(dir / "f", "x");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_directory_symlink("/", dir / "slash");
  // A walk that followed this link would enter the root again and again without end.
  fs::create_directory_symlink(".", dir / "self");
  fs::create_symlink("nowhere", dir / "dangling");
  fs::create_symlink("cycle-b", dir / "cycle-a");
  fs::create_symlink("cycle-a", dir / "cycle-b");
  // The byte 0xff is never valid in UTF-8. In a link's target it is replaced by U+FFFD and the
  // scan goes on, whereas such a byte in an entry's name fails the scan.
  fs::create_symlink(std::string("bad\xff-target"), dir / "odd");
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(paths_of(*entries), (std::vector<std::string>{"cycle-a", "cycle-b", "dangling", "f",
                                                          "odd", "out", "self", "slash"}));
  const std::map<std::string, std::string> targets = {{"cycle-a", "cycle-b"},
                                                      {"cycle-b", "cycle-a"},
                                                      {"dangling", "nowhere"},
                                                      {"odd", "bad\xef\xbf\xbd-target"},
                                                      {"out", outside.path().string()},
                                                      {"self", "."},
                                                      {"slash", "/"}};
  for (const LocalEntry& e : *entries) {
    if (e.path == "f") continue;
    EXPECT_EQ(e.kind, "symlink") << e.path;
    EXPECT_EQ(e.size, 0u) << e.path;
    // A link's identity comes from its path, not its inode, so a link that is renamed gets a new
    // identity.
    EXPECT_EQ(e.identity, "link:" + e.path);
    EXPECT_EQ(e.link_target, targets.at(e.path)) << e.path;
  }
}

// A part of the tree, and one entry, read as a whole scan reports them.
TEST(NativeTreeScan, PartsAndEntriesReadAsTheScanReportsThem) {
  TempDir dir;
  write_file(dir / "a/x", "12345");
  write_file(dir / "a/y/z", "zz");
  write_file(dir / "a/y/w/v", "v");
  write_file(dir / "a b", "");
  write_file(dir / "B", "b");
  fs::create_directory(dir / "empty");
  fs::create_symlink("a", dir / "link");
  const NativeTree tree = open_tree(dir.path());
  // The qualified calls through this reference, by_scan.LocalTree::scan_below and entry_at, bypass
  // virtual dispatch and run the base class's versions. Their answers are the expected values for
  // NativeTree's overrides.
  const LocalTree& by_scan = tree;
  // Covers the root itself, folders at several depths, an empty folder, a file, a link, a missing
  // name, and paths below a file and below a missing folder. None of these may be an error: both
  // versions must succeed and agree.
  for (const std::string rel : {"", "a", "a/y", "a/y/w", "empty", "a b", "link", "missing",
                                "a/x/under", "a/missing/under"}) {
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(rel + (deep ? " deep" : " shallow"));
      const auto part = tree.scan_below(rel, deep);
      const auto want = by_scan.LocalTree::scan_below(rel, deep);
      ASSERT_TRUE(part) << part.error().display();
      ASSERT_TRUE(want) << want.error().display();
      EXPECT_EQ(*part, *want);
    }
    SCOPED_TRACE(rel);
    const auto entry = tree.entry_at(rel);
    const auto want = by_scan.LocalTree::entry_at(rel);
    ASSERT_TRUE(entry) << entry.error().display();
    ASSERT_TRUE(want) << want.error().display();
    EXPECT_EQ(*entry, *want);
  }
  // Pins the actual answer as well, since the comparison above would also pass if both versions
  // were wrong in the same way.
  EXPECT_EQ(paths_of(tree.scan_below("a", false).value()),
            (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(paths_of(tree.scan_below("a", true).value()),
            (std::vector<std::string>{"a/x", "a/y", "a/y/w", "a/y/w/v", "a/y/z"}));
}

// A walk of several threads keeps every processor busy while it lasts: its threads weigh less
// than the process's others, and the thread that asked for it keeps its own weight.
TEST(NativeTreeScan, AWalkOfSeveralThreadsRunsAtALowerPriority) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir / ("d" + std::to_string(i)) / "f", "x");
  const NativeTree tree = open_tree(dir.path());
  if (tree.scan_parts() < 2) GTEST_SKIP() << "one processor: a walk runs on one thread";
  // getpriority may rightly return -1, so errno is cleared first and is what tells a failure.
  // Passing the thread's own id gives the niceness of that thread, which Linux keeps per thread.
  const auto nice_here = [] {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(errno, 0);
    return nice;
  };
  const int before = nice_here();
  std::mutex mu;
  std::set<int> seen;
  // The visitor runs on several threads at once, so the shared set is guarded by the mutex. The
  // niceness is read on the visiting thread itself, which is the one being tested.
  ASSERT_TRUE(tree.scan_each([&](std::size_t, const EntryView&) {
    const int nice = nice_here();
    std::lock_guard lock(mu);
    seen.insert(nice);
  }));
  // One value in the set means that every visit ran at the lowered priority. Starting from 0 the
  // threads run at 5; starting from 17 they stop at 19, the highest niceness Linux has.
  EXPECT_EQ(seen, (std::set<int>{std::min(before + 5, 19)}));
  EXPECT_EQ(nice_here(), before);
}

TEST(NativeTreeScan, SkipsFifosAndSockets) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, so the entry has to be passed
  // over by its kind.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "kept", "k");
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(paths_of(*entries), std::vector<std::string>{"kept"});
}

TEST(NativeTreeScan, NonUnicodeNameFailsTheWholeScan) {
  TempDir dir;
  write_file(dir / "fine", "x");
  // 0xe9 is é in Latin-1 but an incomplete sequence in UTF-8. One such name, even in a subfolder,
  // fails the scan as a whole, so the caller never takes a partial list for the full tree.
  write_file(dir / "sub" / std::string("caf\xe9"), "latin-1 name");
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_FALSE(entries);
  // The failure names the entry, its name made readable.
  EXPECT_EQ(entries.error(),
            Error::invalid("Folder contains a non-Unicode name").with_path("sub/caf\uFFFD"));
}

TEST(NativeTreeScan, TimesBeforeTheEpoch) {
  TempDir dir;
  write_file(dir / "old", "x");
  // UTIME_OMIT leaves the access time alone; the modification time becomes one second before the
  // epoch, expected below as -1,000,000,000 ns.
  const timespec times[2] = {{0, UTIME_OMIT}, {-1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  const auto entries = open_tree(dir.path()).scan();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].modified_ns == -1'000'000'000);
}

// Alone, or by a watch as it lists the tree.
TEST(NativeTreeTemps, RemovesOnlyTheStaleTemporaryCopiesOfWriteAtomic) {
  using Remove =
      std::function<Result<std::size_t>(const NativeTree&, std::chrono::system_clock::time_point)>;
  // Both ways must give the same counts and leave the same files, so one body of checks runs over
  // each with a fresh directory.
  const struct {
    const char* name;
    Remove remove;
  } ways[] = {
      {"alone",
       [](const NativeTree& tree, std::chrono::system_clock::time_point before) {
         return tree.remove_stale_temps(before);
       }},
      {"by a watch",
       [](const NativeTree& tree, std::chrono::system_clock::time_point before) {
         Result<std::size_t> removed = 0;
         // The count is already in `removed` when this call returns, so it can be read without
         // waiting for a report. The watch itself lasts until the lambda ends.
         auto watch = tree.watch_removing_stale_temps([](const WatchReport&) {}, before, removed);
         EXPECT_TRUE(watch.has_value()) << watch.error().display();
         return removed;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
      std::string path;
      bool removed;
    };
    // Apart from the two true names, each misses the pattern in one way: suffix in capitals, an id
    // one character short, an underscore for a hyphen, extra text before the id, no leading dot,
    // or no such prefix at all.
    const std::vector<Case> cases = {
        {".noreth-" + id + ".tmp", true},
        {"deep/er/.noreth-" + id + ".tmp", true},
        {".noreth-" + id + ".TMP", false},
        {".noreth-" + id.substr(1) + ".tmp", false},
        {".noreth-0f8fad5b_d9cb-469f-a165-70867728950e.tmp", false},
        {".noreth-mode-" + id + ".tmp", false},
        {"noreth-" + id + ".tmp", false},
        {"user.tmp", false},
    };
    for (const Case& c : cases) write_file(dir / "root" / c.path, "bytes");
    // Swapping the id's last character for f keeps its 36-character shape, so the name matches the
    // pattern. It must survive because it is a directory, not a regular file.
    fs::create_directories(dir / "root" / (".noreth-" + id.substr(0, 35) + "f.tmp"));
    // Through a link to a folder elsewhere, nothing is touched.
    write_file(dir / "outside" / (".noreth-" + id + ".tmp"), "not ours");
    fs::create_directory_symlink(dir / "outside", dir / "root" / "link");
    const NativeTree tree = open_tree(dir / "root");

    // Copies changed at or after the time given are this run's own: kept.
    auto kept = way.remove(tree, std::chrono::system_clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    EXPECT_EQ(*kept, 0u);
    // A limit one second ahead makes the files just written count as older than it.
    auto removed = way.remove(tree, std::chrono::system_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    // Two: the copy in the root and the one under deep/er. The directory and the file behind the
    // link are not counted.
    EXPECT_EQ(*removed, 2u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / "root" / c.path), !c.removed) << c.path;
    EXPECT_TRUE(fs::is_directory(dir / "root" / (".noreth-" + id.substr(0, 35) + "f.tmp")));
    EXPECT_TRUE(fs::exists(dir / "outside" / (".noreth-" + id + ".tmp")));
  }
}

TEST(NativeTreeIdentity, StableAcrossRenameNewOnReplace) {
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  write_file(dir / "f", "x");
  const auto before = tree.identity("f");
  ASSERT_TRUE(before);
  fs::rename(dir / "f", dir / "g");
  EXPECT_EQ(tree.identity("g"), before);
  // Made while g still exists, so the two files cannot share an inode number and the identities
  // are sure to differ after the rename.
  write_file(dir / "new", "y");
  fs::rename(dir / "new", dir / "g");  // replaced by another file of the same name
  const auto after = tree.identity("g");
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(tree.identity("missing").error(), Error::io(ENOENT));
  // The free function on a full path and the tree's method on a relative one must give the same
  // text, so that identities from either can be compared.
  EXPECT_EQ(local_tree::file_identity(dir / "g"), after);
}

TEST(NativeTreeStamp, MissingIsNone) {
  TempDir dir;
  const auto none = local_tree::destination_stamp(dir / "missing");
  // Two layers: the Result succeeds, and the optional inside it is empty. A missing destination is
  // thus an ordinary answer, not an error to handle.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_file(dir / "f", "abc");
  const auto stamp = local_tree::destination_stamp(dir / "f");
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ((*stamp)->size, 3u);
  EXPECT_EQ((*stamp)->identity, stat_identity(dir / "f"));
}

TEST(NativeTreeNames, ValidNameAndKey) {
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  // The length limit is 255, with 256 refused. Only the exact names "." and ".." are special, so
  // "..." passes.
  const std::pair<std::string, bool> cases[] = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"...", true},
      {".hidden", true},
      {"caf\xc3\xa9", true},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(tree.valid_name(name), valid) << ::testing::PrintToString(name);
  }
  // The key keeps case, so names that differ only in case stay distinct in this tree.
  EXPECT_EQ(tree.name_key("Mixed Case.TXT"), "Mixed Case.TXT");
}

}  // namespace
}  // namespace noreth

namespace noreth {
namespace {

TEST(LocalEntryJsonTest, FormsAndWideTimes) {
  // The time is negative and not a whole second: 1.5 seconds before the epoch.
  LocalEntry e{"a/b.txt", "file", 5, -1'500'000'000, "1:2", std::nullopt};
  EXPECT_EQ(e.to_text(),
            R"({"path":"a/b.txt","kind":"file","size":5,"modified_ns":-1500000000,)"
            R"("identity":"1:2","link_target":null})");
  EXPECT_EQ(LocalEntry::from_text(e.to_text()).value(), e);

  // Times beyond 64 bits keep every digit.
  LocalEntry wide = e;
  // 2 to the power 100 needs more than 64 bits and more digits than a double holds, so a passage
  // through either type would change the number.
  wide.modified_ns = static_cast<Nanos>(1) << 100;
  std::string text = wide.to_text();
  EXPECT_NE(text.find("1267650600228229401496703205376"), std::string::npos);
  EXPECT_EQ(LocalEntry::from_text(text).value(), wide);
  wide.modified_ns = -wide.modified_ns;
  EXPECT_EQ(LocalEntry::from_text(wide.to_text()).value(), wide);

  struct Case {
    const char* text;
    bool ok;
  };
  // Members may come in any order, or as an array in the field order, and link_target may be left
  // out. The time must be present and written as a plain integer: 1.5 is refused, and so is 1e3
  // although it equals 1000. The last two mark the 128-bit signed range: 2^127 is one too large,
  // while -2^127 is the smallest value that fits.
  const Case cases[] = {
      {R"({"identity":"i","modified_ns":1,"size":0,"kind":"folder","path":"d"})", true},
      {R"(["d","folder",0,1,"i"])", true},
      {R"(["d","symlink",0,1,"link:d","t"])", true},
      {R"(["d","folder",0,1])", false},
      {R"({"path":"d","kind":"folder","size":0,"modified_ns":1.5,"identity":"i"})", false},
      {R"({"path":"d","kind":"folder","size":0,"modified_ns":1e3,"identity":"i"})", false},
      {R"({"path":"d","kind":"folder","size":0,"identity":"i"})", false},
      {R"({"path":"d","kind":"folder","size":0,"modified_ns":170141183460469231731687303715884105728,"identity":"i"})",
       false},
      {R"({"path":"d","kind":"folder","size":0,"modified_ns":-170141183460469231731687303715884105728,"identity":"i"})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalEntry::from_text(c.text).has_value(), c.ok) << c.text;
  // The text null parses successfully to an empty optional; value() would fail here if it were
  // treated as a parse error.
  EXPECT_FALSE(LocalEntry::optional_from_text("null").value().has_value());
}

}  // namespace
}  // namespace noreth
