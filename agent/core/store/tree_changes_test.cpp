// Reading, writing, moving, creating and trashing entries of a NativeTree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <thread>

#include "agent/core/store/native_tree.hpp"
#include "agent/core/store/test_support.hpp"
#include "agent/core/store/trash_home.hpp"

namespace noreth {
namespace {

using namespace noreth::testutil;
namespace fs = std::filesystem;

using testing::TrashHome;
// A tree on a fresh root folder, beside a folder for sources.
struct TreeFixture : ::testing::Test {
  // Declared first because root and sources are built from it; members are destroyed in reverse,
  // so the tree is gone before this folder is.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path sources = dir / "sources";
  // Held by pointer, as the tree can only be opened once SetUp has made its root.
  std::unique_ptr<NativeTree> tree;

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(sources);
    tree = std::make_unique<NativeTree>(*NativeTree::open(root));
  }
  // Each call writes a new file (src-1, src-2, ...), so one test can use several sources at once.
  // They lie outside the root, where temp_left does not look.
  fs::path source(std::string_view content) {
    const fs::path p = sources / ("src-" + std::to_string(++count_));
    write_file(p, content);
    return p;
  }
  // Looks through the whole root for a name that starts with ".noreth-". Tests call it after
  // writes that succeed and writes that fail, since neither may leave a temporary copy. The
  // iterator does not enter linked folders.
  bool temp_left() const {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().starts_with(".noreth-")) return true;
    }
    return false;
  }

 private:
  int count_ = 0;
};

using ReadHash = TreeFixture;

