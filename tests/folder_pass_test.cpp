// Whole folder passes against the local drive service: the checks before planning (root,
// removal, pause, identity, registration, the first snapshot), the recording of planning
// failures, and how execution ends (finished, halted, yielding, failed operations).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"
#include "tests/held_tree.hpp"

namespace noreth::testing {
namespace {

using folders::Pass;

// The folder list and the item interface's reads answer whatever a pass is doing: with a pass
// under way (held in its scan, the folders lock taken) and the store lock held as a pass's long
// statements hold it, each read still comes back, with the state last committed.
TEST_F(FolderPassTest, InlineReadsAnswerWhileAPassIsUnderWayAndTheStoreIsHeld) {
  add();
  write("a.txt", "alpha");
  // An item the item interface shows (the mirrored folder's own drive folder it hides).
  const std::string file =
      server->with_drive([](devserver::Drive& d) { return d.create_file("root", "b.txt", "b"); })
          .value()
          .id;
  ASSERT_TRUE(whole_pass());

  auto held = std::make_shared<HeldTree>(tree);
  std::thread passing([&] { (void)run(folders::folder_pass(*engine, folder_id, held)); });
  held->wait_held();
  struct Answers {
    Result<std::vector<Folder>> folders;
    Result<Item> item;
    Result<ListPage> listed;
    Result<std::vector<Item>> pins;
  };
  std::future<Answers> answering;
  {
    auto store = engine->db();
    answering = std::async(std::launch::async, [&] {
      return Answers{folders::folder_views(*engine), engine->item(file), engine->list("root", {}),
                     engine->pins()};
    });
    // A generous bound: the reads wait for nothing, so only a stalled machine comes near it.
    EXPECT_EQ(answering.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a read waited for the store";
  }
  held->release();
  passing.join();
  const Answers answers = answering.get();
  ASSERT_TRUE(answers.folders) << answers.folders.error().display();
  ASSERT_EQ(answers.folders->size(), 1u);
  EXPECT_EQ(answers.folders->front().id, folder_id);
  EXPECT_EQ(answers.folders->front().files, 1u);
  ASSERT_TRUE(answers.item) << answers.item.error().display();
  EXPECT_EQ(answers.item->name, "b.txt");
  ASSERT_TRUE(answers.listed) << answers.listed.error().display();
  ASSERT_EQ(answers.listed->items.size(), 1u);
  EXPECT_EQ(answers.listed->items.front().id, file);
  EXPECT_TRUE(answers.pins.has_value());
  // What the list shows follows every save: the pass's last one included.
  EXPECT_EQ(folders::folder_views(*engine).value().front(),
            folders::with_transfer(*engine, record().folder));
}

TEST_F(FolderPassTest, AFinishedPassLeavesTheFolderIdleAndReportsItsSteps) {
  add();
  write("a.txt", "alpha");
  write("d/b.txt", "beta");
  auto passed = whole_pass();
  ASSERT_TRUE(passed) << passed.error().error.display();
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}, {"d/", std::nullopt}, {"d/b.txt", "beta"}}));

  const FolderRecord r = record();
  EXPECT_EQ(r.folder.state, "idle");
  EXPECT_EQ(r.folder.files, 2u);
  EXPECT_EQ(r.folder.bytes, 9u);
  EXPECT_EQ(r.folder.pending, 0u);
  EXPECT_EQ(r.folder.uploading, 0u);
  EXPECT_EQ(r.folder.downloading, 0u);
  EXPECT_EQ(r.folder.last_synced, format_rfc3339(wall.load()));
  EXPECT_EQ(r.baseline.entries().size(), 3u);
  EXPECT_EQ(*passed, r.folder);
  EXPECT_EQ(timing_labels(),
            (std::vector<std::string>{
                "folder.load", "folder.complete", "folder.scan", "folder.remote", "folder.view",
                "folder.guard", "folder.reconcile", "folder.plan", "folder.spool", "folder.journal",
                "folder.enqueue", "folder.execute", "folder.pass"}));
  // The folder is reported to the service with its figures.
  auto reports = logged("PATCH", "/v1/drive/devices/");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(nlohmann::json::parse(reports.back().body)["state"], "idle");

  // Nothing changed: the next pass queues nothing and stays idle.
  server->clear_log();
  auto again = whole_pass();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "idle");
  EXPECT_TRUE(logged("POST", "/v1/drive/uploads").empty());
}

TEST_F(FolderPassTest, TheFirstPassRegistersAndFetchesTheSubtreeOnce) {
  sync();
  remote_write("there.txt", "from the drive");
  FolderRecord r;
  r.folder.id = folder_id;
  r.folder.space = "space";
  r.folder.kind = "synced";
  r.folder.path = root.string();
  r.folder.label = "Mirror";
  r.folder.state = "scanning";
  r.node_id = mirror;
  r.root_identity = local_tree::file_identity(root).value();
  ASSERT_TRUE(folders::save_folder(*engine, r));
  write("here.txt", "from here");

  // No remote sync before the pass: the snapshot alone brings the subtree.
  server->clear_log();
  auto passed = run(folders::folder_pass(*engine, folder_id, tree));
  ASSERT_TRUE(passed) << passed.error().error.display();
  EXPECT_EQ(logged("POST", "/v1/drive/devices/").size(), 1u);
  const auto snapshots = logged("GET", "/v1/drive/sync/snapshot");
  ASSERT_FALSE(snapshots.empty());
  for (const auto& page : snapshots)
    EXPECT_NE(page.query.find("root=" + mirror), std::string::npos) << page.query;
  const FolderRecord after = record();
  EXPECT_TRUE(after.registered);
  EXPECT_TRUE(after.snapshot_done);
  EXPECT_EQ(after.folder.drive_node, mirror);
  EXPECT_EQ(local_tree(), (Tree{{"here.txt", "from here"}, {"there.txt", "from the drive"}}));
  EXPECT_EQ(remote_tree(), local_tree());

  server->clear_log();
  ASSERT_TRUE(whole_pass());
  EXPECT_TRUE(logged("POST", "/v1/drive/devices/").empty());
  EXPECT_TRUE(logged("GET", "/v1/drive/sync/snapshot").empty());
}

TEST_F(FolderPassTest, ChecksBeforeAnythingIsScanned) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"a tree on another directory",
       [this] {
         std::filesystem::create_directories(dir / "other");
         tree = std::make_shared<NativeTree>(NativeTree::open(dir / "other").value());
       },
       Error::Kind::Invalid, "LocalTree root differs from configured folder"},
      {"a root replaced by another directory",
       [this] {
         std::filesystem::rename(root, dir / "old-root");
         std::filesystem::create_directories(root);
         write("new.txt", "in the new root");
         tree = std::make_shared<NativeTree>(NativeTree::open(root).value());
       },
       Error::Kind::Api, "root_replaced"},
      {"a revoked space", [this] { ASSERT_TRUE(engine->db()->set_meta("state", "revoked")); },
       Error::Kind::Api, "space_access_lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("a.txt", "alpha");
    c.setup();
    const FolderRecord before = record();
    auto passed = run(folders::folder_pass(*engine, folder_id, tree));
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, Pass::Kind::Failed);
    EXPECT_TRUE(passed.error().error.is(c.kind));
    EXPECT_EQ(passed.error().error.detail(), c.text);
    EXPECT_EQ(record().folder, before.folder) << "nothing recorded";
    EXPECT_TRUE(remote_tree().empty()) << "nothing scanned or sent";
  }
}

