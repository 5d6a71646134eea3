// Scenarios of mirrored folders against the local drive service: a baseline agreed by a first
// pass, changes on either side, one more pass, and both sides compared byte for byte with the
// expected trees; a further pass must then find nothing to do.
#include <sqlite3.h>

#include <sstream>

#include <gtest/gtest.h>

#include "agent/core/store/trash_home.hpp"
#include "tests/folder_fixture.hpp"
#include "tests/held_tree.hpp"

namespace noreth::testing {
namespace {

using Change = std::function<void(FolderDriveTest&)>;

struct Scenario {
  std::string name;
  Direction direction = Direction::TwoWay;
  Change local;   // what the user does in the folder
  Change remote;  // what happens in the drive meanwhile
  Tree local_after;
  Tree remote_after;
  std::vector<std::string> problems = {};  // codes, in order
  bool keep_deleted = false;
  std::optional<std::uint64_t> max_file_bytes = std::nullopt;
  Tree initial = {{"a.txt", "alpha"}, {"d/", std::nullopt}, {"d/b.txt", "beta"}};
  // A flush refusal that a pass of a settling scenario may meet: the executor runs operations
  // side by side and may send a rename before the deletion that frees its name.
  std::optional<std::string> may_refuse = std::nullopt;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

const Change kNothing = [](FolderDriveTest&) {};

const Tree kStart = {{"a.txt", "alpha"}, {"d/", std::nullopt}, {"d/b.txt", "beta"}};

std::vector<Scenario> scenarios() {
  using F = FolderDriveTest;
  const auto two = Direction::TwoWay;
  const auto backup = Direction::Backup;
  const auto down = Direction::Download;
  return {
      // ---- two-way: one side changes ----
      {"NewLocalFile", two, [](F& t) { t.write("n.txt", "new"); }, kNothing,
       with(kStart, {{"n.txt", "new"}}), with(kStart, {{"n.txt", "new"}})},
      {"NewRemoteFile", two, kNothing, [](F& t) { t.remote_write("n.txt", "new"); },
       with(kStart, {{"n.txt", "new"}}), with(kStart, {{"n.txt", "new"}})},
      {"NewLocalFoldersNested", two,
       [](F& t) {
         t.write("e/f/x.txt", "deep");
         t.mkdir("e/g");
       },
       kNothing,
       with(kStart, {{"e/", kDir}, {"e/f/", kDir}, {"e/f/x.txt", "deep"}, {"e/g/", kDir}}),
       with(kStart, {{"e/", kDir}, {"e/f/", kDir}, {"e/f/x.txt", "deep"}, {"e/g/", kDir}})},
      {"NewRemoteFolderWithFile", two, kNothing,
       [](F& t) {
         t.remote_mkdir("e");
         t.remote_write("e/x.txt", "ex");
       },
       with(kStart, {{"e/", kDir}, {"e/x.txt", "ex"}}),
       with(kStart, {{"e/", kDir}, {"e/x.txt", "ex"}})},
      {"LocalEdit", two, [](F& t) { t.write("a.txt", "alpha, edited here"); }, kNothing,
       with(kStart, {{"a.txt", "alpha, edited here"}}),
       with(kStart, {{"a.txt", "alpha, edited here"}})},
      {"RemoteEdit", two, kNothing, [](F& t) { t.remote_write("a.txt", "alpha, edited there"); },
       with(kStart, {{"a.txt", "alpha, edited there"}}),
       with(kStart, {{"a.txt", "alpha, edited there"}})},
      {"LocalRename", two, [](F& t) { t.rename("a.txt", "c.txt"); }, kNothing,
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}})},
      {"RemoteRename", two, kNothing, [](F& t) { t.remote_rename("a.txt", "c.txt"); },
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}})},
      {"LocalMove", two, [](F& t) { t.rename("a.txt", "d/a.txt"); }, kNothing,
       with(kStart, {{"a.txt", kGone}, {"d/a.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"d/a.txt", "alpha"}})},
      {"RemoteMove", two, kNothing, [](F& t) { t.remote_rename("a.txt", "d/a.txt"); },
       with(kStart, {{"a.txt", kGone}, {"d/a.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"d/a.txt", "alpha"}})},
      {"LocalFolderRename",
       two,
       [](F& t) { t.rename("d", "e"); },
       kNothing,
       {{"a.txt", "alpha"}, {"e/", kDir}, {"e/b.txt", "beta"}},
       {{"a.txt", "alpha"}, {"e/", kDir}, {"e/b.txt", "beta"}}},
      {"RemoteFolderRename",
       two,
       kNothing,
       [](F& t) { t.remote_rename("d", "e"); },
       {{"a.txt", "alpha"}, {"e/", kDir}, {"e/b.txt", "beta"}},
       {{"a.txt", "alpha"}, {"e/", kDir}, {"e/b.txt", "beta"}}},
      {"LocalDelete", two, [](F& t) { t.remove("a.txt"); }, kNothing,
       with(kStart, {{"a.txt", kGone}}), with(kStart, {{"a.txt", kGone}})},
      {"RemoteDelete", two, kNothing, [](F& t) { t.remote_remove("a.txt"); },
       with(kStart, {{"a.txt", kGone}}), with(kStart, {{"a.txt", kGone}})},
      {"LocalFolderDelete",
       two,
       [](F& t) { t.remove("d"); },
       kNothing,
       {{"a.txt", "alpha"}},
       {{"a.txt", "alpha"}}},
      {"RemoteFolderDelete",
       two,
       kNothing,
       [](F& t) { t.remote_remove("d"); },
       {{"a.txt", "alpha"}},
       {{"a.txt", "alpha"}}},
      // ---- two-way: both sides change ----
      {"BothEdited", two, [](F& t) { t.write("a.txt", "mine, longer"); },
       [](F& t) { t.remote_write("a.txt", "theirs"); },
       with(kStart, {{"a.txt", "theirs"}, {"a (conflict, Laptop, 7 Mar).txt", "mine, longer"}}),
       with(kStart, {{"a.txt", "theirs"}, {"a (conflict, Laptop, 7 Mar).txt", "mine, longer"}})},
      {"BothCreatedDifferent", two, [](F& t) { t.write("n.txt", "mine"); },
       [](F& t) { t.remote_write("n.txt", "theirs!"); },
       with(kStart, {{"n.txt", "theirs!"}, {"n (conflict, Laptop, 7 Mar).txt", "mine"}}),
       with(kStart, {{"n.txt", "theirs!"}, {"n (conflict, Laptop, 7 Mar).txt", "mine"}})},
      // The same change made on both sides (as a download or rename written before a kill
      // leaves it) is in step, without a conflict copy.
      {"BothEditedAlike", two, [](F& t) { t.write("a.txt", "theirs"); },
       [](F& t) { t.remote_write("a.txt", "theirs"); }, with(kStart, {{"a.txt", "theirs"}}),
       with(kStart, {{"a.txt", "theirs"}})},
      {"BothRenamedAlike", two, [](F& t) { t.rename("a.txt", "c.txt"); },
       [](F& t) { t.remote_rename("a.txt", "c.txt"); },
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}})},
      {"BothCreatedSame", two, [](F& t) { t.write("n.txt", "same"); },
       [](F& t) { t.remote_write("n.txt", "same"); }, with(kStart, {{"n.txt", "same"}}),
       with(kStart, {{"n.txt", "same"}})},
      {"FileAgainstFolder", two, [](F& t) { t.write("x", "a file"); },
       [](F& t) {
         t.remote_mkdir("x");
         t.remote_write("x/y", "inside");
       },
       with(kStart, {{"x/", kDir}, {"x/y", "inside"}, {"x (conflict, Laptop, 7 Mar)", "a file"}}),
       with(kStart, {{"x/", kDir}, {"x/y", "inside"}, {"x (conflict, Laptop, 7 Mar)", "a file"}})},
      {"FolderAgainstFile", two, [](F& t) { t.write("x/y", "inside"); },
       [](F& t) { t.remote_write("x", "a file"); },
       with(kStart, {{"x", "a file"},
                     {"x (conflict, Laptop, 7 Mar)/", kDir},
                     {"x (conflict, Laptop, 7 Mar)/y", "inside"}}),
       with(kStart, {{"x", "a file"},
                     {"x (conflict, Laptop, 7 Mar)/", kDir},
                     {"x (conflict, Laptop, 7 Mar)/y", "inside"}})},
      {"LocalDeleteRemoteEdit", two, [](F& t) { t.remove("a.txt"); },
       [](F& t) { t.remote_write("a.txt", "theirs"); }, with(kStart, {{"a.txt", "theirs"}}),
       with(kStart, {{"a.txt", "theirs"}})},
      {"LocalEditRemoteDelete", two, [](F& t) { t.write("a.txt", "mine, kept"); },
       [](F& t) { t.remote_remove("a.txt"); },
       with(kStart, {{"a.txt", kGone}, {"a (conflict, Laptop, 7 Mar).txt", "mine, kept"}}),
       with(kStart, {{"a.txt", kGone}, {"a (conflict, Laptop, 7 Mar).txt", "mine, kept"}})},
      {"RemoteFolderDeletedLocalHoldsNewFile",
       two,
       [](F& t) { t.write("d/new.txt", "keep me"); },
       [](F& t) { t.remote_remove("d"); },
       {{"a.txt", "alpha"},
        {"d (conflict, Laptop, 7 Mar)/", kDir},
        {"d (conflict, Laptop, 7 Mar)/new.txt", "keep me"}},
       {{"a.txt", "alpha"},
        {"d (conflict, Laptop, 7 Mar)/", kDir},
        {"d (conflict, Laptop, 7 Mar)/new.txt", "keep me"}}},
      {"RemoteFolderDeletedLocalEditedFile",
       two,
       [](F& t) { t.write("d/b.txt", "beta, mine"); },
       [](F& t) { t.remote_remove("d"); },
       {{"a.txt", "alpha"},
        {"d (conflict, Laptop, 7 Mar)/", kDir},
        {"d (conflict, Laptop, 7 Mar)/b (conflict, Laptop, 7 Mar).txt", "beta, mine"}},
       {{"a.txt", "alpha"},
        {"d (conflict, Laptop, 7 Mar)/", kDir},
        {"d (conflict, Laptop, 7 Mar)/b (conflict, Laptop, 7 Mar).txt", "beta, mine"}}},
      // A local folder deletion never takes along what was added or edited elsewhere.
      {"LocalFolderDeleteRemoteAdded",
       two,
       [](F& t) { t.remove("d"); },
       [](F& t) { t.remote_write("d/new.txt", "theirs"); },
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/new.txt", "theirs"}},
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/new.txt", "theirs"}}},
      {"LocalFolderDeleteRemoteEdited",
       two,
       [](F& t) { t.remove("d"); },
       [](F& t) { t.remote_write("d/b.txt", "beta, theirs"); },
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta, theirs"}},
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta, theirs"}}},
      {"LocalFolderDeleteRemoteSkippedChild",
       two,
       [](F& t) { t.remove("d"); },
       [](F& t) { t.remote_write("d/x.tmp", "skipped here"); },
       {{"a.txt", "alpha"}, {"d/", kDir}},
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/x.tmp", "skipped here"}}},
      // A synced file that grows past the size limit is left alone on both sides.
      {"FileGrowsPastLimit",
       two,
       [](F& t) { t.write("a.txt", "alpha, now far too long"); },
       kNothing,
       with(kStart, {{"a.txt", "alpha, now far too long"}}),
       kStart,
       {},
       false,
       10},
      {"KeepDeleted",
       two,
       [](F& t) { t.remove("a.txt"); },
       kNothing,
       with(kStart, {{"a.txt", kGone}}),
       kStart,
       {},
       true},

      // ---- backup: local changes go up, the drive never changes the folder ----
      {"BackupNewLocalFile", backup, [](F& t) { t.write("n.txt", "new"); }, kNothing,
       with(kStart, {{"n.txt", "new"}}), with(kStart, {{"n.txt", "new"}})},
      {"BackupNewRemoteFile", backup, kNothing, [](F& t) { t.remote_write("n.txt", "new"); },
       kStart, with(kStart, {{"n.txt", "new"}})},
      {"BackupLocalEdit", backup, [](F& t) { t.write("a.txt", "alpha, edited here"); }, kNothing,
       with(kStart, {{"a.txt", "alpha, edited here"}}),
       with(kStart, {{"a.txt", "alpha, edited here"}})},
      {"BackupRemoteEdit", backup, kNothing,
       [](F& t) { t.remote_write("a.txt", "alpha, edited there"); }, kStart,
       with(kStart, {{"a.txt", "alpha, edited there"}})},
      {"BackupLocalRename", backup, [](F& t) { t.rename("a.txt", "c.txt"); }, kNothing,
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"c.txt", "alpha"}})},
      {"BackupLocalDelete", backup, [](F& t) { t.remove("a.txt"); }, kNothing,
       with(kStart, {{"a.txt", kGone}}), with(kStart, {{"a.txt", kGone}})},
      {"BackupRemoteDeleteUploadsAgain", backup, kNothing, [](F& t) { t.remote_remove("a.txt"); },
       kStart, kStart},
      {"BackupLocalFolderDelete",
       backup,
       [](F& t) { t.remove("d"); },
       kNothing,
       {{"a.txt", "alpha"}},
       {{"a.txt", "alpha"}}},
      {"BackupLocalFolderDeleteRemoteAdded",
       backup,
       [](F& t) { t.remove("d"); },
       [](F& t) { t.remote_write("d/new.txt", "theirs"); },
       {{"a.txt", "alpha"}},
       {{"a.txt", "alpha"}, {"d/", kDir}, {"d/new.txt", "theirs"}}},
      {"BackupFileGrowsPastLimit",
       backup,
       [](F& t) { t.write("a.txt", "alpha, now far too long"); },
       kNothing,
       with(kStart, {{"a.txt", "alpha, now far too long"}}),
       kStart,
       {},
       false,
       10},
      {"BackupKeepDeleted",
       backup,
       [](F& t) { t.remove("a.txt"); },
       kNothing,
       with(kStart, {{"a.txt", kGone}}),
       kStart,
       {},
       true},

      // ---- download: drive changes come down, nothing goes up ----
      {"DownloadNewRemoteFile", down, kNothing, [](F& t) { t.remote_write("n.txt", "new"); },
       with(kStart, {{"n.txt", "new"}}), with(kStart, {{"n.txt", "new"}})},
      {"DownloadNewLocalFileStaysLocal", down, [](F& t) { t.write("n.txt", "mine"); }, kNothing,
       with(kStart, {{"n.txt", "mine"}}), kStart},
      {"DownloadRemoteEdit", down, kNothing,
       [](F& t) { t.remote_write("a.txt", "alpha, edited there"); },
       with(kStart, {{"a.txt", "alpha, edited there"}}),
       with(kStart, {{"a.txt", "alpha, edited there"}})},
      {"DownloadRemoteRename", down, kNothing, [](F& t) { t.remote_rename("a.txt", "d/c.txt"); },
       with(kStart, {{"a.txt", kGone}, {"d/c.txt", "alpha"}}),
       with(kStart, {{"a.txt", kGone}, {"d/c.txt", "alpha"}})},
      {"DownloadRemoteDelete",
       down,
       kNothing,
       [](F& t) { t.remote_remove("d"); },
       {{"a.txt", "alpha"}},
       {{"a.txt", "alpha"}}},
      {"DownloadLocalEditMovedAside", down, [](F& t) { t.write("a.txt", "mine, longer"); },
       kNothing, with(kStart, {{"a (conflict, Laptop, 7 Mar).txt", "mine, longer"}}), kStart},
      {"DownloadLocalRenameMovedAside", down, [](F& t) { t.rename("a.txt", "c.txt"); }, kNothing,
       with(kStart, {{"c (conflict, Laptop, 7 Mar).txt", "alpha"}}), kStart},
      {"DownloadLocalDeleteFetchedAgain", down, [](F& t) { t.remove("d"); }, kNothing, kStart,
       kStart},
      {"DownloadKeepDeleted",
       down,
       [](F& t) { t.remove("a.txt"); },
       kNothing,
       with(kStart, {{"a.txt", kGone}}),
       kStart,
       {},
       true},
  };
}

class ScenarioTest : public FolderDriveTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // The folder with the scenario's options, its start agreed by a first pass (backup folders
  // start from the local side, the others from the drive).
  void agree_on_start(const Scenario& s) {
    FolderOptions options;
    options.direction = s.direction;
    options.keep_deleted = s.keep_deleted;
    options.max_file_bytes = s.max_file_bytes;
    add_folder(options);
    ASSERT_FALSE(HasFatalFailure());
    if (s.direction == Direction::Backup) {
      put_local(s.initial);
    } else {
      put_remote(s.initial);
    }
    const PassOutcome first = pass();
    ASSERT_EQ(local_tree(), s.initial);
    ASSERT_EQ(remote_tree(), s.initial);
    ASSERT_TRUE(first.problems.empty());
  }
};

TEST_P(ScenarioTest, BothSidesEndAsExpected) {
  const Scenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(agree_on_start(s));

  s.local(*this);
  s.remote(*this);
  const PassOutcome second = pass();
  EXPECT_EQ(local_tree(), s.local_after);
  EXPECT_EQ(remote_tree(), s.remote_after);
  std::vector<std::string> codes;
  for (const auto& p : second.problems) codes.push_back(p.code + " " + p.path);
  EXPECT_EQ(codes, s.problems);
  if (s.direction == Direction::Download) {
    EXPECT_TRUE(second.intents.empty());
  }

  // Nothing is left to do.
  const PassOutcome third = pass();
  EXPECT_EQ(third.intents.size(), 0u);
  EXPECT_EQ(local_tree(), s.local_after);
  EXPECT_EQ(remote_tree(), s.remote_after);
  EXPECT_EQ(record().folder.downloading, 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, ScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// Scenarios that take more than one pass to come to rest: passes run until one has nothing to
// do (at most four), then both sides and the folder's problems are compared.
class SettlingTest : public ScenarioTest {};

TEST_P(SettlingTest, BothSidesEndAsExpected) {
  const Scenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(agree_on_start(s));

  s.local(*this);
  s.remote(*this);
  PassOutcome last;
  int passes = 0;
  do {
    last = pass(true, s.may_refuse);
  } while (!last.intents.empty() && ++passes < 4);
  EXPECT_TRUE(last.intents.empty()) << "still changing after four passes";
  EXPECT_EQ(local_tree(), s.local_after);
  EXPECT_EQ(remote_tree(), s.remote_after);
  std::vector<std::string> codes;
  for (const auto& p : last.problems) codes.push_back(p.code + " " + p.path);
  EXPECT_EQ(codes, s.problems);
  EXPECT_EQ(engine->status()->pending_ops, 0u);
}

// A backup folder whose local item was replaced by one of another kind (a file by a folder or
// back), or whose drive made an item of another kind at a local item's new place: the drive's
// item cannot take the local one in place, and updating it was refused for ever
// ("invalid_request", the folder stuck in "error"). An agreed item unchanged at the service goes
// there and the local one follows as new; one the service changed stays, and the local item
// waits with "name_conflict" for the user to rename one of them. The folder histories showed it
// (NORETH_HISTORY_SEED=57 of tests/folder_histories_test.cpp).
std::vector<Scenario> other_kinds() {
  using F = FolderDriveTest;
  const auto backup = Direction::Backup;
  return {
      {"BackupFileReplacedByFolder", backup,
       [](F& t) {
         t.remove("a.txt");
         t.write("a.txt/inside.txt", "inside");
       },
       kNothing, with(kStart, {{"a.txt", kGone}, {"a.txt/", kDir}, {"a.txt/inside.txt", "inside"}}),
       with(kStart, {{"a.txt", kGone}, {"a.txt/", kDir}, {"a.txt/inside.txt", "inside"}})},
      {"BackupFolderReplacedByFile",
       backup,
       [](F& t) {
         t.remove("d");
         t.write("d", "a file now");
       },
       kNothing,
       {{"a.txt", "alpha"}, {"d", "a file now"}},
       {{"a.txt", "alpha"}, {"d", "a file now"}}},
      {"BackupFolderReplacedByFileWhileEditedThere",
       backup,
       [](F& t) {
         t.remove("d");
         t.write("d", "a file now");
       },
       [](F& t) { t.remote_write("d/b.txt", "beta, theirs"); },
       {{"a.txt", "alpha"}, {"d", "a file now"}},
       with(kStart, {{"d/b.txt", "beta, theirs"}}),
       {"name_conflict d"}},
      {"BackupFileReplacedByFolderWhileEditedThere",
       backup,
       [](F& t) {
         t.remove("a.txt");
         t.write("a.txt/inside.txt", "inside");
       },
       [](F& t) { t.remote_write("a.txt", "alpha, theirs"); },
       with(kStart, {{"a.txt", kGone}, {"a.txt/", kDir}, {"a.txt/inside.txt", "inside"}}),
       with(kStart, {{"a.txt", "alpha, theirs"}}),
       {"name_conflict a.txt"}},
      {"BackupNewFileWhereTheDriveMadeAFolder",
       backup,
       [](F& t) { t.write("n", "mine"); },
       [](F& t) { t.remote_mkdir("n"); },
       with(kStart, {{"n", "mine"}}),
       with(kStart, {{"n/", kDir}}),
       {"name_conflict n"}},
  };
}

INSTANTIATE_TEST_SUITE_P(OtherKinds, SettlingTest, ::testing::ValuesIn(other_kinds()),
                         [](const auto& info) { return info.param.name; });

// The drive moves an agreed file to a place where the user has just made an item of their own:
// the local item is moved aside as a conflict copy and the file follows the drive (the move had
// failed on every pass with "name_conflict", the folder stuck in error and, two-way, the user's
// item never uploaded). The folder histories showed it (tests/folder_histories_test.cpp).
std::vector<Scenario> taken_places() {
  using F = FolderDriveTest;
  const Tree made_here = {{"x (conflict, Laptop, 7 Mar)/", kDir},
                          {"x (conflict, Laptop, 7 Mar)/in.txt", "mine"}};
  const auto rename_there = [](F& t) { t.remote_rename("a.txt", "x"); };
  const auto make_here = [](F& t) { t.write("x/in.txt", "mine"); };
  Tree moved = with(kStart, {{"a.txt", kGone}, {"x", "alpha"}});
  Tree both = moved;
  both.insert(made_here.begin(), made_here.end());
  return {
      {"TwoWayRemoteRenameOntoANewLocalFolder", Direction::TwoWay, make_here, rename_there, both,
       both},
      {"DownloadRemoteRenameOntoANewLocalFolder", Direction::Download, make_here, rename_there,
       both, moved},
      // A backup folder never brings the drive's own item down: a local rename onto its name is
      // refused for ever ("name_taken", the folder stuck in error). It waits for the user.
      {"BackupLocalRenameOntoADriveItemOfItsOwn",
       Direction::Backup,
       [](F& t) { t.rename("a.txt", "x"); },
       [](F& t) { t.remote_write("x", "theirs"); },
       moved,
       with(kStart, {{"x", "theirs"}}),
       {"name_conflict x"}},
      // The user then makes a new file under the old name: the drive's item keeps that name
      // while its rename waits, so the new file waits too, where before it was passed over as
      // the agreed item in step and never went up, with no problem shown for it.
      {"BackupNewFileOnTheNameOfOneWhoseRenameWaits",
       Direction::Backup,
       [](F& t) {
         t.rename("a.txt", "x");
         t.write("a.txt", "mine");
       },
       [](F& t) { t.remote_write("x", "theirs"); },
       with(kStart, {{"a.txt", "mine"}, {"x", "alpha"}}),
       with(kStart, {{"x", "theirs"}}),
       {"name_conflict x", "name_conflict a.txt"}},
      // Two-way, the other way round: the user moves an item onto the name the drive has given
      // another item meanwhile. The move was refused with "name_taken" and sent again on every
      // flush, the drive's rename never came down, and the folder stayed in error. The user's
      // item moves aside as a conflict copy and the drive's item takes the name.
      {"TwoWayLocalMoveOntoANameTheDriveGaveAnotherItem", Direction::TwoWay,
       [](F& t) { t.rename("d/b.txt", "x"); }, rename_there,
       with(moved, {{"d/b.txt", kGone}, {"x (conflict, Laptop, 7 Mar)", "beta"}}),
       with(moved, {{"d/b.txt", kGone}, {"x (conflict, Laptop, 7 Mar)", "beta"}})},
      // Nor a new local item made on the name the drive moved one of the folder's items to:
      // its upload was refused on every pass. It waits for the user too.
      {"BackupNewLocalFileOnTheNameADriveItemMovedTo",
       Direction::Backup,
       [](F& t) { t.write("x", "mine"); },
       rename_there,
       with(kStart, {{"x", "mine"}}),
       moved,
       {"name_conflict x"}},
  };
}

INSTANTIATE_TEST_SUITE_P(TakenPlaces, SettlingTest, ::testing::ValuesIn(taken_places()),
                         [](const auto& info) { return info.param.name; });

// Two-way: the user deletes a file and moves a folder onto its name while the drive edits the
// file. The edit wins over the deletion and the file comes back, but its place held the moved
// folder: the download was refused there on every pass ("local_changed_during_download") and
// the folder's move was refused at the drive, which still held the file's name; the edit never
// came down. The folder moves aside as a conflict copy, goes up under that name, and the file
// takes its place. The folder's drive place may come before the file's or after it.
std::vector<Scenario> folders_on_the_place_of_files_coming_back() {
  using F = FolderDriveTest;
  const Change edit_there = [](F& t) { t.remote_write("a.txt", "alpha, theirs"); };
  const Tree start = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/e/", kDir}, {"d/e/b.txt", "beta"}};
  const Tree aside = {{"a.txt", "alpha, theirs"},
                      {"a (conflict, Laptop, 7 Mar).txt/", kDir},
                      {"a (conflict, Laptop, 7 Mar).txt/e/", kDir},
                      {"a (conflict, Laptop, 7 Mar).txt/e/b.txt", "beta"}};
  const Tree deeper_aside = {{"a.txt", "alpha, theirs"},
                             {"d/", kDir},
                             {"a (conflict, Laptop, 7 Mar).txt/", kDir},
                             {"a (conflict, Laptop, 7 Mar).txt/b.txt", "beta"}};
  std::vector<Scenario> out = {
      {"TwoWayFolderRenamedOntoTheName", Direction::TwoWay,
       [](F& t) {
         t.remove("a.txt");
         t.rename("d", "a.txt");
       },
       edit_there, aside, aside},
      {"TwoWayFolderMovedUpOntoTheName", Direction::TwoWay,
       [](F& t) {
         t.remove("a.txt");
         t.rename("d/e", "a.txt");
       },
       edit_there, deeper_aside, deeper_aside},
  };
  for (Scenario& s : out) s.initial = start;
  return out;
}

INSTANTIATE_TEST_SUITE_P(FilesComingBack, SettlingTest,
                         ::testing::ValuesIn(folders_on_the_place_of_files_coming_back()),
                         [](const auto& info) { return info.param.name; });

// Two-way: the user moves folder d into folder e while the drive moves e into d (or below it).
// Neither move can be made on the other side: the drive refuses to put d inside itself, and e
// cannot be moved here into a folder inside it. The drive's move is already made, so it wins:
// d gives up its local move (place and name) and goes back where the drive holds it, e follows
// the drive into it, and everything below both comes along. Before, the local move was dropped
// on every pass and e's move failed with "name_conflict" for ever (NORETH_HISTORY_SEED=23 and
// 745 of tests/folder_histories_test.cpp).
std::vector<Scenario> crossed_moves() {
  using F = FolderDriveTest;
  const auto two = Direction::TwoWay;
  const Tree start = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta"},
                      {"d/s/", kDir},     {"e/", kDir}, {"e/c.txt", "gamma"}};
  const Tree e_in_d = {{"a.txt", "alpha"}, {"d/", kDir},   {"d/b.txt", "beta"},
                       {"d/s/", kDir},     {"d/e/", kDir}, {"d/e/c.txt", "gamma"}};
  const Tree e_in_s = {{"a.txt", "alpha"}, {"d/", kDir},     {"d/b.txt", "beta"},
                       {"d/s/", kDir},     {"d/s/e/", kDir}, {"d/s/e/c.txt", "gamma"}};
  const Tree edited = with(e_in_d, {{"d/b.txt", "beta, mine"},
                                    {"d/e/c.txt", "gamma, mine"},
                                    {"d/new.txt", "new here"},
                                    {"d/e/new.txt", "new there"}});
  std::vector<Scenario> out = {
      {"DriveMovesTheOtherIntoIt", two, [](F& t) { t.rename("d", "e/d"); },
       [](F& t) { t.remote_rename("e", "d/e"); }, e_in_d, e_in_d},
      // Renamed here as well: the moved folder's new name goes with its given-up move, and the
      // other folder, changed on both sides, takes the drive's place and name.
      {"BothRenamedHere", two,
       [](F& t) {
         t.rename("e", "f");
         t.rename("d", "f/g");
       },
       [](F& t) { t.remote_rename("e", "d/e"); }, e_in_d, e_in_d},
      // The drive puts the other folder deeper below the moved one.
      {"DriveMovesTheOtherBelowIt", two, [](F& t) { t.rename("d", "e/d"); },
       [](F& t) { t.remote_rename("e", "d/s/e"); }, e_in_s, e_in_s},
      // What the user edited or made in either folder meanwhile is kept and goes up.
      {"WithEditsInBoth", two,
       [](F& t) {
         t.write("d/b.txt", "beta, mine");
         t.write("d/new.txt", "new here");
         t.write("e/c.txt", "gamma, mine");
         t.write("e/new.txt", "new there");
         t.rename("d", "e/d");
       },
       [](F& t) { t.remote_rename("e", "d/e"); }, edited, edited},
  };
  for (Scenario& s : out) s.initial = start;
  return out;
}

INSTANTIATE_TEST_SUITE_P(CrossedMoves, SettlingTest, ::testing::ValuesIn(crossed_moves()),
                         [](const auto& info) { return info.param.name; });

// Two-way: the user moves folder a into folder f while the drive moves f deeper, and adds or
// edits files in a meanwhile. The pass decides a and what the drive holds in it before f, whose
// drive place now comes later, follows the drive and takes a along. What the pass had decided
// below a stayed at a's old place: the drive's files came down into a folder no longer there,
// and a and its files, no longer held, went up again as new items beside a's move, so that
// everything in a was twice on both sides (NORETH_HISTORY_SEED=4469 of
// tests/folder_histories_test.cpp).
std::vector<Scenario> moves_into_folders_the_drive_moves() {
  using F = FolderDriveTest;
  const auto two = Direction::TwoWay;
  const Tree start = {{"a/", kDir}, {"a/b.txt", "beta"}, {"a/s/", kDir}, {"a/s/c.txt", "gamma"},
                      {"p/", kDir}, {"p/f/", kDir},      {"q/", kDir},   {"q/r/", kDir}};
  const Tree after = {{"p/", kDir},
                      {"q/", kDir},
                      {"q/r/", kDir},
                      {"q/r/f/", kDir},
                      {"q/r/f/a/", kDir},
                      {"q/r/f/a/b.txt", "beta, theirs"},
                      {"q/r/f/a/n.txt", "new there"},
                      {"q/r/f/a/s/", kDir},
                      {"q/r/f/a/s/c.txt", "gamma"},
                      {"q/r/f/a/s/m.txt", "made there"}};
  // The drive moves f to `to` and adds or edits files in a.
  const auto drive = [](std::string to) -> Change {
    return [to](F& t) {
      t.remote_rename("p/f", to);
      t.remote_write("a/b.txt", "beta, theirs");
      t.remote_write("a/n.txt", "new there");
      t.remote_write("a/s/m.txt", "made there");
    };
  };
  std::vector<Scenario> out = {
      {"DriveMovesTheFolderDeeper", two, [](F& t) { t.rename("a", "p/f/a"); }, drive("q/r/f"),
       after, after},
      // Renamed on the way on both sides: a's new name and f's new name both hold.
      {"BothRenamedOnTheWay", two, [](F& t) { t.rename("a", "p/f/z"); }, drive("q/r/g"), {}, {}},
  };
  for (const auto& [path, value] : after) {
    const std::string p = path.starts_with("q/r/f/a/") ? "q/r/g/z/" + path.substr(8)
                          : path == "q/r/f/"           ? "q/r/g/"
                                                       : path;
    out[1].local_after[p] = value;
  }
  out[1].remote_after = out[1].local_after;
  for (Scenario& s : out) s.initial = start;
  return out;
}

INSTANTIATE_TEST_SUITE_P(MovedParents, SettlingTest,
                         ::testing::ValuesIn(moves_into_folders_the_drive_moves()),
                         [](const auto& info) { return info.param.name; });

// The user replaces folder d by a file while the drive moves d into folder h and then gives h
// d's old name. h follows the drive and takes d's place, the file moving aside as a conflict
// copy; d, whose own folder is gone here, was then found by its path at h's new place, taken for
// h, and was to be moved below itself: refused with "name_conflict" on every pass, while d
// never came down (NORETH_HISTORY_SEED=2601 of tests/folder_histories_test.cpp).
std::vector<Scenario> folders_in_the_place_of_replaced_ones() {
  using F = FolderDriveTest;
  const Tree start = {{"d/", kDir}, {"d/y.txt", "why"}, {"h/", kDir}, {"h/x.txt", "ex"}};
  const Tree drive = {{"d/", kDir}, {"d/x.txt", "ex"}, {"d/h2/", kDir}, {"d/h2/y.txt", "why"}};
  const Tree with_copy = with(drive, {{"d (conflict, Laptop, 7 Mar)", "mine"}});
  // The file is written before the folder goes, so that it never takes the folder's inode.
  const Change local = [](F& t) {
    t.write("d.new", "mine");
    t.remove("d");
    t.rename("d.new", "d");
  };
  const Change remote = [](F& t) {
    t.remote_rename("d", "h/h2");
    t.remote_rename("h", "d");
  };
  // Two-way, the file the user deleted with d goes at the drive too; d comes back for the
  // drive's move.
  const Tree two_way = with(with_copy, {{"d/h2/y.txt", kGone}});
  std::vector<Scenario> out = {
      {"TwoWay", Direction::TwoWay, local, remote, two_way, two_way},
      {"Download", Direction::Download, local, remote, with_copy, drive},
  };
  for (Scenario& s : out) s.initial = start;
  return out;
}

INSTANTIATE_TEST_SUITE_P(ReplacedFolders, SettlingTest,
                         ::testing::ValuesIn(folders_in_the_place_of_replaced_ones()),
                         [](const auto& info) { return info.param.name; });

// The user deletes an agreed file and moves another agreed file onto its place (directly, or
// into a folder renamed afterwards). The file now there is the moved one, not an edit of the
// deleted one: the deleted file's node had been given the moved file's bytes while the moved
// file's own node moved too, so the bytes ended up twice on both sides. The folder histories
// showed it (tests/folder_histories_test.cpp).
std::vector<Scenario> places_of_deleted_items() {
  using F = FolderDriveTest;
  const auto both_sides = [](std::string name, Direction direction, Change local, Tree after) {
    Scenario s{std::move(name), direction, std::move(local), kNothing, after, after};
    s.initial = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta"}, {"d/c.txt", "gamma"}};
    s.may_refuse = "name_taken";  // the rename sent before the deletion, sent again next pass
    return s;
  };
  const Change onto_its_name = [](F& t) {
    t.remove("d/b.txt");
    t.rename("d/c.txt", "d/b.txt");
  };
  const Tree renamed = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "gamma"}};
  const Tree start = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta"}, {"d/c.txt", "gamma"}};
  // A deletion here meets a rename there: the drive's change wins, as an edit there does.
  const Tree renamed_there = {
      {"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "gamma"}, {"d/x.txt", "beta"}};
  return {
      both_sides("TwoWayFileDeletedAndAnotherRenamedOntoItsName", Direction::TwoWay, onto_its_name,
                 renamed),
      both_sides("TwoWayFileDeletedAndAnotherMovedOntoItsNameFromElsewhere", Direction::TwoWay,
                 [](F& t) {
                   t.remove("a.txt");
                   t.rename("d/b.txt", "a.txt");
                 },
                 {{"a.txt", "beta"}, {"d/", kDir}, {"d/c.txt", "gamma"}}),
      both_sides("TwoWayFileDeletedAndAnotherRenamedOntoItsNameInAFolderRenamedThen",
                 Direction::TwoWay,
                 [onto_its_name](F& t) {
                   onto_its_name(t);
                   t.rename("d", "e");
                 },
                 {{"a.txt", "alpha"}, {"e/", kDir}, {"e/b.txt", "gamma"}}),
      both_sides("BackupFileDeletedAndAnotherRenamedOntoItsName", Direction::Backup, onto_its_name,
                 renamed),
      // The drive renamed the deleted file meanwhile: its bytes are still the agreed ones, so the
      // file is still deleted here and the file now at its old place is the moved one. The
      // deletion meets the rename as any deletion does (kept at the drive, in backup too).
      {"BackupFileDeletedAndAnotherRenamedOntoItsNameWhileTheDriveRenamedIt", Direction::Backup,
       onto_its_name, [](F& t) { t.remote_rename("d/b.txt", "d/x.txt"); }, renamed,
       renamed_there, {}, false, std::nullopt, start},
      // The same with the file moved there from another folder.
      {"BackupFileDeletedAndAnotherMovedOntoItsNameFromElsewhereWhileTheDriveRenamedIt",
       Direction::Backup,
       [](F& t) {
         t.remove("d/b.txt");
         t.rename("a.txt", "d/b.txt");
       },
       [](F& t) { t.remote_rename("d/b.txt", "d/x.txt"); },
       {{"d/", kDir}, {"d/b.txt", "alpha"}, {"d/c.txt", "gamma"}},
       {{"d/", kDir}, {"d/b.txt", "alpha"}, {"d/c.txt", "gamma"}, {"d/x.txt", "beta"}},
       {},
       false,
       std::nullopt,
       start},
      {"TwoWayFileDeletedAndAnotherRenamedOntoItsNameWhileTheDriveRenamedIt", Direction::TwoWay,
       onto_its_name, [](F& t) { t.remote_rename("d/b.txt", "d/x.txt"); }, renamed_there,
       renamed_there, {}, false, std::nullopt, start},
  };
}

INSTANTIATE_TEST_SUITE_P(PlacesOfDeletedItems, SettlingTest,
                         ::testing::ValuesIn(places_of_deleted_items()),
                         [](const auto& info) { return info.param.name; });

// The user moves an agreed item into (or below) a new folder and gives that folder the item's
// old name: the new folder's name is held at the drive by the item that is to go inside it, so
// neither can be carried up before the other. In a two-way folder the item waited with
// "parent_pending" for ever and the new folder never went up (NORETH_HISTORY_SEED=910 and 4908
// of tests/folder_histories_test.cpp). The item now first takes its new name at its old place,
// which frees the name; the new folder goes up and the item moves into it. A backup folder came
// to rest already (the item went up to the folder's top first); it must still.
std::vector<Scenario> moves_into_new_folders_on_their_names() {
  using F = FolderDriveTest;
  const auto both_sides = [](std::string name, Direction direction, Change local, Tree after) {
    return Scenario{std::move(name), direction, std::move(local), kNothing, after, after};
  };
  const Change folder_inside = [](F& t) {
    t.mkdir("t");
    t.rename("d", "t/e");
    t.rename("t", "d");
  };
  const Tree folder_as_e = {{"a.txt", "alpha"}, {"d/", kDir}, {"d/e/", kDir}, {"d/e/b.txt", "beta"}};
  const Change file_below = [](F& t) {
    t.write("t/u/n.txt", "new");
    t.rename("a.txt", "t/u/x.txt");
    t.rename("t", "a.txt");
  };
  const Tree file_as_x = {{"a.txt/", kDir}, {"a.txt/u/", kDir}, {"a.txt/u/x.txt", "alpha"},
                          {"a.txt/u/n.txt", "new"}, {"d/", kDir}, {"d/b.txt", "beta"}};
  return {
      both_sides("TwoWayFolderMovedIntoANewFolderOnItsName", Direction::TwoWay, folder_inside,
                 folder_as_e),
      both_sides("TwoWayFileMovedBelowANewFolderOnItsName", Direction::TwoWay, file_below,
                 file_as_x),
      both_sides("BackupFolderMovedIntoANewFolderOnItsName", Direction::Backup, folder_inside,
                 folder_as_e),
      both_sides("BackupFileMovedBelowANewFolderOnItsName", Direction::Backup, file_below,
                 file_as_x),
  };
}

INSTANTIATE_TEST_SUITE_P(MovesIntoNewFoldersOnTheirNames, SettlingTest,
                         ::testing::ValuesIn(moves_into_new_folders_on_their_names()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// Reconciliation alone, on the views the fixture gathers.
class ReconcileTest : public FolderDriveTest {
 public:
  struct Planned {
    Result<std::vector<Intent>> intents;
    FolderRecord record;
  };
  Planned plan(const std::function<void(folders::Views&)>& adjust = {}) {
    sync();
    FolderRecord r = record();
    std::vector<FolderProblem> problems;
    auto views = folders::gather(*engine, r, *tree, problems);
    EXPECT_TRUE(views);
    if (adjust) adjust(*views);
    auto intents = run(folders::reconcile_folder(*engine, r, tree, *views, restored, conflict_day));
    return Planned{std::move(intents), std::move(r)};
  }
};

TEST_F(ReconcileTest, NewFoldersInsideNewFoldersCarryProvisionalParents) {
  add_folder(FolderOptions{});
  mkdir("a/b/c");
  write("a/b/file.txt", "x");
  Planned p = plan();
  ASSERT_TRUE(p.intents);
  std::map<std::string, Intent::Create> made;
  for (const Intent& i : *p.intents) {
    const auto& c = std::get<Intent::Create>(i.kind);
    made[c.entry.path] = c;
  }
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made["a"].parent, mirror);
  EXPECT_EQ(made["a/b"].parent, "local:" + made["a"].op_id);
  EXPECT_EQ(made["a/b/c"].parent, "local:" + made["a/b"].op_id);
  EXPECT_EQ(made["a/b/file.txt"].parent, "local:" + made["a/b"].op_id);
  // Folders come first, shallowest first.
  EXPECT_EQ(std::get<Intent::Create>((*p.intents)[0].kind).entry.path, "a");
  EXPECT_EQ(std::get<Intent::Create>((*p.intents)[3].kind).entry.path, "a/b/file.txt");
}

TEST_F(ReconcileTest, ANewItemWhoseParentWaitsIsReported) {
  add_folder(FolderOptions{});
  write("e/x.txt", "x");
  // "e" is covered by queued work of an earlier pass: it is left alone, and so must its child.
  Planned p = plan([](folders::Views& v) { v.journal.paths.insert("e"); });
  ASSERT_TRUE(p.intents);
  EXPECT_TRUE(p.intents->empty());
  EXPECT_EQ(p.record.folder.problems,
            std::vector<FolderProblem>{FolderProblem::make("e/x.txt", "parent_pending", "retry")});
}

TEST_F(ReconcileTest, APausedEngineEndsTheComparisonAndDownloadsNothing) {
  add_folder(FolderOptions{});
  remote_write("r.txt", "remote");
  mkdir("local-folder");
  sync();
  ASSERT_TRUE(engine->set_paused(true));
  Planned p = plan();
  ASSERT_TRUE(p.intents);
  // The new local folder of the phase before is handed over; nothing came down.
  ASSERT_EQ(p.intents->size(), 1u);
  EXPECT_EQ(local_tree(), (Tree{{"local-folder/", std::nullopt}}));
  EXPECT_EQ(p.record.folder.downloading, 0u);
}

TEST_F(ReconcileTest, AFailedDownloadBecomesAProblemAndLeavesNoBaseline) {
  add_folder(FolderOptions{});
  remote_write("r.txt", "remote");
  const std::string id = remote_id("r.txt");
  Planned p = plan([&](folders::Views& v) {
    // The remote file's content is gone by the time it is fetched.
    server->with_drive([&](devserver::Drive& d) { EXPECT_TRUE(d.trash(id)); });
    (void)v;
  });
  ASSERT_TRUE(p.intents);
  ASSERT_EQ(p.record.folder.problems.size(), 1u);
  EXPECT_EQ(p.record.folder.problems[0].path, "r.txt");
  EXPECT_EQ(p.record.folder.problems[0].fix, "retry");
  EXPECT_FALSE(p.record.baseline.find(id));
  EXPECT_EQ(p.record.folder.downloading, 0u);
  EXPECT_FALSE(std::filesystem::exists(at("r.txt")));
}

// A create the service carried out just before the agent stopped is answered only when it is
// sent again; someone may rename its node at the service meanwhile. Until that answer is folded,
// the node is no new remote file to fetch (which left a second local copy, then "name_conflict"
// when the answer renamed the local file, then "name_taken" for an upload of the copy): once it
// is, the local file takes the service's name, and nothing is duplicated or lost.
TEST_F(ReconcileTest, ANodeAnUnansweredCreateMayHaveMadeWaitsForItsAnswer) {
  add_folder(FolderOptions{});
  write("n.txt", "new here");
  std::string op_id;
  {
    Planned p = plan();
    ASSERT_TRUE(p.intents);
    ASSERT_EQ(p.intents->size(), 1u);
    op_id = (*p.intents)[0].op_id();
    auto queued = folders::enqueue_intents(*engine, p.record, *tree, std::move(*p.intents), false);
    ASSERT_TRUE(queued) << queued.error().display();
    ASSERT_TRUE(folders::save_folder(*engine, p.record));
  }
  // The service made the file, and someone renamed it there before the answer was read.
  const nlohmann::json made = server->with_drive([&](devserver::Drive& d) {
    devserver::Drive::Create create;
    create.op_id = op_id;
    const std::string id = d.create_file(mirror, "n.txt", std::string("new here"), create)->id;
    return d.rename(id, "renamed.txt")->to_json();
  });
  const Tree before = {{"n.txt", "new here"}};
  auto planned_alone = [&] {
    Planned p = plan();
    ASSERT_TRUE(p.intents);
    EXPECT_TRUE(p.intents->empty());
    EXPECT_TRUE(p.record.folder.problems.empty());
    EXPECT_EQ(local_tree(), before);
  };
  // While the create is pending, and once its answer is stored but not folded yet.
  planned_alone();
  {
    auto store = engine->db();
    const auto queued = store->operation(op_id).value();
    ASSERT_TRUE(queued && queued->pending);
    ASSERT_TRUE(store->finish(queued->operation, Node::from_value(made).value()));
  }
  planned_alone();

  const Tree end = {{"renamed.txt", "new here"}};
  for (int round = 0; round < 2; ++round) {
    const PassOutcome outcome = pass();
    EXPECT_TRUE(outcome.intents.empty()) << round;
    EXPECT_TRUE(outcome.problems.empty()) << round;
    EXPECT_EQ(local_tree(), end) << round;
    EXPECT_EQ(remote_tree(), end) << round;
  }
}

// The desktop trash of the test program, read as a user's file manager reads it.
class TrashView {
 public:
  TrashView() : before_(infos()) {}

  // The entries trashed since the view was made: the original absolute path (from its info
  // file) to the tree of the entry (a file: the one path "" with its bytes).
  std::map<std::string, Tree> added() const {
    std::map<std::string, Tree> out;
    for (const std::string& name : infos()) {
      if (before_.contains(name)) continue;
      const std::string stem = name.substr(0, name.size() - std::string(".trashinfo").size());
      out[original(dir() / "info" / name)] = tree_of(dir() / "files" / stem);
    }
    return out;
  }
  // Moves the entry trashed from `original` back there, as "Restore" in a file manager does.
  void restore(const std::filesystem::path& original_path) const {
    for (const std::string& name : infos()) {
      if (original(dir() / "info" / name) != original_path.string()) continue;
      const std::string stem = name.substr(0, name.size() - std::string(".trashinfo").size());
      std::filesystem::rename(dir() / "files" / stem, original_path);
      std::filesystem::remove(dir() / "info" / name);
      return;
    }
    ADD_FAILURE() << "nothing in the trash came from " << original_path;
  }

 private:
  static std::filesystem::path dir() { return TrashHome::data_home() / "Trash"; }
  static std::set<std::string> infos() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir() / "info", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // The Path= line of an info file, its %XX escapes decoded.
  static std::string original(const std::filesystem::path& info) {
    std::istringstream lines(read_file(info));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Path=")) continue;
      std::string path;
      for (std::size_t i = 5; i < line.size(); ++i) {
        if (line[i] == '%' && i + 2 < line.size()) {
          path += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          path += line[i];
        }
      }
      return path;
    }
    return "(no Path in " + info.string() + ")";
  }
  static Tree tree_of(const std::filesystem::path& entry) {
    if (!std::filesystem::is_directory(entry)) return {{"", read_file(entry)}};
    Tree out;
    for (auto it = std::filesystem::recursive_directory_iterator(entry);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), entry).string();
      if (it->is_directory()) {
        out[rel + "/"] = kDir;
      } else {
        out[rel] = read_file(it->path());
      }
    }
    return out;
  }

  std::set<std::string> before_;
};

const Tree kDeep = {{"a.txt", "alpha"},   {"d/", kDir},     {"d/b.txt", "beta"},     {"d/e/", kDir},
                    {"d/e/f.txt", "eff"}, {"d/e/g/", kDir}, {"d/e/g/h.txt", "aitch"}};

// A folder deleted at the service whose items are all unchanged here goes to the trash as one
// entry that holds the whole tree: restored, the folder is back as it was (its items had gone
// to the trash one by one, folders flattened, and restoring the folder gave an empty tree).
TEST_F(ReconcileTest, ARemoteFolderDeletionGoesToTheTrashAsOneEntry) {
  add_folder(FolderOptions{});
  put_remote(kDeep);
  ASSERT_TRUE(pass().problems.empty());
  ASSERT_EQ(local_tree(), kDeep);
  const TrashView trash;

  remote_remove("d");
  const PassOutcome outcome = pass();
  EXPECT_TRUE(outcome.problems.empty());
  EXPECT_TRUE(outcome.intents.empty());
  const Tree rest = {{"a.txt", "alpha"}};
  EXPECT_EQ(local_tree(), rest);
  const std::map<std::string, Tree> whole = {{at("d").string(),
                                              {{"b.txt", "beta"},
                                               {"e/", kDir},
                                               {"e/f.txt", "eff"},
                                               {"e/g/", kDir},
                                               {"e/g/h.txt", "aitch"}}}};
  EXPECT_EQ(trash.added(), whole);
  EXPECT_EQ(record().baseline.entries().size(), 1u);
  EXPECT_TRUE(pass().intents.empty());

  trash.restore(at("d"));
  EXPECT_EQ(local_tree(), kDeep);
}

// Where something below the deleted folder was edited here, the edit is kept (in conflict
// copies, as before) and only what was not changed goes to the trash: each such file on its own,
// and a subfolder with nothing changed below it as one entry.
TEST_F(ReconcileTest, ARemoteFolderDeletionTrashesPerEntryWhereSomethingBelowWasEdited) {
  add_folder(FolderOptions{});
  put_remote(kDeep);
  ASSERT_TRUE(pass().problems.empty());
  const TrashView trash;

  write("d/e/f.txt", "eff, edited here");
  remote_remove("d");
  const PassOutcome outcome = pass();
  EXPECT_TRUE(outcome.problems.empty());
  const std::map<std::string, Tree> trashed = {
      {at("d/b.txt").string(), {{"", "beta"}}},
      {at("d/e/g").string(), {{"h.txt", "aitch"}}},
  };
  EXPECT_EQ(trash.added(), trashed);
  const Tree kept = {{"a.txt", "alpha"},
                     {"d (conflict, Laptop, 7 Mar)/", kDir},
                     {"d (conflict, Laptop, 7 Mar)/e (conflict, Laptop, 7 Mar)/", kDir},
                     {"d (conflict, Laptop, 7 Mar)/e (conflict, Laptop, 7 Mar)/"
                      "f (conflict, Laptop, 7 Mar).txt",
                      "eff, edited here"}};
  EXPECT_EQ(local_tree(), kept);
  EXPECT_EQ(remote_tree(), kept);
}

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// Counts the saves of folder records on a connection while it lives.
class SaveCounter {
 public:
  explicit SaveCounter(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SaveCounter::hook, this);
  }
  ~SaveCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  static int hook(unsigned, void* self, void*, void* sql) {
    auto* counter = static_cast<SaveCounter*>(self);
    if (std::string_view(static_cast<const char*>(sql)).starts_with("INSERT INTO folder_roots")) {
      std::lock_guard lock(counter->mu_);
      ++counter->saves_;
    }
    return 0;
  }
  sqlite3* db_;
  mutable std::mutex mu_;
  int saves_ = 0;
};

