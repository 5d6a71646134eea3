// The mass-delete guard: its thresholds on both sides, the sides each direction guards, the
// token and the answers that let a pass go on.
#include "agent/core/folders/guard.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <gtest/gtest.h>

#include "agent/core/engine/fake_api.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using Outcome = folders::GuardDecision::Outcome;

// Keys sort as text, so "n10" comes before "n2"; the expected orders in the tests below follow
// from this.
std::string key(std::size_t i) {
  return "n" + std::to_string(i);
}

// A folder of synced files f<i> (baseline key n<i>) and three synced folders, every one
// present on both sides; cases then delete some on one side.
struct Situation {
  FolderRecord record;
  // Must live as long as `view`, whose entries refer to it.
  SyncedTree agreed;  // what the view points to
  folders::BaselineView view;
  mirrored::Scanned local;
  folders::RemoteTree remote;

  Situation(Situation&&) = default;  // the view's entries move along
  // A copied view would still refer to the entries of the situation it was copied from.
  Situation(const Situation&) = delete;

  // With `baseline`, the record holds the entries too (marked for saving).
  explicit Situation(std::size_t files, bool baseline = false) {
    record.folder.id = "folder-1";
    // The last three indices are the folders: with 40 files these are f0 to f39, then dir40 to
    // dir42 under the keys n40 to n42.
    for (std::size_t i = 0; i < files + 3; ++i) {
      const bool folder = i >= files;
      const std::string path = (folder ? "dir" : "f") + std::to_string(i);
      Node node = testing::make_node(key(i), "N", folder ? "folder" : "file");
      node.version = 1;
      node.head_revision_id = folder ? std::nullopt : std::optional<std::string>("r1");
      LocalEntry entry{.path = path,
                       .kind = folder ? "folder" : "file",
                       .size = 10,
                       .modified_ns = 5,
                       .identity = "id" + std::to_string(i)};
      // Loaded first, because the next line takes its reference from `agreed`.
      agreed.load(key(i), Agreed{node, entry, std::nullopt});
      view.emplace(key(i), agreed.ref(key(i)));
      if (baseline) record.baseline.insert(key(i), Agreed{node, entry, std::nullopt});
      local.emplace(path, entry);
      remote.emplace(key(i), path, node);
    }
  }
  // Deletes files [from, to) locally.
  void delete_local(std::size_t from, std::size_t to) {
    // The path comes from the view, which keeps its entry: an entry in the view without a local
    // file is what makes a deletion.
    for (std::size_t i = from; i < to; ++i) local.erase(std::string(view.at(key(i)).local_path()));
  }
  // Deletes files [from, to) remotely.
  void delete_remote(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) remote.erase(key(i));
  }
  // Deletes the folder entries too, on both sides: they never count.
  void delete_folders(std::size_t files) {
    // `files` must be the number given to the constructor, since the folders start at that index.
    // The view keeps them, so they are seen as gone on both sides.
    for (std::size_t i = files; i < files + 3; ++i) {
      local.erase(std::string(view.at(key(i)).local_path()));
      remote.erase(key(i));
    }
  }
  folders::GuardDecision decide() const {
    // The identity index is built anew on each call, so changes a test made to `local` are always
    // taken into account.
    return folders::decide_mass_delete(record, view, local, mirrored::identity_index(local),
                                       remote);
  }
};

