// Spooling of source files: the copy, its name, mode and digests, the refusals, and the
// spooling of a batch on worker threads.
#include "agent/core/engine/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"

#include "agent/core/engine/engine.hpp"
#include "agent/core/store/files.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/hash.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using engine::spool_file;

// The digests expected of a copy with no bytes are written out as constants, so the check on empty
// copies does not depend on the hash functions that the other tests call.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kEmptyBlake3 =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

using testing::mode_of;
using testing::read_file;

// Each test gets a fresh temporary directory with the spool as a subfolder. Sources are written
// beside the spool, not in it, so counting the spool's entries counts copies and not sources.
struct SpoolTest : ::testing::Test {
  testing::TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order, and this
  // initializer reads dir.path().
  fs::path spool = dir.path() / "spool";

  SpoolTest() { fs::create_directories(spool); }

  // Truncates a file that already has this name, so a test can reuse a name for new content. The
  // stream is a temporary that closes at the end of its statement, so the bytes are in the file
  // before the path is returned. A name such as "a/file" needs its folder made first, since a
  // failed open is not reported here.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Counts the direct entries of the spool whatever their type, so a leftover partial file would
  // raise the count just as a finished copy does. The empty braces stand for the end iterator.
  std::size_t spooled_files() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(spool), {}));
  }
};

TEST_F(SpoolTest, CopyIsNamedByKeyReadOnlyAndHashed) {
  const std::string content = "hello spool";
  auto s = spool_file(spool, write("a.txt", content), "op-1", true);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // The file name depends on the key alone, not on the source's name "a.txt". The lines below
  // check that it has 64 characters and that spool_path predicts the same path without spooling
  // anything.
  EXPECT_EQ(s->path, spool / files::key({"op-1"}));
  EXPECT_EQ(s->path.filename().native().size(), 64u);
  EXPECT_EQ(s->path, engine::spool_path(spool, "op-1"));
  EXPECT_EQ(s->size, content.size());
  EXPECT_EQ(s->sha256, hash::sha256_hex(content));
  // SHA-256 is checked against the content in memory, while BLAKE3 is checked against a fresh read
  // of the copy, so the reported digests have to fit both the source and what reached the disk.
  auto digests = files::hash_both(s->path).value();
  EXPECT_EQ(s->blake3, digests.blake3);
  EXPECT_EQ(mode_of(s->path), 0400u);
  EXPECT_EQ(read_file(s->path), content);
}

// A source of zero bytes and no source at all must give the same kind of copy: a real, read-only
// file of size 0 with the digests of empty input. Two keys are used so that both copies exist at
// once when they are checked.
TEST_F(SpoolTest, EmptySourceAndNoSource) {
  auto empty = spool_file(spool, write("empty", ""), "k1", false);
  ASSERT_TRUE(empty.has_value());
  auto none = spool_file(spool, std::nullopt, "k2", true);
  ASSERT_TRUE(none.has_value());
  for (const Spooled& s : {*empty, *none}) {
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.sha256, kEmptySha256);
    EXPECT_EQ(s.blake3, kEmptyBlake3);
    EXPECT_EQ(mode_of(s.path), 0400u);
    EXPECT_EQ(fs::file_size(s.path), 0u);
  }
}

// The first copy has mode 0400, so an ordinary user could not reopen it for writing. Spooling the
// same key again must still succeed, which calls for replacing the file and not rewriting it in
// place.
TEST_F(SpoolTest, SameKeyReplacesTheReadOnlyCopy) {
  auto first = spool_file(spool, write("a", "first"), "k", false);
  ASSERT_TRUE(first.has_value());
  auto second = spool_file(spool, write("b", "second!"), "k", false);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->sha256, hash::sha256_hex("second!"));
  // One entry after two spools shows that the second took the first one's place and that no
  // temporary file stayed behind.
  EXPECT_EQ(spooled_files(), 1u);
  // No source replaces it with an empty file.
  ASSERT_TRUE(spool_file(spool, std::nullopt, "k", false).has_value());
  EXPECT_EQ(fs::file_size(first->path), 0u);
}