TEST_F(ReadHash, RegularFilesOnly) {
  const std::string content = pattern_bytes(600'000);
  write_file(root / "data", content);
  write_file(root / "empty", "");
  fs::create_symlink("data", root / "link");
  fs::create_directory(root / "folder");

  auto reader = tree->read("data");
  ASSERT_TRUE(reader) << reader.error().display();
  // Ten bytes longer than the content: the span passed to the last read still has room, so a 0
  // there means the end of the file and not a full buffer, and surplus bytes would show in the
  // comparison.
  std::string got(content.size() + 10, '\0');
  std::size_t n = 0;
  // Each read lands behind the bytes already received. An error ends the loop as well, and then n
  // is short and the comparison below fails.
  while (auto r = reader->read(std::as_writable_bytes(std::span(got)).subspan(n))) {
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  EXPECT_EQ(got, content);

  // The expected value comes from the b3sum command, which must be installed: without it digest_of
  // returns an empty string and the check fails.
  EXPECT_EQ(tree->hash("data"), digest_of("b3sum --no-names", root / "data"));
  EXPECT_EQ(tree->hash("empty"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The link leads to a regular file and is refused all the same: the entry itself is judged, not
  // what it points to.
  for (const char* refused : {"link", "folder"}) {
    EXPECT_EQ(tree->read(refused).error(), Error::invalid("Only regular files can be read"));
    EXPECT_EQ(tree->hash(refused).error(), Error::invalid("Only regular files can be read"));
  }
  // A failure to read names the file it concerns.
  EXPECT_EQ(tree->hash("missing").error(), Error::io(ENOENT).with_path("missing"));
  // The path is refused for its form: nothing exists there, yet the error is not ENOENT.
  EXPECT_EQ(tree->read("../escape").error(), Error::invalid("Expected a relative folder path"));
}

using WriteAtomic = TreeFixture;

TEST_F(WriteAtomic, NewFileUnderMissingFolders) {
  const fs::path src = source("downloaded content");
  // The cast has to come before the product: both factors fit an int, but 1.7e18 does not.
  const Nanos when = static_cast<Nanos>(1'700'000'000) * 1'000'000'000 + 123'456'789;
  // The doubled slash is deliberate: the file lands at x/y/new.txt, while the returned entry keeps
  // the path exactly as the caller spelled it.
  const auto entry = tree->write_atomic("x//y/new.txt", src, when);
  ASSERT_TRUE(entry) << entry.error().display();
  const fs::path dest = root / "x/y/new.txt";
  EXPECT_EQ(read_file(dest), "downloaded content");
  EXPECT_EQ(entry->path, "x//y/new.txt");
  EXPECT_EQ(entry->kind, "file");
  EXPECT_EQ(entry->size, 18u);
  EXPECT_TRUE(entry->modified_ns == when);
  EXPECT_EQ(entry->identity, *local_tree::file_identity(dest));
  EXPECT_FALSE(entry->link_target);
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(read_file(src), "downloaded content");  // the source stays
  EXPECT_FALSE(temp_left());
}

TEST_F(WriteAtomic, PermissionBits) {
  struct Case {
    std::optional<unsigned> before;  // none: no file there yet
    unsigned after;
  };
  // The rows follow one rule: the set-id bits go and the owner's write bit is added. So 0444 |
  // 0200 gives 0644, 02750 without 02000 gives 0750, and 0604 has the write bit already and stays
  // as it is.
  const Case cases[] = {
      {std::nullopt, files::default_file_mode() | 0200},
      {0444, 0644},
      {0640, 0640},
      {0604, 0604},
      {04755, 0755},   // set-user-id is not carried onto new content
      {02750, 0750},   // nor set-group-id
      {01644, 01644},  // the sticky bit stays
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "f";  // not "f" + ...: g++ 12 warns falsely (-Wrestrict) in Release
    name += std::to_string(i++);
    if (c.before) {
      write_file(root / name, "old");
      fs::permissions(root / name, fs::perms(*c.before));
      // Makes sure the starting mode took hold: a chmod may silently drop set-group-id when the
      // file's group is not one of the user's, and the row would then prove nothing.
      ASSERT_EQ(mode_of(root / name), *c.before);
    }
    ASSERT_TRUE(tree->write_atomic(name, source("new"), 0));
    EXPECT_EQ(mode_of(root / name), c.after) << name;
    EXPECT_EQ(read_file(root / name), "new");
  }
}

TEST_F(WriteAtomic, TimesAroundTheEpochAndOutOfRange) {
  ASSERT_TRUE(tree->write_atomic("before", source("x"), -1));
  struct stat st;
  ASSERT_EQ(::stat((root / "before").c_str(), &st), 0);
  // One nanosecond before the epoch must round down to second -1 with 999'999'999 ns on top
  // (-1'000'000'000 + 999'999'999 = -1). Rounding toward zero would leave a negative nanosecond
  // part, which a timespec may not hold.
  EXPECT_EQ(st.st_mtim.tv_sec, -1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999'999'999);

  write_file(root / "kept", "old");
  // The nearest whole second past what a 64-bit seconds count holds; the next line is a single
  // nanosecond below the smallest. Both need Nanos to be wider than 64 bits, hence the cast before
  // the arithmetic.
  const Nanos too_late = (static_cast<Nanos>(INT64_MAX) + 1) * 1'000'000'000;
  const Nanos too_early = static_cast<Nanos>(INT64_MIN) * 1'000'000'000 - 1;
  for (const Nanos t : {too_late, too_early}) {
    const auto r = tree->write_atomic("kept", source("new"), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::invalid("Modification time"));
  }
  EXPECT_EQ(read_file(root / "kept"), "old");
  EXPECT_FALSE(temp_left());
}

TEST_F(WriteAtomic, RefusesLinksAndFolders) {
  write_file(root / "target", "target content");
  fs::create_symlink("target", root / "link");
  fs::create_directories(root / "folder/inside");
  fs::create_directory_symlink(root / "folder", root / "linked-folder");

  EXPECT_EQ(tree->write_atomic("link", source("new"), 0).error(),
            Error::invalid("Refusing to overwrite a symlink"));
  // Neither outcome of an overwrite is allowed: the link is not replaced by a file, and the
  // content is not written through it to the target.
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(root / "target"), "target content");

  const auto over_folder = tree->write_atomic("folder", source("new"), 0);
  ASSERT_FALSE(over_folder);
  // Only the kind is compared, so the test does not depend on which errno the system gives for a
  // file placed over a folder.
  EXPECT_TRUE(over_folder.error().is(Error::Kind::Io));
  EXPECT_TRUE(fs::is_directory(root / "folder/inside"));

  // The link stays inside the root and leads to a real folder, and is still refused as a parent.
  EXPECT_EQ(tree->write_atomic("linked-folder/x", source("new"), 0).error(),
            Error::invalid("Folder path crosses a symlink"));
  EXPECT_FALSE(fs::exists(root / "folder/x"));
  EXPECT_EQ(tree->write_atomic("f", sources / "missing", 0).error(), Error::io(ENOENT));
  EXPECT_FALSE(temp_left());
}

TEST_F(WriteAtomic, ChangeDuringTheCopyIsRefused) {
  // The source is a pipe, so the copy lasts until the writer closes it; meanwhile another
  // program rewrites (or creates) the destination.
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "rewritten" : "appeared");
    const std::string name = existed ? "rewritten" : "appeared";
    if (existed) write_file(root / name, "original");
    const fs::path pipe = sources / ("pipe-" + name);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread other([&] {
      const int fd = ::open(pipe.c_str(), O_WRONLY);  // waits until the copy opens the pipe
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "downloaded", 10), 10);
      // Comes before the close on purpose: the copy sees the end of the pipe only once the writer
      // closes it, so this edit always falls within the copy.
      write_file(root / name, "the user's own edit");
      ::close(fd);
    });
    const auto r = tree->write_atomic(name, pipe, 0);
    // Joined before the first ASSERT on the result: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    other.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::api("local_changed_during_download", 409));
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_EQ(read_file(root / name), "the user's own edit");
    EXPECT_FALSE(temp_left());
  }
}

