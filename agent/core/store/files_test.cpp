#include "agent/core/store/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "agent/core/store/test_support.hpp"

namespace noreth {
namespace {

using namespace noreth::testutil;
namespace fs = std::filesystem;

constexpr const char* kSha256Empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kBlake3Empty =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// The bytes that files::key hashes, built independently of it.
std::string key_input(const std::vector<std::string>& parts) {
  std::string bytes;
  for (const std::string& p : parts) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(p.size()) >> shift) & 0xff));
    }
    bytes += p;
  }
  return bytes;
}

TEST(FilesKey, KnownVectors) {
  EXPECT_EQ(files::key({"abc"}),
            "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
  EXPECT_EQ(files::key(std::vector<std::string>{}), kSha256Empty);
  EXPECT_NE(files::key({"a", "bc"}), files::key({"ab", "c"}));
  EXPECT_EQ(files::key(std::vector<std::string>{"op", "suffix"}), files::key({"op", "suffix"}));
}

TEST(FilesKey, MatchesSha256sumOfLengthPrefixedParts) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {{"abc"},
                                                       {"a", "bc"},
                                                       {"ab", "c"},
                                                       {"", ""},
                                                       {"account-1", "space/2", "caf\xc3\xa9"},
                                                       {std::string(300, 'x')}};
  for (const auto& parts : cases) {
    write_file(dir / "input", key_input(parts));
    EXPECT_EQ(files::key(parts), digest_of("sha256sum", dir / "input"));
  }
}

TEST(FilesHashBoth, EmptyFile) {
  TempDir dir;
  write_file(dir / "empty", "");
  const auto d = files::hash_both(dir / "empty");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(*d, (files::Digests{kSha256Empty, kBlake3Empty, 0}));
}

TEST(FilesHashBoth, MatchesReferenceTools) {
  TempDir dir;
  // Sizes around the 256 KiB block and BLAKE3's chunk and batch boundaries, and from 8 MiB on
  // (read ahead of both digests through a ring of four 2 MiB buffers, which SHA-256 takes
  // 4 KiB page by page) more blocks than the ring holds, whole ones and a last one short: of
  // 4 KiB and one byte, of 1 MiB and seven bytes, of one byte, of 2 MiB less one byte.
  for (std::size_t size : {1ul, 1024ul, 1025ul, 262'144ul, 262'145ul, 3'000'017ul, 8'388'608ul,
                           8'392'705ul, 9'437'191ul, 12'582'913ul, 16'777'215ul}) {
    write_file(dir / "data", pattern_bytes(size));
    const auto d = files::hash_both(dir / "data");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(d->sha256, digest_of("sha256sum", dir / "data")) << size;
    EXPECT_EQ(d->blake3, digest_of("b3sum --no-names", dir / "data")) << size;
  }
}

// A file cut short while it is hashed gives the digests of what was read, a prefix of the
// content, never a crash or a mix of blocks. The cut lies on an 8 MiB boundary, which no
// cached page of the file spans: the kernel zeroes the cut-off part of a page that does, and a
// read racing with the cut could see those zeros.
TEST(FilesHashBoth, FileShortenedMeanwhile) {
  TempDir dir;
  const std::string content = pattern_bytes(40u << 20);
  write_file(dir / "data", content);
  std::jthread cut([&] { ::truncate((dir / "data").c_str(), 8u << 20); });
  const auto d = files::hash_both(dir / "data");
  cut.join();
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_LE(d->size, content.size());
  const std::string_view read(content.data(), d->size);
  hash::Sha256 sha;
  sha.update(read);
  hash::Blake3 b3;
  b3.update(read);
  EXPECT_EQ(d->sha256, sha.finish_hex());
  EXPECT_EQ(d->blake3, b3.finish_hex());
}

TEST(FilesHashBoth, MissingFileIsIo) {
  TempDir dir;
  const auto d = files::hash_both(dir / "missing");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), Error::io(ENOENT));
}