// Small files are hashed as they are copied, large ones after the copy: either way the copy
// replaces an earlier one, is read-only, and carries the digests of its bytes.
TEST_F(SpoolTest, SmallAndLargeCopiesAlike) {
  // The two sizes sit on either side of the threshold: one byte below it and exactly on it, so an
  // off-by-one in the choice between the two ways of hashing is exercised.
  for (std::uint64_t size : {files::kPipelinedHash - 1, files::kPipelinedHash}) {
    std::string content(size, '\0');
    // The bytes run 0, 131, 11, 142 and so on (2 * 131 = 262, and 262 % 251 = 11) and repeat after
    // 251 positions. As 251 is an odd prime, blocks of a power-of-two size do not line up with the
    // pattern, so swapped or repeated blocks would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    // Puts a copy under the key before each round, so both sizes are tested as replacements and
    // not as first copies.
    ASSERT_TRUE(spool_file(spool, write("earlier", "earlier copy"), "k", false).has_value());
    auto s = spool_file(spool, write("src", content), "k", false);
    ASSERT_TRUE(s.has_value()) << size << " " << s.error().display();
    EXPECT_EQ(s->size, size);
    EXPECT_EQ(s->sha256, hash::sha256_hex(content)) << size;
    const auto digests = files::hash_both(s->path).value();
    EXPECT_EQ(s->blake3, digests.blake3) << size;
    EXPECT_EQ(mode_of(s->path), 0400u) << size;
    EXPECT_EQ(spooled_files(), 1u) << size;
  }
}

// A sparse source (a disk image that holds little) is spooled with its holes: the copy takes no
// more room than the source, alone or in a batch, and carries the digests of all its bytes.
TEST_F(SpoolTest, ASparseSourceKeepsItsHolesInTheCopy) {
  constexpr off_t kSize = off_t{64} << 20;
  const fs::path source = dir.path() / "image";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(64 << 10, 'd');
    // Writes 64 KiB at the start and 64 KiB at 32 MiB. The gap between them is never written, so
    // about 128 KiB of data stands in a file of 64 MiB.
    for (off_t at : {off_t{0}, kSize / 2}) {
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // a hole up to the end
    ::close(fd);
  }
  struct stat src {};
  ASSERT_EQ(::stat(source.c_str(), &src), 0);
  // st_blocks counts units of 512 bytes, so a fully allocated file of 64 MiB has at least 131072
  // of them. If the source itself takes that much room, the file system stored the gaps, and the
  // comparison of blocks below would prove nothing.
  if (src.st_blocks * 512 >= kSize) GTEST_SKIP() << "this file system keeps no holes";
  // Reading a hole yields zeros, so these digests cover all 64 MiB and not just the written parts.
  // The copies must match them even if their holes were skipped while copying.
  const files::Digests whole = files::hash_both(source).value();

  engine::SpoolRequest request;
  request.emplace_back(source, "many");
  // Collects the copy made alone and the one made by a batch, so one loop holds both to the same
  // expectations. The keys "one" and "many" differ, which keeps the second from replacing the
  // first.
  std::vector<Result<Spooled>> copies;
  copies.push_back(spool_file(spool, source, "one", true));
  for (auto& r : engine::spool_many(spool, request, 2, files::sync_dir))
    copies.push_back(std::move(r));
  for (const Result<Spooled>& copy : copies) {
    ASSERT_TRUE(copy) << copy.error().display();
    SCOPED_TRACE(copy->path.filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(copy->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // The size alone cannot show whether the holes survived, since a copy filled with zeros has
    // the same size and digests. The allocated blocks tell the two apart.
    EXPECT_LE(st.st_blocks, src.st_blocks) << "the copy's holes were written out";
    EXPECT_EQ(copy->size, static_cast<std::uint64_t>(kSize));
    EXPECT_EQ(copy->sha256, whole.sha256);
    EXPECT_EQ(copy->blake3, whole.blake3);
  }
}

// Whatever stands at a key's spool path is replaced by the new copy, never written through: a
// link there is removed, not followed, and a folder there fails the spool and stays. A source
// that fails its checks leaves an earlier copy as it was.
TEST_F(SpoolTest, WhatStandsAtTheSpoolPathIsReplacedNotFollowed) {
  enum class Earlier { ReadOnlyCopy, LinkToOutside, DanglingLink, Folder };
  const fs::path outside = write("outside", "outside file");
  // Five bytes and the threshold size take the small and the large way of copying, so each kind of
  // earlier entry is met by both.
  for (std::uint64_t size : {std::uint64_t{5}, files::kPipelinedHash}) {
    for (Earlier earlier :
         {Earlier::ReadOnlyCopy, Earlier::LinkToOutside, Earlier::DanglingLink, Earlier::Folder}) {
      SCOPED_TRACE(::testing::Message() << size << " " << static_cast<int>(earlier));
      const fs::path at = engine::spool_path(spool, "k");
      // Clears what the round before left at the path, be it a copy, a link or a folder.
      // remove_all deletes a link itself and not its target, so the outside file survives the
      // cleanup.
      fs::remove_all(at);
      switch (earlier) {
        case Earlier::ReadOnlyCopy:
          ASSERT_TRUE(spool_file(spool, write("earlier", "earlier copy"), "k", false));
          break;
        case Earlier::LinkToOutside:
          fs::create_symlink(outside, at);
          break;
        case Earlier::DanglingLink:
          fs::create_symlink(dir.path() / "nowhere", at);
          break;
        case Earlier::Folder:
          fs::create_directory(at);
          break;
      }
      const std::string content(size, 'c');
      auto s = spool_file(spool, write("src", content), "k", false);
      // Checked before the folder case branches off, so it holds in all rounds. In the
      // LinkToOutside round, a spool that wrote through the link would have changed this file.
      EXPECT_EQ(read_file(outside), "outside file");
      if (earlier == Earlier::Folder) {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), Error::Kind::Io);
        // symlink_status looks at the entry itself, so this shows that the folder is still there
        // and was not swapped for a link to one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        continue;
      }
      ASSERT_TRUE(s.has_value()) << s.error().display();
      // With a status call that follows links, a surviving link to the outside file would pass as
      // a regular file. symlink_status reports the link as a link and fails the check.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      EXPECT_EQ(mode_of(at), 0400u);
      EXPECT_EQ(s->sha256, hash::sha256_hex(content));
      EXPECT_EQ(fs::file_size(at), size);
      EXPECT_EQ(spooled_files(), 1u);
      // The source gone: the failed spool leaves the copy just made.
      EXPECT_FALSE(spool_file(spool, dir.path() / "missing", "k", false).has_value());
      // Reads the bytes again instead of only looking for the name, so a copy that the failed
      // spool had truncated or overwritten would be noticed.
      EXPECT_EQ(files::hash_both(at)->sha256, hash::sha256_hex(content));
    }
  }
}