TEST_F(FolderPassTest, AMissingFolderFails) {
  auto passed = run(folders::folder_pass(*engine, "nope", tree));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().kind, Pass::Kind::Failed);
  EXPECT_TRUE(passed.error().error.is_api("folder_not_found"));
}

TEST_F(FolderPassTest, ARemovalComesBeforeThePauseAndScansNothing) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "trash");
    restart();
    add();
    write("a.txt", "alpha");
    ASSERT_TRUE(whole_pass());
    write("b.txt", "beta");
    FolderRecord r = record();
    r.paused = true;
    r.removing = keep;
    ASSERT_TRUE(folders::save_folder(*engine, r));

    server->clear_log();
    auto passed = whole_pass();
    ASSERT_TRUE(passed) << passed.error().error.display();
    auto deletes = logged("DELETE", "/v1/drive/devices/");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].query.contains("files=keep"), keep) << deletes[0].query;
    EXPECT_TRUE(folders::folder_record(*engine, folder_id).error().is_api("folder_not_found"));
    EXPECT_TRUE(logged("POST", "/v1/drive/uploads").empty()) << "b.txt was not scanned";
  }
}

TEST_F(FolderPassTest, ATimedPauseEndsByItself) {
  add();
  ASSERT_TRUE(run(folders::folder_pause(*engine, folder_id, 1)));
  write("a.txt", "alpha");

  auto paused = whole_pass();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->state, "paused");
  EXPECT_TRUE(remote_tree().empty());
  EXPECT_TRUE(record().paused);

  wall.store(wall.load() + std::chrono::seconds(59));
  ASSERT_TRUE(whole_pass());
  EXPECT_TRUE(remote_tree().empty()) << "still within the minute";

  wall.store(wall.load() + std::chrono::seconds(1));
  auto resumed = whole_pass();
  ASSERT_TRUE(resumed) << resumed.error().error.display();
  EXPECT_EQ(resumed->state, "idle");
  EXPECT_FALSE(resumed->paused_until);
  EXPECT_FALSE(record().paused);
  EXPECT_FALSE(record().pause_until);
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));
}

TEST_F(FolderPassTest, APausedEngineLeavesTheFolderAsItIs) {
  add();
  write("a.txt", "alpha");
  ASSERT_TRUE(engine->set_paused(true));
  const FolderRecord before = record();
  auto passed = whole_pass();
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, before.folder);
  EXPECT_EQ(record().folder, before.folder);
  EXPECT_TRUE(remote_tree().empty());
}

TEST_F(FolderPassTest, SymbolicLinksAreProblemsOrSkipped) {
  struct Case {
    const char* name;
    std::filesystem::path target;  // relative: inside the folder
    std::string code;
    std::string state;
  };
  const Case cases[] = {
      {"inside", "a.txt", "symlink_not_supported", "error"},
      {"outside", "/etc/hostname", "skipped_external_link", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("a.txt", "alpha");
    std::filesystem::create_symlink(c.target, at("link"));
    // A problem on the folder is no failure of the pass.
    auto passed = whole_pass();
    ASSERT_TRUE(passed) << passed.error().error.display();
    EXPECT_EQ(passed->state, c.state);
    const FolderRecord r = record();
    EXPECT_EQ(r.folder.state, c.state);
    ASSERT_EQ(r.folder.problems.size(), 1u);
    EXPECT_EQ(r.folder.problems[0], FolderProblem::make("link", c.code));
    EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));
  }
}

TEST_F(FolderPassTest, APlanningFailureIsRecordedOnTheFolder) {
  FolderOptions options;
  options.patterns = {std::string(1025, 'x')};  // too long to compile
  add(options);
  FolderRecord r = record();
  r.folder.problems = {FolderProblem::make("old", "io", "retry")};
  ASSERT_TRUE(folders::save_folder(*engine, r));

  auto passed = whole_pass();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().kind, Pass::Kind::Reported);
  EXPECT_TRUE(passed.error().error.is(Error::Kind::Invalid));
  const FolderRecord after = record();
  EXPECT_EQ(after.folder.state, "error");
  FolderProblem failed = FolderProblem::make("", "invalid", "retry");
  failed.message = passed.error().error.display();
  EXPECT_EQ(after.folder.problems, (std::vector{FolderProblem::make("old", "io", "retry"), failed}));
  EXPECT_EQ(timing_labels(),
            (std::vector<std::string>{"folder.load", "folder.complete", "folder.plan",
                                      "folder.pass"}));

  // The loop leaves a reported failure as the pass recorded it, once however often it is met.
  cycle();
  cycle();
  EXPECT_EQ(record().folder.problems, after.folder.problems);
  EXPECT_EQ(record().folder.state, "error");
  EXPECT_EQ(logged_lines("problem invalid").size(), 1u);
}

// A scan that fails at one entry stops the whole folder: the problem names the entry and the
// reason, shows once and is logged once, and goes with the next pass that scans.
TEST_F(FolderPassTest, AScanFailureShowsWhereAndWhyOnce) {
  add();
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / std::string("caf\xe9")) << "latin-1 name";
  FolderProblem failed = FolderProblem::make("sub/caf\uFFFD", "invalid", "retry");
  failed.message = "Folder contains a non-Unicode name";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto passed = whole_pass();
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, Pass::Kind::Reported);
    EXPECT_EQ(record().folder.state, "error");
    EXPECT_EQ(record().folder.problems, std::vector{failed});
  }
  EXPECT_EQ(logged_lines("problem").size(), 1u);
  EXPECT_EQ(logged_lines(": folder F1: problem invalid at \"sub/caf\uFFFD\": Folder contains a "
                         "non-Unicode name")
                .size(),
            1u);

  std::filesystem::rename(root / "sub" / std::string("caf\xe9"), root / "sub" / "cafe");
  auto passed = whole_pass();
  ASSERT_TRUE(passed) << passed.error().error.display();
  EXPECT_EQ(record().folder.state, "idle");
  EXPECT_TRUE(record().folder.problems.empty());
}

TEST_F(FolderPassTest, AHaltingExecutorEndsThePassWithItsWorkLeft) {
  add();
  write("a.txt", "alpha");
  set_on_timing([this](std::string_view label) {
    if (label != "folder.enqueue") return;
    devserver::Fault dropped;  // the connection closes before the answer's body
    dropped.status = 200;
    dropped.body = "{}";
    dropped.drop_at = 0;
    server->script_every(1, {dropped});
  });
  auto passed = whole_pass();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().kind, Pass::Kind::Reported);
  EXPECT_TRUE(passed.error().error.is_api("offline")) << passed.error().error.display();
  // The upload stays queued, its failure shown on the folder until a pass gets it through.
  FolderRecord r = record();
  EXPECT_EQ(r.folder.state, "error");
  EXPECT_EQ(r.folder.problems, (std::vector{FolderProblem::make("a.txt", "offline", "retry")}));
  EXPECT_EQ(r.folder.pending, 1u);
  EXPECT_FALSE(r.folder.last_synced);
  // The pass ended in its execution, and the whole pass was timed.
  const auto labels = timing_labels();
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[labels.size() - 2], "folder.execute");
  EXPECT_EQ(labels.back(), "folder.pass");

  set_on_timing({});
  server->clear_faults();
  auto resumed = whole_pass();
  ASSERT_TRUE(resumed) << resumed.error().error.display();
  EXPECT_EQ(resumed->state, "idle");
  EXPECT_TRUE(resumed->problems.empty());
  EXPECT_EQ(resumed->pending, 0u);
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));
}

