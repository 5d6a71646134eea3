// The folder loop and the adding of folders against the local drive service: what one cycle does
// with missing roots, replaced roots, a removed device and a paused engine; the watchers; the
// loop running inside the engine; and folder_add with its checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/core/engine/engine_runner.hpp"
#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"

namespace noreth::testing {
namespace {

using nlohmann::json;

class FolderLoopTest : public FolderPassTest {
 public:
  // A second folder "F2" at dir/"second", bound to the remote folder "Mirror2".
  void add_second() {
    second = dir / "second";
    std::filesystem::create_directories(second);
    const std::string node =
        server->with_drive([](devserver::Drive& d) { return d.create_folder("root", "Mirror2"); })
            .value()
            .id;
    sync();
    FolderRecord r;
    r.folder.id = "F2";
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = second.string();
    r.folder.drive_node = node;
    r.folder.label = "Mirror2";
    r.folder.state = "idle";
    r.registered = true;
    r.snapshot_done = true;
    r.root_identity = local_tree::file_identity(second).value();
    ASSERT_TRUE(folders::save_folder(*engine, r));
  }
  Tree second_remote() {
    Tree out;
    for (auto& [path, bytes] : drive_tree(*server)) {
      if (path.starts_with("Mirror2/") && path != "Mirror2/") out[path.substr(8)] = bytes;
    }
    return out;
  }
  FolderRecord load(const std::string& id) { return folders::folder_record(*engine, id).value(); }

  std::filesystem::path second;
};

TEST(FolderLoopRules, SettlingWaitsWhileChangesArriveWithinTheFirstSecond) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t count, last_seen;
    milliseconds since_wake;
    bool settles;
  };
  const Case cases[] = {
      {0, 0, milliseconds(0), false},     // no change: the passes start at once
      {5, 5, milliseconds(500), false},   // nothing new since last seen
      {6, 5, milliseconds(0), true},      // a change right after the wake-up
      {6, 5, milliseconds(999), true},    // still within the first whole second
      {6, 5, milliseconds(1000), false},  // a whole second passed: go on regardless
      {9, 5, milliseconds(5000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folders::settling(c.count, c.last_seen, c.since_wake), c.settles)
        << c.count << " " << c.last_seen << " " << c.since_wake.count();
  }
}

TEST_F(FolderLoopTest, AFolderWithoutItsDiskIsMarkedAndTheNextOneStillSyncs) {
  add();
  add_second();
  std::filesystem::rename(root, dir / "unplugged");
  std::ofstream(second / "s.txt") << "second";
  cycle();

  const FolderRecord first = load("F1");
  EXPECT_EQ(first.folder.state, "error");
  // With the system's reason.
  FolderProblem unplugged = FolderProblem::make("", "disk_not_connected", "connect_disk");
  unplugged.message = "No such file or directory";
  EXPECT_EQ(first.folder.problems, std::vector{unplugged});
  EXPECT_EQ(load("F2").folder.state, "idle");
  EXPECT_EQ(second_remote(), (Tree{{"s.txt", "second"}}));

  // The disk comes back: the next cycle syncs the folder again and clears the problem.
  std::filesystem::rename(dir / "unplugged", root);
  write("a.txt", "alpha");
  cycle();
  EXPECT_EQ(load("F1").folder.state, "idle");
  EXPECT_TRUE(load("F1").folder.problems.empty());
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));
}

TEST_F(FolderLoopTest, AFailedPassMarksTheFolderWithItsCode) {
  add();
  add_second();
  std::filesystem::rename(root, dir / "old-root");
  std::filesystem::create_directories(root);  // a new directory at the same path
  write("new.txt", "not synced");
  std::ofstream(second / "s.txt") << "second";
  cycle();

  const FolderRecord first = load("F1");
  EXPECT_EQ(first.folder.state, "error");
  EXPECT_EQ(first.folder.problems,
            (std::vector{FolderProblem::make("", "root_replaced", "retry")}));
  EXPECT_TRUE(remote_tree().empty());
  EXPECT_EQ(second_remote(), (Tree{{"s.txt", "second"}}));
}

