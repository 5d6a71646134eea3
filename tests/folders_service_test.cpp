// Mirrored folders against the local drive service: registration, reports and their spacing, a
// device the service removed, folders made unavailable, and removal with the drive copy kept or
// trashed.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/lifecycle.hpp"
#include "agent/core/folders/registration.hpp"
#include "agent/core/records/requests.hpp"
#include "tests/drive_fixture.hpp"

namespace noreth::testing {
namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// The removal test replaces the last character with its case number, so that case 1 queues an
// operation whose id ends in "4a51" and case 2 one ending in "4a52". Ids stay distinct and of the
// same length only while the case number has one digit.
constexpr const char* kOp = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Each test drives one engine against the local service and judges it from three sides: the record
// read back from the engine, the engine's meta values, and the requests the server logged. Time
// moves only through `advance`, so the spacing of reports can be tested without waiting.
class FolderServiceTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    EngineConfig config(dir / "agent", "acct", "space");
    config.device_name = "Laptop";
    // The engine calls this lambda for its time, and the lambda reads a member of the fixture, so
    // the engine must not outlive the test object.
    config.steady_clock = [this] { return steady.load(); };
    auto opened = folders::open_engine(std::move(config), api);
    ASSERT_TRUE(opened) << opened.error().display();
    engine = std::move(*opened);
  }
  void TearDown() override {
    // The engine goes first because it was opened over the directory and the api that the base
    // fixture set up.
    engine.reset();
    DriveTest::TearDown();
  }

  // Builds the record in memory only: nothing is saved, registered or created on disk. The path
  // follows from the id, so two folders of one test need different ids.
  FolderRecord make(std::string id, std::string label = "Docs") {
    FolderRecord r;
    r.folder.id = std::move(id);
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = (dir / r.folder.id).string();
    r.folder.label = std::move(label);
    r.folder.state = "scanning";
    r.root_identity = "Inode { device_id: 1, inode_number: 1 }";
    return r;
  }
  // A record registered with the service and saved.
  FolderRecord registered(std::string id, std::string label = "Docs") {
    FolderRecord r = make(std::move(id), std::move(label));
    auto done = run(folders::register_folder(*engine, r));
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot stand in a
    // function that returns a record. After a failed registration the helper therefore goes on and
    // saves the record anyway.
    EXPECT_TRUE(done) << done.error().display();
    EXPECT_TRUE(folders::save_folder(*engine, r));
    return r;
  }
  // Reads the record afresh, so that a test sees what the engine stored and not the copy it passed
  // in.
  FolderRecord load(const std::string& id) { return folders::folder_record(*engine, id).value(); }
  std::optional<std::string> meta(const std::string& key) {
    return engine->db()->meta(key).value();
  }
  // Matches by prefix: "/v1/drive/devices/" gathers the requests of all folders, while a folder's
  // full path narrows them to that folder. The log adds up until `clear_log`, so counts are totals
  // since then.
  std::vector<devserver::LoggedRequest> logged(const std::string& method,
                                               const std::string& prefix) {
    std::vector<devserver::LoggedRequest> out;
    for (auto& r : server->requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Empty while the engine holds no device id, so a path built from it is of use only after a
  // registration.
  std::string device() { return meta("device_id").value_or(""); }
  void advance(std::chrono::seconds by) { steady.store(steady.load() + by); }
  // Removes the device at the service alone. The engine still holds its device id and learns of
  // the removal from the answer to its next request.
  void remove_device() {
    ASSERT_TRUE(server->with_state(
        [&](devserver::State& s) { return s.device_folders.remove_device(s.drive, device()); }));
  }

  // Declared before `engine`, since members are destroyed in reverse order and the engine reads
  // this clock.
  std::atomic<SteadyTime> steady{SteadyTime(std::chrono::hours(1))};
  std::shared_ptr<Engine> engine;
};

TEST_F(FolderServiceTest, RegistrationBindsTheFolderToItsDriveFolder) {
  const std::string existing = server->with_drive(
      [](devserver::Drive& d) { return d.create_folder("root", "Existing")->id; });
  struct Case {
    const char* name;
    std::optional<std::string> node_id;
    std::optional<std::string> parent_id;
    std::string parent;  // of the bound folder; empty: the device's top folder
  };
  const Case cases[] = {
      {"a new folder of the device", std::nullopt, std::nullopt, ""},
      {"an existing drive folder", existing, std::nullopt, "root"},
      {"a new folder under a chosen parent", std::nullopt, existing, existing},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderRecord r = make("f" + std::to_string(++n), "Docs");
    r.node_id = c.node_id;
    r.parent_id = c.parent_id;
    // Taken before the call, because registering changes the record (`registered`, `drive_node`);
    // this is the body the request must have carried.
    const json body = folders::registration_body(r);
    server->clear_log();
    auto done = run(folders::register_folder(*engine, r));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(r.registered);

    // The device id is read only now: in the first case nothing has registered the device yet, so
    // registering the folder must do that as well.
    auto posts = logged("POST", "/v1/drive/devices/" + device() + "/folders");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].body), body);
    // The folder's own id serves as the operation id, so registering the same record again would
    // send the same one.
    EXPECT_EQ(body["op_id"], r.folder.id);
    EXPECT_EQ(body["kind"], "synced");
    EXPECT_EQ(body["localPath"], r.folder.path);

    auto bound =
        server->with_drive([&](devserver::Drive& d) { return d.node(r.folder.drive_node); });
    ASSERT_TRUE(bound);
    if (c.node_id) {
      EXPECT_EQ(bound->id, *c.node_id);
    }
    // The id of the device's top folder is not known beforehand, so that folder is recognised by
    // the device id it carries.
    if (c.parent.empty()) {
      auto top = server->with_drive([&](devserver::Drive& d) { return d.node(bound->parent); });
      EXPECT_EQ(top->device_id, device());
    } else {
      EXPECT_EQ(bound->parent, c.parent);
    }
    // The answer's node is stored.
    auto stored = engine->db()->record(r.folder.drive_node).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->remote.name, bound->name);
  }
}