TEST(FilesCopySynced, CopiesWithCreateMode) {
  TempDir dir;
  const std::string content = pattern_bytes(700'001);
  write_file(dir / "src", content);
  const mode_t old = ::umask(027);
  const auto r = files::copy_synced(dir / "src", dir / "dst", false);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(dir / "dst"), content);
  EXPECT_EQ(mode_of(dir / "dst"), 0640u);
  ASSERT_TRUE(files::clone_or_copy(dir / "src", dir / "dst2"));
  EXPECT_EQ(read_file(dir / "dst2"), content);
}

// A sparse file is copied with its holes wherever they are: at its start, between data, at its
// end. The copy holds the same bytes and takes no more room.
TEST(FilesCopySynced, KeepsTheHolesOfASparseFile) {
  constexpr off_t kMiB = off_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<off_t> data;  // 64 KiB of data at each offset
    off_t size;
  };
  const std::vector<Case> cases = {
      {"hole first", {30 * kMiB}, 32 * kMiB},
      {"holes between", {0, 8 * kMiB, 20 * kMiB}, 20 * kMiB + 65536},
      {"hole last", {0}, 32 * kMiB},
      {"all hole", {}, 32 * kMiB},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / (std::string(c.name) + ".src");
    const fs::path dst = dir / (std::string(c.name) + ".dst");
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (off_t at : c.data) {
      const std::string block = pattern_bytes(65536);
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), 65536);
    }
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    struct stat s {};
    ASSERT_EQ(::stat(src.c_str(), &s), 0);
    if (s.st_blocks * 512 >= c.size) GTEST_SKIP() << "this file system keeps no holes";

    const auto copied = files::copy_synced(src, dst, false);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_file(dst), read_file(src));
    struct stat d {};
    ASSERT_EQ(::stat(dst.c_str(), &d), 0);
    EXPECT_LE(d.st_blocks, s.st_blocks);
  }
}

TEST(FilesCopySynced, CopiesPseudoFiles) {
  // copy_file_range copies nothing from pseudo files; the buffered copy must take over.
  TempDir dir;
  ASSERT_TRUE(files::copy_synced("/proc/self/status", dir / "status", true));
  EXPECT_NE(read_file(dir / "status").find("Name:"), std::string::npos);
}

// A source "src" and the names a copy cannot take: a file "file" ("old"), a folder "folder"
// and a link "link" to the file.
void make_taken_names(const TempDir& dir) {
  write_file(dir / "src", "new");
  write_file(dir / "file", "old");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
}

TEST(FilesCopySynced, RefusesExistingDestination) {
  TempDir dir;
  make_taken_names(dir);
  for (const char* name : {"file", "folder", "link"}) {
    const auto r = files::copy_synced(dir / "src", dir / name, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), Error::invalid("Destination exists")) << name;
  }
  EXPECT_EQ(read_file(dir / "file"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(FilesCopySynced, DanglingLinkFailsAtCreateAndStays) {
  TempDir dir;
  write_file(dir / "src", "new");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto r = files::copy_synced(dir / "src", dir / "dangling", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EEXIST));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FilesCopySynced, FailedCopyLeavesNoDestination) {
  TempDir dir;
  fs::create_directory(dir / "source-folder");  // opens, but cannot be read as a file
  const auto r = files::copy_synced(dir / "source-folder", dir / "dst", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EISDIR));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst")));

  const auto missing = files::copy_synced(dir / "missing", dir / "dst", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::io(ENOENT));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst")));
}

TEST(FilesCopyHashed, CopiesReadOnlyAndHashesWhatItWrote) {
  TempDir dir;
  // Empty, within one block, on and around the block size, and several blocks.
  for (std::size_t size : {0ul, 1ul, 262'143ul, 262'144ul, 262'145ul, 700'001ul}) {
    for (files::Flush flush :
         {files::Flush::Synced, files::Flush::Unsynced, files::Flush::Writeback}) {
      const std::string content = pattern_bytes(size);
      write_file(dir / "src", content);
      auto in = files::Reader::open(dir / "src");
      ASSERT_TRUE(in);
      const auto d =
          files::copy_hashed(*in, dir / "dst", 0400, flush, flush == files::Flush::Synced);
      ASSERT_TRUE(d) << size << " " << d.error().display();
      EXPECT_EQ(read_file(dir / "dst"), content) << size;
      EXPECT_EQ(mode_of(dir / "dst"), 0400u) << size;
      EXPECT_EQ(*d, files::hash_both(dir / "dst").value()) << size;
      EXPECT_EQ(d->sha256, digest_of("sha256sum", dir / "dst")) << size;
      fs::remove(dir / "dst");
    }
  }
}