// When a request fails, the log names the request and the underlying error (the transport's own
// description, or the HTTP status with the service's code) beside the state it leaves: the
// folder unavailable with the failure's code, or the space offline. A failure that repeats is
// logged once; after a success the next one is logged again.
TEST_F(FolderLoopTest, AFailedRequestIsLoggedWithItsRequestAndUnderlyingError) {
  const auto logged = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& l : logged_lines("")) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  };
  devserver::Fault drop;
  drop.status = 200;
  drop.body = R"({"nodes":[],"cursor":"c"})";
  drop.drop_at = 4;
  drop.times = 0;
  devserver::Fault refused;
  refused.status = 400;
  refused.body = R"({"code":"bad_listing"})";
  refused.times = 0;
  struct Case {
    const char* name;
    devserver::Fault fault;
    std::string code;
    std::string start;  // of the folder's line
    std::optional<std::string> message;  // of the problem shown
  };
  const Case cases[] = {
      {"dropped", drop, "offline",
       "folder F1: unavailable (offline): GET /drive/sync/snapshot: network failure: ",
       "Network request failed"},
      {"refused", refused, "bad_listing",
       "folder F1: unavailable (bad_listing): GET /drive/sync/snapshot: HTTP 400 (bad_listing)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();  // the engine opens again, its log lines cleared
    add();
    FolderRecord r = record();
    r.snapshot_done = false;  // the pass lists the remote folder first
    ASSERT_TRUE(folders::save_folder(*engine, r));
    server->script("GET", "/v1/drive/sync/snapshot", c.fault);
    cycle();
    cycle();
    FolderProblem shown = FolderProblem::make("", c.code, "retry");
    shown.message = c.message;
    EXPECT_EQ(load("F1").folder.problems, std::vector{shown});
    auto folder_lines = logged("folder F1: ");
    ASSERT_EQ(folder_lines.size(), 1u) << "logged once while it repeats";
    EXPECT_TRUE(folder_lines[0].starts_with(c.start)) << folder_lines[0];
    EXPECT_GE(folder_lines[0].size(), c.start.size());

    server->clear_faults();
    cycle();
    EXPECT_EQ(load("F1").folder.state, "idle");
    r = record();
    r.snapshot_done = false;
    ASSERT_TRUE(folders::save_folder(*engine, r));
    server->script("GET", "/v1/drive/sync/snapshot", c.fault);
    cycle();
    EXPECT_EQ(logged("folder F1: ").size(), 2u) << "logged again after a success";
    server->clear_faults();
  }

  // The space's own sync.
  drop.times = 2;
  server->script("GET", "/v1/drive/changes", drop);
  EXPECT_FALSE(run(engine->sync_once()));
  EXPECT_FALSE(run(engine->sync_once()));
  const auto space_lines = logged("space space: offline");
  ASSERT_EQ(space_lines.size(), 1u);
  EXPECT_TRUE(
      space_lines[0].starts_with("space space: offline: GET /drive/changes: network failure: "))
      << space_lines[0];
}

TEST_F(FolderLoopTest, ARemovedDeviceMarksEveryFolderOnceAndRunsNoPass) {
  add();
  add_second();
  FolderRecord marked = load("F2");
  marked.folder.problems = {FolderProblem::make("", "device_removed", "reconnect_device")};
  marked.folder.state = "error";
  ASSERT_TRUE(folders::save_folder(*engine, marked));
  ASSERT_TRUE(engine->db()->set_meta(folders::kDeviceRemovedKey, "1"));
  write("a.txt", "alpha");

  auto events = engine->subscribe();
  cycle();
  EXPECT_EQ(load("F1").folder.problems,
            (std::vector{FolderProblem::make("", "device_removed", "reconnect_device")}));
  EXPECT_EQ(load("F1").folder.state, "error");
  EXPECT_TRUE(remote_tree().empty());
  std::vector<std::string> announced;
  while (auto e = events.try_recv()) {
    if (*e && (*e)->name() == "folder") {
      announced.push_back(std::get<Event::Folder>((*e)->kind).folder["id"]);
    }
  }
  EXPECT_EQ(announced, std::vector<std::string>{"F1"}) << "F2 showed it already";

  cycle();
  while (auto e = events.try_recv()) {
    EXPECT_FALSE(*e && (*e)->name() == "folder") << "nothing is marked twice";
  }
}

TEST_F(FolderLoopTest, APausedEngineRunsNoPass) {
  add();
  write("a.txt", "alpha");
  ASSERT_TRUE(engine->set_paused(true));
  cycle();
  EXPECT_TRUE(remote_tree().empty());
  std::lock_guard lock(engine->folder_watchers.mu);
  EXPECT_TRUE(engine->folder_watchers.watches.empty());
}