// Each case builds its own situation, deletes files on one or both sides and checks the outcome.
// The counts sit right at the limits: of 40 files, 10 deletions pass (40 > 40 is false) and 11
// stop (44 > 40).
TEST(MassDeleteGuard, ThresholdsOnBothSidesOfEachOne) {
  struct Case {
    const char* name;
    std::size_t files;
    // Local deletions take the first files and remote ones the last, so that the two sets stay
    // apart: 11 and 11 of 40 are f0 to f10 and f29 to f39. A file gone on both sides would count
    // for neither.
    std::size_t local_deleted;   // the first ones
    std::size_t remote_deleted;  // the last ones
    Direction direction;
    bool keep_deleted;
    Outcome outcome;
    // Left empty in the cases that must not stop, where there is no problem to compare with.
    std::optional<std::string> side;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"39 of 39 locally", 39, 39, 0, Direction::TwoWay, false, Outcome::Clear, {}, 0},
      {"10 of 40 locally", 40, 10, 0, Direction::TwoWay, false, Outcome::Clear, {}, 0},
      {"11 of 40 locally", 40, 11, 0, Direction::TwoWay, false, Outcome::Stop, "upload", 11},
      {"10 of 40 remotely", 40, 0, 10, Direction::TwoWay, false, Outcome::Clear, {}, 0},
      {"11 of 40 remotely", 40, 0, 11, Direction::TwoWay, false, Outcome::Stop, "download", 11},
      {"10 of 41 locally", 41, 10, 0, Direction::TwoWay, false, Outcome::Clear, {}, 0},
      {"11 of 41 locally", 41, 11, 0, Direction::TwoWay, false, Outcome::Stop, "upload", 11},
      {"11 of 40 locally, kept deleted", 40, 11, 0, Direction::TwoWay, true, Outcome::Clear, {}, 0},
      {"11 of 40 locally, download only",
       40,
       11,
       0,
       Direction::Download,
       false,
       Outcome::Clear,
       {},
       0},
      {"11 of 40 locally, backup", 40, 11, 0, Direction::Backup, false, Outcome::Stop, "upload",
       11},
      {"40 of 40 remotely, backup", 40, 0, 40, Direction::Backup, false, Outcome::Clear, {}, 0},
      {"11 of 40 remotely, download only", 40, 0, 11, Direction::Download, false, Outcome::Stop,
       "download", 11},
      {"11 of 40 remotely, kept deleted", 40, 0, 11, Direction::TwoWay, true, Outcome::Stop,
       "download", 11},
      {"11 and 11 of 40", 40, 11, 11, Direction::TwoWay, false, Outcome::Stop, "both", 22},
      {"11 and 11 of 40, backup", 40, 11, 11, Direction::Backup, false, Outcome::Stop, "upload",
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Situation s(c.files);
    s.record.folder.options.direction = c.direction;
    s.record.folder.options.keep_deleted = c.keep_deleted;
    s.delete_local(0, c.local_deleted);
    s.delete_remote(c.files - c.remote_deleted, c.files);
    // The three folders must not enter the total either. If they did, 39 of 39 would become 39 of
    // 42 and stop, and 11 of 41 would become 11 of 44 and pass.
    s.delete_folders(c.files);
    const folders::GuardDecision d = s.decide();
    EXPECT_EQ(d.outcome, c.outcome);
    if (c.outcome != Outcome::Stop) {
      EXPECT_FALSE(d.problem);
      continue;
    }
    // Ends the test when there is no problem, since the checks below dereference it.
    ASSERT_TRUE(d.problem);
    EXPECT_EQ(d.problem->path, "");
    EXPECT_EQ(d.problem->code, "mass_delete");
    EXPECT_EQ(d.problem->fix, "confirm_delete");
    EXPECT_EQ(d.problem->direction, c.side);
    EXPECT_EQ(d.problem->files, c.count);
    ASSERT_TRUE(d.problem->token);
    // The length is the same for 11 keys and for 22, as the token is made by `op_id` and is not
    // the joined text itself.
    EXPECT_EQ(d.problem->token->size(), 36u);
  }
}

TEST(MassDeleteGuard, MoreThanFiveHundredAlwaysStop) {
  // 500 of 100,000 on either side is within the quarter; 501 is too many all the same.
  Situation s(100000);
  s.delete_local(0, 500);
  EXPECT_EQ(s.decide().outcome, Outcome::Clear);
  // Only one more file is gone, and 4 * 501 = 2004 is far below 100,000, so the stop can come only
  // from the fixed limit.
  s.delete_local(500, 501);
  auto d = s.decide();
  ASSERT_EQ(d.outcome, Outcome::Stop);
  EXPECT_EQ(d.problem->direction, "upload");
  EXPECT_EQ(d.problem->files, 501u);

  // Puts the 501 files back from the agreed entries, which empties the upload side before the
  // download side is measured alone.
  for (std::size_t i = 0; i < 501; ++i) {
    const LocalEntry entry = (*s.view.at(key(i))).local;
    s.local.emplace(entry.path, entry);
  }
  s.delete_remote(99500, 100000);
  EXPECT_EQ(s.decide().outcome, Outcome::Clear);
  s.delete_remote(99499, 99500);
  d = s.decide();
  ASSERT_EQ(d.outcome, Outcome::Stop);
  EXPECT_EQ(d.problem->direction, "download");
  EXPECT_EQ(d.problem->files, 501u);
}

TEST(MassDeleteGuard, AMovedFileIsNoDeletion) {
  // 11 of 40 files renamed locally keep their identity: nothing is deleted.
  Situation s(40);
  // Without the identity lookup these 11 of 40 files would count as deleted and stop the folder.
  for (std::size_t i = 0; i < 11; ++i) {
    // The map node is taken out and put back under another key; the path inside the entry has to
    // follow the key, while the identity stays as it was.
    auto node = s.local.extract("f" + std::to_string(i));
    node.key() = "moved/f" + std::to_string(i);
    node.mapped().path = node.key();
    s.local.insert(std::move(node));
  }
  EXPECT_EQ(s.decide().outcome, Outcome::Clear);
}