TEST(FilesCopyHashed, TakenNameIsIoExistsAndStays) {
  TempDir dir;
  make_taken_names(dir);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"file", "folder", "link", "dangling"}) {
    auto in = files::Reader::open(dir / "src");
    ASSERT_TRUE(in);
    const auto r = files::copy_hashed(*in, dir / name, 0400, files::Flush::Unsynced, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), Error::io(EEXIST)) << name;
  }
  EXPECT_EQ(read_file(dir / "file"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FilesCopyHashed, FailedCopyLeavesNoDestination) {
  TempDir dir;
  fs::create_directory(dir / "source-folder");  // opens, but cannot be read as a file
  auto in = files::Reader::open(dir / "source-folder");
  ASSERT_TRUE(in);
  const auto r = files::copy_hashed(*in, dir / "dst", 0400, files::Flush::Synced, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EISDIR));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst")));
}

TEST(FilesPrivateDir, CreatesAndTightens) {
  TempDir dir;
  ASSERT_TRUE(files::private_dir(dir / "a/b/c"));
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  ASSERT_TRUE(files::private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  write_file(dir / "file", "x");
  const auto r = files::private_dir(dir / "file/sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
}

TEST(FilesSyncParent, RootsAndFailures) {
  TempDir dir;
  EXPECT_TRUE(files::sync_parent("/"));
  EXPECT_TRUE(files::sync_parent(""));
  EXPECT_TRUE(files::sync_parent(dir / "anything"));
  const auto r = files::sync_parent(dir / "missing/child");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(ENOENT));
}

TEST(FilesCreateDirs, ExistingAndBlocked) {
  TempDir dir;
  ASSERT_TRUE(files::create_dirs(dir / "x/y/z"));
  ASSERT_TRUE(files::create_dirs(dir / "x/y/z"));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  write_file(dir / "f", "x");
  const auto r = files::create_dirs(dir / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EEXIST));
}

TEST(FilesTryLock, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  const fs::path path = dir / "held.lock";
  auto first = files::try_lock(path);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  // A second open of the same file, as another process would make, finds it held.
  auto second = files::try_lock(path);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(second->has_value());
  (*first)->close();
  EXPECT_TRUE(fs::exists(path));
  auto third = files::try_lock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  const auto missing = files::try_lock(dir / "missing/held.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::io(ENOENT));
}

TEST(FilesRenameNoReplace, NeverReplaces) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* taken : {"b", "dangling"}) {
    const auto r = files::rename_no_replace(dir / "a", dir / taken);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r) << taken;
  }
  EXPECT_EQ(read_file(dir / "a"), "a");
  EXPECT_EQ(read_file(dir / "b"), "b");
  const auto moved = files::rename_no_replace(dir / "a", dir / "c");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(dir / "c"), "a");
}

bool probe_left_behind(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".noreth-mode-")) return true;
  }
  return false;
}

TEST(FilesDefaultMode, FollowsUmaskAndFallsBack) {
  TempDir dir;
  const mode_t old = ::umask(022);
  EXPECT_EQ(files::probe_file_mode(dir.path()), 0644u);
  ::umask(077);
  EXPECT_EQ(files::probe_file_mode(dir.path()), 0600u);
  ::umask(old);
  EXPECT_EQ(files::probe_file_mode(dir / "missing"), 0644u);
  EXPECT_FALSE(probe_left_behind(dir.path()));
}

TEST(FilesDefaultMode, ComputedOnceFromTheUmask) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::uint32_t first = files::default_file_mode();
  EXPECT_EQ(first, 0666u & ~mask);
  ::umask(077);
  EXPECT_EQ(files::default_file_mode(), first);
  ::umask(mask);
}

}  // namespace
}  // namespace noreth