// The first cycle of a run compares the folder with the drive as it is now: it syncs first, so
// a local deletion meets the edit made at the service while the agent was stopped. When that
// sync fails, the pass carries no deletion up until a sync of the run has completed.
TEST_F(FolderLoopTest, TheFirstCycleOfARunSeesTheServicesChangesBeforeItDeletes) {
  struct Case {
    const char* name;
    bool edited_there;  // at the service, while the agent was "stopped"
    bool sync_fails;
    Tree after_first;  // the drive after the first cycle
    Tree after_next;   // both sides after a cycle that follows a completed sync
  };
  const Case cases[] = {
      {"an edit there wins over the deletion here", true, false, {{"a.txt", "theirs"}},
       {{"a.txt", "theirs"}}},
      {"an unchanged item is deleted", false, false, {}, {}},
      {"an offline start deletes nothing", false, true, {{"a.txt", "alpha"}}, {}},
      {"an offline start leaves the edit there", true, true, {{"a.txt", "theirs"}},
       {{"a.txt", "theirs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("a.txt", "alpha");
    cycle();
    ASSERT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));

    engine->pull_owed.store(true);  // as at the start of a run
    remove("a.txt");
    if (c.edited_there) remote_write("a.txt", "theirs");
    if (c.sync_fails) {
      devserver::Fault down;
      down.status = 503;
      down.body = R"({"code":"unavailable"})";
      down.times = 0;
      server->script("GET", "/v1/drive/changes", down);
    }
    server->clear_log();
    auto first = run(folders::folder_cycle(engine));  // no sync of the test's own first
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(engine->pull_owed.load(), c.sync_fails);
    EXPECT_EQ(remote_tree(), c.after_first);
    if (c.sync_fails) {
      EXPECT_TRUE(logged("POST", "/v1/drive/nodes/").empty());
    }

    server->clear_faults();
    cycle();
    EXPECT_FALSE(engine->pull_owed.load());
    EXPECT_EQ(remote_tree(), c.after_next);
    EXPECT_EQ(local_tree(), c.after_next);
    EXPECT_EQ(load("F1").folder.pending, 0u);
  }
}

TEST_F(FolderLoopTest, EachFolderGetsOneWatcherThatCountsChangesAndWakesTheLoop) {
  add();
  cycle();
  {
    std::lock_guard lock(engine->folder_watchers.mu);
    EXPECT_EQ(engine->folder_watchers.watches.size(), 1u);
  }
  (void)engine->folder_wake.try_take();
  const auto before = engine->local_change_count.load();
  write("a.txt", "alpha");
  EXPECT_TRUE(eventually([&] { return engine->local_change_count.load() > before; }));
  EXPECT_TRUE(eventually([&] { return engine->folder_wake.pending(); }));

  cycle();
  std::lock_guard lock(engine->folder_watchers.mu);
  EXPECT_EQ(engine->folder_watchers.watches.size(), 1u);
}

// A watch lists the whole tree as it starts (seconds for a large folder): the map of watches
// stays free meanwhile, so that nothing that looks a watch up waits for that listing.
TEST_F(FolderLoopTest, AWatchStartsWithoutHoldingTheMapOfWatches) {
  add();
  int starts = 0;
  bool map_free = false;
  const auto start = [&](WatchCallback callback) {
    ++starts;
    std::thread other([&] {
      map_free = engine->folder_watchers.mu.try_lock();
      if (map_free) engine->folder_watchers.mu.unlock();
    });
    other.join();
    return tree->watch(std::move(callback));
  };
  EXPECT_TRUE(folders::watch_folder(engine, folder_id, *tree, start));
  EXPECT_TRUE(map_free);
  EXPECT_FALSE(folders::watch_folder(engine, folder_id, *tree, start)) << "one runs already";
  EXPECT_EQ(starts, 1);
  std::lock_guard lock(engine->folder_watchers.mu);
  EXPECT_EQ(engine->folder_watchers.watches.size(), 1u);
}

TEST_F(FolderLoopTest, TheWatcherCallbackCountsEveryReportAndHoldsTheEngineWeakly) {
  auto callback = folders::watcher_callback(engine);
  (void)engine->folder_wake.try_take();
  callback(WatchReport(TreeChange{TreeChange::What::Created, root / "x"}));
  callback(WatchReport(fail(Error::invalid("missed events"))));
  EXPECT_EQ(engine->local_change_count.load(), 2u);
  EXPECT_TRUE(engine->folder_wake.try_take());
  EXPECT_FALSE(engine->folder_wake.try_take()) << "one permit";

  std::weak_ptr<Engine> watched = engine;
  engine.reset();
  EXPECT_TRUE(watched.expired()) << "the callback keeps no engine alive";
  callback(WatchReport(TreeChange{TreeChange::What::Removed, root / "x"}));
}

// The engine's last owner lets go while the folder's watcher reports the user's changes: the
// engine ends on the owner's thread. A report that held the engine could end it on the
// watcher's own thread, whose watch the engine's end joins: the process ended with "Resource
// deadlock avoided".
TEST_F(FolderLoopTest, AnEngineEndingWhileItsWatcherReportsEndsOnItsOwnersThread) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) restart();
    add();
    ASSERT_TRUE(folders::watch_folder(engine, folder_id, *tree));
    std::atomic<bool> stop{false};
    std::thread user([&] {
      for (std::uint64_t i = 0; !stop.load(); ++i) write("f" + std::to_string(i % 64), "x");
    });
    const auto before = engine->local_change_count.load();
    EXPECT_TRUE(eventually([&] { return engine->local_change_count.load() > before + 200; }));
    std::weak_ptr<Engine> watched = engine;
    engine.reset();
    stop = true;
    user.join();
    EXPECT_TRUE(watched.expired());
  }
}