TEST_F(FolderPassTest, NewLocalChangesMakeALongPassGiveWay) {
  add();
  write("a.txt", "alpha");
  set_on_timing([this](std::string_view label) {
    if (label != "folder.enqueue") return;
    steady.store(steady.load() + std::chrono::milliseconds(1501));
    engine->local_change_count.fetch_add(1);
  });
  auto passed = whole_pass();
  ASSERT_TRUE(passed) << passed.error().error.display();
  EXPECT_EQ(passed->state, "syncing");
  EXPECT_EQ(passed->pending, 1u);
  EXPECT_TRUE(remote_tree().empty()) << "the executor was not run";

  set_on_timing({});
  auto next = whole_pass();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->state, "idle");
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}}));
}

TEST_F(FolderPassTest, AnOperationThatFailsBecomesAProblem) {
  add();
  mkdir("e");
  refuse_folder_creates();
  auto passed = whole_pass();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().kind, Pass::Kind::Reported);
  EXPECT_TRUE(passed.error().error.is_api("bad_name")) << passed.error().error.display();
  EXPECT_EQ(passed.error().error.status(), 0);
  const FolderRecord r = record();
  EXPECT_EQ(r.folder.state, "error");
  EXPECT_EQ(codes(r.folder.problems), std::vector<std::string>{"bad_name"});
  EXPECT_EQ(r.folder.problems[0], FolderProblem::make("e", "bad_name", "retry"));
}

// An operation that the service refuses because the item changed there since the state it was
// planned on does not stay queued: it is given up, the engine is woken to pull, and the next
// pass plans against the drive as it is (the edit there wins over the deletion here).
TEST_F(FolderPassTest, AnOperationMeetingAChangeAtTheServiceIsPlannedAgain) {
  add();
  write("a.txt", "alpha");
  ASSERT_TRUE(whole_pass());
  remove("a.txt");
  remote_write("a.txt", "theirs");  // not pulled before the next pass

  server->clear_log();
  auto passed = run(folders::folder_pass(*engine, folder_id, tree));
  ASSERT_TRUE(passed) << passed.error().error.display();
  ASSERT_EQ(logged("POST", "/v1/drive/nodes/").size(), 1u) << "the deletion was sent once";
  EXPECT_EQ(passed->pending, 0u);
  EXPECT_TRUE(engine->main_wake.pending());
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "theirs"}}));

  auto next = whole_pass();
  ASSERT_TRUE(next) << next.error().error.display();
  EXPECT_EQ(next->state, "idle");
  EXPECT_EQ(local_tree(), (Tree{{"a.txt", "theirs"}}));
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "theirs"}}));
  EXPECT_EQ(engine->status().value().pending_ops, 0u);
}