TEST_F(ReconcileTest, EveryTwoHundredFiftySixthBaselineChangeIsSaved) {
  add_folder(FolderOptions{});
  Tree files;
  for (int i = 0; i < 256; ++i) files["f" + std::to_string(i)] = "x";
  put_remote(files);
  pass();
  ASSERT_EQ(local_tree(), files);
  // 255 unchanged items are recorded again without a checkpoint; the 256th brings one. The
  // save after the download step comes in any case.
  for (const auto& [removed, saves] : {std::pair{"f0", 1}, std::pair{"", 2}}) {
    SCOPED_TRACE(removed);
    if (*removed) {
      remote_remove(removed);
      remove(removed);
      pass();
    } else {
      write("f0", "x");
      remote_write("f0", "x");
      pass();
    }
    const std::size_t agreed = record().baseline.entries().size();
    ASSERT_EQ(agreed, *removed ? 255u : 256u);
    SaveCounter counter(engine->db()->conn.handle());
    Planned p = plan();
    ASSERT_TRUE(p.intents);
    EXPECT_EQ(counter.saves(), saves);
  }
}

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// A download folder moves a local edit or rename aside as a conflict copy and fetches the drive's
// file again. While that download fails, the copy was still the agreed item: every pass took it
// for the agreed file renamed and moved it aside again, as a conflict copy of the conflict copy
// ("a (conflict, ...) (conflict, ...).txt", longer on each pass). The folder histories showed it
// (tests/folder_histories_test.cpp).
TEST_F(FolderDriveTest, ADownloadFolderMovesAnEditAsideOnceWhileItsDownloadFails) {
  FolderOptions options;
  options.direction = Direction::Download;
  add_folder(options);
  put_remote(kStart);
  ASSERT_TRUE(pass().problems.empty());
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "edited");
    const std::string copy =
        renamed ? "c (conflict, Laptop, 7 Mar).txt" : "a (conflict, Laptop, 7 Mar).txt";
    if (renamed) {
      rename("a.txt", "c.txt");
    } else {
      write("a.txt", "alpha, edited here");
    }
    devserver::Fault refused;
    refused.status = 500;
    refused.times = 0;
    server->script("POST", "/v1/drive/content/links", refused);
    for (int i = 0; i < 3; ++i) pass();
    server->clear_faults();
    pass();
    EXPECT_EQ(local_tree(), with(kStart, {{copy, renamed ? "alpha" : "alpha, edited here"}}));
    EXPECT_EQ(remote_tree(), kStart);
    remove(copy);
    ASSERT_TRUE(pass().intents.empty());
  }
}

