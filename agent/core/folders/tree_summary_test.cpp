/*
 * Checks the tree walk against a slower, simpler model. from_scan builds the expected summaries
 * from a finished scan, one entry at a time, and the tests compare them as whole values with what
 * summarize_tree returns. The cases are a tree large enough to be spread over parts, a tree type
 * that offers only a scan, and a root that has gone. Each test works on real files in its own
 * temporary directory.
 */
#include "agent/core/folders/tree_summary.hpp"

#include <gtest/gtest.h>

#include "agent/core/folders/skip.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"

namespace noreth::folders {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The summaries told entry by entry from a sorted scan: the plain reading of what a walk of the
// tree must give.
Summaries from_scan(const std::vector<LocalEntry>& raw, const FolderOptions& options,
                    const PatternSet& rules) {
  Summaries out;
  out.dirs[""];
  for (const LocalEntry& e : raw) {
    DirSummary& parent = out.dirs[mirrored::parent_path(e.path)];
    // A folder's entry goes to its own summary, while any other goes to its parent's; this comes
    // before the skip test because digests take in skipped entries as well.
    add_entry(e.kind == "folder" ? out.dirs[e.path].self : parent.contents, e);
    if (auto key = skip_key(options, rules, e)) {
      out.skipped[e.path] = SkippedEntry{*key, e};
    } else if (e.kind != "symlink") {
      // Only files are counted, but the size of every kept entry is added, the same split that
      // summarize_tree makes.
      parent.files += e.kind == "file" ? 1 : 0;
      parent.bytes += e.size;
    }
  }
  return out;
}

// A tree walked on every thread a walk takes gives, folder by folder, what its scan gives: the
// digests of each folder's own entry and contents (skipped entries too), its kept files and
// bytes, and every skipped entry under its key.
TEST(SummarizeTreeTest, AWalkOnManyThreadsSummarizesEachFolderAsItsScan) {
  TempDir dir;
  for (int t = 0; t < 12; ++t) {
    for (int d = 0; d < 6; ++d) {
      for (int f = 0; f < 5; ++f) {
        const std::string folder = "t" + std::to_string(t) + "/d" + std::to_string(d);
        // Makes 12 * 6 * 5 = 360 files in 72 folders, each t + f bytes long, so sizes differ
        // between folders and "t0/d0/f0.txt" is empty.
        write_file(dir / folder / ("f" + std::to_string(f) + ".txt"), std::string(t + f, 'x'));
      }
    }
  }
  write_file(dir / "top.txt", "at the root");
  write_file(dir / "t1/debug.log", "skipped by a pattern");
  write_file(dir / "t2/large.bin", std::string(300, 'L'));  // over the size limit
  write_file(dir / "t3/node_modules/m.js", "a preset skips the folder and what it holds");
  fs::create_directories(dir / "empty/inner");
  // The link enters the root's contents digest but must add nothing to its files or bytes.
  fs::create_symlink("t0", dir / "link");

  FolderOptions options;
  options.max_file_bytes = 200;
  options.patterns = {"*.log"};
  const PatternSet rules = options.rules().value();
  const NativeTree tree = NativeTree::open(dir.path()).value();

  const Summaries walked = summarize_tree(tree, options, rules).value();
  const Summaries expected = from_scan(tree.scan().value(), options, rules);
  // Compares every directory and every skipped entry at once, so a missing or surplus one fails as
  // well as a wrong value.
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(digest_of(walked.dirs), tree.scan_digest().value());

  // Read back: the kept files of one folder, and the skipped keys.
  EXPECT_EQ(walked.dirs.at("t4/d2").files, 5u);
  // With t = 4 the five files hold 4, 5, 6, 7 and 8 bytes, 30 in all.
  EXPECT_EQ(walked.dirs.at("t4/d2").bytes, 4u + 5 + 6 + 7 + 8);
  // Counts cover direct entries only: the other files of "t2" lie in its subfolders "d0" to "d5"
  // and are counted there.
  EXPECT_EQ(walked.dirs.at("t2").files, 0u) << "the large file is skipped";
  EXPECT_TRUE(walked.dirs.contains("empty/inner"));
  ASSERT_TRUE(walked.skipped.contains("t1/debug.log"));
  EXPECT_EQ(walked.skipped.at("t1/debug.log").key, "pattern");
  ASSERT_TRUE(walked.skipped.contains("t2/large.bin"));
  EXPECT_EQ(walked.skipped.at("t2/large.bin").key, "size");
  EXPECT_TRUE(walked.skipped.contains("t3/node_modules"));
  EXPECT_FALSE(walked.skipped.contains("link")) << "a link is neither skipped nor kept";
}

// A tree that shows its entries from a scan alone, on one part.
class ScanOnly final : public LocalTree {
 public:
  // Keeps a reference and owns nothing, so the native tree must outlive this object.
  explicit ScanOnly(const NativeTree& inner) : inner_(inner) {}
  const fs::path& root() const override { return inner_.root(); }
  // The scan is passed on, but scan_each and scan_parts are not overridden, so summarize_tree runs
  // on the base class's own versions.
  Result<std::vector<LocalEntry>> scan() const override { return inner_.scan(); }
  Result<TreeWatch> watch(WatchCallback) const override { return fail(Error::invalid("none")); }
  Result<files::Reader> read(std::string_view) const override { return fail(Error::invalid("-")); }
  Result<LocalEntry> write_atomic(std::string_view, const fs::path&, Nanos,
                                  const BeforeRename&) const override {
    return fail(Error::invalid("-"));
  }
  Result<void> move_path(std::string_view, std::string_view) const override {
    return fail(Error::invalid("-"));
  }
  Result<void> create_dir(std::string_view) const override { return fail(Error::invalid("-")); }
  Result<void> trash(std::string_view) const override { return fail(Error::invalid("-")); }
  Result<std::string> identity(std::string_view rel) const override { return inner_.identity(rel); }
  bool valid_name(std::string_view name) const override { return inner_.valid_name(name); }
  std::string name_key(std::string_view name) const override { return inner_.name_key(name); }
  Result<fs::path> path(std::string_view rel) const override { return inner_.path(rel); }
  Result<std::string> hash(std::string_view rel) const override { return inner_.hash(rel); }

 private:
  const NativeTree& inner_;
};

TEST(SummarizeTreeTest, ATreeWithoutItsOwnWalkIsSummarizedFromItsScan) {
  TempDir dir;
  write_file(dir / "a/b/c.txt", "c");
  write_file(dir / "a/x.log", "x");
  FolderOptions options;
  options.patterns = {"*.log"};
  const PatternSet rules = options.rules().value();
  const NativeTree native = NativeTree::open(dir.path()).value();
  const ScanOnly tree(native);
  // With one part the merge loop in summarize_tree has nothing to do, and the first part's
  // summaries are the result.
  EXPECT_EQ(tree.scan_parts(), 1u);
  EXPECT_EQ(summarize_tree(tree, options, rules).value(),
            summarize_tree(native, options, rules).value());
}

TEST(SummarizeTreeTest, AMissingRootFails) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const NativeTree tree = NativeTree::open(dir / "root").value();
  // The root is removed only after the tree was opened, so the failure has to come from the walk
  // and not from open().
  fs::remove(dir / "root");
  FolderOptions options;
  EXPECT_FALSE(summarize_tree(tree, options, options.rules().value()));
}

}  // namespace
}  // namespace noreth::folders
