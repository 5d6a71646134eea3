// Passes that find nothing to do: after a pass that found the folder in step, the next pass only
// records that while nothing it compares has changed; any change makes it a full pass that
// syncs the change, and a pass that was no fixed point leaves no such shortcut behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/journal.hpp"
#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"

namespace noreth::testing {
namespace {

enum class Path : std::uint8_t { Quiet, Full };

class QuietPassTest : public FolderPassTest {
 public:
  // The folder with a skip pattern, a skipped file, files at both sides and a subfolder.
  void start() {
    FolderOptions options;
    options.patterns = {"*.log"};
    add(options);
    write("a.txt", "alpha");
    write("x.log", "skipped");
    remote_mkdir("d");
    remote_write("d/b.txt", "beta");
    ASSERT_TRUE(whole_pass());
  }

  // One pass that must succeed (after the remote changes unless `sync_first` is false); which
  // path it took.
  Path pass_path(bool sync_first = true) {
    {
      std::lock_guard lock(mu);
      labels.clear();
    }
    if (sync_first) sync();
    auto passed = run(folders::folder_pass(*engine, folder_id, tree));
    EXPECT_TRUE(passed) << passed.error().error.display();
    auto seen = timing_labels();
    std::erase(seen, "folder.walk");  // the walk that tells it without a watcher
    if (std::ranges::find(seen, "folder.quiet") == seen.end()) return Path::Full;
    EXPECT_EQ(seen, std::vector<std::string>{"folder.quiet"}) << "the baseline was loaded";
    return Path::Quiet;
  }

  // Passes until one takes the quiet path (a few full ones settle the folder first).
  void until_quiet() {
    for (int i = 0; i < 4; ++i) {
      if (pass_path() == Path::Quiet) return;
    }
    ADD_FAILURE() << "no pass found the folder in step";
  }