TEST_F(FolderServiceTest, RegistrationReadsTheAnswerStrictly) {
  // The device is registered first because the scripted path contains its id, which would
  // otherwise be empty.
  ASSERT_TRUE(run(engine->register_device()));
  const std::string path = "/v1/drive/devices/" + device() + "/folders";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<Error> error;
    std::string drive_node;  // afterwards
    // False in all five cases, as none of these answers holds a node that reads.
    bool node_row;
  };
  const Case cases[] = {
      {"folder id without node", R"({"folder":{"nodeId":"n-x"}})", std::nullopt, "n-x", false},
      {"null node", R"({"folder":{"nodeId":"n-y"},"node":null})", std::nullopt, "n-y", false},
      {"node id a number", R"({"folder":{"nodeId":7}})", Error::invalid("Folder nodeId"), "before",
       false},
      {"no folder", R"({"node":null})", Error::invalid("Folder nodeId"), "before", false},
      {"a node that does not read", R"({"folder":{"nodeId":"n-z"},"node":{"id":5}})", std::nullopt,
       "n-z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Fault fault;
    // With status 200 the scripted fault acts as a successful answer, which leaves only the
    // reading of its body to decide the outcome.
    fault.status = 200;
    fault.body = c.answer;
    server->script("POST", path, fault);
    FolderRecord r = make("f1");
    r.folder.drive_node = "before";
    auto done = run(folders::register_folder(*engine, r));
    // This case is found by its name, so the text here and in the table must change together. Its
    // `error` column is empty although the call fails: the folder's node id is already taken over
    // ("n-z") when the node proves unreadable, yet the folder does not count as registered.
    if (std::string_view(c.name) == "a node that does not read") {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), Error::api("invalid_response", 200));
      EXPECT_FALSE(r.registered);
    } else if (c.error) {
      EXPECT_EQ(done, Result<void>(fail(*c.error)));
      EXPECT_FALSE(r.registered);
    } else {
      EXPECT_TRUE(done);
      EXPECT_TRUE(r.registered);
    }
    EXPECT_EQ(r.folder.drive_node, c.drive_node);
    EXPECT_EQ(engine->db()->record(c.drive_node).value().has_value(), c.node_row);
  }
}