// The engine's own loop: a local change reaches the drive through the watcher and a pass, and a
// remote change comes down after a wake-up, with no pass started by the test.
TEST_F(FolderLoopTest, TheRunningEngineKeepsItsFoldersInStep) {
  add();
  write("first.txt", "there at the start");
  EngineRunner runner(EngineRunner::run(
      engine,
      Engine::RunPeriods{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1),
                         std::chrono::hours(1), std::chrono::hours(1)}));
  // The first cycle starts at once and starts the folder's watcher.
  ASSERT_TRUE(eventually([&] {
    return remote_tree() == Tree{{"first.txt", "there at the start"}};
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(engine->folder_watchers.mu);
    return !engine->folder_watchers.watches.empty();
  }));
  remove("first.txt");
  write("mine.txt", "from here");
  EXPECT_TRUE(eventually([&] { return remote_tree() == Tree{{"mine.txt", "from here"}}; }));

  remote_write("theirs.txt", "from the drive");
  engine->wake();  // as a change hint does
  EXPECT_TRUE(eventually([&] {
    try {  // a download's temporary sibling may vanish while the tree is read
      return local_tree() == Tree{{"mine.txt", "from here"}, {"theirs.txt", "from the drive"}};
    } catch (const std::filesystem::filesystem_error&) {
      return false;
    }
  }));
  EXPECT_TRUE(runner.stop());
  std::lock_guard lock(engine->folder_watchers.mu);
  EXPECT_TRUE(engine->folder_watchers.watches.empty()) << "the loop ended its watches";
}

// ---- adding a folder ----

class FolderAddTest : public FolderLoopTest {
 public:
  FolderAdd request(const std::filesystem::path& path) {
    FolderAdd r;
    r.path = path.string();
    return r;
  }
  Result<Folder> add_folder_at(const std::filesystem::path& path,
                               std::vector<std::string> others = {}) {
    return run(folders::folder_add(*engine, request(path), std::move(others)));
  }
  std::size_t stored() { return folders::folder_records(*engine).value().size(); }
  void answer_space(std::string body) {
    devserver::Fault f;
    f.status = 200;
    f.body = std::move(body);
    f.times = 0;
    server->script("GET", "/v1/drive/space", f);
  }
};

TEST_F(FolderAddTest, AFolderIsStoredRegisteredAnnouncedAndHandedToTheLoop) {
  sync();
  const auto docs = dir / "Docs";
  std::filesystem::create_directories(docs / "sub");
  std::ofstream(docs / "a.txt") << "alpha";
  std::ofstream(docs / "sub" / "b.txt") << "beta!";
  std::ofstream(docs / "x.tmp") << "skipped";
  auto events = engine->subscribe();
  (void)engine->folder_wake.try_take();

  auto added = add_folder_at(docs);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->state, "scanning");
  EXPECT_EQ(added->kind, "synced");
  EXPECT_EQ(added->label, "Docs");
  EXPECT_EQ(added->space, "space");
  EXPECT_EQ(added->path, std::filesystem::canonical(docs).string());
  EXPECT_EQ(added->files, 2u);
  EXPECT_EQ(added->bytes, 10u);
  EXPECT_FALSE(added->drive_node.empty());

  const FolderRecord r = load(added->id);
  EXPECT_TRUE(r.registered);
  EXPECT_FALSE(r.snapshot_done);
  EXPECT_EQ(r.root_identity, local_tree::file_identity(docs).value());
  EXPECT_EQ(r.folder, *added);
  EXPECT_TRUE(engine->folder_wake.pending());
  bool announced = false;
  while (auto e = events.try_recv()) {
    if (*e && (*e)->name() == "folder") announced = true;
  }
  EXPECT_TRUE(announced);
  const auto hidden = engine->db()->meta("provider_hidden").value();
  ASSERT_TRUE(hidden);
  EXPECT_NE(hidden->find(added->drive_node), std::string::npos);

  // The loop's first pass brings the folder into the drive.
  cycle();
  EXPECT_EQ(load(added->id).folder.state, "idle");
}