// The same when the edit there was pulled while the deletion waited to be tried again (the
// service had failed it): the deletion hides its node, and giving it up used to leave the node
// hidden, so that no later pass saw the edit there and it never came down. Also when the user
// then deletes the file's folder here: the folder's deletion, planned while the file's own
// deletion still waited, took the file with it at the service, and the edit made there went to
// the drive's trash unseen; the folder's deletion now waits for the work queued below it, the
// edit comes down with its folder, and the rest of the folder goes. The folder histories showed
// both (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, AnEditThereMeetingADeletionThatWaitedComesDown) {
  struct Case {
    const char* name;
    Tree start;
    std::string file;          // deleted here, its deletion failed, then edited there
    std::string folder_after;  // deleted here once the edit there is pulled, if any
    Tree end;
  };
  const std::vector<Case> cases = {
      {"file alone", Tree{{"a.txt", "alpha"}}, "a.txt", "", Tree{{"a.txt", "theirs"}}},
      {"its folder deleted here next",
       Tree{{"d/", std::nullopt}, {"d/a.txt", "alpha"}, {"d/b.txt", "beta"}}, "d/a.txt", "d",
       Tree{{"d/", std::nullopt}, {"d/a.txt", "theirs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    for (const auto& [path, bytes] : c.start)
      if (bytes) write(path, *bytes);
    ASSERT_TRUE(whole_pass());
    remove(c.file);
    pass_while_unavailable();
    ASSERT_FALSE(logged("POST", "/v1/drive/nodes/").empty()) << "the deletion was tried";
    EXPECT_EQ(engine->status().value().pending_ops, 1u) << "the deletion waits";
    remote_write(c.file, "theirs");
    sync();  // the edit there is pulled while the deletion waits
    if (!c.folder_after.empty()) remove(c.folder_after);
    expect_at_rest(c.end);
  }
}

// The same deletion, tried again and refused for the edit there, and then the drive trashes the
// file too: the file is gone on both sides. Queuing the deletion had hidden the node, so the pull
// of the trash changed nothing in the store, and giving the deletion up showed the node again as
// last pulled: the pass took it for an edit there to bring down, whose content links the service
// answered "not_found" on every pass, and the folder never came to rest. The folder histories
// showed it (tests/folder_histories_test.cpp), with the file's folder renamed here meanwhile.
TEST_F(FolderPassTest, AFileTrashedThereAfterItsDeletionWasRefusedForAnEditThereStaysGone) {
  struct Case {
    const char* name;
    bool edit_pulled_first;  // the edit pulled before the deletion is refused for it, else after
    Tree start;
    std::string file;            // deleted here, its deletion failed, then edited there
    std::string folder_renamed;  // the file's folder renamed here with the deletion, if any
    std::string trashed;         // where the drive trashes the file once the deletion is refused
    Tree end;
  };
  const Tree beside{{"a.txt", "alpha"}, {"b.txt", "beta"}};
  const std::vector<Case> cases = {
      {"the edit pulled before the refusal", true, beside, "a.txt", "", "a.txt",
       Tree{{"b.txt", "beta"}}},
      {"the edit pulled after the refusal", false, beside, "a.txt", "", "a.txt",
       Tree{{"b.txt", "beta"}}},
      {"its folder renamed here", false,
       Tree{{"b.txt", "beta"}, {"d/a.txt", "alpha"}, {"d/c.txt", "gamma"}}, "d/a.txt", "e",
       "e/a.txt", Tree{{"b.txt", "beta"}, {"e/", std::nullopt}, {"e/c.txt", "gamma"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    put_local(c.start);
    ASSERT_TRUE(whole_pass());
    const std::string node = remote_id(c.file);
    ASSERT_TRUE(record().baseline.find(node));
    remove(c.file);
    if (!c.folder_renamed.empty()) rename("d", c.folder_renamed);
    pass_while_unavailable();
    EXPECT_EQ(engine->status().value().pending_ops, c.folder_renamed.empty() ? 1u : 2u)
        << "the deletion waits (with the rename)";
    remote_write(c.file, "theirs");
    if (c.edit_pulled_first) sync();
    server->clear_log();
    (void)run(engine->flush());
    const auto refused = logged("POST", "/v1/drive/nodes/" + node + "/trash");
    ASSERT_EQ(refused.size(), 1u) << "the deletion was tried again";
    EXPECT_EQ(refused[0].status, 409) << "refused for the edit there";
    if (!c.edit_pulled_first) sync();
    remote_remove(c.trashed);
    sync();  // the trash there is pulled while the refused deletion waits to be planned again
    expect_at_rest(c.end);
    EXPECT_FALSE(record().baseline.find(node)) << "the agreement on the file ended";
    EXPECT_EQ(codes(record().folder.problems), std::vector<std::string>{});
    EXPECT_TRUE(logged_lines("went to the Trash").empty());
  }
}

// The user deletes a folder here, and its deletion waits (the service failed it); the drive then
// moves another folder into the deleted one. Queuing the deletion hid the deleted folder in the
// store, so the moved folder, shown again by the change feed below it, lay outside the visible
// tree: the pass took it and its files for deleted at the drive and trashed them here, or, with
// enough files for the mass-delete guard and the user's answer "restore", uploaded them anew,
// while the drive kept them where it had moved them: the same files twice on both sides. The
// moved folder waits with the deletion, which the service refuses for it; the deleted folder
// comes back holding it, and nothing goes to the Trash. The folder histories showed it
// (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, AFolderTheDriveMovesIntoOneWhoseDeletionWaitsIsNoDeletionThere) {
  struct Case {
    const char* name;
    std::size_t others;  // further files, so that the moved ones reach the guard's threshold
  };
  const std::vector<Case> cases = {{"a few files", 0}, {"enough for the guard", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("B/old.txt", "old");
    Tree moved_tree{{"B/", std::nullopt}};
    for (int i = 0; i < 11; ++i) {
      const std::string name = "p" + std::to_string(i) + ".txt";
      write("P/" + name, "moved " + std::to_string(i));
      moved_tree["B/P/" + name] = "moved " + std::to_string(i);
    }
    moved_tree["B/P/"] = std::nullopt;
    for (std::size_t i = 0; i < c.others; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      write(name, "other " + std::to_string(i));
      moved_tree[name] = "other " + std::to_string(i);
    }
    ASSERT_TRUE(whole_pass());
    ASSERT_EQ(remote_tree(), local_tree());

    remove("B");
    pass_while_unavailable();
    ASSERT_EQ(engine->status().value().pending_ops, 1u) << "the deletion waits";

    remote_rename("P", "B/P");
    (void)whole_pass();
    const Folder after_move = record().folder;
    const auto warning =
        std::find_if(after_move.problems.begin(), after_move.problems.end(),
                     [](const FolderProblem& p) { return p.code == "mass_delete"; });
    EXPECT_EQ(warning, after_move.problems.end()) << "nothing was deleted at the drive";
    if (warning != after_move.problems.end()) {  // answered as the user of the history did
      ASSERT_TRUE(warning->token);
      ASSERT_TRUE(run(folders::folder_restore(*engine, folder_id, *warning->token)));
    }
    expect_at_rest(moved_tree);
    EXPECT_TRUE(logged_lines("went to the Trash").empty());
  }
}

// The drive deletes a file (alone, or with its folder) and the user edits the file here after
// the pass has read the folder and before it carries the deletion out: the agent program's
// histories met it with the agent and the user at work together, and the edit went to the
// Trash. The edit is kept and goes up; nothing goes to the Trash.
TEST_F(FolderPassTest, AnEditMadeWhileThePassAppliesADeletionAtTheDriveIsKept) {
  struct Case {
    const char* name;
    const char* file;
    const char* deleted_there;
  };
  const std::vector<Case> cases = {
      {"the file deleted there", "a.txt", "a.txt"},
      {"its folder deleted there", "F/a.txt", "F"},
  };
  const std::string edit = "edited here while the pass ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write(c.file, "alpha");
    write("b.txt", "beta");
    ASSERT_TRUE(whole_pass());
    remote_remove(c.deleted_there);
    bool edited = false;
    set_on_timing([&](std::string_view label) {
      if (label != "folder.guard" || std::exchange(edited, true)) return;
      write(c.file, edit);  // the folder read, the deletion not yet carried out
    });
    (void)whole_pass();
    set_on_timing({});
    ASSERT_TRUE(edited);
    EXPECT_TRUE(logged_lines("went to the Trash").empty());
    for (int i = 0; i < 3; ++i) (void)whole_pass();
    const Tree here = local_tree();
    EXPECT_EQ(here, remote_tree());
    EXPECT_EQ(std::count_if(here.begin(), here.end(), [&](const auto& e) { return e.second == edit; }),
              1);
    auto quiet = whole_pass();
    ASSERT_TRUE(quiet) << quiet.error().error.display();
    EXPECT_EQ(quiet->state, "idle");
  }
}

// A tree whose trash lets a save of the user land first, once: right before the trash moves the
// entry at `trashed`, `bytes` are written into the file at `saved` in place, or into a temporary
// sibling that then replaces it, as editors save.
class SavedAsTrashedTree final : public DelegatingTree {
 public:
  SavedAsTrashedTree(std::shared_ptr<const LocalTree> inner, std::string trashed, std::string saved,
                     std::string bytes, bool in_place)
      : DelegatingTree(std::move(inner)),
        trashed_(std::move(trashed)),
        saved_path_(std::move(saved)),
        bytes_(std::move(bytes)),
        in_place_(in_place) {}

  Result<void> trash(std::string_view rel) const override {
    if (rel == trashed_ && !saved_.exchange(true)) {
      const std::filesystem::path file = root() / saved_path_;
      const std::filesystem::path temp = in_place_ ? file : root() / ".save.tmp";
      std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes_;
      if (!in_place_) std::filesystem::rename(temp, file);
    }
    return DelegatingTree::trash(rel);
  }
  bool saved() const { return saved_.load(); }

 private:
  std::string trashed_;
  std::string saved_path_;
  std::string bytes_;
  bool in_place_;
  mutable std::atomic<bool> saved_{false};
};

// The drive deletes a file (replacing it by a folder), or a folder holding it, and the user saves
// the file here after the pass has checked it and before the trash moves it, which takes
// whatever the path holds by then: the agent program's histories met it (seed 1128), and the
// save went to the Trash. What the trash took comes back out of it: the file as a conflict copy
// that goes up, the folder to its place, where the rules for an edit below a folder deleted at
// the drive keep it. Nothing else comes back; the drive's folder comes down.
TEST_F(FolderPassTest, ASaveLandingAsTheTrashTakesWhatTheDriveDeletedIsKept) {
  const std::string edit = "saved here as the trash took it";
  const auto replaced = [this] {
    remote_remove("2024");
    remote_mkdir("2024");
    remote_write("2024/notes.md", "notes");
  };
  const Tree file_start{{"2024", "first"}, {"b.txt", "beta"}};
  const Tree file_end{{"2024/", std::nullopt},
                      {"2024/notes.md", "notes"},
                      {"2024 (conflict, Laptop, 7 Mar)", edit},
                      {"b.txt", "beta"}};
  const Tree folder_start{{"F/a.txt", "alpha"}, {"F/c.txt", "gamma"}, {"b.txt", "beta"}};
  const Tree folder_end{{"F (conflict, Laptop, 7 Mar)/", std::nullopt},
                        {"F (conflict, Laptop, 7 Mar)/a (conflict, Laptop, 7 Mar).txt", edit},
                        {"b.txt", "beta"}};
  struct Case {
    const char* name;
    Tree start;
    std::function<void()> at_drive;
    std::string trashed;  // the path whose trash lets the save land first
    std::string saved;
    bool in_place;
    Tree end;
  };
  const std::vector<Case> cases = {
      {"a file replaced there, saved in place", file_start, replaced, "2024", "2024", true,
       file_end},
      {"a file replaced there, saved over it", file_start, replaced, "2024", "2024", false,
       file_end},
      {"its folder deleted there, saved in place", folder_start, [this] { remote_remove("F"); },
       "F", "F/a.txt", true, folder_end},
      {"its folder deleted there, saved over it", folder_start, [this] { remote_remove("F"); }, "F",
       "F/a.txt", false, folder_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    put_local(c.start);
    ASSERT_TRUE(whole_pass());
    c.at_drive();
    const auto saving =
        std::make_shared<SavedAsTrashedTree>(tree, c.trashed, c.saved, edit, c.in_place);
    tree = saving;
    (void)whole_pass();
    ASSERT_TRUE(saving->saved());
    EXPECT_EQ(logged_lines("was saved as it went to the Trash, and ").size(), 1u);
    expect_at_rest(c.end);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TrashHome::data_home() /
                                                                           "Trash" / "files")) {
      if (entry.is_regular_file()) {
        EXPECT_NE(read_file(entry.path()), edit) << entry.path();
      }
    }
  }
}

// The drive changes a folder the user deleted here, after the pass that carries the deletion up
// has read the drive and before the deletion reaches it:
// - it moves another folder into it: the trash of the deleted folder took the moved one with it
//   at the service (with the edit made here and sent just before), and the next pass deleted it
//   here too: nobody deleted it, and it was found only in the trashes. The deletion is refused
//   for what it was not planned to take, and the deleted folder comes back holding the moved
//   one. The folder histories showed it (tests/folder_histories_test.cpp).
// - it renames it: the service refuses the deletion; the rename wins, and what the folder held
//   is deleted at the service as it was here. The files below, hidden when the deletion was
//   queued, stayed hidden, and the drive kept them while the folder took them for gone there.
//   So they did when the reading of the subtree that shows them again failed after the
//   refusal (the service unavailable, the answer lost): the deletion now waits for it and is
//   tried again. The folder histories showed it.
// - it edits a file in it: the trash took the edit with it, which nobody had seen. The
//   deletion is refused for the file changed since it was planned; the edit there wins over
//   the deletion here, as for a file deleted alone, and the folder comes back holding it.
// - it moves a folder out of it (and perhaps makes another in it): queuing the deletion hid
//   everything below the deleted folder in the store; the change feed showed the moved folder
//   again (it changed), but not what lay below it (unchanged there): those files stayed hidden
//   while the drive kept them, and the sides differed for good. Whether the deletion goes on or
//   is refused, what the drive moved out is shown again as the drive has it. The folder
//   histories showed it too.
TEST_F(FolderPassTest, AFolderDeletedHereThatTheDriveChangesBeforeTheDeletionReachesIt) {
  // B renamed to C; the reading of B's subtree that checks the deletion goes through, the one
  // after the refusal meets `fault`.
  const auto rename_then_fail_second_reading = [this](devserver::Fault fault) {
    remote_rename("B", "C");
    fault.skip = 1;
    server->script("GET", "/v1/drive/sync/snapshot", fault);
  };
  struct Case {
    const char* name;
    std::function<void()> drive_change;
    Tree at_rest;
  };
  const std::vector<Case> cases = {
      {"another folder moved into it", [this] { remote_rename("A", "B/A"); },
       Tree{{"B/", std::nullopt}, {"B/A/", std::nullopt}, {"B/A/f.txt", "edited here"}}},
      {"renamed", [this] { remote_rename("B", "C"); },
       Tree{{"A/", std::nullopt}, {"A/f.txt", "edited here"}, {"C/", std::nullopt}}},
      {"renamed, its subtree unavailable after the refusal",
       [&] {
         rename_then_fail_second_reading({.status = 503, .body = R"({"code":"unavailable"})"});
       },
       Tree{{"A/", std::nullopt}, {"A/f.txt", "edited here"}, {"C/", std::nullopt}}},
      {"renamed, the answer with its subtree lost after the refusal",
       [&] {
         rename_then_fail_second_reading({.status = 200, .body = R"({"nodes":[)", .drop_at = 4});
       },
       Tree{{"A/", std::nullopt}, {"A/f.txt", "edited here"}, {"C/", std::nullopt}}},
      {"a file in it edited", [this] { remote_write("B/old.txt", "edited there"); },
       Tree{{"A/", std::nullopt},
            {"A/f.txt", "edited here"},
            {"B/", std::nullopt},
            {"B/old.txt", "edited there"}}},
      {"a folder moved out of it", [this] { remote_rename("B/E", "E"); },
       Tree{{"A/", std::nullopt},
            {"A/f.txt", "edited here"},
            {"E/", std::nullopt},
            {"E/x.txt", "x"}}},
      {"a folder moved out of it, another made in it",
       [this] {
         remote_rename("B/E", "E");
         remote_mkdir("B/N");
       },
       Tree{{"A/", std::nullopt},
            {"A/f.txt", "edited here"},
            {"B/", std::nullopt},
            {"B/N/", std::nullopt},
            {"E/", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("B/old.txt", "old");
    write("B/E/x.txt", "x");
    write("A/f.txt", "alpha");
    ASSERT_TRUE(whole_pass());
    write("A/f.txt", "edited here");
    ASSERT_TRUE(whole_pass());
    ASSERT_EQ(remote_tree()["A/f.txt"], "edited here");
    remove("B");
    bool changed = false;
    set_on_timing([&](std::string_view label) {
      if (label != "folder.plan" || std::exchange(changed, true)) return;
      c.drive_change();  // the deletion planned, not yet sent
    });
    (void)whole_pass();
    set_on_timing({});
    ASSERT_TRUE(changed);
    expect_at_rest(c.at_rest);
  }
}

// The user moves a file into a folder that the drive trashes meanwhile: the move is refused with
// "not_found" (its destination is gone, the file is not) and planned again. The pull of the
// trash used to hide the file with the folder, because the queued move placed it there in the
// store: the file stayed hidden while the drive kept it where it was, and the next pass deleted
// its local copy. Whether the trash is pulled after the move was refused or before it is sent,
// the move is given up and the file stays on both sides where the drive has it. The folder
// histories showed it (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, AFileMovedHereIntoAFolderTrashedThereIsKept) {
  struct Case {
    const char* name;
    bool pulled_first;  // the trash is pulled before the move is sent, else once it was refused
    const char* to;     // where the user moves the file: into D, or into a new folder in D
  };
  const Case cases[] = {{"refused, then the trash pulled", false, "D/a.txt"},
                        {"the trash pulled, then refused", true, "D/a.txt"},
                        {"into a new folder made in it", false, "D/N/a.txt"}};
  const std::string kept = "D (conflict, Laptop, 7 Mar)/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("a.txt", "alpha");
    mkdir("D");
    ASSERT_TRUE(whole_pass());
    rename("a.txt", c.to);
    // The pass gives way once the move is queued: it is not sent.
    set_on_timing([this](std::string_view label) {
      if (label != "folder.enqueue") return;
      steady.store(steady.load() + std::chrono::milliseconds(1501));
      engine->local_change_count.fetch_add(1);
    });
    (void)whole_pass();
    set_on_timing({});
    ASSERT_TRUE(logged("PATCH", "/v1/drive/nodes/").empty()) << "the move was not sent";
    remote_remove("D");
    if (c.pulled_first) sync();
    EXPECT_FALSE(run(engine->flush()));
    std::size_t refused = 0;
    for (const auto& r : server->requests()) refused += r.status == 404;
    ASSERT_GE(refused, 1u) << "the move, or the new folder it goes into, was refused";
    EXPECT_EQ(local_tree()[c.to], "alpha");
    if (!c.pulled_first) sync();
    EXPECT_TRUE(engine->db()->record(remote_id("a.txt")).value()->visible)
        << "the drive still has the file where it was";
    // The file stays where the drive has it; the folders the user moved it into, gone there,
    // are kept here under a conflict name.
    Tree expected = {{kept, kDir}, {"a.txt", "alpha"}};
    if (std::string_view(c.to) == "D/N/a.txt") expected[kept + "N/"] = kDir;
    expect_at_rest(expected);
  }
}

// A backup folder deletes at the drive only what it agreed on. The drive edits a file while the
// user renames or moves it here: the backup carries the rename and leaves the edit to the drive.
// Its completion agreed on the node as the rename left it, edit and all, and the user's later
// deletion of the file trashed the edit made there. The folder histories showed it
// (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, ABackupRenameCarriedUpAgreesOnNoEditMadeAtTheDrive) {
  struct Case {
    const char* name;
    const char* to;
  };
  const Case cases[] = {{"renamed", "b.txt"}, {"moved", "D/a.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add(FolderOptions{.direction = Direction::Backup});
    write("a.txt", "mine");
    mkdir("D");
    ASSERT_TRUE(whole_pass());
    remote_write("a.txt", "theirs");
    rename("a.txt", c.to);
    ASSERT_TRUE(whole_pass());
    ASSERT_EQ(remote_tree()[c.to], "theirs") << "the rename went up, the edit stayed";
    remove(c.to);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(whole_pass());
    EXPECT_EQ(remote_tree(), (Tree{{"D/", std::nullopt}, {c.to, "theirs"}}));
    EXPECT_EQ(engine->status().value().pending_ops, 0u);
  }
}

// A local edit whose upload the service refused (it failed, its operation kept to try again),
// then the file trashed at the service: once the upload is tried again and planned anew, the
// drive's trash stands, and the edit goes up as a new file (two-way: beside the deleted one, as
// its conflict copy). The trash used to be forgotten when the operation was dropped: the file
// showed again as it was, every pass uploaded the edit into the trashed file in vain, and the
// edit never reached the drive. The folder histories showed it (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, AnEditOfAFileTrashedThereWhileItsUploadFailedGoesUpAsNew) {
  for (const Direction direction : {Direction::TwoWay, Direction::Backup}) {
    SCOPED_TRACE(direction_name(direction));
    restart();
    FolderOptions options;
    options.direction = direction;
    add(options);
    write("a.txt", "alpha");
    write("d/b.txt", "beta");
    ASSERT_TRUE(whole_pass());
    write("a.txt", "alpha, edited here");
    sync();
    devserver::Fault refused;
    refused.status = 500;
    refused.body = R"({"code":"internal"})";
    server->script_every(1, {refused});
    EXPECT_FALSE(run(folders::folder_pass(*engine, folder_id, tree)));
    server->clear_faults();
    remote_remove("a.txt");
    for (int i = 0; i < 3; ++i) (void)whole_pass();
    const std::string name =
        direction == Direction::TwoWay ? "a (conflict, Laptop, 7 Mar).txt" : "a.txt";
    const Tree expected = {{name, "alpha, edited here"}, {"d/", kDir}, {"d/b.txt", "beta"}};
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(local_tree(), expected);
    server->clear_log();
    auto quiet = whole_pass();
    ASSERT_TRUE(quiet) << quiet.error().error.display();
    EXPECT_EQ(quiet->state, "idle");
    EXPECT_TRUE(logged("POST", "/v1/drive/uploads").empty()) << "nothing is sent any more";
  }
}

// A folder trashed at the service while a file below it, whose upload an earlier pass queued,
// was edited here: the file's name follows from whether its upload reached the service, never
// from whether this agent learnt of that before the pass. Made there, the file was an item of
// the trashed folder and gets its conflict name inside the folder's conflict copy; never sent,
// it is a new file of that copy and keeps its name.
TEST_F(FolderPassTest, AFolderTrashedThereMeetsAnEditOfAFileOnItsWayUp) {
  struct Case {
    const char* name;
    bool made_there;  // the upload reached the service, its answer did not reach the agent
    std::string name_inside;
  };
  const Case cases[] = {
      {"made there", true, "b (conflict, Laptop, 7 Mar).txt"},
      {"never sent", false, "b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    write("a.txt", "alpha");
    mkdir("d");
    ASSERT_TRUE(whole_pass());
    write("d/b.txt", "beta");
    if (c.made_there) {
      // The commit is refused once, and the upload waits at its commit for the next attempt.
      devserver::Fault refused;
      refused.status = 503;
      refused.body = R"({"code":"unavailable"})";
      server->script("POST", "/v1/drive/uploads/commit", refused);
    } else {
      // The pass gives way before it runs the executor: the upload was never sent.
      set_on_timing([this](std::string_view label) {
        if (label != "folder.enqueue") return;
        steady.store(steady.load() + std::chrono::milliseconds(1501));
        engine->local_change_count.fetch_add(1);
      });
    }
    (void)whole_pass();
    const auto effects = folders::folder_effects(*engine, folder_id).value();
    ASSERT_EQ(effects.size(), 1u) << "the upload of d/b.txt is still queued";
    if (c.made_there) {
      // The service made the file under the upload's operation id, the answer was lost: the
      // next attempt is answered with that file.
      const std::string parent = remote_id("d");
      server->with_drive([&](devserver::Drive& d) {
        devserver::Drive::Create made;
        made.op_id = effects[0].op_id;
        EXPECT_TRUE(
            d.create_file(parent, "b.txt", devserver::SharedBytes(std::string("beta")), made));
      });
    }
    set_on_timing({});

    remote_remove("d");
    write("d/b.txt", "beta, mine");
    const std::string copy = "d (conflict, Laptop, 7 Mar)";
    const Tree expected = {
        {"a.txt", "alpha"}, {copy + "/", kDir}, {copy + "/" + c.name_inside, "beta, mine"}};
    // The first pass settles the upload and leaves the folder to the next one, which it wakes.
    auto first = whole_pass();
    ASSERT_TRUE(first) << first.error().error.display();
    EXPECT_TRUE(local_tree().contains("d/b.txt"));
    EXPECT_EQ(engine->folder_wake.pending(), !c.made_there) << "woken unless the upload failed";
    EXPECT_TRUE(folders::folder_effects(*engine, folder_id).value().empty());
    auto next = whole_pass();
    ASSERT_TRUE(next) << next.error().error.display();
    EXPECT_EQ(local_tree(), expected);
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(record().folder.state, "idle");
    EXPECT_EQ(engine->status().value().pending_ops, 0u);
  }
}

// A pass of several journal batches: the executor takes up each batch once it is committed
// while the later ones are still being spooled; a refused copy in a later batch is reported as
// in a pass of one batch; a halt stops the journaling before the next batch. Each case acts
// from the timing hook, on the thread that timed the label, with the batches spooled so far; a
// hook that waits for the executor waits on what the labels and the service show.
TEST_F(FolderPassTest, TheExecutorTakesUpEachJournalBatchWhileTheLaterOnesAreSpooled) {
  std::mutex mu;
  std::condition_variable labelled;
  std::size_t spooled = 0;  // "folder.spool" labels: batches spooled
  std::size_t runs = 0;     // executor runs of the pass that ended
  bool waits_met = true;    // every wait of a hook ended with what it waited for
  const auto stored = [this] {
    return server->with_drive([&](devserver::Drive& d) { return d.children(mirror).size(); });
  };
  // Called by a hook: holds its thread until `met` (at most a minute, then records the failure).
  const auto hold_until = [&](const std::function<bool()>& met) {
    std::unique_lock lock(mu);
    if (!labelled.wait_for(lock, std::chrono::minutes(1), met)) waits_met = false;
  };
  const auto file = [](std::size_t i) {
    std::string name = std::to_string(i);
    return "f" + std::string(3 - name.size(), '0') + name;
  };
  const std::string not_regular =
      Error::invalid("Only regular files can be uploaded").client_code();
  // Once the pass has planned, the file at `path` becomes a folder: its copy is refused.
  const auto no_longer_a_file = [this](std::string path) {
    return [this, path](std::string_view label, std::size_t) {
      if (label != "folder.plan") return;
      remove(path);
      mkdir(path);
    };
  };

  struct Case {
    const char* name;
    std::size_t files;
    std::function<void(std::string_view label, std::size_t spooled)> act;
    std::optional<std::string> fails;  // the code the pass ends with
    std::size_t spools;                // batches spooled
    std::size_t uploaded;              // files at the service after the pass
    std::size_t pending;               // operations left queued
    std::set<std::string> codes;       // of the folder's problems
    std::optional<std::string> refused;
  };
  // Three batches: the first, one later batch and the rest.
  constexpr std::size_t three = folders::kJournalBatch + folders::kJournalLaterBatch + 88;
  const std::vector<Case> cases = {
      {"the first batch is uploaded before the last one is journaled",
       600,
       [&](std::string_view label, std::size_t n) {
         if (label == "folder.spool" && n == 2) {
           hold_until([&] { return stored() >= folders::kJournalBatch; });
         }
       },
       std::nullopt,
       2,
       600,
       0,
       {},
       std::nullopt},
      {"a refused copy in a pass of one batch",
       3,
       no_longer_a_file("f002"),
       std::nullopt,
       1,
       2,
       0,
       {not_regular},
       "f002"},
      {"a refused copy in the last of two batches",
       600,
       no_longer_a_file("f599"),
       std::nullopt,
       2,
       599,
       0,
       {not_regular},
       "f599"},
      {"a halt stops the journaling before the next batch",
       three,
       [&](std::string_view label, std::size_t n) {
         if (label != "folder.spool") return;
         if (n == 1) {
           devserver::Fault dropped;  // the connection closes before the answer's body
           dropped.status = 200;
           dropped.body = "{}";
           dropped.drop_at = 0;
           server->script_every(1, {dropped});
         } else if (n == 2) {
           hold_until([&] { return runs > 0; });  // the halted run has ended
         }
       },
       "offline",
       2,
       0,
       folders::kJournalBatch + folders::kJournalLaterBatch,
       {"offline"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    for (std::size_t i = 0; i < c.files; ++i) write(file(i), "bytes of " + file(i));
    {
      std::lock_guard lock(mu);
      spooled = 0;
      runs = 0;
      waits_met = true;
    }
    set_on_timing([&](std::string_view label) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mu);
        if (label == "folder.spool") n = ++spooled;
        if (label == "executor.run") ++runs;
      }
      labelled.notify_all();
      c.act(label, n);
    });
    auto passed = whole_pass();
    set_on_timing({});
    server->clear_faults();
    if (c.fails) {
      ASSERT_FALSE(passed);
      EXPECT_TRUE(passed.error().error.is_api(*c.fails)) << passed.error().error.display();
    } else {
      ASSERT_TRUE(passed) << passed.error().error.display();
    }
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(waits_met);
      EXPECT_EQ(spooled, c.spools);
    }
    EXPECT_EQ(stored(), c.uploaded);
    const FolderRecord r = record();
    EXPECT_EQ(r.folder.pending, c.pending);
    EXPECT_EQ(folders::folder_effects(*engine, folder_id).value().size(), c.pending);
    std::set<std::string> codes;
    for (const auto& p : r.folder.problems) codes.insert(p.code);
    EXPECT_EQ(codes, c.codes);
    if (c.refused) {
      FolderProblem refused = FolderProblem::make(*c.refused, not_regular, "retry");
      refused.message = "Only regular files can be uploaded";
      EXPECT_EQ(r.folder.problems, std::vector{refused});
    }
    // Every copy in the spool belongs to a queued operation, once the finished ones' copies,
    // removed in the background, are gone.
    engine->spool_removals().settle();
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(engine->spool_dir())) {
      copies += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(copies, c.pending);

    // The next pass brings the folder in step, whatever this one left.
    auto next = whole_pass();
    ASSERT_TRUE(next) << next.error().error.display();
    EXPECT_EQ(next->state, "idle");
    EXPECT_EQ(next->pending, 0u);
    EXPECT_EQ(stored(), c.files);
  }
}

// The copies of the operations a pass finishes stay on disk until its execution has ended,
// those finished after the journaling as well, and then go: removing them would slow the
// flushes of the commits still to come. Seen at the end of the pass's last executor run.
TEST_F(FolderPassTest, APassRemovesTheCopiesOfWhatItFinishedOnceItsExecutionHasEnded) {
  struct Case {
    const char* name;
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"one journal batch, executed after the journaling", 3},
      {"two journal batches, the last executed after the journaling", folders::kJournalBatch + 44},
  };
  const auto copies = [this] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(engine->spool_dir())) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    add();
    for (std::size_t i = 0; i < c.files; ++i) {
      write("f" + std::to_string(i), "bytes " + std::to_string(i));
    }
    std::mutex seen_mu;
    std::size_t waiting = 0;  // copies waiting for removal at the end of the last executor run
    std::size_t on_disk = 0;  // copies in the spool then
    set_on_timing([&](std::string_view label) {
      if (label != "executor.run") return;
      std::lock_guard lock(seen_mu);
      waiting = engine->spool_removals().waiting();
      on_disk = copies();
    });
    auto passed = whole_pass();
    set_on_timing({});
    ASSERT_TRUE(passed) << passed.error().error.display();
    EXPECT_EQ(passed->pending, 0u);
    {
      std::lock_guard lock(seen_mu);
      EXPECT_EQ(waiting, c.files);
      EXPECT_EQ(on_disk, c.files);
    }
    engine->spool_removals().settle();
    EXPECT_EQ(engine->spool_removals().waiting(), 0u);
    EXPECT_EQ(copies(), 0u);
  }
}