TEST_F(FolderServiceTest, ReportsOfAFolderAreAtLeastThirtySecondsApart) {
  FolderRecord a = registered("fa", "A");
  FolderRecord b = registered("fb", "B");
  a.folder.files = 3;
  a.folder.bytes = 30;
  a.folder.pending = 1;
  a.folder.state = "idle";
  a.folder.last_synced = "2024-05-01T10:00:00Z";
  a.folder.problems = {FolderProblem::make("x", "skipped_temp"),
                       FolderProblem::make("y", "name_conflict", "rename")};
  const std::string a_path = "/v1/drive/devices/" + device() + "/folders/fa";
  // The log is not cleared in this test, so these counts, like the columns of the steps below, are
  // running totals.
  auto reports = [&](const std::string& path) { return logged("PATCH", path).size(); };

  // Goes out at once although the clock has not moved since the registration: registering does not
  // start the spacing.
  ASSERT_TRUE(run(folders::report_folder(*engine, a.folder)));  // t = 0
  ASSERT_EQ(reports(a_path), 1u);
  // The folder has two problems and the report must say 1, so the number sent is not simply the
  // length of the list.
  EXPECT_EQ(json::parse(logged("PATCH", a_path)[0].body),
            (json{{"bytes", 30},
                  {"files", 3},
                  {"label", "A"},
                  {"lastSyncedAt", "2024-05-01T10:00:00Z"},
                  {"options", folders::to_value(FolderOptions{})},
                  {"pending", 1},
                  {"problems", 1},
                  {"state", "idle"}}));

  // `advance` counts from the step before: 10 + 0 + 19 gives t = 29, and one more second t = 30.
  // The spacing runs from the last report sent, not from the last try; otherwise the skipped try
  // at t = 29 would hold back the one at t = 30.
  struct Step {
    std::chrono::seconds advance;
    const FolderRecord* folder;
    std::size_t a_reports;
    std::size_t b_reports;
  };
  const Step steps[] = {
      {std::chrono::seconds(10), &a, 1, 0},  // t = 10: skipped
      {std::chrono::seconds(0), &b, 1, 1},   // another folder is not held back
      {std::chrono::seconds(19), &a, 1, 1},  // t = 29: still skipped
      {std::chrono::seconds(1), &a, 2, 1},   // t = 30: sent again
  };
  for (const Step& s : steps) {
    advance(s.advance);
    // A skipped report also returns success, so only the request counts tell it from one that was
    // sent.
    ASSERT_TRUE(run(folders::report_folder(*engine, s.folder->folder)));
    EXPECT_EQ(reports(a_path), s.a_reports);
    EXPECT_EQ(reports("/v1/drive/devices/" + device() + "/folders/fb"), s.b_reports);
  }

  // A failed report is not repeated sooner either.
  advance(std::chrono::seconds(30));
  devserver::Fault down;
  down.status = 503;
  server->script("PATCH", a_path, down);
  EXPECT_FALSE(run(folders::report_folder(*engine, a.folder)));
  advance(std::chrono::seconds(10));
  EXPECT_TRUE(run(folders::report_folder(*engine, a.folder)));
  // Two reports from the steps plus the failed one at t = 60. The call at t = 70 succeeds without
  // a request, since the failed attempt started a new spacing.
  EXPECT_EQ(reports(a_path), 3u);
}

TEST_F(FolderServiceTest, TheDeviceRemovedMarkIsExactlyOne) {
  // The absent value must come first, because the loop has no way to unset the key once it is
  // written.
  const std::optional<std::string> values[] = {std::nullopt, "0", "", "1", " 1", "11"};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value_or("absent"));
    if (v) {
      ASSERT_TRUE(engine->db()->set_meta(folders::kDeviceRemovedKey, *v));
    }
    // An absent value compares unequal to "1" and so expects false. " 1" and "11" show that
    // neither trimming nor a prefix match is accepted.
    EXPECT_EQ(folders::device_removed(*engine), Result<bool>(v == "1"));
  }
}

