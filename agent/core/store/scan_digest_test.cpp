// The digest of a tree made while walking it, against the digest of a full scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "agent/core/store/native_tree.hpp"
#include "agent/core/store/test_support.hpp"
#include "base/hash.hpp"

namespace noreth {
namespace {

using namespace noreth::testutil;
namespace fs = std::filesystem;

using Build = std::function<void(const fs::path& root)>;

// The digest of a full scan, which the walk must give too.
ScanDigest scanned_digest(const NativeTree& tree) {
  const auto entries = tree.scan();
  // Thrown because gtest's ASSERT macros need a function that returns void; the exception ends the
  // calling test as a failure.
  if (!entries) throw std::runtime_error(entries.error().display());
  return local_tree::digest(*entries);
}

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW stamps a link itself rather
// than the file it points to.
void set_mtime(const fs::path& p, time_t seconds, long nanos) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + p.string());
  }
}

// Files, nested folders and a link, each file with a fixed time.
void small_tree(const fs::path& root) {
  // Makes 8 entries: three files, the folders docs, docs/deep, empty and other, and the link. The
  // root is not counted.
  write_file(root / "a.txt", "alpha");
  write_file(root / "docs/b.txt", "bravo");
  write_file(root / "docs/deep/c.txt", "charlie");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "other");
  fs::create_symlink("a.txt", root / "link");
  // Done after the writes, since writing a file sets its time anew. A known starting time of 1000
  // s and 5 ns lets a later case move it by a single nanosecond.
  for (const char* f : {"a.txt", "docs/b.txt", "docs/deep/c.txt"}) set_mtime(root / f, 1000, 5);
}