// The type check applies to what a link leads to: a link to a file is copied, and a link to a
// folder is refused with the same error as a folder.
TEST_F(SpoolTest, LinksAreFollowed) {
  fs::create_symlink(write("target", "via link"), dir.path() / "link");
  auto s = spool_file(spool, dir.path() / "link", "k", false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sha256, hash::sha256_hex("via link"));
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
  EXPECT_EQ(spool_file(spool, dir.path() / "folder-link", "k2", false).error(),
            Error::invalid("Only regular files can be uploaded"));
  EXPECT_EQ(spool_file(spool, dir.path() / "missing", "k3", false).error().kind(), Error::Kind::Io);
  // Three spools ran under three keys, but just the first succeeded. The two refused ones must
  // leave no empty or partial file.
  EXPECT_EQ(spooled_files(), 1u);
}

// Every form of a source's path copies the file fs::canonical resolves it to, and fails as
// canonical fails: a link followed by "..", a "." or a doubled slash, missing files, a dangling
// link, a loop of links, a file taken for a folder, a path longer than the system takes.
TEST_F(SpoolTest, EachFormOfASourcePathCopiesTheFileCanonicalNames) {
  fs::create_directories(dir.path() / "a" / "b");
  // The three files share a name but differ in content, so the content of a copy tells which of
  // them a path led to.
  write("file", "top");
  write("a/file", "under a");
  write("a/b/file", "under b");
  fs::create_symlink(dir.path() / "a" / "b", dir.path() / "b-link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  const std::string root = dir.path().string();
  // A link is resolved before the ".." after it: "/b-link/../file" goes to a/b, then up to a, and
  // ends at a/file with "under a". Shortening the text first would drop "b-link/.." and pick the
  // top file with "top". Likewise "/a/missing/../file" must fail, although its shortened text
  // names an existing file.
  const std::string forms[] = {
      root + "/a/b/file",          root + "/b-link/file",
      root + "/b-link/../file",    root + "/a/./b/file",
      root + "//a/b/file",         root + "/a/b/../file",
      root + "/b-link/./file",     root + "/b-link/../a/file",
      root + "/a/missing",         root + "/a/missing/../file",
      root + "/dangling",          root + "/loop-a",
      root + "/file/below-a-file", root + "/" + std::string(PATH_MAX, 'n'),
  };
  int n = 0;
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    std::error_code ec;
    // The library's own answer is the reference, so the expected file or error is not listed by
    // hand for each form.
    const fs::path canonical = fs::canonical(form, ec);
    auto s = spool_file(spool, fs::path(form), "k" + std::to_string(n++), false);
    if (ec) {
      ASSERT_FALSE(s.has_value());
      // The system's error number has to match as well, not just the fact of failing, so a missing
      // file, a loop of links and an overlong name stay distinguishable to the caller.
      EXPECT_EQ(s.error(), Error::io(ec.value()));
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(read_file(s->path), read_file(canonical));
    }
  }
}

