// The folder life cycle without the service: pause, resume, new options, the answers to a
// mass-delete warning, the request parameters, and cancelling queued operations.
#include "agent/core/folders/lifecycle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agent/core/engine/fake_api.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/store_test_support.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;  // the wall clock's whole second

// Drives one operation to its end on the calling thread, so a test can treat a coroutine like an
// ordinary function. It suits only operations that need nothing else to run beside them; the test
// of waiting updates uses its own io_context.
template <class T>
T run(asio::awaitable<T> op) {
  return async::testing::block_on(std::move(op));
}

// Gives each test its own directory, fake service and open engine. The order of the members
// matters: the engine's initializer uses `dir` and `api`, so both must be declared before it.
struct LifecycleTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  std::shared_ptr<Engine> engine = [this] {
    EngineConfig config(dir.path(), "acct", "space");
    // The clock stands still at 0.7 seconds past `kNow`. A pause that failed to drop the fraction,
    // or rounded it up, would miss the expected ends.
    config.wall_clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow) + 700ms);
    };
    return folders::open_engine(std::move(config), api).value();
  }();
  // The background removals of finished spool copies end before the folder goes.
  ~LifecycleTest() override {
    // The destructor body runs before the members are destroyed, so `dir` still exists while the
    // engine closes and the removals finish.
    engine.reset();
    engine::SpoolRemovals::settle_all();
  }

  // Writes an idle folder straight to the store, without the lock, events or wakes of the real
  // operations. Saving the same id again starts it over, and the returned record can be altered
  // and saved by the test.
  FolderRecord save(std::string id, std::vector<FolderProblem> problems = {}) {
    FolderRecord r;
    r.folder.id = std::move(id);
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = "/home/u/" + r.folder.id;
    r.folder.drive_node = "N";
    r.folder.label = r.folder.id;
    r.folder.state = "idle";
    r.folder.problems = std::move(problems);
    r.root_identity = "Inode { device_id: 1, inode_number: 1 }";
    EXPECT_TRUE(folders::save_folder(*engine, r));
    return r;
  }
  // The whole record as text. Comparing it before and after a refused call also catches a change
  // in a field the test does not name.
  std::string stored(const std::string& id) {
    return folders::folder_record(*engine, id).value().to_text().value();
  }
  FolderRecord load(const std::string& id) { return folders::folder_record(*engine, id).value(); }
  // A complete warning for the folder itself; the tests vary only the token, which the answers
  // must match exactly.
  static FolderProblem mass_delete(std::string token) {
    FolderProblem p = FolderProblem::make("", "mass_delete", "confirm_delete");
    p.token = std::move(token);
    p.direction = "upload";
    p.files = 11;
    return p;
  }
};