TEST(MassDeleteGuard, TheTokenNamesTheSituation) {
  Situation s(40);
  s.delete_local(0, 11);
  s.delete_remote(30, 40);  // 10 remote deletions: within the limit, still in the token
  // Eleven local deletions of 40 make this a stop, so there is a problem with a token to read.
  const std::string token = *s.decide().problem->token;

  // Its parts, as laid down: folder id, upload side, download side, options text.
  std::string up;
  // Text order puts n10 between n1 and n2.
  for (std::size_t i : {0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9}) {  // baseline key order
    up += (up.empty() ? "" : ";") + key(i) + ":1:Some(\"r1\")";
  }
  std::string down;
  // These keys all have two digits, so text order and number order agree. Each gives a part such
  // as "n30:id30:10:5", with the size 10 and the time 5 that the constructor sets.
  for (std::size_t i : {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}) {
    down += (down.empty() ? "" : ";") + key(i) + ":id" + std::to_string(i) + ":10:5";
  }
  // The situation leaves the options at their defaults, so a default object gives the same text.
  const std::array<std::string, 4> parts = {"folder-1", up, down,
                                            folders::write_text(FolderOptions{})};
  EXPECT_EQ(token, mirrored::op_id(parts));
  EXPECT_EQ(*s.decide().problem->token, token);  // the same on every pass

  struct Change {
    const char* name;
    std::function<void(Situation&)> apply;
  };
  // Each change touches one input of the token and still leaves at least 11 deletions on the
  // upload side, so the guard stops in every case and there is a token to compare.
  const Change changes[] = {
      {"one more local deletion", [](Situation& x) { x.delete_local(11, 12); }},
      {"one more remote deletion", [](Situation& x) { x.delete_remote(29, 30); }},
      {"a new remote revision",
       [](Situation& x) {
         // The path is copied out because the entry it belongs to is then replaced. n0 is gone
         // locally, so its revision is part of the upload side.
         const std::string path(x.remote.find(key(0)).path());
         Node node = x.remote.find(key(0)).node();
         node.head_revision_id = "r2";
         x.remote.insert_or_assign(key(0), path, node);
       }},
      {"a changed local file", [](Situation& x) { x.local.at("f30").size = 11; }},
      {"another pattern", [](Situation& x) { x.record.folder.options.patterns = {"*.tmp"}; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Built anew each time, so that the changes do not add up and each has to alter the token by
    // itself.
    Situation other(40);
    other.delete_local(0, 11);
    other.delete_remote(30, 40);
    change.apply(other);
    const auto d = other.decide();
    ASSERT_EQ(d.outcome, Outcome::Stop);
    EXPECT_NE(*d.problem->token, token);
  }
}

TEST(MassDeleteGuard, AnAnswerServesOnlyItsOwnSituation) {
  Situation s(40);
  s.delete_local(0, 11);
  // One of 40 is within the limit, so n39 enters the token but must be missing from the restored
  // keys below.
  s.delete_remote(39, 40);  // within the limit: not restored
  const std::string token = *s.decide().problem->token;

  s.record.delete_approved = token;
  EXPECT_EQ(s.decide().outcome, Outcome::Delete);

  // Restore would win even with the delete approval in place; clearing it tests the restore answer
  // alone.
  s.record.delete_approved.reset();
  s.record.restore_approved = token;
  auto restore = s.decide();
  EXPECT_EQ(restore.outcome, Outcome::Restore);
  EXPECT_EQ(restore.restore,
            (std::vector<std::string>{key(0), key(1), key(10), key(2), key(3), key(4), key(5),
                                      key(6), key(7), key(8), key(9)}));

  // The situation moved on: the old answer no longer applies.
  s.delete_local(11, 12);
  EXPECT_EQ(s.decide().outcome, Outcome::Stop);
}

TEST(MassDeleteGuard, ARestoreAlsoBringsBackFoldersOfTheGuardedSide) {
  Situation s(40);
  s.delete_local(0, 11);
  s.delete_folders(40);  // gone on both sides: on no side
  s.local.erase("dir41");
  // dir41 is gone locally but still remote: on the guarded upload side.
  s.remote.emplace(key(41), "dir41", (*s.view.at(key(41))).node);
  // Folders are no part of the token, so the token read here stays the same with dir41 missing on
  // one side.
  s.record.restore_approved = *s.decide().problem->token;
  auto d = s.decide();
  ASSERT_EQ(d.outcome, Outcome::Restore);
  // The 11 files and dir41. The other two folders are gone on both sides, so there is nothing to
  // restore them from and they are left out.
  EXPECT_EQ(d.restore.size(), 12u);
  EXPECT_NE(std::find(d.restore.begin(), d.restore.end(), key(41)), d.restore.end());
}

struct GuardStepTest : ::testing::Test {
  // Declared before `engine`, whose initializer uses the directory and the API; members are
  // destroyed in reverse, so the engine's pointer here is released before the directory goes.
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  std::shared_ptr<Engine> engine = [this] {
    EngineConfig config(dir.path(), "acct", "space");
    return folders::open_engine(std::move(config), api).value();
  }();

  Result<folders::GuardStep> step(Situation& s, std::vector<FolderProblem>& problems) {
    // A local is enough for the index, because `block_on` runs the coroutine to its end before
    // this function returns.
    const auto index = mirrored::identity_index(s.local);
    return async::testing::block_on(
        folders::guard_mass_delete(*engine, s.record, s.view, s.local, index, s.remote, problems));
  }
  Situation stored(std::size_t files) {
    // The record must hold the baseline itself here, since the step removes restored entries from
    // it and the save writes them.
    Situation s(files, /*baseline=*/true);
    s.record.folder.space = "space";
    s.record.folder.kind = "synced";
    s.record.folder.path = "/home/u/folder";
    s.record.folder.state = "syncing";
    // An ASSERT cannot be used in a function that returns a value, so a failed save is recorded
    // and the test goes on.
    EXPECT_TRUE(folders::save_folder(*engine, s.record));
    return s;
  }
};

TEST_F(GuardStepTest, AStopPausesSavesAndAnnouncesTheFolder) {
  Situation s = stored(40);
  s.delete_local(0, 11);
  // Subscribed after the folder was stored, so that only events of the step itself are collected.
  auto events = engine->subscribe();
  // Stands for a problem found earlier in the pass: the guard must add its own behind it and not
  // replace it.
  std::vector<FolderProblem> problems = {FolderProblem::make("a", "skipped_external_link")};
  auto done = step(s, problems);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->stopped);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[1].code, "mass_delete");

  // Read back from the store, so the checks cover what was saved and not just the record in
  // memory.
  auto saved = folders::folder_record(*engine, "folder-1").value();
  EXPECT_TRUE(saved.paused);
  EXPECT_EQ(saved.folder.state, "paused");
  EXPECT_EQ(saved.folder.problems, problems);
  // 40 files and 3 folders: a stop leaves the baseline whole, so the files can still be either
  // deleted or restored by the answer.
  EXPECT_EQ(saved.baseline.entries().size(), 43u);  // nothing dropped

  std::vector<std::string> sent;
  while (auto e = events.try_recv()) {
    if (!*e) break;
    const auto value = (*e)->to_value();
    // An event with a problem is written as its name and the problem's code, such as
    // "folder_problem:mass_delete"; others are just their name.
    sent.push_back(
        value["event"].get<std::string>() +
        (value.contains("problem") ? ":" + value["problem"]["code"].get<std::string>() : ""));
  }
  // The skip problem is shown in the folder but sent as no event.
  EXPECT_EQ(sent, (std::vector<std::string>{"folder", "folder_problem:mass_delete"}));
}

