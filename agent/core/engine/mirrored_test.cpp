/*
 * Checks the local entry reader against real entries in a temporary directory, and the time and
 * error helpers against fixed values. The directory holds one entry for each branch of the reader:
 * regular file, folder, symbolic link and pipe.
 */
#include "agent/core/engine/mirrored.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/core/store/native_tree.hpp"
#include "agent/core/store/store_test_support.hpp"

namespace noreth::engine::mirrored {
namespace {

TEST(MirroredTest, LocalEntries) {
  testing::TempDir dir;
  auto tree = NativeTree::open(dir.path()).value();
  std::ofstream(dir.path() / "a.txt") << "hello";
  std::filesystem::create_directory(dir.path() / "sub");
  // The target exists, so the refusal below comes from the link itself and not from a dangling
  // target.
  std::filesystem::create_symlink("a.txt", dir.path() / "link");
  // A pipe is neither a regular file nor a directory, so it exercises the fallback to kind "file"
  // with size 0.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  auto file = local_entry(tree, "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "a.txt");
  EXPECT_EQ(file->kind, "file");
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->identity, tree.identity("a.txt").value());
  EXPECT_FALSE(file->link_target);
  struct stat st {};
  // Following links is harmless here: a.txt is not one, so stat and lstat describe the same entry.
  ASSERT_EQ(::stat((dir.path() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(file->modified_ns, local_tree::modified_ns(st));

  auto folder = local_entry(tree, "sub");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, "folder");
  EXPECT_EQ(folder->size, 0u);

  auto pipe = local_entry(tree, "pipe");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->kind, "file");
  EXPECT_EQ(pipe->size, 0u);

  EXPECT_EQ(local_entry(tree, "link"),
            Result<LocalEntry>(fail(Error::invalid("Refusing symlink"))));
  // The parent "sub" exists, so only the last component is missing and lstat gives ENOENT.
  auto missing = local_entry(tree, "sub/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(not_found(missing.error()));
  // Same Io kind but another number, then another kind: both halves of the condition must hold.
  EXPECT_FALSE(not_found(Error::io(EACCES)));
  EXPECT_FALSE(not_found(Error::invalid("Refusing symlink")));
  // Path rules of the tree come first.
  EXPECT_EQ(local_entry(tree, "../x"),
            Result<LocalEntry>(fail(Error::invalid("Expected a relative folder path"))));
}

TEST(MirroredTest, TimesAndRefusals) {
  EXPECT_EQ(ns("1970-01-01T00:00:01.5Z"), Nanos(1'500'000'000));
  // 01:00 at an offset of +01:00 is midnight UTC, so this 0 is a parsed result, unlike the
  // fallback for unreadable texts below.
  EXPECT_EQ(ns("1970-01-01T01:00:00+01:00"), Nanos(0));
  EXPECT_EQ(ns("1969-12-31T23:59:59Z"), Nanos(-1'000'000'000));
  // Beyond what 64 bits of nanoseconds hold.
  EXPECT_EQ(ns("9999-12-31T23:59:59Z"), Nanos(253'402'300'799) * 1'000'000'000);
  EXPECT_EQ(ns(""), 0);
  EXPECT_EQ(ns("yesterday"), 0);
  EXPECT_EQ(folder_error("local_changed_during_download"),
            Error::api("local_changed_during_download", 409));
}

}  // namespace
}  // namespace noreth::engine::mirrored