TEST(ScanDigest, MatchesTheDigestOfAScan) {
  TempDir outside;
  // Reachable from the tree through the link "out" alone, so a walk that followed links would
  // count one entry too many.
  write_file(outside / "secret", "s");
  struct Case {
    std::string name;
    Build build;
    std::uint64_t entries;
  };
  const std::vector<Case> cases = {
      {"empty", [](const fs::path&) {}, 0},
      {"files and nested folders", small_tree, 8},
      {"links inside and outside",
       [&](const fs::path& root) {
         // Five entries: f, d, d/up, out and dangling. Links count as themselves, whether the
         // target is a file, a folder outside the root or missing.
         write_file(root / "f", "x");
         fs::create_directories(root / "d");
         fs::create_symlink("../f", root / "d/up");
         fs::create_directory_symlink(outside.path(), root / "out");
         fs::create_symlink("nowhere", root / "dangling");
       },
       5},
      {"link with a non-Unicode target",
       [](const fs::path& root) { fs::create_symlink(std::string("bad\xff-target"), root / "odd"); },
       1},
      {"fifos are left out",
       [](const fs::path& root) {
         // Two entries remain, kept and d; neither pipe adds to the count.
         write_file(root / "kept", "k");
         fs::create_directories(root / "d");
         if (::mkfifo((root / "d/pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         // Left out before its name is looked at, as a scan does.
         if (::mkfifo((root / "d" / std::string("caf\xe9")).c_str(), 0600) != 0) {
           throw std::runtime_error("mkfifo");
         }
       },
       2},
      {"many folders for several walkers",
       [](const fs::path& root) {
         // 40 top folders, 320 subfolders and 960 files make 1320 entries: a subfolder counts 4,
         // itself and its three files.
         for (int top = 0; top < 40; ++top) {
           for (int sub = 0; sub < 8; ++sub) {
             const fs::path d =
                 root / ("top" + std::to_string(top)) / ("sub" + std::to_string(sub));
             for (int f = 0; f < 3; ++f) write_file(d / ("f" + std::to_string(f)), d.string());
           }
         }
       },
       40 + 40 * 8 * 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.build(dir.path());
    const NativeTree tree = open_tree(dir.path());
    const auto digest = tree.scan_digest();
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().display();
    // The count is checked on its own as well, because the walk and the scan could agree with each
    // other and still both miss an entry.
    EXPECT_EQ(*digest, scanned_digest(tree)) << c.name;
    EXPECT_EQ(digest->entries, c.entries) << c.name;
  }
}

// One open tree gives both digests, so the second call has to look at the disk again rather than
// answer from what the first one found.
TEST(ScanDigest, EverySingleChangeChangesIt) {
  struct Case {
    std::string name;
    Build change;
  };
  const std::vector<Case> cases = {
      {"bytes with a new size", [](const fs::path& r) { write_file(r / "a.txt", "alpha!"); }},
      {"time alone", [](const fs::path& r) { set_mtime(r / "a.txt", 1000, 6); }},
      {"rename", [](const fs::path& r) { fs::rename(r / "a.txt", r / "a2.txt"); }},
      {"move to another folder",
       [](const fs::path& r) { fs::rename(r / "docs/b.txt", r / "other/b.txt"); }},
      {"new empty folder", [](const fs::path& r) { fs::create_directories(r / "docs/new"); }},
      {"deleted file", [](const fs::path& r) { fs::remove(r / "docs/deep/c.txt"); }},
      {"replaced by an equal file",
       [](const fs::path& r) {
         // Same name, size and time: only the identity tells them apart.
         write_file(r / "copy", "alpha");
         // The copy is written while a.txt still exists, so the two cannot share an inode number.
         // Writing "alpha" into a.txt directly would keep its inode and test nothing but the time.
         set_mtime(r / "copy", 1000, 5);
         fs::rename(r / "copy", r / "a.txt");
       }},
      {"link retargeted",
       [](const fs::path& r) {
         // A link cannot be created over an existing name, so a new one is renamed onto the old.
         // The rename replaces the link itself and leaves a.txt untouched.
         fs::create_symlink("docs", r / "link.new");
         fs::rename(r / "link.new", r / "link");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    small_tree(dir.path());
    const NativeTree tree = open_tree(dir.path());
    const auto before = tree.scan_digest();
    ASSERT_TRUE(before) << c.name << ": " << before.error().display();
    c.change(dir.path());
    const auto after = tree.scan_digest();
    ASSERT_TRUE(after) << c.name << ": " << after.error().display();
    EXPECT_NE(*after, *before) << c.name;
    // A changed digest alone could be a wrong one, so it must also equal that of a fresh scan.
    EXPECT_EQ(*after, scanned_digest(tree)) << c.name;
  }
}

TEST(ScanDigest, FailsAsTheScanFails) {
  struct Case {
    std::string name;
    Build build;   // inside the root
    Build change;  // after the tree is open, given the root
    Error error;
  };
  const std::vector<Case> cases = {
      {"a non-Unicode name",
       [](const fs::path& root) {
         write_file(root / "fine", "x");
         // A lone 0xE9 byte is not valid UTF-8. The expected error shows it as U+FFFD, in a path
         // relative to the root.
         write_file(root / "sub" / std::string("caf\xe9"), "latin-1 name");
       },
       [](const fs::path&) {},
       Error::invalid("Folder contains a non-Unicode name").with_path("sub/caf\uFFFD")},
      {"the root removed", small_tree, [](const fs::path& root) { fs::remove_all(root); },
       Error::io(ENOENT)},
      {"the root now a link",
       small_tree,
       [](const fs::path& root) {
         // The path still leads to the same folder with the same contents, so the error can come
         // only from looking at the root itself without following the link.
         fs::rename(root, root.string() + ".moved");
         fs::create_directory_symlink(root.string() + ".moved", root);
       },
       Error::invalid("Root is no longer a directory")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A folder below the temporary one, so that it can be removed or renamed, and its ".moved"
    // sibling still lies inside dir.
    const fs::path root = dir / "root";
    fs::create_directories(root);
    c.build(root);
    // Opened before the change: the last two cases are about a root that was a proper folder at
    // opening and is not one later.
    const NativeTree tree = open_tree(root);
    c.change(root);
    const auto scanned = tree.scan();
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error(), c.error) << c.name;
    const auto digest = tree.scan_digest();
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error(), c.error) << c.name;
  }
}

TEST(ScanDigest, UnreadableFolderFailsBothWays) {
  if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable to root";
  TempDir dir;
  write_file(dir / "locked/f", "x");
  // Locked after its file is written, since nothing could be created in it afterwards.
  fs::permissions(dir / "locked", fs::perms::none);
  const NativeTree tree = open_tree(dir.path());
  EXPECT_EQ(tree.scan().error(), Error::io(EACCES).with_path("locked"));
  EXPECT_EQ(tree.scan_digest().error(), Error::io(EACCES).with_path("locked"));
  // Access is given back so that the folder can be listed and emptied when dir is cleaned up.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// The bytes one entry adds: each text after its 64-bit length, the numbers as stored.
TEST(ScanDigest, EntryBytesAreFixed) {
  const auto layout = [](std::string_view path, std::string_view kind, std::uint64_t size,
                         Nanos modified, std::string_view identity,
                         std::optional<std::string_view> target) {
    std::string bytes;
    const auto text = [&](std::string_view t) {
      // The length in front keeps neighbouring texts apart: "ab" then "c" would otherwise give the
      // same bytes as "a" then "bc".
      const std::uint64_t n = t.size();
      bytes.append(reinterpret_cast<const char*>(&n), sizeof n).append(t);
    };
    text(path);
    text(kind);
    bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
    bytes.append(reinterpret_cast<const char*>(&modified), sizeof modified);
    text(identity);
    // One byte tells a missing target from an empty one: the first case ends in 0, the second in 1
    // followed by a zero length.
    bytes += static_cast<char>(target.has_value());
    if (target) text(*target);
    return bytes;
  };
  struct Case {
    std::string path, kind;
    std::uint64_t size;
    Nanos modified;
    std::string identity;
    std::optional<std::string> target;
  };
  // The times cover a moment before 1970 and a value too large for 64 bits, so a narrowed or
  // unsigned time would change the bytes.
  const std::vector<Case> cases = {
      {"a/b.txt", "file", 5, -1'500'000'000, "Inode { device_id: 1, inode_number: 2 }", {}},
      {"l", "symlink", 0, 7, "link:l", ""},
      {std::string(700, 'p'), "symlink", 0, static_cast<Nanos>(1) << 100,
       "link:" + std::string(700, 'p'), std::string(300, 't')},  // longer than the stack buffer
  };
  // Both totals run over all the cases, so adding entries up is tested along with the bytes of one
  // entry.
  ScanDigest total;
  std::array<std::uint64_t, 4> sum{};
  for (const Case& c : cases) {
    std::optional<std::string_view> target;
    if (c.target) target = *c.target;
    local_tree::digest_add(total, c.path, c.kind, c.size, c.modified, c.identity, target);
    const std::string bytes = layout(c.path, c.kind, c.size, c.modified, c.identity, target);
    const hash::Digest d = hash::blake3(std::as_bytes(std::span(bytes)));
    // The hash is taken as four 64-bit words, at bytes 0, 8, 16 and 24, and each is added to its
    // own sum. Unsigned addition wraps round and carries nothing into the next word, so the result
    // does not depend on the order of the entries.
    for (std::size_t i = 0; i < sum.size(); ++i) {
      std::uint64_t word;
      std::memcpy(&word, d.data() + 8 * i, sizeof word);
      sum[i] += word;
    }
  }
  EXPECT_EQ(total, (ScanDigest{cases.size(), sum}));
}

}  // namespace
}  // namespace noreth
