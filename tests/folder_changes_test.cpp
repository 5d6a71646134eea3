// Passes that compare only what changed: with the folder's watcher running and a pass before that
// left the folder known, a pass compares the places the watcher noted and the nodes written
// since, and reaches what a full pass reaches. A full pass still runs first, after the watcher
// missed events or lost the folder's root, after the service went back in time, and when only a
// full pass can weigh the changes (a mass deletion); a walk of the tree once the rescan period
// is over; a restart with nothing changed walks the tree once, and passes go by the changes
// again. The same random histories, played with passes by change and with full passes alone,
// leave both sides, the baseline and the problems the same after every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/incremental.hpp"
#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"

namespace noreth::testing {
namespace {

// Which way a pass went.
enum class Way : std::uint8_t { Quiet, Changed, Full };

std::ostream& operator<<(std::ostream& out, Way way) {
  return out << (way == Way::Quiet ? "quiet" : way == Way::Changed ? "changed" : "full");
}

class ChangedPassTest : public FolderPassTest {
 public:
  // Starts the folder's watcher as the folder loop does.
  void watch() { ASSERT_TRUE(folders::watch_folder(engine, folder_id, *tree)); }
  // What the folder loop does at each cycle: a watch that lost the folder's root starts anew.
  void watch_again() { (void)folders::watch_folder(engine, folder_id, *tree); }

