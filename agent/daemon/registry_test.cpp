/*
 * Checks the registry's exact file bytes, the way it is replaced and what counts as readable,
 * using real files in temporary directories. Saving and loading are tested against each other and
 * against fixed texts, so that a change of format on both sides at once is still noticed. Inode
 * numbers reveal whether a save touched the file.
 */
#include "agent/daemon/registry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A replacement by rename brings a new inode, because the old file still exists while the new one
// is written. An equal number therefore means that the file was not replaced.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The repeated s1 must come back twice and in place, since duplicates and order are part of the
// record. Non-ASCII letters stay as they are; only the quotation mark, backslash and line feed are
// escaped.
TEST(RegistryTest, FileBytesAndReadingBack) {
  const std::pair<Registry, std::string> cases[] = {
      {{"u1", {{"s1", "My Drive"}, {"s2", "Team \"A\""}, {"s1", "My Drive"}}},
       R"({"account":"u1","spaces":[{"id":"s1","name":"My Drive"},{"id":"s2","name":"Team \"A\""},{"id":"s1","name":"My Drive"}]})"},
      {{"u2", {}}, R"({"account":"u2","spaces":[]})"},
      {{"ü", {{"a\\b", "Ablage ä\n"}}},
       "{\"account\":\"ü\",\"spaces\":[{\"id\":\"a\\\\b\",\"name\":\"Ablage ä\\n\"}]}"},
  };
  for (const auto& [registry, bytes] : cases) {
    TempDir dir;
    ASSERT_TRUE(save_registry(dir.path(), registry).has_value());
    EXPECT_EQ(read_file(dir / "spaces.json"), bytes);
    EXPECT_FALSE(fs::exists(dir / "spaces.json.new"));
    EXPECT_EQ(read_registry(dir.path()).value(), registry);
  }
}

TEST(RegistryTest, TheSameContentIsNotWrittenAgain) {
  TempDir dir;
  const Registry registry{"u1", {{"s1", "My Drive"}}};
  ASSERT_TRUE(save_registry(dir.path(), registry).has_value());
  const ino_t first = inode_of(dir / "spaces.json");
  ASSERT_TRUE(save_registry(dir.path(), registry).has_value());
  EXPECT_EQ(inode_of(dir / "spaces.json"), first);
  EXPECT_FALSE(fs::exists(dir / "spaces.json.new"));

  // Another content replaces the file through the temporary sibling.
  const Registry other{"u1", {{"s1", "Renamed"}}};
  ASSERT_TRUE(save_registry(dir.path(), other).has_value());
  EXPECT_NE(inode_of(dir / "spaces.json"), first);
  EXPECT_EQ(read_registry(dir.path()).value(), other);
}

// An empty message means that just the error kind is checked, not its wording.
TEST(RegistryTest, ReadingFiles) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<Registry> expected;    // none with a file: a Json failure
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {R"({"spaces":[{"id":"s","name":"n","x":1}],"future":{"a":1},"account":"u"})",
       Registry{"u", {{"s", "n"}}}, ""},
      {R"(["u",[["s","n"]]])", Registry{"u", {{"s", "n"}}}, ""},
      {R"({"spaces":[]})", std::nullopt, "missing field `account`"},
      {R"({"account":"u","spaces":[{"id":"s"}]})", std::nullopt, ""},
      {R"({"account":"u","account":"v","spaces":[]})", std::nullopt,
       "duplicate field `account`"},
      {R"(["u"])", std::nullopt, ""},
      {R"("u")", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"{", std::nullopt, ""},
      {R"({"account":"u","spaces":[]} [])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / "spaces.json", *c.content);
    auto read = read_registry(dir.path());
    if (!c.content) {
      // A missing file is a success holding none, so value() must not fail here.
      EXPECT_EQ(read.value(), std::nullopt);
    } else if (c.expected) {
      EXPECT_EQ(read.value(), c.expected) << *c.content;
    } else {
      ASSERT_FALSE(read.has_value()) << *c.content;
      EXPECT_TRUE(read.error().is(Error::Kind::Json)) << *c.content;
      if (!c.message.empty()) {
        EXPECT_EQ(read.error().detail(), c.message);
      }
    }
  }
  TempDir dir;
  write_file(dir / "spaces.json", R"("u")");
  // The detail names the expected record, using the name given in RecordInfo.
  EXPECT_NE(read_registry(dir.path()).error().detail().find("struct Registry"), std::string::npos);
}

TEST(RegistryTest, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  const Registry before{"u1", {{"s1", "My Drive"}}};
  ASSERT_TRUE(save_registry(dir.path(), before).has_value());
  // The temporary sibling cannot be opened for writing.
  fs::create_directory(dir / "spaces.json.new");
  // The save fails before the rename, which is why the old registry can still be read below.
  auto saved = save_registry(dir.path(), Registry{"u2", {}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is(Error::Kind::Io));
  EXPECT_EQ(read_registry(dir.path()).value(), before);

  // A folder that is missing, and a registry that cannot be read as a file.
  EXPECT_TRUE(save_registry(dir / "missing", before).error().is(Error::Kind::Io));
  fs::create_directory(dir / "other");
  // A directory in the file's place exists but cannot be read, so the answer has to be an error
  // and not the "none" of a missing file.
  fs::create_directory(dir / "other/spaces.json");
  EXPECT_TRUE(read_registry(dir / "other").error().is(Error::Kind::Io));
}

}  // namespace
}  // namespace noreth