// A pass stopped from outside while its journaling is under way: the journaling works on the
// engine, so a pass cancelled (once, then again while it waits) ends only after the journaling
// has, and a pass whose frames are destroyed with their io_context leaves the journaling holding
// the engine until it ends. The journaling is held in its first batch's spool step; what it
// committed is uploaded by the next pass.
TEST_F(FolderPassTest, APassStoppedWhileJournalingNeverLeavesTheJournalingBehind) {
  enum class Stop { CancelledTwice, ContextDestroyed };
  for (const Stop how : {Stop::CancelledTwice, Stop::ContextDestroyed}) {
    SCOPED_TRACE(how == Stop::CancelledTwice ? "cancelled twice" : "context destroyed");
    restart();
    add();
    write("a.txt", "alpha");
    write("b.txt", "beta");
    sync();

    auto io = std::make_unique<asio::io_context>();
    auto keep = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io->get_executor());
    std::mutex mu;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    set_on_timing([&, ex = io->get_executor()](std::string_view label) {
      if (label != "folder.spool") return;
      std::unique_lock lock(mu);
      held = true;
      asio::post(ex, [] {});  // wakes the test's run_one
      changed.wait(lock, [&] { return released; });
    });
    const auto release = [&] {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      changed.notify_all();
    };
    const auto is_held = [&] {
      std::lock_guard lock(mu);
      return held;
    };

    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(
        *io, folders::folder_pass(*engine, folder_id, tree),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, folders::PassResult) { ended = e; }));
    while (!is_held() && !ended) io->run_one();
    ASSERT_TRUE(is_held());

    if (how == Stop::CancelledTwice) {
      for (int i = 0; i < 2; ++i) {
        cancel.emit(asio::cancellation_type::terminal);
        io->poll();
        EXPECT_FALSE(ended) << "the pass ended while its journaling was held";
      }
      release();
      while (!ended) io->run_one();
      ASSERT_TRUE(*ended);
      try {
        std::rethrow_exception(*ended);
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
    } else {
      keep.reset();
      io.reset();  // destroys the suspended pass
      EXPECT_FALSE(ended);
      const std::weak_ptr<Engine> weak = engine;
      engine.reset();
      EXPECT_FALSE(weak.expired()) << "the journaling no longer holds the engine";
      release();
      while (!weak.expired()) std::this_thread::yield();
      open_engine();
    }
    set_on_timing({});
    keep.reset();
    io.reset();

    auto next = whole_pass();
    ASSERT_TRUE(next) << next.error().error.display();
    EXPECT_EQ(next->pending, 0u);
    EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  }
}