  // The watcher's notes so far (none while no watch runs).
  std::shared_ptr<folders::Tracked> tracked() {
    const auto memo = folders::memo_of(*engine, folder_id);
    std::lock_guard lock(engine->folder_memos.mu);
    return memo->tracked;
  }
  // The callback the folder's watcher calls, as its watch reports.
  WatchCallback watch_callback() {
    return folders::tracking_callback(engine, tracked(), tree->root());
  }
  // Waits until the watcher has noted every path (it reports on a thread of its own).
  void noted(const std::vector<std::string>& paths) {
    const auto t = tracked();
    ASSERT_TRUE(t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(t->mu);
        if (std::all_of(paths.begin(), paths.end(),
                        [&](const std::string& p) { return t->noted.contains(p); })) {
          return;
        }
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the watcher did not note the paths";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One pass (after the remote changes) that must succeed; which way it went.
  Way pass_way() {
    {
      std::lock_guard lock(mu);
      labels.clear();
    }
    sync();
    auto passed = run(folders::folder_pass(*engine, folder_id, tree));
    EXPECT_TRUE(passed) << passed.error().error.display();
    const auto seen = timing_labels();
    const auto has = [&](const char* label) {
      return std::find(seen.begin(), seen.end(), label) != seen.end();
    };
    walked = has("folder.walk");
    if (has("folder.quiet")) return Way::Quiet;
    if (has("folder.load")) return Way::Full;
    EXPECT_TRUE(has("folder.changed"));
    return Way::Changed;
  }
  // Passes until one takes the quiet way (a few settle the folder first); whether any of them
  // walked the whole tree.
  bool until_quiet() {
    bool any_walked = false;
    for (int i = 0; i < 6; ++i) {
      const Way way = pass_way();
      any_walked = any_walked || walked;
      if (way == Way::Quiet) return any_walked;
    }
    ADD_FAILURE() << "no pass found the folder in step";
    return any_walked;
  }
  bool walked = false;  // the last pass walked the whole tree ("folder.walk")

  // A watched folder with files at both sides and a subfolder, in step.
  void start(Direction direction = Direction::TwoWay) {
    FolderOptions options;
    options.direction = direction;
    options.patterns = {"*.log"};
    add(options);
    watch();
    write("a.txt", "alpha");
    write("x.log", "skipped");
    write("d/c.txt", "gamma");
    remote_mkdir("e");
    remote_write("e/b.txt", "beta");
    ASSERT_EQ(pass_way(), Way::Full) << "the first pass compares everything";
    until_quiet();
  }
  Tree synced() {
    return Tree{
        {"a.txt", "alpha"}, {"d/", kDir}, {"d/c.txt", "gamma"}, {"e/", kDir}, {"e/b.txt", "beta"}};
  }
  Tree local_synced() {
    Tree t = local_tree();
    t.erase("x.log");
    return t;
  }
};

// Each change is compared by a pass over its places alone, which carries it to the other side;
// the pass after finds the folder in step without looking at it.
TEST_F(ChangedPassTest, AChangeIsComparedWhereItHappened) {
  struct Case {
    const char* name;
    std::function<void(ChangedPassTest&)> change;
    std::vector<std::string> noted;  // what the watcher reports of it
    std::function<Tree(Tree)> expect;
  };
  const Case cases[] = {
      {"a local edit",
       [](ChangedPassTest& t) { t.write("a.txt", "alpha, longer"); },
       {"a.txt"},
       [](Tree s) {
         return with(s, {{"a.txt", "alpha, longer"}});
       }},
      {"a new local file in a folder",
       [](ChangedPassTest& t) { t.write("d/n.txt", "new"); },
       {"d/n.txt"},
       [](Tree s) {
         return with(s, {{"d/n.txt", "new"}});
       }},
      {"a new local folder with files",
       [](ChangedPassTest& t) {
         t.mkdir("f");
         t.write("f/g/h.txt", "deep");
       },
       {"f"},
       [](Tree s) {
         return with(s, {{"f/", kDir}, {"f/g/", kDir}, {"f/g/h.txt", "deep"}});
       }},
      {"a local delete",
       [](ChangedPassTest& t) { t.remove("d/c.txt"); },
       {"d/c.txt"},
       [](Tree s) {
         return with(s, {{"d/c.txt", kGone}});
       }},
      {"a local move across folders",
       [](ChangedPassTest& t) { t.rename("a.txt", "e/a2.txt"); },
       {"a.txt", "e/a2.txt"},
       [](Tree s) {
         return with(s, {{"a.txt", kGone}, {"e/a2.txt", "alpha"}});
       }},
      {"a local folder renamed",
       [](ChangedPassTest& t) { t.rename("e", "e2"); },
       {"e", "e2"},
       [](Tree s) {
         return with(s, {{"e/", kGone}, {"e/b.txt", kGone}, {"e2/", kDir}, {"e2/b.txt", "beta"}});
       }},
      {"a remote edit",
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta two"); },
       {},
       [](Tree s) {
         return with(s, {{"e/b.txt", "beta two"}});
       }},
      {"a remote new file",
       [](ChangedPassTest& t) { t.remote_write("d/r.txt", "remote"); },
       {},
       [](Tree s) {
         return with(s, {{"d/r.txt", "remote"}});
       }},
      {"a remote move",
       [](ChangedPassTest& t) { t.remote_rename("e/b.txt", "d/b.txt"); },
       {},
       [](Tree s) {
         return with(s, {{"e/b.txt", kGone}, {"d/b.txt", "beta"}});
       }},
      {"a remote folder renamed",
       [](ChangedPassTest& t) { t.remote_rename("d", "d2"); },
       {},
       [](Tree s) {
         return with(s, {{"d/", kGone}, {"d/c.txt", kGone}, {"d2/", kDir}, {"d2/c.txt", "gamma"}});
       }},
      {"a remote delete",
       [](ChangedPassTest& t) { t.remote_remove("a.txt"); },
       {},
       [](Tree s) {
         return with(s, {{"a.txt", kGone}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    start();
    ASSERT_EQ(remote_tree(), synced());
    c.change(*this);
    if (!c.noted.empty()) noted(c.noted);
    EXPECT_EQ(pass_way(), Way::Changed);
    const Tree expected = c.expect(synced());
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(local_synced(), expected);
    const FolderRecord r = record();
    EXPECT_EQ(r.folder.state, "idle");
    EXPECT_TRUE(r.folder.problems.empty());
    EXPECT_FALSE(until_quiet()) << "a pass after the change walked the whole tree";
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(local_synced(), expected);
  }
}

// The counts a pass by change shows are those of a full pass over the same folder.
TEST_F(ChangedPassTest, TheFolderCountsAreThoseOfAFullPass) {
  start();
  write("d/n.txt", "twelve bytes");
  write("d/n.log", "skipped too");
  remove("a.txt");
  noted({"d/n.txt", "d/n.log", "a.txt"});
  EXPECT_EQ(pass_way(), Way::Changed);
  const Folder by_change = record().folder;
  until_quiet();
  // A save that changes the record makes the next pass a full one.
  FolderRecord r = record();
  r.folder.state = "scanning";
  ASSERT_TRUE(folders::save_folder(*engine, r));
  EXPECT_EQ(pass_way(), Way::Full);
  const Folder full = record().folder;
  EXPECT_EQ(by_change.files, full.files);
  EXPECT_EQ(by_change.bytes, full.bytes);
  EXPECT_EQ(by_change.skipped, full.skipped);
  EXPECT_EQ(full.files, 3u);
  ASSERT_EQ(full.skipped.count("pattern"), 1u);
  EXPECT_EQ(full.skipped.at("pattern").files, 2u);
}

// Backup: a folder deleted here stays at the drive while it holds an item made there alone. A
// pass by change over a place beside it lists the folder among its folder's entries; it decides
// on the folder as a full pass does, with what lies below it at the drive, and leaves it there.
TEST_F(ChangedPassTest, ABackupFolderHoldingADriveItemStaysWhateverChangesBesideIt) {
  struct Case {
    const char* name;
    std::function<void(ChangedPassTest&)> change;
    std::vector<std::string> noted;
    Tree remote;  // at the drive after the pass, beside the folder and the drive's item
  };
  const Case cases[] = {
      {"a local edit beside it",
       [](ChangedPassTest& t) { t.write("a.txt", "alpha, edited"); },
       {"a.txt"},
       {{"a.txt", "alpha, edited"}}},
      {"a new local file beside it",
       [](ChangedPassTest& t) { t.write("b.txt", "beta"); },
       {"b.txt"},
       {{"a.txt", "alpha"}, {"b.txt", "beta"}}},
      {"a new drive file beside it",
       [](ChangedPassTest& t) { t.remote_write("r.txt", "drive"); },
       {},
       {{"a.txt", "alpha"}, {"r.txt", "drive"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    FolderOptions options;
    options.direction = Direction::Backup;
    add(options);
    watch();
    write("a.txt", "alpha");
    mkdir("f");
    ASSERT_EQ(pass_way(), Way::Full);
    until_quiet();
    remote_write("f/made there.txt", "drive only");
    (void)pass_way();
    until_quiet();
    remove("f");
    noted({"f"});
    (void)pass_way();
    until_quiet();
    const Tree kept{{"f/", kDir}, {"f/made there.txt", "drive only"}};
    ASSERT_EQ(remote_tree(), with(kept, {{"a.txt", "alpha"}}));

    c.change(*this);
    if (!c.noted.empty()) noted(c.noted);
    EXPECT_EQ(pass_way(), Way::Changed);
    Tree expected = kept;
    expected.insert(c.remote.begin(), c.remote.end());
    EXPECT_EQ(remote_tree(), expected);
    until_quiet();
    EXPECT_EQ(remote_tree(), expected);
  }
}

// What only a full pass can tell makes the next pass a full one; a walk of the tree takes over
// once the rescan period is over or the watcher cannot tell, and finds the folder unchanged
// unless it changed.
TEST_F(ChangedPassTest, AFullPassRunsWhereChangesCannotTell) {
  struct Case {
    const char* name;
    std::function<void(ChangedPassTest&)> change;
    Way way;
  };
  const Case cases[] = {
      {"the watcher missed events",
       [](ChangedPassTest& t) {
         t.write("a.txt", "alpha, missed");
         t.noted({"a.txt"});
         // What the watcher calls back with when the kernel's queue overflowed.
         t.watch_callback()(fail(Error::io("Folder watcher missed events")));
       },
       Way::Full},
      {"the folder's root changed itself",
       [](ChangedPassTest& t) {
         t.watch_callback()(TreeChange{TreeChange::What::Attributes, t.tree->root()});
       },
       Way::Quiet},
      {"the rescan period is over",
       [](ChangedPassTest& t) { t.steady.store(t.steady.load() + std::chrono::hours(2)); },
       Way::Quiet},
      {"the rescan period is over with a change",
       [](ChangedPassTest& t) {
         t.steady.store(t.steady.load() + std::chrono::hours(2));
         t.write("a.txt", "alpha, later");
         t.noted({"a.txt"});
       },
       Way::Full},
      {"a mass deletion",
       [](ChangedPassTest& t) {
         for (int i = 0; i < 11; ++i) t.remote_write("e/m" + std::to_string(i) + ".txt", "m");
         EXPECT_EQ(t.pass_way(), Way::Changed);
         t.until_quiet();
         for (int i = 0; i < 11; ++i) t.remote_remove("e/m" + std::to_string(i) + ".txt");
       },
       Way::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    start();
    c.change(*this);
    EXPECT_EQ(pass_way(), c.way);
    // The loop starts a watch that lost the root anew; passes go by the changes again.
    watch_again();
    until_quiet();
    write("d/later.txt", "later");
    noted({"d/later.txt"});
    EXPECT_EQ(pass_way(), Way::Changed);
    EXPECT_EQ(remote_tree().count("d/later.txt"), 1u);
  }
}

// An agent restarted after a pass that left the folder settled finds the model that pass kept:
// it walks the tree once and, when the tree is as that pass left it, compares only the places
// that pass left to look at again and the nodes written since. A tree changed meanwhile, or by
// that pass itself (a download), makes it a full pass. Either way the restart after that walks
// once and finds the folder in step.
TEST_F(ChangedPassTest, ARestartComparesOnlyWhatThePassBeforeLeftOpen) {
  struct Case {
    const char* name;
    std::function<void(ChangedPassTest&)> change;  // carried by a pass before the restart
    std::vector<std::string> noted;
    std::function<void(ChangedPassTest&)> stopped;  // while the agent is stopped
    Way way;                                        // of the first pass after the restart
    std::vector<std::pair<std::string, std::optional<std::string>>> expect;  // at both sides
  };
  const auto nothing = [](ChangedPassTest&) {};
  const Case cases[] = {
      {"nothing since a pass that found the folder in step", {}, {}, nothing, Way::Quiet, {}},
      {"a local edit carried up",
       [](ChangedPassTest& t) { t.write("a.txt", "alpha, edited"); },
       {"a.txt"},
       nothing,
       Way::Changed,
       {{"a.txt", "alpha, edited"}}},
      {"a local edit carried up, then an edit at the drive",
       [](ChangedPassTest& t) { t.write("a.txt", "alpha, edited"); },
       {"a.txt"},
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta, at the drive"); },
       Way::Changed,
       {{"a.txt", "alpha, edited"}, {"e/b.txt", "beta, at the drive"}}},
      {"a local edit carried up, then another one",
       [](ChangedPassTest& t) { t.write("a.txt", "alpha, edited"); },
       {"a.txt"},
       [](ChangedPassTest& t) { t.write("d/c.txt", "gamma, edited"); },
       Way::Full,
       {{"a.txt", "alpha, edited"}, {"d/c.txt", "gamma, edited"}}},
      {"an edit at the drive carried down",
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta, at the drive"); },
       {},
       nothing,
       Way::Changed,
       {{"e/b.txt", "beta, at the drive"}}},
      {"an edit at the drive carried down, then the file edited here",
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta, at the drive"); },
       {},
       [](ChangedPassTest& t) { t.write("e/b.txt", "beta, edited here"); },
       Way::Changed,
       {{"e/b.txt", "beta, edited here"}}},
      {"an edit at the drive carried down, then a new file beside it",
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta, at the drive"); },
       {},
       [](ChangedPassTest& t) { t.write("e/n.txt", "new here"); },
       Way::Changed,
       {{"e/b.txt", "beta, at the drive"}, {"e/n.txt", "new here"}}},
      {"an edit at the drive carried down, then a local edit elsewhere",
       [](ChangedPassTest& t) { t.remote_write("e/b.txt", "beta, at the drive"); },
       {},
       [](ChangedPassTest& t) { t.write("d/c.txt", "gamma, edited"); },
       Way::Full,
       {{"e/b.txt", "beta, at the drive"}, {"d/c.txt", "gamma, edited"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    start();
    if (c.change) {
      c.change(*this);
      if (!c.noted.empty()) noted(c.noted);
      EXPECT_EQ(pass_way(), Way::Changed);
    }
    engine.reset();  // the agent stops, and with it the folder's watch
    c.stopped(*this);
    open_engine();  // the agent restarts: its memory of the folder is gone
    watch();
    EXPECT_EQ(pass_way(), c.way);
    const Tree expected = with(synced(), c.expect);
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(local_synced(), expected);
    until_quiet();
    open_engine();
    watch();
    EXPECT_EQ(pass_way(), Way::Quiet) << "a restart with nothing changed";
    EXPECT_TRUE(walked) << "a restart walks the tree once";
  }
}

// A pass that changes more baseline entries than it names as places to look at again (the first
// pass over a large folder, agreeing on every file) keeps no model; a second comparison follows
// it at once and, finding the folder in step, keeps one. The first change after goes by the
// change, and a restart with nothing changed walks once.
TEST_F(ChangedPassTest, APassThatChangedTooMuchToNameIsFollowedByOneThatKeepsTheModel) {
  struct Case {
    const char* name;
    std::function<void(ChangedPassTest&)> then;
    Way way;
    Tree expect;  // at both sides
  };
  Tree same{{"d/", kDir}};
  for (int i = 0; i < 8; ++i)
    same["d/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  const Case cases[] = {
      {"a local edit",
       [](ChangedPassTest& t) {
         t.write("d/f3.txt", "edited here");
         t.noted({"d/f3.txt"});
       },
       Way::Changed, with(same, {{"d/f3.txt", "edited here"}})},
      {"an edit at the drive",
       [](ChangedPassTest& t) { t.remote_write("d/f5.txt", "edited there"); }, Way::Changed,
       with(same, {{"d/f5.txt", "edited there"}})},
      {"a restart with nothing changed",
       [this](ChangedPassTest&) {
         open_engine();
         watch();
       },
       Way::Quiet, same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    watch();
    folders::memo_of(*engine, folder_id)->places_named = 4;
    remote_mkdir("d");
    for (const auto& [path, bytes] : same) {
      if (!bytes) continue;
      write(path, *bytes);
      remote_write(path, *bytes);
    }
    auto events = engine->subscribe();
    ASSERT_EQ(pass_way(), Way::Full);
    const auto seen = timing_labels();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "folder.load"), 2) << "compared twice";
    // The folder shows idle once, after the second comparison: a change made between the two
    // would cost a whole comparison.
    std::vector<std::string> states;
    while (auto e = events.try_recv()) {
      if (*e && (*e)->name() == "folder") {
        states.push_back(std::get<Event::Folder>((*e)->kind).folder["state"]);
      }
    }
    EXPECT_EQ(std::count(states.begin(), states.end(), "idle"), 1);
    EXPECT_EQ(states.empty() ? "" : states.back(), "idle");
    EXPECT_EQ(record().baseline.entries().size(), same.size());
    c.then(*this);
    EXPECT_EQ(pass_way(), c.way);
    EXPECT_EQ(remote_tree(), c.expect);
    EXPECT_EQ(local_tree(), c.expect);
  }
}

// A baseline row that is no record fails the pass as it fails a full one, whatever changed.
TEST_F(ChangedPassTest, AnUnreadableBaselineRowFailsThePassAsAFullOneFails) {
  start();
  ASSERT_TRUE(engine->db()->conn.execute("INSERT INTO folder_baseline VALUES (?1,'broken',?2)",
                                         folder_id, "{not json"));
  write("a.txt", "alpha, edited");
  noted({"a.txt"});
  sync();
  auto passed = run(folders::folder_pass(*engine, folder_id, tree));
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().error.is(Error::Kind::Json)) << passed.error().error.display();
  EXPECT_EQ(remote_tree(), synced());
}

// ---- the same histories, by change and in full ----

// The folder as a pass left it: both sides, the state, counts and problems shown, and the
// baseline by local path.
struct Seen {
  Tree local, remote;
  std::string state;
  std::uint64_t files = 0, bytes = 0;
  std::map<std::string, SkippedCount> skipped;
  std::vector<std::pair<std::string, std::string>> problems;  // (path, code), in order
  std::map<std::string, std::tuple<std::string, std::uint64_t, std::optional<std::string>>>
      baseline;  // local path -> (kind, size, hash)
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::string describe(const Seen& s) {
  std::string out = "state " + s.state + ", " + std::to_string(s.files) + " files, " +
                    std::to_string(s.bytes) + " bytes\n";
  for (const auto& [path, code] : s.problems) out += "  problem " + code + " at " + path + "\n";
  for (const auto& [path, bytes] : s.local) out += "  local " + path + "\n";
  for (const auto& [path, bytes] : s.remote) out += "  remote " + path + "\n";
  for (const auto& [path, agreed] : s.baseline) out += "  agreed " + path + "\n";
  return out;
}

class SameHistoriesTest : public ChangedPassTest {
 public:
  Seen seen() {
    Seen out;
    out.local = local_tree();
    out.remote = remote_tree();
    const FolderRecord r = record();
    out.state = r.folder.state;
    out.files = r.folder.files;
    out.bytes = r.folder.bytes;
    out.skipped = r.folder.skipped;
    for (const FolderProblem& p : r.folder.problems) out.problems.emplace_back(p.path, p.code);
    for (const auto& [key, agreed] : r.baseline.entries()) {
      out.baseline[agreed.local.path] = {agreed.local.kind, agreed.local.size, agreed.hash};
    }
    return out;
  }

  // One history of `seed` in a folder of `direction`: after an agreed start, a few random changes
  // at either side before each pass; the folder as each pass left it.
  std::vector<Seen> history(std::uint64_t seed, Direction direction, bool by_change) {
    configure = [this, by_change](EngineConfig& c) {
      c.wall_clock = [this] { return wall.load(); };
      c.steady_clock = [this] { return steady.load(); };
      c.folder_passes_by_change = by_change;
      c.timing = [this](std::string_view label, std::chrono::nanoseconds) {
        std::lock_guard lock(mu);
        if (label.starts_with("folder.")) labels.emplace_back(label);
      };
    };
    restart();
    ways.clear();
    std::vector<Seen> out;
    start(direction);
    if (HasFatalFailure()) return out;
    std::mt19937_64 gen(seed);
    const auto pick = [&](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(gen));
    };
    int made = 0;
    for (int step = 0; step < 14; ++step) {
      std::vector<std::string> expect_noted;
      const int changes = 1 + static_cast<int>(pick(3));
      for (int c = 0; c < changes; ++c) {
        const bool local = pick(2) == 0;
        Tree t = local ? local_tree() : remote_tree();
        std::erase_if(t, [](const auto& item) { return item.first.ends_with(".log"); });
        std::vector<std::string> files, folders{""};
        for (const auto& [path, bytes] : t) {
          if (bytes) {
            files.push_back(path);
          } else {
            folders.push_back(path.substr(0, path.size() - 1));
          }
        }
        const auto in = [&](const std::string& folder, const std::string& name) {
          return folder.empty() ? name : folder + "/" + name;
        };
        const std::string fresh = "n" + std::to_string(++made);
        const std::string bytes = "v" + std::to_string(made) + std::string(pick(40), 'x');
        // Writes the file at the chosen side.
        const auto put = [&](const std::string& path) {
          if (local) {
            write(path, bytes);
            expect_noted.push_back(path);
          } else {
            remote_write(path, bytes);
          }
        };
        switch (pick(files.empty() ? 2 : 6)) {
          case 0:  // a new file
            put(in(folders[pick(folders.size())], fresh + ".txt"));
            break;
          case 1: {  // a new folder
            const std::string path = in(folders[pick(folders.size())], fresh);
            if (local) {
              mkdir(path);
              expect_noted.push_back(path);
            } else {
              remote_mkdir(path);
            }
            break;
          }
          case 2:
          case 3:  // an edit
            put(files[pick(files.size())]);
            break;
          case 4: {  // a move or rename
            const bool folder = folders.size() > 1 && pick(3) == 0;
            const std::string from =
                folder ? folders[1 + pick(folders.size() - 1)] : files[pick(files.size())];
            const std::string into = folders[pick(folders.size())];
            if (into == from || into.starts_with(from + "/")) break;
            const std::string to = in(into, fresh + (folder ? "" : ".txt"));
            if (local) {
              rename(from, to);
              expect_noted.push_back(from);
              expect_noted.push_back(to);
            } else {
              remote_rename(from, to);
            }
            break;
          }
          default: {  // a delete
            const bool folder = folders.size() > 1 && pick(3) == 0;
            const std::string path =
                folder ? folders[1 + pick(folders.size() - 1)] : files[pick(files.size())];
            if (local) {
              bury(path);
              expect_noted.push_back(path);
            } else {
              remote_remove(path);
            }
            break;
          }
        }
      }
      if (by_change && !expect_noted.empty()) noted(expect_noted);
      ways.push_back(pass_way());
      out.push_back(seen());
    }
    return out;
  }

  // Deletes a local item as a move out of the folder: its inode stays taken, so no later item
  // of the history can be given it, and both runs of a history see the same identities (a
  // reused inode makes a new item the deleted one moved, in one run and not in the other).
  void bury(const std::string& path) {
    const std::filesystem::path grave = dir / "buried" / std::to_string(++buried_);
    std::filesystem::create_directories(grave);
    std::filesystem::rename(at(path), grave / "item");
  }

  std::vector<Way> ways;  // of the passes of the last history, after its start

 private:
  int buried_ = 0;
};

// The seeds the test runs: NORETH_CHANGES_SEED=<s> replays one.
std::vector<std::uint64_t> history_seeds() {
  if (const char* one = std::getenv("NORETH_CHANGES_SEED"); one != nullptr && *one != '\0') {
    return {std::strtoull(one, nullptr, 10)};
  }
  return {1, 2, 3, 4, 5, 6};
}

class SameHistoriesByDirectionTest : public SameHistoriesTest,
                                     public ::testing::WithParamInterface<Direction> {};

TEST_P(SameHistoriesByDirectionTest, PassesByChangeLeaveWhatFullPassesLeave) {
  const Direction direction = GetParam();
  for (const std::uint64_t seed : history_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (NORETH_CHANGES_SEED replays it)");
    std::printf("[ HISTORY  ] seed %llu\n", static_cast<unsigned long long>(seed));
    const std::vector<Seen> by_change = history(seed, direction, true);
    if (HasFatalFailure()) return;
    // Most passes of the history went by the changes, or the comparison proves little.
    const auto by_changes = std::count(ways.begin(), ways.end(), Way::Changed);
    std::printf("[ HISTORY  ] %zu of %zu passes by change\n", static_cast<std::size_t>(by_changes),
                ways.size());
    EXPECT_GE(by_changes * 2, static_cast<std::ptrdiff_t>(ways.size()));
    const std::vector<Seen> full = history(seed, direction, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(by_change.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      ASSERT_EQ(by_change[i], full[i]) << "after pass " << i + 1 << "\nby change:\n"
                                       << describe(by_change[i]) << "in full:\n"
                                       << describe(full[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, SameHistoriesByDirectionTest,
                         ::testing::Values(Direction::TwoWay, Direction::Backup,
                                           Direction::Download),
                         [](const auto& info) { return std::string(direction_name(info.param)); });

}  // namespace
}  // namespace noreth::testing