// The hook before the rename sees the entry the file is to be, while nothing is at its path yet:
// what the scan then finds there, or wherever the file is moved. Its failure places nothing.
TEST_F(WriteAtomic, TheHookBeforeTheRenameSeesTheEntryToBe) {
  std::optional<LocalEntry> seen;
  // Starts as true so that a hook that was never called fails the check below.
  bool existed = true;
  const auto entry = tree->write_atomic("d/new.txt", source("content"), 42,
                                        [&](const LocalEntry& placed) -> Result<void> {
                                          seen = placed;
                                          existed = fs::exists(root / "d/new.txt");
                                          return {};
                                        });
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_FALSE(existed);
  EXPECT_EQ(seen, *entry);
  EXPECT_EQ(tree->entry_at("d/new.txt"), Result<std::optional<LocalEntry>>(*entry));
  ASSERT_TRUE(tree->move_path("d/new.txt", "e/moved.txt"));
  // Only the path differs after the move: identity, size and time must survive the rename.
  auto moved = *entry;
  moved.path = "e/moved.txt";
  EXPECT_EQ(tree->entry_at("e/moved.txt"), Result<std::optional<LocalEntry>>(moved));

  const Error refused = Error::invalid("refused");
  EXPECT_EQ(tree->write_atomic("d/other.txt", source("other"), 42,
                               [&](const LocalEntry&) -> Result<void> { return fail(refused); })
                .error(),
            refused);
  EXPECT_FALSE(fs::exists(root / "d/other.txt"));
  EXPECT_FALSE(temp_left());
}

using MovePath = TreeFixture;

TEST_F(MovePath, OntoItselfChangesNothing) {
  write_file(root / "a", "a");
  // The destination exists in all three spellings, so these would fail as "already exists" if the
  // two paths were not recognised as the same entry.
  EXPECT_TRUE(tree->move_path("a", "a"));
  EXPECT_TRUE(tree->move_path("a", "a/."));
  EXPECT_TRUE(tree->move_path("a", "a//"));
  EXPECT_EQ(read_file(root / "a"), "a");
}