TEST_F(SpoolTest, TheResolvedFileIsTheOneCopied) {
  const fs::path link = dir.path() / "link";
  fs::create_symlink(write("first", "first file"), link);
  engine::SpoolProbes probes;
  // Turns the link to another file from within the spool_file call. The copy must still hold
  // "first file", so after the check the link's path must not be looked up again.
  probes.after_check = [&] {
    fs::remove(link);
    fs::create_symlink(write("second", "second file"), link);
  };
  auto s = spool_file(spool, link, "k", false, probes);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(read_file(s->path), "first file");
  // A resolved path is taken as it is: a link there is not followed.
  auto exact = engine::spool_exact(spool, link, "k2", false);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error(), Error::invalid("Only regular files can be uploaded"));
  EXPECT_EQ(spooled_files(), 1u);
}

TEST_F(SpoolTest, SourceRefusals) {
  struct Case {
    std::uint64_t size;
    bool regular;
    // No value means that the source is accepted.
    std::optional<Error> error;
  };
  // The limit is inclusive: exactly kSpoolMax bytes pass and one more is refused. The fourth row
  // breaks both rules at once and pins which error wins.
  const Case cases[] = {
      {0, true, std::nullopt},
      {engine::kSpoolMax, true, std::nullopt},
      {engine::kSpoolMax + 1, true, Error::api("too_big", 413)},
      {engine::kSpoolMax + 1, false, Error::api("too_big", 413)},  // size first
      {10, false, Error::invalid("Only regular files can be uploaded")},
  };
  for (const Case& c : cases) {
    // check_source takes just the size and the type, so the limit can be tested at its edge
    // without a file of that size.
    auto r = engine::check_source(c.size, c.regular);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.size;
    } else {
      EXPECT_TRUE(r.has_value()) << c.size;
    }
  }
  // A sparse source one byte over the limit is refused before anything is copied.
  fs::path big = dir.path() / "big";
  std::ofstream(big).close();
  // Extending the empty file by truncate gives it the size without writing data, so the test needs
  // hardly any disk space on a file system that keeps holes.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(engine::kSpoolMax + 1)), 0);
  EXPECT_EQ(spool_file(spool, big, "k", false).error(), Error::api("too_big", 413));
  EXPECT_EQ(spooled_files(), 0u);
}