TEST_F(LifecycleTest, PauseForMinutesOrUntilResumed) {
  struct Case {
    std::optional<std::uint64_t> minutes;
    std::optional<std::int64_t> until;
    std::optional<std::string> until_text;
  };
  // All cases pause the same folder in turn. The last, without minutes, follows a timed pause and
  // so also shows that the earlier end is cleared. The longest pause is 43200 * 60 = 2592000
  // seconds, which is 30 days and lands on the same time of day on 14 December.
  const Case cases[] = {
      {1, kNow + 60, "2023-11-14T22:14:20Z"},
      {43200, kNow + 43200 * 60, "2023-12-14T22:13:20Z"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  save("f1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes.value_or(0));
    auto paused = run(folders::folder_pause(*engine, "f1", c.minutes));
    ASSERT_TRUE(paused) << paused.error().display();
    EXPECT_EQ(paused->state, "paused");
    EXPECT_EQ(paused->paused_until, c.until_text);
    FolderRecord r = load("f1");
    EXPECT_TRUE(r.paused);
    EXPECT_EQ(r.pause_until, c.until);
    // The caller gets the folder as it was stored, not a separate view of it.
    EXPECT_EQ(r.folder, *paused);
  }
  // Out of range: refused before anything changes.
  const std::string before = stored("f1");
  // The values just outside the range on either side: 1 and 43200 were accepted above.
  for (std::uint64_t minutes : {0ull, 43201ull}) {
    EXPECT_EQ(run(folders::folder_pause(*engine, "f1", minutes)),
              Result<Folder>(fail(Error::invalid("minutes must be 1 to 43200"))));
  }
  EXPECT_EQ(stored("f1"), before);
  // The minutes are valid here, so the call gets past the range check and fails on the missing
  // folder.
  EXPECT_EQ(run(folders::folder_pause(*engine, "nope", 1)).error(),
            Error::api("folder_not_found", 409));
}

TEST_F(LifecycleTest, ReadsTheParametersOfRequests) {
  struct MinutesCase {
    json params;
    Result<std::optional<std::uint64_t>> expected;
  };
  // The numbers come from C++ ints and are therefore signed JSON integers, which go through the
  // reader's second branch. Zero is accepted because the reader checks only the type and sign; the
  // range is for `folder_pause` to check. A fraction is refused, not rounded.
  const MinutesCase minutes[] = {
      {json::object(), std::nullopt},
      {{{"minutes", nullptr}}, std::nullopt},
      {{{"minutes", 5}}, 5},
      {{{"minutes", 0}}, 0},
      {{{"minutes", -1}}, fail(Error::invalid("minutes"))},
      {{{"minutes", "5"}}, fail(Error::invalid("minutes"))},
      {{{"minutes", 1.5}}, fail(Error::invalid("minutes"))},
  };
  for (const auto& c : minutes) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(folders::read_minutes(c.params), c.expected);
  }
  struct KeepCase {
    json params;
    Result<bool> expected;
  };
  // The case with `move_back` alone fixes the order of the checks: `keep_in_drive` is missing too,
  // yet the answer is the refusal to move back.
  const KeepCase keep[] = {
      {{{"keep_in_drive", true}}, true},
      {{{"keep_in_drive", false}, {"move_back", false}}, false},
      {{{"keep_in_drive", true}, {"move_back", nullptr}}, true},
      {{{"keep_in_drive", true}, {"move_back", true}},
       fail(Error::api("moved_not_supported", 409))},
      {{{"move_back", true}}, fail(Error::api("moved_not_supported", 409))},
      {json::object(), fail(Error::invalid("keep_in_drive"))},
      {{{"keep_in_drive", "yes"}}, fail(Error::invalid("keep_in_drive"))},
  };
  for (const auto& c : keep) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(folders::read_keep_in_drive(c.params), c.expected);
  }
}

TEST_F(LifecycleTest, ResumeUnpausesAndWakesTheLoops) {
  // One problem that resuming must drop and one that it must leave, so that clearing the whole
  // list would fail the test.
  save("f1", {FolderProblem::make("", "device_removed", "reconnect_device"),
              FolderProblem::make("a", "skipped_temp")});
  ASSERT_TRUE(run(folders::folder_pause(*engine, "f1", 5)));
  // Takes any wake left over from the setup, so that a wake found later can only come from the
  // resume.
  engine->folder_wake.try_take();
  engine->executor_wake.try_take();

  auto resumed = run(folders::folder_resume(*engine, "f1"));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->state, "scanning");
  EXPECT_EQ(resumed->paused_until, std::nullopt);
  EXPECT_EQ(resumed->problems, (std::vector{FolderProblem::make("a", "skipped_temp")}));
  FolderRecord r = load("f1");
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.pause_until, std::nullopt);
  // Also consumes the wakes, which lets the second resume below be checked in the same way.
  EXPECT_TRUE(engine->folder_wake.try_take());
  EXPECT_TRUE(engine->executor_wake.try_take());

  // A folder that was not paused is resumed all the same.
  ASSERT_TRUE(run(folders::folder_resume(*engine, "f1")));
  EXPECT_TRUE(engine->folder_wake.try_take());
  EXPECT_TRUE(engine->executor_wake.try_take());
  EXPECT_TRUE(api->calls().empty());  // the device was not marked removed
}

TEST_F(LifecycleTest, ResumeRefusesWhileAMassDeleteWarningIsShown) {
  save("f1", {mass_delete("tok")});
  // Paused first, so the comparison below would notice a refused resume that had already unpaused
  // the folder.
  ASSERT_TRUE(run(folders::folder_pause(*engine, "f1", std::nullopt)));
  const std::string before = stored("f1");
  EXPECT_EQ(run(folders::folder_resume(*engine, "f1")).error(),
            Error::api("delete_confirmation_required", 409));
  EXPECT_EQ(stored("f1"), before);
}