TEST_F(FolderAddTest, RefusalsStoreNothing) {
  sync();
  const auto docs = dir / "Docs";
  std::filesystem::create_directories(docs / "inner");
  ASSERT_TRUE(add_folder_at(docs));
  std::filesystem::create_directories(dir / "Photos");
  std::filesystem::create_directories(dir / "agent" / "mine");
  std::ofstream(dir / "file.txt") << "not a folder";

  struct Case {
    const char* name;
    std::function<FolderAdd()> make;
    std::vector<std::string> others;
    std::string code;  // an Api code, or the text of another kind
  };
  const Case cases[] = {
      {"the same folder", [&] { return request(docs); }, {}, "folder_overlap"},
      {"inside a mirrored folder", [&] { return request(docs / "inner"); }, {}, "folder_overlap"},
      {"around a mirrored folder", [&] { return request(dir); }, {}, "folder_overlap"},
      {"a folder of another space",
       [&] { return request(dir / "Photos"); },
       {(dir / "Photos" / "2024").string()},
       "folder_overlap"},
      {"the agent's data", [&] { return request(dir / "agent" / "mine"); }, {}, "inside_drive"},
      {"another kind",
       [&] {
         FolderAdd r = request(dir / "Photos");
         r.kind = "moved";
         return r;
       },
       {},
       "moved_not_supported"},
      {"a label too long",
       [&] {
         FolderAdd r = request(dir / "Photos");
         r.label = std::string(101, 'x');
         return r;
       },
       {},
       "Folder label must be 1 to 100 characters"},
      {"a file", [&] { return request(dir / "file.txt"); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = run(folders::folder_add(*engine, c.make(), c.others));
    ASSERT_FALSE(added);
    if (!c.code.empty()) {
      EXPECT_EQ(added.error().detail(), c.code);
    }
    EXPECT_EQ(stored(), 1u);
  }
}

TEST_F(FolderAddTest, TheQuotaCountsUnlessTheFolderOnlyDownloads) {
  sync();
  answer_space(R"({"usage": {"used": 90, "reserved": 5, "limit": 100}})");
  struct Case {
    const char* name;
    std::string bytes;
    Direction direction;
    bool added;
  };
  const Case cases[] = {
      {"five bytes fit", "12345", Direction::TwoWay, true},
      {"six bytes do not", "123456", Direction::Backup, false},
      {"a download-only folder always fits", "1234567890", Direction::Download, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("q" + std::to_string(++n));
    std::filesystem::create_directories(path);
    std::ofstream(path / "f.bin") << c.bytes;
    FolderAdd r = request(path);
    r.options.direction = c.direction;
    auto added = run(folders::folder_add(*engine, r));
    EXPECT_EQ(added.has_value(), c.added);
    if (!c.added) {
      EXPECT_TRUE(added.error().is_api("quota_exceeded"));
    }
  }
}

// A registration that fails answers its error, but the stored folder is still announced and the
// loop woken, so it is registered and synced at once instead of waiting unseen (where adding it
// again would only answer "folder_overlap").
TEST_F(FolderAddTest, AFailedRegistrationStillAnnouncesTheFolderAndWakesTheLoop) {
  sync();
  ASSERT_TRUE(run(engine->register_device()));
  const std::string device = engine->db()->meta("device_id").value().value();
  devserver::Fault down;
  down.status = 503;
  server->script("POST", "/v1/drive/devices/" + device + "/folders", down);
  const auto docs = dir / "Docs";
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "a.txt") << "alpha";
  auto events = engine->subscribe();
  (void)engine->folder_wake.try_take();

  auto added = add_folder_at(docs);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().status(), 503);
  const auto records = folders::folder_records(*engine).value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].registered);
  EXPECT_EQ(records[0].folder.state, "scanning");
  EXPECT_TRUE(engine->folder_wake.pending());
  bool announced = false;
  while (auto e = events.try_recv()) {
    if (*e && (*e)->name() == "folder") announced = true;
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(add_folder_at(docs).error().is_api("folder_overlap"));

  // The loop's pass registers it and syncs.
  cycle();
  const FolderRecord r = load(records[0].folder.id);
  EXPECT_TRUE(r.registered);
  EXPECT_EQ(r.folder.state, "idle");
}

}  // namespace
}  // namespace noreth::testing