// A pass stopped while it downloads: a file it has already put in place is an agreed item of
// the folder from then on. It was forgotten, so a file the user renamed before the next pass
// was taken for a file of their own: the drive's file came down again beside it and the
// renamed one went up as new, the bytes twice on both sides. The folder histories showed it
// (tests/folder_histories_test.cpp). One download is held at the service until the other is
// in place; the pass is stopped then.
TEST_F(FolderPassTest, AFilePutInPlaceByAPassStoppedDuringItsDownloadsIsAgreed) {
  add();
  remote_write("a.txt", "alpha");
  remote_write("b.txt", "beta, the larger file");
  // The links are asked for small files first: the second is b.txt's.
  devserver::Fault held;
  held.stall_before = devserver::Millis(60'000);
  server->script("GET", "/transfer/content/c2", held);
  sync();

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io, folders::folder_pass(*engine, folder_id, tree),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, folders::PassResult) { ended = e; }));
  const auto b_asked = [&] { return !logged("GET", "/transfer/content/c2").empty(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && !(std::filesystem::exists(at("a.txt")) && b_asked()) &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ended) << "the pass ended before it was stopped";
  ASSERT_TRUE(std::filesystem::exists(at("a.txt")) && b_asked());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(ended && *ended) << "the stopped pass ended without its stop";
  EXPECT_FALSE(std::filesystem::exists(at("b.txt")));

  rename("a.txt", "c.txt");
  ASSERT_NO_FATAL_FAILURE(cycle());
  ASSERT_TRUE(run(engine->flush()));
  ASSERT_NO_FATAL_FAILURE(cycle());
  const Tree both = {{"b.txt", "beta, the larger file"}, {"c.txt", "alpha"}};
  EXPECT_EQ(local_tree(), both);
  EXPECT_EQ(remote_tree(), both);
}