// A tree whose first scan, once it has read the folder, lets the user save a file: the save lands
// after the pass took its view of the folder.
class SavedAfterScanTree final : public DelegatingTree {
 public:
  SavedAfterScanTree(std::shared_ptr<const LocalTree> inner, std::function<void()> save)
      : DelegatingTree(std::move(inner)), save_(std::move(save)) {}
  Result<std::vector<LocalEntry>> scan() const override {
    auto scanned = DelegatingTree::scan();
    if (save_) std::exchange(save_, {})();
    return scanned;
  }

 private:
  mutable std::function<void()> save_;
};

// A file the drive moved is moved to the drive's place and fetched there again; a save the user
// made after the scan went along with the move and was then overwritten by the fetch, lost on
// both sides (the level-2 histories showed it, two-way). It must survive the pass, and the next
// passes keep it beside the drive's version.
TEST_F(FolderDriveTest, ASaveAfterTheScanIntoAFileTheDriveMovedIsNotOverwritten) {
  add_folder({});
  put_remote(kStart);
  ASSERT_TRUE(pass().problems.empty());
  remote_rename("a.txt", "d/a.txt");
  const std::string saved = "alpha, saved after the scan";
  const auto native = tree;
  tree = std::make_shared<SavedAfterScanTree>(native, [&] { write("a.txt", saved); });
  pass();
  tree = native;
  auto holds_save = [&](const Tree& t) {
    return std::any_of(t.begin(), t.end(), [&](const auto& e) { return e.second == saved; });
  };
  EXPECT_TRUE(holds_save(local_tree()));
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(holds_save(local_tree()));
  EXPECT_EQ(local_tree().at("d/a.txt"), "alpha");
  EXPECT_EQ(local_tree(), remote_tree());
}

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// An agreed item moved under a local folder that has no remote id yet (its own work still queued
// or refused) waits alone with "parent_pending"; the comparison ended at it with that error, so
// no other item of the folder was synced for as long as the folder waited. The folder histories
// showed it (tests/folder_histories_test.cpp).
TEST_F(ReconcileTest, AnItemMovedIntoAWaitingFolderWaitsAlone) {
  add_folder(FolderOptions{});
  put_local(kStart);
  ASSERT_TRUE(pass().problems.empty());
  mkdir("e");
  rename("a.txt", "e/c.txt");
  write("new.txt", "new");
  remote_write("r.txt", "from the drive");
  // "e" is covered by queued work of an earlier pass.
  Planned p = plan([](folders::Views& v) { v.journal.paths.insert("e"); });
  ASSERT_TRUE(p.intents) << p.intents.error().display();
  ASSERT_EQ(p.intents->size(), 1u);
  EXPECT_EQ(std::get<Intent::Create>((*p.intents)[0].kind).entry.path, "new.txt");
  EXPECT_EQ(p.record.folder.problems,
            std::vector<FolderProblem>{FolderProblem::make("e/c.txt", "parent_pending", "retry")});
  EXPECT_EQ(read_file(at("r.txt")), "from the drive");
}

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// A backup folder's new local file that got the identity (device and inode) of an agreed file
// deleted just before, at a place where the drive has an item of its own, is a new file: it goes
// up over the drive's item as a new local file does. It was taken for the agreed file moved
// there and held back for as long as that file's agreed entry stayed (for ever once the drive had
// renamed it). The folder histories showed it (tests/folder_histories_test.cpp).
TEST_F(ReconcileTest, ABackupFileWithTheIdentityOfADeletedOneIsNew) {
  FolderOptions options;
  options.direction = Direction::Backup;
  add_folder(options);
  put_local(kStart);
  ASSERT_TRUE(pass().problems.empty());
  const std::string agreed_id = remote_id("a.txt");
  const std::string agreed_identity = record().baseline.find(agreed_id)->local.identity;
  remote_rename("a.txt", "c.txt");
  remove("a.txt");
  write("n.txt", "new here, longer");
  remote_write("n.txt", "theirs");
  const std::string theirs = remote_id("n.txt");
  Planned p = plan([&](folders::Views& v) { v.local.at("n.txt").identity = agreed_identity; });
  ASSERT_TRUE(p.intents) << p.intents.error().display();
  std::vector<std::string> modified;
  for (const Intent& i : *p.intents)
    if (const auto* m = i.get_if<Intent::Modify>()) modified.push_back(m->node.id);
  EXPECT_EQ(modified, std::vector<std::string>{theirs});
}