TEST_F(SpoolTest, ChangedSourceIsRefusedAndLeavesNoCopy) {
  fs::path source = write("growing", "abc");
  // The callback runs during the spool and appends four bytes, so the source grows from 3 to 7
  // bytes under the copy. The result must be a refusal, not a copy that mixes the two states.
  auto s = spool_file(spool, source, "k", false,
                      [&] { std::ofstream(source, std::ios::app) << "more"; });
  EXPECT_EQ(s.error(), Error::invalid("Source changed while spooling; retry the save"));
  EXPECT_EQ(spooled_files(), 0u);
  // A new modification time alone is a change as well.
  s = spool_file(spool, source, "k", false, [&] {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time to 12345 s and 678 ns. The file keeps its 7 bytes, so comparing sizes
    // would miss this change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  });
  EXPECT_EQ(s.error(), Error::invalid("Source changed while spooling; retry the save"));
  EXPECT_EQ(spooled_files(), 0u);
}

TEST(SpoolThreads, Count) {
  struct Case {
    std::optional<std::size_t> processors;
    std::size_t elements;
    std::size_t threads;
  };
  // The rows fit the smallest of the number of elements, the number of processors and 4. So 16
  // processors with 100 elements give 4 threads, 3 processors give 3, and no elements give 0. With
  // an unknown number of processors, 100 elements still get 4.
  const Case cases[] = {
      {16, 3, 3}, {16, 100, 4}, {std::nullopt, 100, 4}, {3, 100, 3}, {2, 100, 2},
      {16, 0, 0}, {1, 5, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine::spool_threads(c.processors, c.elements), c.threads) << c.elements;
  // The number of processors may be unknown, in which case value_or lets the check pass; a known
  // number must be at least 1.
  EXPECT_GE(engine::available_processors().value_or(1), 1u);
}

TEST_F(SpoolTest, ManyComeBackInRequestOrder) {
  engine::SpoolRequest request;
  request.emplace_back(write("large", std::string(4 << 20, 'L')), "k0");  // finishes last
  request.emplace_back(dir.path() / "missing", "k1");
  // File number i holds i bytes, so the size of a result shows which request it belongs to.
  for (int i = 2; i < 20; ++i)
    request.emplace_back(write("f" + std::to_string(i), std::string(i, 'x')),
                         "k" + std::to_string(i));
  int flushes = 0;
  auto results = engine::spool_many(spool, request, 4, [&](const fs::path& d) {
    ++flushes;
    EXPECT_EQ(d, spool);
    return files::sync_dir(d);
  });
  // One directory flush covers the whole batch of 20, and the missing source among them does not
  // prevent it.
  EXPECT_EQ(flushes, 1);
  ASSERT_EQ(results.size(), request.size());
  EXPECT_EQ(results[0]->size, 4u << 20);
  // A failure keeps its own slot, so callers can match results to requests by index.
  EXPECT_EQ(results[1].error().kind(), Error::Kind::Io);
  for (std::size_t i = 2; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[i]->path, engine::spool_path(spool, request[i].second));
    EXPECT_EQ(results[i]->size, i);
  }
  // An empty request starts nothing and flushes nothing.
  EXPECT_TRUE(engine::spool_many(spool, {}, 8, [&](const fs::path&) {
                ++flushes;
                return Result<void>();
              }).empty());
  EXPECT_EQ(flushes, 1);
}

// Every way of flushing a group answers the same: the same copies, read-only, with the same
// digests, and the refusals of the copies that could not be made.
TEST_F(SpoolTest, EveryFlushFormAnswersAlike) {
  engine::SpoolRequest request;
  request.emplace_back(write("big", std::string(1 << 20, 'B')), "k0");
  request.emplace_back(dir.path() / "missing", "k1");
  for (int i = 2; i < 12; ++i)
    request.emplace_back(write("f" + std::to_string(i), std::string(i * 1000, 'y')),
                         "k" + std::to_string(i));
  // Holds the results of the first form as the reference for the other three. Whole Spooled values
  // can be compared, paths included, because all forms use the same spool and keys.
  std::optional<std::vector<Result<Spooled>>> first;
  for (auto form : {engine::SpoolFlush::EachFile, engine::SpoolFlush::Group,
                    engine::SpoolFlush::GroupEarly, engine::SpoolFlush::FileSystem}) {
    auto results = engine::spool_many(spool, request, 3, files::sync_dir, form);
    ASSERT_EQ(results.size(), request.size());
    EXPECT_EQ(results[1].error().kind(), Error::Kind::Io);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i == 1) continue;
      ASSERT_TRUE(results[i].has_value()) << i;
      // Masking with perms::all leaves the nine read, write and execute bits, which must come to
      // owner read and nothing else.
      EXPECT_EQ(fs::status(results[i]->path).permissions() & fs::perms::all, fs::perms::owner_read);
      EXPECT_EQ(fs::file_size(results[i]->path), results[i]->size);
    }
    if (first) {
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (i != 1) {
          EXPECT_EQ(*results[i], *(*first)[i]) << i;
        }
      }
    } else {
      first = std::move(results);
    }
    // Each form replaces the copies of the one before, so the count stays at 11: 12 requests less
    // the missing source.
    EXPECT_EQ(spooled_files(), request.size() - 1);
  }
}