// The name the service gives the conflict copy of a.txt.
constexpr const char* kConflictCopy = "a (conflict copy).txt";

// A backup folder whose a.txt, edited here and at the drive at once, is agreed with the service's
// conflict copy of it, which holds "mine, edited"; the drive's a.txt holds "theirs".
void agree_with_conflict_copy(FolderPassTest& t) {
  t.add(FolderOptions{.direction = Direction::Backup});
  t.write("a.txt", "mine");
  ASSERT_TRUE(t.whole_pass());
  t.remote_write("a.txt", "theirs");
  t.write("a.txt", "mine, edited");
  ASSERT_TRUE(t.whole_pass());
  ASSERT_EQ(t.remote_tree(), (Tree{{"a.txt", "theirs"}, {kConflictCopy, "mine, edited"}}));
}

// A backup folder whose edit the service kept as a conflict copy (the drive edited the file too)
// agrees the local file with that copy, under the copy's name. Later edits go into the copy while
// the drive's file keeps its name; they were refused as a move onto that file's name. When the
// drive's user moves the copy away (and gives it a name another item holds here), the next edit
// brings it back under the name it was agreed on; it used to come back under the drive's new
// name, which the service refused after the bytes had gone in, and the edit went up again as a
// second copy: the same bytes twice on the drive. The folder histories showed it
// (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, ABackupFileAgreedWithItsConflictCopyTakesLaterEdits) {
  ASSERT_NO_FATAL_FAILURE(agree_with_conflict_copy(*this));
  const std::string copy = kConflictCopy;

  write("a.txt", "mine, edited again");
  auto again = whole_pass();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->problems.empty()) << codes(again->problems)[0];
  EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "theirs"}, {copy, "mine, edited again"}}));

  remote_mkdir("D");
  remote_rename(copy, "D/x.txt");
  remote_write("x.txt", "other");
  write("a.txt", "mine, a third time");
  for (int i = 0; i < 2; ++i) {
    auto passed = whole_pass();
    ASSERT_TRUE(passed);
    EXPECT_TRUE(passed->problems.empty()) << codes(passed->problems)[0];
  }
  EXPECT_EQ(
      remote_tree(),
      (Tree{{"D/", kDir}, {"a.txt", "theirs"}, {copy, "mine, a third time"}, {"x.txt", "other"}}));
  EXPECT_EQ(local_tree(), (Tree{{"a.txt", "mine, a third time"}}));
  EXPECT_EQ(engine->status().value().pending_ops, 0u);
}