TEST_F(GuardStepTest, ARestoreDropsTheRestoredEntriesAndAClearForgetsTheAnswers) {
  Situation s = stored(40);
  s.delete_local(0, 11);
  std::vector<FolderProblem> problems;
  const std::string token = *s.decide().problem->token;
  s.record.restore_approved = token;
  // An answer for another situation: it must neither match nor stand in the way of the restore.
  s.record.delete_approved = "older";
  auto done = step(s, problems);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->stopped);
  EXPECT_EQ(done->restored.size(), 11u);
  EXPECT_TRUE(done->restored.contains(key(0)));
  EXPECT_FALSE(s.view.contains(key(0)));
  // The marks of the 43 entries inserted by `stored` are gone with its save, so only the 11
  // removals are left.
  EXPECT_EQ(s.record.baseline.touched().size(), 11u);  // deleted by the next save
  EXPECT_TRUE(problems.empty());

  // Nothing too large: both answers are cleared.
  Situation calm = stored(40);
  // Nothing is deleted in this folder, so no token is computed and both answers must go, whatever
  // they hold.
  calm.record.restore_approved = token;
  calm.record.delete_approved = token;
  ASSERT_TRUE(step(calm, problems));
  EXPECT_FALSE(calm.record.restore_approved);
  EXPECT_FALSE(calm.record.delete_approved);
}

}  // namespace
}  // namespace noreth