// Spooling in two steps answers as in one, in every form, while a later request's copies are
// written between the steps; written copies never flushed are removed with their writes.
TEST_F(SpoolTest, WrittenCopiesAreFlushedLaterOrRemovedWhenDropped) {
  engine::SpoolRequest first;
  first.emplace_back(write("big", std::string(1 << 20, 'B')), "k0");
  first.emplace_back(dir.path() / "missing", "k1");
  for (int i = 2; i < 8; ++i)
    first.emplace_back(write("f" + std::to_string(i), std::string(i * 1000, 'y')),
                       "k" + std::to_string(i));
  // These keys start with "g" and the first request's with "k", so the two sets of copies never
  // share a path, and dropping one set cannot take a file of the other.
  engine::SpoolRequest second;
  for (int i = 0; i < 5; ++i)
    second.emplace_back(write("g" + std::to_string(i), std::string(i + 1, 'z')),
                        "g" + std::to_string(i));
  // The reference goes to a directory of its own. File names follow from the key alone, so the
  // names in the two directories can be compared although the full paths differ.
  const fs::path one_step = dir.path() / "one-step";
  fs::create_directories(one_step);
  const auto expected = engine::spool_many(one_step, first, 3, files::sync_dir);
  const auto copies_in = [](const fs::path& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  };
  for (auto form : {engine::SpoolFlush::EachFile, engine::SpoolFlush::Group,
                    engine::SpoolFlush::GroupEarly, engine::SpoolFlush::FileSystem}) {
    SCOPED_TRACE(static_cast<int>(form));
    int flushes = 0;
    const engine::DirSync counted = [&](const fs::path& d) {
      ++flushes;
      EXPECT_EQ(d, spool);
      return files::sync_dir(d);
    };
    std::vector<Result<Spooled>> results;
    {
      engine::SpoolWrites written = engine::spool_written(spool, first, 3, form);
      EXPECT_EQ(written.size(), first.size());
      // Held in an optional so that the test decides when it is destroyed, which is after the
      // first request has been flushed.
      std::optional<engine::SpoolWrites> later(engine::spool_written(spool, second, 2, form));
      // The copies stand in the spool before any flush: 8 requests less the missing source, plus
      // 5, makes 12.
      EXPECT_EQ(spooled_files(), first.size() - 1 + second.size());
      // Flushing takes over the written copies by move, so the end of this block must not remove
      // them.
      results = engine::spool_flushed(std::move(written), 3, counted);
      EXPECT_EQ(flushes, 1);
      later.reset();  // dropped unflushed: its copies go, the flushed ones stay
    }
    // Still one: removing the dropped copies does not call the directory flush, which belongs to
    // the first request's copies.
    EXPECT_EQ(flushes, 1);
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_EQ(results[i].has_value(), expected[i].has_value()) << i;
      if (!results[i]) {
        EXPECT_EQ(results[i].error(), expected[i].error()) << i;
        continue;
      }
      EXPECT_EQ(results[i]->path, engine::spool_path(spool, first[i].second)) << i;
      EXPECT_EQ(results[i]->size, expected[i]->size) << i;
      EXPECT_EQ(results[i]->sha256, expected[i]->sha256) << i;
      EXPECT_EQ(results[i]->blake3, expected[i]->blake3) << i;
      EXPECT_EQ(fs::status(results[i]->path).permissions() & fs::perms::all, fs::perms::owner_read);
    }
    // Comparing the sets of names shows at once that the second request's copies are gone, that
    // the first one's are all there, and that nothing else was left behind.
    EXPECT_EQ(copies_in(spool), copies_in(one_step));
    // Empties the spool for the next form, whose count of 12 and set of names assume that it
    // starts with nothing.
    for (const auto& e : fs::directory_iterator(spool)) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
      fs::remove(e.path());
    }
  }
}