TEST_F(LifecycleTest, UpdateMergesTheOptionsInKeyOrder) {
  // Starts from options with values of their own. Each expectation is built from this copy, so a
  // merge that lost a setting the request did not name would fail.
  FolderOptions current;
  current.patterns = {"*.bak"};
  current.skip.developer = false;
  struct Case {
    const char* name;
    json options;
    std::function<void(FolderOptions&)> expect;  // applied to the current options
    std::optional<Error> error;
  };
  // The first two cases name one option twice. The JSON object iterates in sorted order however it
  // was written, so `keep_deleted` is applied after `keepDeleted` and gives true, and
  // `max_file_size` after `max_file_bytes` gives 20. A list is replaced and not extended: "*.bak"
  // is gone once the request names "*.tmp".
  const Case cases[] = {
      {"keep_deleted comes after keepDeleted",
       {{"keepDeleted", false}, {"keep_deleted", true}},
       [](FolderOptions& o) { o.keep_deleted = true; },
       std::nullopt},
      {"max_file_size comes after max_file_bytes",
       {{"max_file_bytes", 10}, {"max_file_size", 20}},
       [](FolderOptions& o) { o.max_file_bytes = 20; },
       std::nullopt},
      {"one preset",
       {{"skip", {{"temp", false}}}},
       [](FolderOptions& o) { o.skip.temp = false; },
       std::nullopt},
      {"replaced whole",
       {{"patterns", {"*.tmp"}}, {"direction", "backup"}},
       [](FolderOptions& o) {
         o.patterns = {"*.tmp"};
         o.direction = Direction::Backup;
       },
       std::nullopt},
      {"nothing", json::object(), [](FolderOptions&) {}, std::nullopt},
      {"skip not an object", {{"skip", true}}, nullptr, Error::invalid("skip must be an object")},
      {"options not an object", json::array(), nullptr,
       Error::invalid("options must be an object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = folders::merge_options(current, c.options);
    // Cases that expect an error have no `expect` function, and calling an empty std::function
    // throws, so they must leave the loop here.
    if (c.error) {
      EXPECT_EQ(merged, Result<FolderOptions>(fail(*c.error)));
      continue;
    }
    FolderOptions expected = current;
    c.expect(expected);
    EXPECT_EQ(merged, Result<FolderOptions>(expected));
  }
  // A key that is no option: the reader's own refusal.
  auto unknown = folders::merge_options(current, {{"colour", "red"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Json);
  // Reading the lone key directly gives the same error, which shows that merging passes the
  // reader's refusal on without rewording it.
  EXPECT_EQ(unknown.error(), folders::read_value<FolderOptions>(json{{"colour", "red"}}).error());
}

TEST_F(LifecycleTest, UpdateReplacesTheOptionsAndKeepsStateAndProblems) {
  save("f1", {FolderProblem::make("x", "name_conflict", "rename")});
  engine->folder_wake.try_take();
  // Merges outside the lock and hands over complete options, so this goes through the overload
  // that replaces the options whole.
  auto options = folders::updated_options(*engine, "f1", {{"patterns", {"*.log"}}});
  ASSERT_TRUE(options);
  auto updated = run(folders::folder_update(*engine, "f1", *options));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->options.patterns, std::vector<std::string>{"*.log"});
  EXPECT_EQ(updated->state, "idle");
  EXPECT_EQ(updated->problems.size(), 1u);
  EXPECT_EQ(load("f1").folder, *updated);
  EXPECT_TRUE(engine->folder_wake.try_take());

  // Options that do not validate change nothing.
  const std::string before = stored("f1");
  FolderOptions bad;
  // A value that has the right type but fails validation, so the refusal comes from `validate` and
  // not from the reader.
  bad.notify = "loud";
  EXPECT_EQ(run(folders::folder_update(*engine, "f1", bad)).error(),
            Error::invalid("Folder notification or patterns"));
  EXPECT_EQ(stored("f1"), before);
  // The refusal returns before anything is saved, so the folder loop must not be woken either.
  EXPECT_FALSE(engine->folder_wake.try_take());

  EXPECT_EQ(folders::updated_options(*engine, "gone", json::object()),
            Result<FolderOptions>(fail(Error::invalid("Folder disappeared"))));
}

// Two changes of options sent at the same time, while a pass holds the folders lock: each is
// merged onto the options saved by the one before it, so neither is lost.
TEST_F(LifecycleTest, UpdatesSentTogetherBothTakeEffect) {
  save("f1");
  asio::io_context io;
  // Returns the guard as the result of the coroutine. The lock therefore stays held for as long as
  // the test keeps `pass->value`, which stands in for a folder pass at work.
  auto holding = [](Engine& e) -> asio::awaitable<async::AsyncMutex::Guard> {
    co_return co_await e.folders_lock.lock();
  };
  auto pass = async::testing::start(io, holding(*engine));
  async::testing::settle(io);
  // Makes sure the lock is really taken before the updates start; otherwise they would not have to
  // wait and the test would prove nothing.
  ASSERT_TRUE(pass->done);
  // Passing JSON selects the overload that merges under the lock. Each update names a different
  // option, so losing either one shows in the saved result.
  auto first = async::testing::start(
      io, folders::folder_update(*engine, "f1", json{{"skip", {{"temp", false}}}}));
  auto second =
      async::testing::start(io, folders::folder_update(*engine, "f1", json{{"notify", "off"}}));
  async::testing::settle(io);
  // Both updates wait on the lock, and neither has loaded the record yet, since loading comes
  // after locking.
  ASSERT_EQ(engine->folders_lock.waiting(), 2u);
  // Destroying the guard releases the lock and lets the two updates run one after the other.
  pass->value.reset();  // the pass ends
  async::testing::settle(io);
  ASSERT_TRUE(first->done && second->done);
  ASSERT_TRUE(first->value && *first->value);
  ASSERT_TRUE(second->value && *second->value);
  const FolderOptions saved = load("f1").folder.options;
  EXPECT_FALSE(saved.skip.temp);
  EXPECT_EQ(saved.notify, "off");
  // The second answer already contains the change of the first: it was merged onto the options the
  // first one saved.
  EXPECT_EQ((*second->value)->options, saved);
}

TEST_F(LifecycleTest, AnUpdateOfARequestMergesUnderTheLockAndChecksAsBefore) {
  save("f1");
  struct Case {
    json options;
    Error error;
  };
  // The first three fail in the merge, the last in validation after a successful merge. A null
  // `skip` is refused like any other value that is not an object; it does not mean "leave as it
  // is".
  const Case cases[] = {
      {nullptr, Error::invalid("options must be an object")},
      {json::array(), Error::invalid("options must be an object")},
      {{{"skip", nullptr}}, Error::invalid("skip must be an object")},
      {{{"notify", "loud"}}, Error::invalid("Folder notification or patterns")},
  };
  const std::string before = stored("f1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    EXPECT_EQ(run(folders::folder_update(*engine, "f1", c.options)).error(), c.error);
  }
  auto unknown = run(folders::folder_update(*engine, "f1", json{{"colour", "red"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Json);
  EXPECT_EQ(stored("f1"), before);
  // Covers all the refused updates above at once: none of them got as far as the wake.
  EXPECT_FALSE(engine->folder_wake.try_take());
  // The store's own error for a missing folder is "folder_not_found"; this overload turns it into
  // the message clients get.
  EXPECT_EQ(run(folders::folder_update(*engine, "gone", json::object())).error(),
            Error::invalid("Folder disappeared"));

  // Options {} save the options as they are and wake the folder loop.
  auto same = run(folders::folder_update(*engine, "f1", json::object()));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->options, load("f1").folder.options);
  // An empty change is not skipped as a special case: it goes through the same save and wake as a
  // real one.
  EXPECT_TRUE(engine->folder_wake.try_take());
}

TEST_F(LifecycleTest, RestoreAndConfirmAnswerThePendingWarning) {
  struct Case {
    const char* name;
    bool confirm;
    std::string token;
    std::vector<FolderProblem> problems;
    bool accepted;
  };
  // An answer counts only for the exact token of a warning now present. The last case offers an
  // empty token to a warning that has none, and the two must not be taken as equal.
  const Case cases[] = {
      {"confirm", true, "tok", {mass_delete("tok")}, true},
      {"restore", false, "tok", {mass_delete("tok")}, true},
      {"confirm, another token", true, "old", {mass_delete("tok")}, false},
      {"restore, another token", false, "tok2", {mass_delete("tok")}, false},
      {"no warning", true, "tok", {FolderProblem::make("", "io", "retry")}, false},
      {"a warning without token", true, "", {FolderProblem::make("", "mass_delete")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderRecord r = save("f1", c.problems);
    r.paused = true;
    r.pause_until = kNow + 600;
    // Both approvals start filled, so an accepted answer must do two things to pass: replace its
    // own approval and clear the opposite one.
    r.delete_approved = "earlier";
    r.restore_approved = "earlier";
    r.folder.state = "paused";
    ASSERT_TRUE(folders::save_folder(*engine, r));
    const std::string before = stored("f1");
    // Each round begins without a wake, so one accepted case cannot lend its wake to the next.
    engine->folder_wake.try_take();

    auto answered = c.confirm ? run(folders::folder_confirm_delete(*engine, "f1", c.token))
                              : run(folders::folder_restore(*engine, "f1", c.token));
    if (!c.accepted) {
      EXPECT_EQ(answered.error(), Error::api("delete_confirmation_expired", 409));
      // A refused answer leaves the folder paused and both earlier approvals in place.
      EXPECT_EQ(stored("f1"), before);
      continue;
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->state, "scanning");
    EXPECT_EQ(answered->problems, c.problems);  // shown until the next pass
    FolderRecord after = load("f1");
    EXPECT_FALSE(after.paused);
    // Answering lifts the pause but does not touch its recorded end, 600 seconds after the clock.
    EXPECT_EQ(after.pause_until, kNow + 600);
    // Confirming leaves "tok" as the delete approval and no restore approval; restoring gives the
    // reverse.
    EXPECT_EQ(after.delete_approved, c.confirm ? std::optional<std::string>("tok") : std::nullopt);
    EXPECT_EQ(after.restore_approved, c.confirm ? std::nullopt : std::optional<std::string>("tok"));
    EXPECT_TRUE(engine->folder_wake.try_take());
    // The same answer again succeeds while the warning is shown.
    EXPECT_TRUE(c.confirm ? run(folders::folder_confirm_delete(*engine, "f1", c.token))
                          : run(folders::folder_restore(*engine, "f1", c.token)));
  }
}

// ---- cancelling ----

constexpr const char* kOpA = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOpB = "1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOpC = "2f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Adds two nodes known from the service, folder "A" and node "file", for the operations to work
// on. Operations are queued through the engine's own enqueue functions, so cancelling meets the
// rows and node states that real queueing produces.
struct CancelTest : LifecycleTest {
  void SetUp() override {
    auto store = engine->db();
    for (const Node& n : {testing::make_folder("A"), testing::make_node("file", std::nullopt)}) {
      ASSERT_TRUE(store->put_remote(n));
    }
  }
  // Runs the journaling steps in one committed transaction.
  template <class F>
  void journal(F&& steps) {
    // A fatal assertion inside `steps` ends only that lambda, not the test: the transaction is
    // still committed and the test goes on with whatever was queued.
    auto store = engine->db();
    auto tx = store->conn.begin().value();
    steps(*store);
    ASSERT_TRUE(tx.commit());
  }
  // A rename of "file" based on version 1. A second rename queued after it needs its base version
  // set anew by the test.
  Modify rename(std::string op, std::string name) {
    Modify m;
    m.id = "file";
    m.base_version = 1;
    m.name = std::move(name);
    m.op_id = std::move(op);
    return m;
  }
  // Works for cancelled operations too, because cancelling keeps their rows. The first `value()`
  // opens the result, the second the optional, so an unknown id throws and fails the test.
  QueuedOperation queued(const std::string& op) {
    return engine->db()->operation(op).value().value();
  }
  Record node(const std::string& id) { return engine->db()->record(id).value().value(); }
};

TEST_F(CancelTest, AProvisionalItemIsHidden) {
  journal([&](Store& s) {
    Create c;
    c.parent = "A";
    c.name = "new.txt";
    c.kind = "file";
    c.op_id = kOpA;
    ASSERT_TRUE(Engine::enqueue_create(s, c, nullptr, "f1", 0));
  });
  // The id of an item not yet created at the service is "local:" and the id of the operation that
  // creates it. That prefix is what makes `cancel_in` hide the item instead of restoring it.
  ASSERT_TRUE(node(std::string("local:") + kOpA).visible);
  ASSERT_TRUE(folders::cancel_folder_operations(*engine, "f1"));
  const Record r = node(std::string("local:") + kOpA);
  EXPECT_FALSE(r.visible);
  EXPECT_FALSE(r.dirty);
  EXPECT_FALSE(queued(kOpA).pending);
  EXPECT_EQ(queued(kOpA).error, "cancelled");
}

TEST_F(CancelTest, ANodeWithAnotherPendingOperationStaysDirty) {
  journal([&](Store& s) {
    ASSERT_TRUE(Engine::enqueue_modify(s, rename(kOpA, "one.txt"), nullptr, nullptr, "f1", 0));
    Modify second = rename(kOpB, "two.txt");
    // The first rename is already applied to the stored item, so the second takes its base version
    // from there.
    second.base_version = s.item("file").value().version;
    auto queued = Engine::enqueue_modify(s, second, nullptr, nullptr, "f2", 0);
    ASSERT_TRUE(queued) << queued.error().display();
  });
  ASSERT_TRUE(folders::cancel_folder_operations(*engine, "f1"));
  EXPECT_FALSE(queued(kOpA).pending);
  // The query picks operations by origin, and "f2" is not the folder being cancelled.
  EXPECT_TRUE(queued(kOpB).pending);  // another folder's
  EXPECT_TRUE(node("file").dirty);
  // With another operation still pending, the item is not rebuilt from the service's node, so the
  // later name survives.
  EXPECT_EQ(node("file").item.name, "two.txt");
}

TEST_F(CancelTest, TheOnlyUploadOfAFileShowsItAsTheServiceHasItAndDropsTheCopy) {
  const fs::path copy = engine->spool_dir() / "copy";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // copy is queued. It is 11 bytes long, the size given below.
  std::ofstream(copy) << "new content";
  const Spooled spooled{copy, 11, std::string(64, 'a'), std::string(64, 'b')};
  journal([&](Store& s) {
    Modify m = rename(kOpA, "renamed.txt");
    m.source_path = copy.string();
    ASSERT_TRUE(Engine::enqueue_modify(s, m, &spooled, nullptr, "f1", 0));
  });
  // Confirms the starting point: cancelling must turn this state into "cloud", not carry it over.
  ASSERT_EQ(node("file").item.state, "uploading");
  ASSERT_TRUE(folders::cancel_folder_operations(*engine, "f1"));
  const Record r = node("file");
  EXPECT_FALSE(r.dirty);
  EXPECT_TRUE(r.visible);
  // Built from the service's node, which never had the new name, so "renamed.txt" must be gone
  // from the item.
  Item expected = Item::from(r.remote);
  EXPECT_EQ(r.item, expected);  // the name and state of the service's node
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(CancelTest, ADeletionLeavesTheItemAsItMadeItButClean) {
  journal([&](Store& s) {
    ASSERT_TRUE(Engine::enqueue_delete(s, Delete{"file", 1, kOpC}, "f1", 0));
  });
  // Taken after the deletion was queued, so the comparison is with the item as the deletion left
  // it, not with the item before it.
  const Record deleted = node("file");
  ASSERT_TRUE(deleted.dirty);
  ASSERT_TRUE(folders::cancel_folder_operations(*engine, "f1"));
  const Record r = node("file");
  // The dirty mark is the only thing cancelling changes here; a plain cancel does not bring a
  // deleted item back.
  EXPECT_FALSE(r.dirty);
  EXPECT_EQ(r.item, deleted.item);
  EXPECT_EQ(r.visible, deleted.visible);
}

TEST_F(CancelTest, OperationsOfClientsAndOtherFoldersStay) {
  journal([&](Store& s) {
    ASSERT_TRUE(
        Engine::enqueue_modify(s, rename(kOpA, "one.txt"), nullptr, nullptr, std::nullopt, 0));
    ASSERT_TRUE(Engine::enqueue_delete(s, Delete{"A", 1, kOpC}, "f2", 0));
  });
  // Nothing matches "f1", so this also shows that cancelling an empty list succeeds.
  ASSERT_TRUE(folders::cancel_folder_operations(*engine, "f1"));
  EXPECT_TRUE(queued(kOpA).pending);
  EXPECT_TRUE(queued(kOpC).pending);
}

}  // namespace
}  // namespace noreth