// A backup file agreed with the service's conflict copy of it, saved anew here (a new inode, as
// editors save): found only by its path, it was also taken for the drive's own file of that name,
// which this folder never took, and the edit went into both: the same bytes twice on the drive.
// It goes into the copy alone, kept or renamed there by the drive's user. The folder histories
// showed it (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, ABackupFileSavedAnewGoesIntoItsConflictCopyAlone) {
  const std::string copy = kConflictCopy;
  struct Case {
    const char* name;
    std::string copy_at;  // where the drive's user leaves the copy
  };
  const Case cases[] = {
      {"the copy kept", copy},
      {"the copy renamed in place", "diary.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(agree_with_conflict_copy(*this));
    if (c.copy_at != copy) remote_rename(copy, c.copy_at);

    write("a.txt.part", "mine, saved anew");
    rename("a.txt.part", "a.txt");
    for (int i = 0; i < 2; ++i) {
      auto passed = whole_pass();
      ASSERT_TRUE(passed);
      EXPECT_TRUE(passed->problems.empty()) << codes(passed->problems)[0];
    }
    EXPECT_EQ(remote_tree(), (Tree{{"a.txt", "theirs"}, {c.copy_at, "mine, saved anew"}}));
    EXPECT_EQ(local_tree(), (Tree{{"a.txt", "mine, saved anew"}}));
    EXPECT_EQ(engine->status().value().pending_ops, 0u);
  }
}

// Two-way: the user moves a file out of a folder and deletes the folder, while the drive moves
// the same file elsewhere in its own way. The folder's deletion at the drive took the file with
// it in the plan (agreed below the folder, though the drive no longer held it there): the file
// was passed over, its local move went up as a new file, and the drive's file came down again,
// so its bytes were twice on both sides. The folder histories showed it
// (tests/folder_histories_test.cpp).
TEST_F(FolderPassTest, AFileTheDriveMovedOutOfAFolderDeletedHereIsNoPartOfTheDeletion) {
  add();
  write("A/sub/f.txt", "moved on both sides");
  mkdir("B");
  ASSERT_TRUE(whole_pass());
  remote_rename("A/sub/f.txt", "A/g.txt");
  rename("A/sub/f.txt", "B/f.txt");
  remove("A/sub");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(whole_pass());
  const Tree here = local_tree();
  EXPECT_EQ(here, remote_tree());
  EXPECT_FALSE(here.contains("A/sub/"));
  std::vector<std::string> plain;
  for (const auto& [path, bytes] : here)
    if (bytes == "moved on both sides" && path.find("(conflict") == std::string::npos)
      plain.push_back(path);
  EXPECT_EQ(plain.size(), 1u) << ::testing::PrintToString(plain);
  EXPECT_EQ(engine->status().value().pending_ops, 0u);
}

}  // namespace
}  // namespace noreth::testing