// A copy that cannot be flushed among many flushed at once (here: gone before its flush) is
// refused alone, with its own failure; every other copy is spooled, and the directory is
// flushed once after all of them, however many flushes are in flight.
TEST_F(SpoolTest, FailedCopyFlushAmongManyInFlightIsThatCopysAlone) {
  engine::SpoolRequest request;
  for (int i = 0; i < 100; ++i)
    request.emplace_back(write("f" + std::to_string(i), std::string(i + 1, 'm')),
                         "k" + std::to_string(i));
  // Takes the first and the last copy, one from the middle, and the neighbours 31 and 32, which
  // lie on either side of the boundary when 32 flushes are in flight.
  const std::set<std::size_t> lost = {0, 31, 32, 77, 99};
  for (auto form : {engine::SpoolFlush::Group, engine::SpoolFlush::GroupEarly}) {
    // Covers no waits, a single one, 32, and 200, which is more than the 100 copies there are to
    // flush.
    for (std::size_t waits : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{200}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(form) << " waits " << waits);
      engine::SpoolWrites written = engine::spool_written(spool, request, 3, form);
      // Removes these copies after they were written and before spool_flushed is called, so their
      // writes succeeded and the loss can come to light only at the flush.
      for (std::size_t i : lost) fs::remove(engine::spool_path(spool, request[i].second));
      std::size_t copies_at_dir_flush = 0;
      int flushes = 0;
      auto results = engine::spool_flushed(std::move(written), waits, [&](const fs::path& d) {
        ++flushes;
        // Counts from inside the callback, as the state at the moment of the directory flush is
        // what matters: 100 copies less the 5 lost ones, so 95.
        copies_at_dir_flush = spooled_files();
        return files::sync_dir(d);
      });
      EXPECT_EQ(flushes, 1);
      EXPECT_EQ(copies_at_dir_flush, request.size() - lost.size());
      ASSERT_EQ(results.size(), request.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (lost.contains(i)) {
          EXPECT_EQ(results[i].error(), Error::io(ENOENT)) << i;
        } else {
          ASSERT_TRUE(results[i].has_value()) << i;
          EXPECT_EQ(results[i]->path, engine::spool_path(spool, request[i].second));
          // File i was written with i + 1 bytes, so a failure that shifted its neighbours' results
          // by one slot would show here.
          EXPECT_EQ(results[i]->size, i + 1);
        }
      }
      for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
    }
  }
}

TEST(SpoolFlushWaits, Count) {
  struct Case {
    std::size_t elements;
    std::size_t waits;
  };
  // The rows fit the smaller of the number of elements and 32: 31 elements give 31 waits, while
  // 512 are held to 32.
  const Case cases[] = {{0, 0}, {1, 1}, {31, 31}, {32, 32}, {512, 32}};
  for (const Case& c : cases)
    EXPECT_EQ(engine::spool_flush_waits(c.elements), c.waits) << c.elements;
}

// When the directory flush fails, the copies' names may not survive a crash, so no copy may be
// reported as spooled, and those already written are removed.
TEST_F(SpoolTest, FailedDirectoryFlushTakesBackEveryCopy) {
  engine::SpoolRequest request = {
      {write("a", "a"), "ka"}, {dir.path() / "dir-is-no-file", "kb"}, {write("c", "c"), "kc"}};
  fs::create_directory(dir.path() / "dir-is-no-file");
  auto results = engine::spool_many(
      spool, request, 2, [](const fs::path&) -> Result<void> { return fail(Error::io(EIO)); });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error(), Error::io(EIO));  // a copy of the flush error
  // This request was refused before the flush and keeps its own reason; the flush error does not
  // replace it.
  EXPECT_EQ(results[1].error(), Error::invalid("Only regular files can be uploaded"));
  EXPECT_EQ(results[2].error().kind(), Error::Kind::Io);
  EXPECT_EQ(spooled_files(), 0u);
}

// The engine's own methods must use the same naming as the free functions, applied to the engine's
// spool directory, both for a single file and for a batch in request order.
TEST_F(SpoolTest, EngineSpoolsIntoItsSpoolDirectory) {
  EngineConfig config(dir.path() / "agent", "acct", "space");
  auto opened = Engine::open(config, nullptr);
  ASSERT_TRUE(opened.has_value());
  auto& engine = *opened;
  auto one = engine->spool(write("one", "1"), "op-1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->path, engine::spool_path(engine->spool_dir(), "op-1"));
  auto many = engine->spool_many({{write("two", "22"), "op-2"}, {write("three", "333"), "op-3"}});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0]->path, engine::spool_path(engine->spool_dir(), "op-2"));
  EXPECT_EQ(many[1]->sha256, hash::sha256_hex("333"));
}

}  // namespace
}  // namespace noreth
