/*
 * Pins down the path functions as plain text operations: strings go in, strings are compared, and
 * no file needs to exist. Tables of input and expected output drive most checks, and the failing
 * input is printed beside the mismatch.
 */
#include "desktop/frame/path_text.hpp"

#include <gtest/gtest.h>

namespace frame::path_text {
namespace {

TEST(PathTextTest, NormalizeAndJoin) {
  // A ".." cancels the part before it, is dropped at the root and stays at a relative start: in
  // "a/../.." the first removes "a" and the second remains.
  const std::vector<std::pair<std::string, std::string>> normal = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//a//b/", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"a/b/c/..", "a/b"},
  };
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize(in), out) << in;
  EXPECT_EQ(join({"/home", "me", "", "../you", "docs/"}), "/home/you/docs/");
  EXPECT_EQ(join({"a", "/b"}), "a/b");  // a later absolute part is joined, not taken whole
  EXPECT_EQ(join({}), ".");
}

TEST(PathTextTest, ResolveTakesTheRightmostAbsolutePart) {
  // "/var" is the rightmost absolute part, so "/etc", "x" and the working directory drop out. The
  // trailing slash goes too, which normalize would keep.
  EXPECT_EQ(resolve({"/etc", "x", "/var", "log/"}, "/cwd"), "/var/log");
  EXPECT_EQ(resolve({"a", "../b"}, "/home/me"), "/home/me/b");
  EXPECT_EQ(resolve({}, "/home/me/"), "/home/me");
  EXPECT_EQ(resolve({"/.."}, "/x"), "/");
}

TEST(PathTextTest, PartsOfAPath) {
  struct Case {
    std::string path, dir, base, ext;
  };
  const std::vector<Case> cases = {
      {"/home/me/report.tar.gz", "/home/me", "report.tar.gz", ".gz"},
      {"/home/me/", "/home", "me", ""},
      {"notes", ".", "notes", ""},
      {"/", "/", "", ""},
      {"/a", "/", "a", ""},
      {"dir/.bashrc", "dir", ".bashrc", ""},
      {"name.", ".", "name.", "."},
      {"a//b", "a", "b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(basename(c.path), c.base) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(basename("/a/report.txt", ".txt"), "report");
  // A suffix that is the whole name is not cut off.
  EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt");
  EXPECT_TRUE(is_absolute("/x"));
  EXPECT_FALSE(is_absolute("x/y"));
  EXPECT_FALSE(is_absolute(""));
}

}  // namespace
}  // namespace frame::path_text