TEST_F(MovePath, NeverReplacesAnExistingDestination) {
  write_file(root / "src", "source");
  write_file(root / "file", "file");
  fs::create_directory(root / "folder");
  // A link to nothing still occupies its name. A check that followed it would find the destination
  // free.
  fs::create_symlink("nowhere", root / "dangling");
  for (const char* dest : {"file", "folder", "dangling"}) {
    EXPECT_EQ(tree->move_path("src", dest).error(),
              Error::invalid("Move destination already exists"))
        << dest;
  }
  EXPECT_EQ(read_file(root / "src"), "source");
  EXPECT_EQ(read_file(root / "file"), "file");
  EXPECT_TRUE(fs::is_empty(root / "folder"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling"));
}

TEST_F(MovePath, MovesFilesFoldersAndLinks) {
  write_file(root / "doc", "doc");
  write_file(root / "dir/inner/f", "f");
  fs::create_symlink("doc", root / "link");
  ASSERT_TRUE(tree->move_path("doc", "new/deeper/doc2"));
  EXPECT_EQ(read_file(root / "new/deeper/doc2"), "doc");
  EXPECT_FALSE(fs::exists(root / "doc"));
  ASSERT_TRUE(tree->move_path("dir", "moved"));
  EXPECT_EQ(read_file(root / "moved/inner/f"), "f");
  ASSERT_TRUE(tree->move_path("link", "link2"));
  // By now the link dangles, since "doc" was moved away above; the link itself is moved, whatever
  // its target.
  EXPECT_TRUE(fs::is_symlink(root / "link2"));

  EXPECT_EQ(tree->move_path("missing", "x").error(), Error::io(ENOENT));
  fs::create_directory_symlink(root / "moved", root / "via");
  EXPECT_EQ(tree->move_path("new", "via/new").error(),
            Error::invalid("Folder path crosses a symlink"));
  EXPECT_EQ(tree->move_path("new", "../outside").error(),
            Error::invalid("Expected a relative folder path"));
  EXPECT_TRUE(fs::exists(root / "new/deeper/doc2"));
}

using CreateDir = TreeFixture;

TEST_F(CreateDir, CreatesExistsAndRefuses) {
  ASSERT_TRUE(tree->create_dir("a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  // A folder that is already there counts as success, so callers may repeat the call.
  EXPECT_TRUE(tree->create_dir("a/b/c"));
  fs::create_directory_symlink(root / "a", root / "link");
  EXPECT_EQ(tree->create_dir("link").error(), Error::invalid("Folder is a symlink"));
  write_file(root / "file", "x");
  EXPECT_EQ(tree->create_dir("file").error(), Error::io(EEXIST));
}

using Trash = TreeFixture;

TEST_F(Trash, MovesToTheDesktopTrashWithInfo) {
  write_file(root / "sub/doc.txt", "keep me");
  write_file(root / "folder/inner", "i");
  ASSERT_TRUE(tree->trash("sub/doc.txt"));
  ASSERT_TRUE(tree->trash("folder"));
  EXPECT_FALSE(fs::exists(root / "sub/doc.txt"));
  EXPECT_FALSE(fs::exists(root / "folder"));

  const fs::path trash = TrashHome::data_home() / "Trash";
  // The trash is shared by all tests of the program, so these exact names hold only while no
  // earlier test has trashed a "doc.txt" or a "folder".
  EXPECT_EQ(read_file(trash / "files/doc.txt"), "keep me");
  EXPECT_EQ(read_file(trash / "files/folder/inner"), "i");
  const std::string info = read_file(trash / "info/doc.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
  EXPECT_NE(info.find("Path=/"), std::string::npos) << info;
  // Only the end of the path is compared, as the scratch folder's own name differs from run to
  // run.
  EXPECT_NE(info.find("/root/sub/doc.txt\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(trash / "info/folder.trashinfo"));
}

TEST_F(Trash, FailuresAreTrashUnavailable) {
  const auto missing = tree->trash("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::api("trash_unavailable", 0));
  // A malformed path keeps its own error and is not reported as an unavailable trash.
  EXPECT_EQ(tree->trash("a/../b").error(), Error::invalid("Expected a relative folder path"));
}

TEST(TrashOnTmpfs, RefusedNeverDeleted) {
  struct statfs fsinfo;
  if (::statfs("/dev/shm", &fsinfo) != 0 || fsinfo.f_type != TMPFS_MAGIC ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable tmpfs at /dev/shm";
  }
  std::string pattern = "/dev/shm/noreth-trash-XXXXXX";
  // Fills in the X's within the string itself, so the folder's name can be read from it only
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  write_file(dir / "file", "precious");
  const auto tree = NativeTree::open(dir);
  ASSERT_TRUE(tree);
  const auto r = tree->trash("file");
  // Read before the folder is removed, and the ASSERT on the result waits until after the removal:
  // its failure would return early and leave the folder behind in /dev/shm.
  EXPECT_EQ(read_file(dir / "file"), "precious");
  fs::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::api("trash_unavailable", 0));
}

}  // namespace
}  // namespace noreth