// Backup: the user moves folder d into folder e while the drive moves e into d, and makes a new
// file named d. The drive refuses d's move for as long as it holds e inside d, so d's agreed
// place is left here meanwhile; the file there was passed over as d in step, never went up and
// showed no problem. The drive's d holds the name, so the file waits for the user.
TEST_F(ReconcileTest, ABackupNewFileWhereAFolderMovedIntoItselfAtTheDriveStoodWaits) {
  FolderOptions options;
  options.direction = Direction::Backup;
  add_folder(options);
  put_local({{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta"}, {"e/", kDir}});
  ASSERT_TRUE(pass().problems.empty());
  rename("d", "e/d");
  write("d", "mine");
  remote_rename("e", "d/e");
  Planned p = plan();
  ASSERT_TRUE(p.intents) << p.intents.error().display();
  EXPECT_EQ(p.record.folder.problems,
            std::vector<FolderProblem>{FolderProblem::make("d", "name_conflict", "rename")});
}

// The crossed moves of the two-way scenarios above, with the pass planning before the drive's
// move was pulled: the user's move of d into e goes to the service, which refuses it
// ("invalid_parent") for as long as it holds e inside d. It was kept failing for ever, and the
// pull, which saw e inside d while the store held d inside e by the queued move, hid both folders:
// the next pass took their files for deleted at the drive and trashed them here. The refused move
// is given up instead, and the next pass leaves d to the drive's move.
TEST_F(FolderDriveTest, ACrossedMoveRefusedByTheServiceIsGivenUpAndNothingIsLost) {
  add_folder({});
  const Tree start = {{"d/", kDir}, {"d/b.txt", "beta"}, {"e/", kDir}, {"e/c.txt", "gamma"}};
  put_remote(start);
  ASSERT_TRUE(pass().problems.empty());
  ASSERT_EQ(local_tree(), start);

  rename("d", "e/d");
  remote_rename("e", "d/e");
  pass(/*pull=*/false);
  PassOutcome last;
  int passes = 0;
  do {
    last = pass();
  } while (!last.intents.empty() && ++passes < 4);

  const Tree e_in_d = {{"d/", kDir}, {"d/b.txt", "beta"}, {"d/e/", kDir}, {"d/e/c.txt", "gamma"}};
  EXPECT_TRUE(last.intents.empty());
  EXPECT_TRUE(last.problems.empty());
  EXPECT_EQ(local_tree(), e_in_d);
  EXPECT_EQ(remote_tree(), e_in_d);
  EXPECT_EQ(engine->status()->pending_ops, 0u);
}

}  // namespace
}  // namespace noreth::testing

namespace noreth::testing {
namespace {

// Keeps, as each file is renamed into place, the folder's placed marks as they are then: what
// the store holds when the agent is killed right after that rename.
class MarksAtRename final : public DelegatingTree {
 public:
  MarksAtRename(std::shared_ptr<const LocalTree> inner, Engine& engine, std::string folder)
      : DelegatingTree(std::move(inner)), engine_(engine), folder_(std::move(folder)) {}

  Result<LocalEntry> write_atomic(std::string_view rel, const std::filesystem::path& source,
                                  Nanos modified_ns,
                                  const BeforeRename& before_rename) const override {
    auto placed = DelegatingTree::write_atomic(rel, source, modified_ns, before_rename);
    if (placed) marks = folders::placed_marks(engine_, folder_).value();
    return placed;
  }

  mutable std::vector<std::pair<std::string, Agreed>> marks;

 private:
  Engine& engine_;
  std::string folder_;
};

class PlacedBeforeAKillTest : public FolderDriveTest {
 protected:
  // A pass that downloads what the drive holds anew, then the store as a kill right after the
  // last rename leaves it: the placed files without baseline rows, their marks kept.
  void download_then_kill(std::size_t placed) {
    const std::shared_ptr<const LocalTree> native = tree;
    auto marking = std::make_shared<MarksAtRename>(native, *engine, folder_id);
    tree = marking;
    pass();
    tree = native;
    ASSERT_EQ(marking->marks.size(), placed);
    std::vector<std::string> keys;
    for (const auto& [key, agreed] : marking->marks) keys.push_back(key);
    auto store = engine->db();
    ASSERT_TRUE(folders::drop_folder_rows(*store, "folder_baseline", "node_id", folder_id, keys));
    for (const auto& [key, agreed] : marking->marks) {
      ASSERT_TRUE(store->conn.execute("INSERT INTO folder_placed VALUES (?1,?2,?3)", folder_id, key,
                                      agreed.to_text()));
    }
  }
  std::size_t marks_left() { return folders::placed_marks(*engine, folder_id).value().size(); }
};

// A download put in place whose agreement never reached the folder's record (the agent killed
// between the two), then moved by the user before the next run: the moved file is the drive's
// file moved here, so the drive's file follows it, neither fetched again nor uploaded as a new
// file beside it (two-way agent history seed 923: both sides held the file twice).
TEST_F(PlacedBeforeAKillTest, ADownloadPlacedBeforeAKillAndMovedHereFollowsTheMove) {
  add_folder({});
  put_remote(kStart);
  ASSERT_TRUE(pass().problems.empty());
  remote_write("d/n.txt", "new there");
  download_then_kill(1);
  ASSERT_EQ(local_tree(), with(kStart, {{"d/n.txt", "new there"}}));
  ASSERT_FALSE(record().baseline.ref(remote_id("d/n.txt")));
  rename("d/n.txt", "e/f/n.txt");
  for (int i = 0; i < 3; ++i) pass();
  const Tree moved = with(kStart, {{"e/", kDir}, {"e/f/", kDir}, {"e/f/n.txt", "new there"}});
  EXPECT_EQ(local_tree(), moved);
  EXPECT_EQ(remote_tree(), moved);
  EXPECT_EQ(marks_left(), 0u);
}

// Whatever the user did to files placed just before a kill, the next run takes each for the
// drive's file as placed: a move or an edit goes up as that node's own, a file left alone stays
// agreed, and one no longer there (never renamed into place, or deleted) is forgotten with its
// mark: the drive's file is then fetched again, never deleted there.
TEST_F(PlacedBeforeAKillTest, EachPlacedFileIsTakenInWhereverItIsOrForgottenWhenGone) {
  add_folder({});
  put_remote(kStart);
  ASSERT_TRUE(pass().problems.empty());
  const struct Case {
    std::string path;  // where the download put it, with the drive's bytes
    std::string there;
    std::string now;  // where both sides hold the same node in the end, with these bytes
    std::string bytes;
    std::function<void(PlacedBeforeAKillTest&)> act;
  } cases[] = {
      {"d/k.txt", "k there", "d/k.txt", "k there", [](auto&) {}},
      {"d/r.txt", "r there", "d/r2.txt", "r there",
       [](auto& t) { t.rename("d/r.txt", "d/r2.txt"); }},
      {"d/e.txt", "e there", "d/e.txt", "edited here",
       [](auto& t) { t.write("d/e.txt", "edited here"); }},
      {"d/g.txt", "g there", "d/g.txt", "g there", [](auto& t) { t.remove("d/g.txt"); }},
      {"m.txt", "m there", "x/m.txt", "m there", [](auto& t) { t.rename("m.txt", "x/m.txt"); }},
  };
  for (const Case& c : cases) remote_write(c.path, c.there);
  download_then_kill(std::size(cases));
  std::map<std::string, std::string> ids;
  for (const Case& c : cases) ids[c.path] = remote_id(c.path);

  Tree expected = with(kStart, {{"x/", kDir}});
  for (const Case& c : cases) {
    c.act(*this);
    expected[c.now] = c.bytes;
  }
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(local_tree(), expected);
  EXPECT_EQ(remote_tree(), expected);
  EXPECT_EQ(marks_left(), 0u);
  for (const Case& c : cases) {
    EXPECT_EQ(remote_id(c.now), ids[c.path]) << c.path;
    EXPECT_TRUE(record().baseline.ref(ids[c.path])) << c.path;
  }
}

}  // namespace
}  // namespace noreth::testing