TEST_F(FolderServiceTest, ARemovedDeviceIsNotedAndAResumeRegistersItAgain) {
  FolderRecord a = registered("fa", "A");
  FolderRecord b = registered("fb", "B");
  remove_device();

  // A report and a registration answered "device_removed" set the mark.
  EXPECT_EQ(run(folders::report_folder(*engine, a.folder)).error().code(), "device_removed");
  EXPECT_EQ(meta("device_removed"), "1");
  // Clears the mark the report set, so that the registration has to set it again by itself.
  ASSERT_TRUE(engine->db()->set_meta(folders::kDeviceRemovedKey, "0"));
  FolderRecord c = make("fc");
  EXPECT_EQ(run(folders::register_folder(*engine, c)).error().code(), "device_removed");
  EXPECT_FALSE(c.registered);
  EXPECT_EQ(meta("device_removed"), "1");

  // The loop shows every folder unavailable.
  for (const char* id : {"fa", "fb"}) {
    ASSERT_TRUE(run(folders::folder_unavailable(*engine, id, "device_removed")));
    EXPECT_EQ(load(id).folder.problems,
              (std::vector{FolderProblem::make("", "device_removed", "reconnect_device")}));
  }

  // A resume whose registration fails changes nothing.
  const std::string old_device = device();
  devserver::Fault down;
  down.status = 500;
  server->script("POST", "/v1/drive/devices", down);
  EXPECT_EQ(run(folders::folder_resume(*engine, "fa")).error().status(), 500);
  EXPECT_EQ(meta("device_removed"), "1");
  // The id is gone but the mark stays, so the next resume still knows that it has to register the
  // device.
  EXPECT_EQ(meta("device_id"), "");
  EXPECT_EQ(load("fa").folder.state, "error");
  EXPECT_EQ(load("fb").folder.state, "error");

  // The next resume registers the device again and clears every folder.
  auto resumed = run(folders::folder_resume(*engine, "fa"));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(meta("device_removed"), "0");
  EXPECT_EQ(device(), old_device);  // the service knows the device by its own id again
  // Only "fa" was resumed, yet "fb" must recover too, since the lost device concerned both.
  for (const char* id : {"fa", "fb"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(load(id).folder.state, "scanning");
    EXPECT_TRUE(load(id).folder.problems.empty());
  }
  // Moves past the spacing of reports; a report held back would succeed as well and prove nothing
  // about the device.
  advance(std::chrono::seconds(60));
  EXPECT_TRUE(run(folders::report_folder(*engine, load("fb").folder)));
}

TEST_F(FolderServiceTest, AnUnavailableFolderShowsOneProblemWithItsFix) {
  struct Case {
    const char* reason;
    const char* fix;
  };
  const Case cases[] = {{"offline", "retry"},
                        {"disk_not_connected", "connect_disk"},
                        {"device_removed", "reconnect_device"},
                        {"root_replaced", "retry"}};
  FolderRecord r = registered("f1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    r = load("f1");
    // A paused folder with a warning that waits for an answer, and a skipped item: the failure
    // must replace both problems and the state, not add to them.
    FolderProblem warning = FolderProblem::make("", "mass_delete", "confirm_delete");
    warning.token = "tok";
    r.folder.problems = {warning, FolderProblem::make("a", "skipped_temp")};
    r.folder.state = "paused";
    ASSERT_TRUE(folders::save_folder(*engine, r));
    // Subscribed after the save, so that only events of the call under test are collected.
    auto events = engine->subscribe();
    // The cases share one folder, so without this step the report of the previous case would hold
    // back the one expected here.
    advance(std::chrono::seconds(30));
    server->clear_log();

    ASSERT_TRUE(run(folders::folder_unavailable(*engine, "f1", c.reason)));
    const Folder f = load("f1").folder;
    EXPECT_EQ(f.state, "error");
    EXPECT_EQ(f.problems, (std::vector{FolderProblem::make("", c.reason, c.fix)}));
    std::vector<std::string> sent;
    while (auto e = events.try_recv()) {
      if (*e && std::string_view((*e)->name()).starts_with("folder"))
        sent.emplace_back((*e)->name());
    }
    // The order counts: the changed folder is announced before its problem.
    EXPECT_EQ(sent, (std::vector<std::string>{"folder", "folder_problem"}));
    auto reports = logged("PATCH", "/v1/drive/devices/");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(reports[0].body)["state"], "error");
  }
  // A failed report does not undo it; a folder that does not exist fails.
  advance(std::chrono::seconds(30));
  devserver::Fault down;
  down.status = 500;
  server->script("PATCH", "/v1/drive/devices/" + device() + "/folders/f1", down);
  EXPECT_TRUE(run(folders::folder_unavailable(*engine, "f1", "io")));
  EXPECT_EQ(load("f1").folder.problems[0].code, "io");
  // The failure's own text goes with its problem.
  EXPECT_TRUE(run(folders::folder_unavailable(*engine, "f1", "io", "No space left on device")));
  // The second "io" replaces the first, so there is still one problem, now with the text.
  EXPECT_EQ(load("f1").folder.problems.size(), 1u);
  EXPECT_EQ(load("f1").folder.problems[0].message, "No space left on device");
  EXPECT_EQ(run(folders::folder_unavailable(*engine, "nope", "io")).error(),
            Error::api("folder_not_found", 409));
}

