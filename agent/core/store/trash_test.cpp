// Finding an entry in the desktop trash by the place it came from, and taking it back out.
#include "agent/core/store/trash.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/core/store/trash_home.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The entry trashed last from a path is the one found, whatever else the trash holds from that
// path or others (a name with a blank and a "+", which the .trashinfo holds escaped); taken out,
// its .trashinfo goes with it, and the one trashed before is found next. Nothing is replaced.
TEST(TrashTest, TheEntryTrashedLastFromAPathIsFoundAndTakenOut) {
  const TempDir dir;
  const fs::path file = dir / "a+b c.txt";
  write_file(file, "first");
  const std::optional<fs::path> trash = home_trash_for(file);
  ASSERT_TRUE(trash);
  ASSERT_TRUE(move_to_trash(file));
  const std::optional<fs::path> first = latest_trashed(*trash, file);
  ASSERT_TRUE(first);
  // Written a while before the next one, as a trash that follows minutes later finds it.
  const fs::path first_info = *trash / "info" / (first->filename().string() + ".trashinfo");
  fs::last_write_time(first_info, fs::last_write_time(first_info) - std::chrono::seconds(5));
  write_file(file, "second");
  ASSERT_TRUE(move_to_trash(file));
  write_file(dir / "other.txt", "other");
  ASSERT_TRUE(move_to_trash(dir / "other.txt"));

  const std::optional<fs::path> last = latest_trashed(*trash, file);
  ASSERT_TRUE(last);
  EXPECT_EQ(read_file(*last), "second");
  EXPECT_TRUE(in_trash(*last));
  EXPECT_FALSE(in_trash(dir / "other.txt"));
  EXPECT_FALSE(latest_trashed(*trash, dir / "never.txt"));

  write_file(dir / "taken", "in the way");
  EXPECT_EQ(take_from_trash(*last, dir / "taken").value(), false);
  EXPECT_EQ(read_file(dir / "taken"), "in the way");
  EXPECT_TRUE(in_trash(*last));

  EXPECT_EQ(take_from_trash(*last, dir / "back.txt").value(), true);
  EXPECT_EQ(read_file(dir / "back.txt"), "second");
  EXPECT_FALSE(in_trash(*last));
  EXPECT_EQ(latest_trashed(*trash, file), first);
}

}  // namespace
}  // namespace noreth