  Tree synced() { return Tree{{"a.txt", "alpha"}, {"d/", kDir}, {"d/b.txt", "beta"}}; }
};

TEST_F(QuietPassTest, APassAfterACleanOneRecordsTheFolderIdleWithoutComparing) {
  start();
  EXPECT_EQ(pass_path(), Path::Full) << "the first pass changed things";
  until_quiet();
  EXPECT_EQ(remote_tree(), synced());

  // The quiet pass records what a full pass that found nothing would.
  wall.store(wall.load() + std::chrono::minutes(5));
  steady.store(steady.load() + std::chrono::minutes(5));  // past the spacing of reports
  server->clear_log();
  const FolderRecord before = record();
  EXPECT_EQ(pass_path(), Path::Quiet);
  const FolderRecord after = record();
  EXPECT_EQ(after.folder.state, "idle");
  EXPECT_EQ(after.folder.last_synced, format_rfc3339(wall.load()));
  EXPECT_EQ(after.folder.files, before.folder.files);
  EXPECT_EQ(after.folder.bytes, before.folder.bytes);
  EXPECT_EQ(after.baseline.entries(), before.baseline.entries());
  auto reports = logged("PATCH", "/v1/drive/devices/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].body)["state"], "idle");
  EXPECT_TRUE(logged("POST", "/v1/drive/uploads").empty());

  // Within the spacing of reports, no report; the quiet path stays.
  server->clear_log();
  EXPECT_EQ(pass_path(), Path::Quiet);
  EXPECT_TRUE(logged("PATCH", "/v1/drive/devices/").empty());
}

TEST_F(QuietPassTest, AnyChangeMakesTheNextPassAFullOneThatSyncsIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<Tree(Tree)> expect;  // both sides after the pass, from the synced tree
    bool owed = false;  // the change leaves the remote sync owed: one pass runs before the sync
  };
  const auto same = [](Tree t) { return t; };
  const Case cases[] = {
      {"a local edit", [this] { write("a.txt", "alpha, longer"); },
       [](Tree t) {
         return with(t, {{"a.txt", "alpha, longer"}});
       }},
      {"a local touch",
       [this] {
         const auto at_path = at("a.txt");
         std::filesystem::last_write_time(
             at_path, std::filesystem::last_write_time(at_path) + std::chrono::seconds(7));
       },
       same},
      {"a new local file", [this] { write("d/new.txt", "new"); },
       [](Tree t) {
         return with(t, {{"d/new.txt", "new"}});
       }},
      {"a local delete", [this] { remove("a.txt"); },
       [](Tree t) {
         return with(t, {{"a.txt", kGone}});
       }},
      {"a remote change from the change feed", [this] { remote_write("d/b.txt", "beta two"); },
       [](Tree t) {
         return with(t, {{"d/b.txt", "beta two"}});
       }},
      {"a remote new file", [this] { remote_write("c.txt", "gamma"); },
       [](Tree t) {
         return with(t, {{"c.txt", "gamma"}});
       }},
      {"a skip pattern dropped through the options",
       [this] {
         FolderOptions options = record().folder.options;
         options.patterns.clear();
         ASSERT_TRUE(run(folders::folder_update(*engine, folder_id, options)));
       },
       [](Tree t) {
         return with(t, {{"x.log", "skipped"}});
       }},
      {"a pause and a resume",
       [this] {
         ASSERT_TRUE(run(folders::folder_pause(*engine, folder_id, std::nullopt)));
         ASSERT_TRUE(run(folders::folder_resume(*engine, folder_id)));
       },
       same},
      {"a local delete while the remote sync is owed",
       [this] {
         remove("a.txt");
         engine->pull_owed.store(true);
       },
       // A pass of that time carries no deletion to the service; it is no fixed point, so the
       // pass after the sync carries it out.
       [](Tree t) {
         return with(t, {{"a.txt", kGone}});
       },
       true},
      {"an operation queued for the folder",
       [this] {
         write("queued.txt", "queued");
         FolderRecord r = record();
         std::vector<Intent> intents;
         const std::vector<LocalEntry> scanned = tree->scan().value();
         for (const LocalEntry& e : scanned) {
           if (e.path != "queued.txt") continue;
           intents.push_back(Intent{Intent::Create{e, r.folder.drive_node, mirrored::new_op()}});
         }
         ASSERT_EQ(intents.size(), 1u);
         ASSERT_TRUE(folders::enqueue_intents(*engine, r, *tree, std::move(intents), false));
         ASSERT_TRUE(folders::save_folder(*engine, r));
       },
       [](Tree t) {
         return with(t, {{"queued.txt", "queued"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    start();
    until_quiet();
    ASSERT_EQ(remote_tree(), synced());
    c.change();
    if (c.owed) {
      EXPECT_EQ(pass_path(false), Path::Full);
      EXPECT_EQ(remote_tree().count("a.txt"), 1u) << "deleted while the sync was owed";
    }
    EXPECT_EQ(pass_path(), Path::Full);
    const Tree expected = c.expect(synced());
    Tree local = local_tree();
    local.erase("x.log");
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(local, with(expected, {{"x.log", kGone}}));
    EXPECT_EQ(record().folder.state, "idle");
    until_quiet();
  }
}

// Passes that are no fixed point set nothing: the pass after each is a full one.
TEST_F(QuietPassTest, APassThatWasNoFixedPointLeavesNoShortcut) {
  struct Case {
    const char* name;
    std::function<void()> before;  // before the pass that must leave no mark
    std::function<void()> after;   // after it, before the next pass
    bool sync_first = true;        // the remote changes before that pass
  };
  const Case cases[] = {
      {"a pass that uploaded", [this] { write("up.txt", "up"); }, [] {}},
      {"a pass that downloaded", [this] { remote_write("down.txt", "down"); }, [] {}},
      {"a pass while the remote sync was owed", [this] { engine->pull_owed.store(true); },
       [this] { engine->pull_owed.store(false); }, false},
      {"a pass with a problem",
       [this] {
         refuse_folder_creates();
         mkdir("e");
       },
       [this] { server->clear_faults(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    start();
    until_quiet();
    c.before();
    {
      std::lock_guard lock(mu);
      labels.clear();
    }
    if (c.sync_first) sync();
    (void)run(folders::folder_pass(*engine, folder_id, tree));
    c.after();
    EXPECT_EQ(pass_path(), Path::Full);
  }
}

// The guard stops a mass deletion and pauses the folder; the user's answer makes the next pass a
// full one that restores what was deleted.
TEST_F(QuietPassTest, AnAnswerToTheGuardMakesTheNextPassAFullOne) {
  add();
  Tree start;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".txt";
    write(name, "file " + std::to_string(i));
    start[name] = "file " + std::to_string(i);
  }
  ASSERT_TRUE(whole_pass());
  ASSERT_EQ(remote_tree(), start);
  until_quiet();
  int n = 0;
  for (const auto& [path, bytes] : start) {
    if (n++ == 11) break;
    remove(path);
  }
  EXPECT_EQ(pass_path(), Path::Full);
  const FolderRecord stopped = record();
  ASSERT_EQ(codes(stopped.folder.problems), std::vector<std::string>{"mass_delete"});
  ASSERT_TRUE(stopped.folder.problems[0].token);
  ASSERT_TRUE(whole_pass());  // paused by the guard
  EXPECT_EQ(record().folder.state, "paused");
  ASSERT_TRUE(run(folders::folder_restore(*engine, folder_id, *stopped.folder.problems[0].token)));
  EXPECT_EQ(pass_path(), Path::Full);
  EXPECT_EQ(local_tree(), start);
  EXPECT_EQ(remote_tree(), start);
  until_quiet();
}

}  // namespace
}  // namespace noreth::testing