TEST_F(FolderServiceTest, RemovalKeepsOrTrashesTheDriveCopy) {
  struct Case {
    const char* name;
    bool registered;
    bool keep;
  };
  const Case cases[] = {{"never registered, kept", false, true},
                        {"never registered, trashed", false, false},
                        {"registered, kept", true, true},
                        {"registered, trashed", true, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    FolderRecord r = c.registered ? registered(id) : make(id);
    if (!c.registered) {
      // An unregistered folder gets a real drive folder, so that the check of `trashed_at` below
      // has a node to look at.
      r.folder.drive_node =
          server->with_drive([&](devserver::Drive& d) { return d.create_folder("root", id)->id; });
      ASSERT_TRUE(folders::save_folder(*engine, r));
    }
    // What the folder queued, and a watcher.
    ASSERT_TRUE(run(engine->sync_once()));
    const std::string op = kOp;
    std::string op_id = op.substr(0, op.size() - 1) + std::to_string(n);
    {
      // The block ends the transaction and lets go of the store before the engine works with the
      // database again.
      auto store = engine->db();
      auto tx = store->conn.begin().value();
      Create create;
      create.parent = r.folder.drive_node;
      create.name = "new";
      create.kind = "folder";
      create.op_id = op_id;
      ASSERT_TRUE(Engine::enqueue_create(*store, create, nullptr, id, 0));
      ASSERT_TRUE(tx.commit());
    }
    {
      // The map is shared with the engine, so it is changed under its mutex. An empty watch is
      // enough, as only the presence of the entry is checked.
      std::lock_guard lock(engine->folder_watchers.mu);
      engine->folder_watchers.watches.emplace(id, TreeWatch());
    }
    // The drive folder must be listed as hidden beforehand; otherwise its absence at the end would
    // not show that the removal took it out.
    ASSERT_TRUE(engine->refresh_provider_hidden());
    ASSERT_NE(meta("provider_hidden")->find(r.folder.drive_node), std::string::npos);
    server->clear_log();

    ASSERT_TRUE(run(folders::folder_remove(*engine, id, c.keep)));

    auto deletes = logged("DELETE", "/v1/drive/devices/");
    if (c.registered) {
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_EQ(deletes[0].path, "/v1/drive/devices/" + device() + "/folders/" + id);
      EXPECT_EQ(deletes[0].query, c.keep ? "files=keep" : "files=trash");
    } else {
      EXPECT_TRUE(deletes.empty());
    }
    auto node =
        server->with_drive([&](devserver::Drive& d) { return d.node(r.folder.drive_node); });
    // Only a registered folder can have its drive copy trashed. For an unregistered one no DELETE
    // is sent, so the copy stays even when `keep` is false.
    EXPECT_EQ(node->trashed_at.has_value(), c.registered && !c.keep);
    auto queued = engine->db()->operation(op_id).value().value();
    // The fate of queued work depends on `keep` alone: kept, the create stays pending and can
    // still reach the drive; trashed, it ends as "cancelled", registered or not.
    EXPECT_EQ(queued.pending, c.keep);
    EXPECT_EQ(queued.error, c.keep ? std::nullopt : std::optional<std::string>("cancelled"));
    EXPECT_EQ(folders::folder_record(*engine, id).error(), Error::api("folder_not_found", 409));
    EXPECT_FALSE(engine->folder_watchers.watches.contains(id));
    EXPECT_EQ(meta("provider_hidden")->find(r.folder.drive_node), std::string::npos);
  }
}

TEST_F(FolderServiceTest, AFailedRemovalLeavesTheFolderMarkedForAPassToFinish) {
  FolderRecord r = registered("f1");
  const std::string path = "/v1/drive/devices/" + device() + "/folders/f1";
  // The second round meets a folder already marked with `keep` true and must overwrite that choice
  // with false, so the latest request is the one stored.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    devserver::Fault down;
    down.status = 503;
    server->script("DELETE", path, down);
    EXPECT_EQ(run(folders::folder_remove(*engine, "f1", keep)).error().status(), 503);
    FolderRecord after = load("f1");
    EXPECT_TRUE(after.paused);
    EXPECT_EQ(after.removing, keep);
  }
  // The service no longer knows the folder (it forgot it meanwhile): the removal completes.
  ASSERT_TRUE(server->with_state([&](devserver::State& s) {
    return s.device_folders.remove(s.drive, device(), "f1", "keep");
  }));
  // The service no longer has the folder, and the removal must take that as done and drop the
  // local record; otherwise the folder could never be removed.
  ASSERT_TRUE(run(folders::remove_folder_remote(*engine, load("f1"), true)));
  EXPECT_EQ(folders::folder_record(*engine, "f1").error(), Error::api("folder_not_found", 409));
}

}  // namespace
}  // namespace noreth::testing
