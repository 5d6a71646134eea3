/*
 * Runs engines against real files and databases in a temporary directory and checks what opening
 * creates, keeps and removes, which events reach a subscriber, how hidden ids are stored, and
 * which modify requests are refused. The fixture opens one engine; the event tests subscribe, act,
 * then drain the receiver and compare names in order, so each drain also clears the ground for the
 * next step. The reopening tests drop the first engine, change files or rows, and open another on
 * the same directory. Many expectations compare exact errors, metadata text or log lines, so a
 * change of wording or order in the engine shows up here.
 */
#include "agent/core/engine/engine.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/core/engine/engine_test_support.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/store/files.hpp"
#include "agent/core/store/store_test_support.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::make_folder;
using testing::make_node;
using testing::FakeFolders;
using testing::TempDir;

using testing::mode_of;

// Leaves a file of one byte, replacing earlier content. The parent directory must exist, because a
// stream that fails to open reports nothing here.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

struct EngineFixture : ::testing::Test {
  // Must stay above engine: the initializer of engine calls open_engine(), which reads dir, and
  // members are destroyed in reverse order, so the directory outlives the engine.
  TempDir dir;
  std::shared_ptr<Engine> engine = open_engine("acct", "space");
  // The background removals of finished spool copies end before the folder goes.
  ~EngineFixture() override {
    // Members are destroyed only after this body has run, so the engine has to be dropped by hand
    // for it to close before the wait.
    engine.reset();
    engine::SpoolRemovals::settle_all();
  }

  // Runs while the fixture is being constructed, where the ASSERT macros cannot be used, so a
  // failed open is thrown instead. The budget of 1000 is the figure InitialState reads back.
  std::shared_ptr<Engine> open_engine(std::string account, std::string space) {
    EngineConfig config(dir.path(), std::move(account), std::move(space));
    config.cache_budget = 1000;
    auto e = Engine::open(std::move(config), nullptr);
    if (!e) throw std::runtime_error("open: " + e.error().display());
    return std::move(*e);
  }

  // Every event currently waiting for the receiver, by name.
  static std::vector<std::string> drain(async::BroadcastReceiver<Event>& rx,
                                        std::vector<Event>* events = nullptr) {
    std::vector<std::string> names;
    // An empty result means nothing is waiting. A result that holds an error ends the loop too, so
    // events behind it would be missing from the list.
    while (auto r = rx.try_recv()) {
      if (!*r) break;
      names.emplace_back((*r)->name());
      // Events are appended, so a caller that reuses its vector has to clear it first, as the
      // pausing test does.
      if (events) events->push_back(**r);
    }
    return names;
  }
};

using EngineOpenTest = EngineFixture;

TEST_F(EngineOpenTest, DirectoriesAndModes) {
  const EngineConfig& c = engine->config();
  // The expected paths are rebuilt from the ids with files::key, which pins the layout: a
  // directory per account under drive, and in it, for each space, a database file and a directory
  // that share the same key as their name.
  EXPECT_EQ(c.state_dir(), dir.path() / "drive" / files::key({"acct"}));
  EXPECT_EQ(c.database_path(), c.state_dir() / (files::key({"space"}) + ".db"));
  EXPECT_EQ(engine->space_dir(), c.state_dir() / files::key({"space"}));
  EXPECT_EQ(mode_of(c.state_dir()), 0700u);
  for (const char* sub : {"spool", "cache", "exports", "thumbs"}) {
    EXPECT_EQ(mode_of(engine->space_dir() / sub), 0700u) << sub;
  }
  EXPECT_TRUE(fs::exists(c.database_path()));
  // The configuration was given neither name, so these are the defaults: the space id itself and a
  // fixed device name.
  EXPECT_EQ(c.space_name, "space");
  EXPECT_EQ(c.device_name, "Mac");
}

TEST_F(EngineOpenTest, InitialState) {
  EXPECT_FALSE(engine->paused());
  // The flag is already set on a fresh engine, before any change has been reported to it.
  EXPECT_TRUE(engine->remote_changed.load());
  EXPECT_EQ(engine->budget(), 1000u);
  EXPECT_TRUE(engine->claims.in_flight.empty());
  EXPECT_TRUE(engine->meter().items().empty());
}

// Opening clears files but leaves directories alone. In the cache, the file with a cache row stays
// and stray.part, which has none, goes. In the exports directory even a file written moments ago
// is removed, unlike in sweep_exports() below, which is given an age.
TEST_F(EngineOpenTest, ReopenClearsLeftovers) {
  fs::path cache = engine->cache_dir();
  fs::path exports = engine->exports_dir();
  touch(cache / "known");
  touch(cache / "stray.part");
  fs::create_directory(cache / "subdir");
  touch(exports / "old-copy");
  fs::create_directory(exports / "keep");
  ASSERT_TRUE(engine->db()->put_remote(make_node("n1", std::nullopt, "file", 1, "r1")).has_value());
  ASSERT_TRUE(engine->db()->cache_insert("k", "n1", "r1", cache / "known", 1).has_value());
  // The first engine is closed before the second opens, so the sweep seen below is the one done by
  // opening and not by anything still running.
  engine.reset();

  engine = open_engine("acct", "space");
  EXPECT_TRUE(fs::exists(cache / "known"));
  EXPECT_FALSE(fs::exists(cache / "stray.part"));
  EXPECT_TRUE(fs::exists(cache / "subdir"));
  EXPECT_FALSE(fs::exists(exports / "old-copy"));
  EXPECT_TRUE(fs::exists(exports / "keep"));
}

// Three engines are open at once over one base directory. The third has the same space id as the
// first under another account, which shows that the account alone decides the state directory.
TEST_F(EngineOpenTest, SpacesShareTheAccountDirectoryOnly) {
  auto other_space = open_engine("acct", "space2");
  auto other_account = open_engine("acct2", "space");
  EXPECT_EQ(other_space->config().state_dir(), engine->config().state_dir());
  EXPECT_NE(other_space->space_dir(), engine->space_dir());
  EXPECT_NE(other_account->config().state_dir(), engine->config().state_dir());
}

TEST_F(EngineOpenTest, DatabaseOfAnotherSpaceIsRefused) {
  EngineConfig config(dir.path(), "acct", "space2");
  fs::path db = engine->config().database_path();
  engine.reset();  // closing folds the write-ahead log into the file
  // The copy gets exactly the file name that space2 would open, and its directory exists already
  // because both spaces share the account. The refusal therefore rests on what the database holds,
  // not on where it lies.
  fs::copy_file(db, config.database_path());
  auto e = Engine::open(config, nullptr);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), Error::Kind::Invalid);
}

// Spool copies at open: those pending operations read stay, the others go.
TEST_F(EngineOpenTest, ReopenRemovesSpoolCopiesNoPendingOperationReads) {
  const fs::path spool = engine->spool_dir();
  // The ASSERT inside returns from this lambda only, so a failed enqueue marks the test as failed
  // but lets it run on.
  auto queue = [&](const std::string& id, std::optional<fs::path> copy) {
    Operation op = testing::make_op(id, "local:" + id, "create");
    if (copy) op.spool = copy->string();
    ASSERT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()).has_value());
  };
  // Five copies cover the ways of being in use or not: p1 is named by its operation, p2 has an
  // unusual name, p3 matches only through its operation id, f1 belongs to a finished operation,
  // and stray belongs to none.
  const fs::path named = engine::spool_path(spool, "p1");  // the usual name
  const fs::path other_name = spool / "named-by-its-operation";
  const fs::path by_key = engine::spool_path(spool, "p3");  // its operation names no copy yet
  const fs::path finished = engine::spool_path(spool, "f1");
  const fs::path stray = spool / "stray";
  for (const fs::path& p : {named, other_name, by_key, finished, stray}) touch(p);
  fs::create_directory(spool / "kept-earlier");
  touch(spool / "kept-earlier" / "copy");
  queue("p1", named);
  // Stored elsewhere (another form of the same path): the name is what counts.
  queue("p2", fs::path("/elsewhere") / other_name.filename());
  queue("p3", std::nullopt);
  queue("f1", finished);
  // The row stays and still names its copy. Only the pending flag changes, so this shows that a
  // finished operation no longer protects its file.
  ASSERT_TRUE(engine->db()->conn.execute("UPDATE operations SET pending=0 WHERE op_id='f1'"));
  engine.reset();

  std::vector<std::string> log;
  EngineConfig config(dir.path(), "acct", "space");
  config.log = [&](std::string_view line) { log.emplace_back(line); };
  engine = Engine::open(std::move(config), nullptr).value();
  for (const fs::path& p : {named, other_name, by_key}) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : {finished, stray}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(spool / "kept-earlier" / "copy"));
  // The two counted are finished and stray. The kept-earlier directory is neither removed nor
  // counted, although no operation refers to the copy inside it.
  EXPECT_EQ(log, std::vector<std::string>{
                     "space space: removed 2 spool copies that no pending operation uses"});
}

// A database that is missing or empty knows no operation: every spool copy is kept aside.
TEST_F(EngineOpenTest, ANewDatabaseKeepsTheSpoolCopiesAside) {
  struct Case {
    const char* name;
    bool truncate;  // else the file is removed
    int files, folders;
  };
  // Folder operations have no spool copy. In the first case 1005 operations are pending before the
  // loss, yet the log line must report 1000 kept copies.
  const Case cases[] = {{"zero-length", true, 1000, 5}, {"missing", false, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    EngineConfig config(base.path(), "acct", "space");
    std::vector<std::string> log;
    config.log = [&](std::string_view line) { log.emplace_back(line); };
    // The configuration is passed as a copy, so the second open below uses the same paths and the
    // same log. The final comparison with a single line also shows that this first open logged
    // nothing.
    auto e = Engine::open(config, nullptr).value();
    engine::SpoolRequest request;
    for (int i = 0; i < c.files; ++i) {
      const fs::path source = base.path() / "sources" / std::to_string(i);
      testing::write_file(source, "content " + std::to_string(i));
      request.emplace_back(source, "op-" + std::to_string(i));
    }
    std::set<std::string> names;
    const auto spooled = e->spool_many(request);
    // Results are matched to requests by index, so spool_many() has to answer in the order of the
    // request.
    for (std::size_t i = 0; i < spooled.size(); ++i) {
      ASSERT_TRUE(spooled[i].has_value());
      Operation op = testing::make_op(request[i].second, "local:" + request[i].second, "create");
      op.spool = spooled[i]->path.string();
      ASSERT_TRUE(e->db()->enqueue(op, nlohmann::json::object()).has_value());
      names.insert(spooled[i]->path.filename());
    }
    for (int i = 0; i < c.folders; ++i) {
      Operation op = testing::make_op("dir-" + std::to_string(i), "local:d" + std::to_string(i),
                                      "create", "root", "folder");
      ASSERT_TRUE(e->db()->enqueue(op, nlohmann::json::object()).has_value());
    }
    ASSERT_EQ(e->db()->pending_meta().value().size(), std::size_t(c.files + c.folders));
    const fs::path spool = e->spool_dir();
    e.reset();  // closing folds the write-ahead log into the file
    if (c.truncate) {
      fs::resize_file(config.database_path(), 0);
    } else {
      fs::remove(config.database_path());
    }

    e = Engine::open(config, nullptr).value();
    EXPECT_TRUE(e->db()->pending_meta().value().empty());
    // The directory is named after the generation of the new database, so it can be worked out
    // only after the second open.
    const fs::path kept = spool / ("kept-" + e->db()->generation());
    std::set<std::string> in_spool, in_kept;
    for (const auto& entry : fs::directory_iterator(spool))
      in_spool.insert(entry.path().filename());
    for (const auto& entry : fs::directory_iterator(kept)) in_kept.insert(entry.path().filename());
    // The spool directory holds nothing but the new subdirectory, and that one holds every name
    // collected above, so the copies were moved rather than duplicated or dropped.
    EXPECT_EQ(in_spool, std::set<std::string>{kept.filename()});
    EXPECT_EQ(in_kept, names);
    EXPECT_EQ(log, std::vector<std::string>{
                       "space space: the state database is new; kept " + std::to_string(c.files) +
                       " spool copies it has no operations for in " + kept.string()});
  }
}

TEST_F(EngineOpenTest, ADamagedDatabaseFailsTheOpenAndTouchesNothing) {
  const fs::path db = engine->config().database_path();
  const fs::path copy = engine::spool_path(engine->spool_dir(), "gone");
  testing::fill_nodes(engine->db()->conn, 12000);  // some 700 pages of 16 KiB
  touch(copy);  // no operation reads it, but the database cannot tell
  engine.reset();
  testing::damage(db, testing::Damage::NoisyPages);
  // Read after the damage was done, so the comparison below shows that the failed open did not
  // write to the file, neither to repair nor to replace it.
  const std::string damaged = testing::read_file(db);

  auto e = Engine::open(EngineConfig(dir.path(), "acct", "space"), nullptr);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), Error::Kind::Database);
  // Only the beginning is compared, because the rest of the message depends on what the damage
  // looks like to the database.
  EXPECT_TRUE(e.error().display().starts_with("State database " + db.string() + " is damaged: "))
      << e.error().display();
  EXPECT_EQ(testing::read_file(db), damaged);
  EXPECT_TRUE(fs::exists(copy));
}

using EngineEventsTest = EngineFixture;

TEST_F(EngineEventsTest, ChangedOnlyWhenTheAnchorMoves) {
  auto rx = engine->subscribe();
  // The first emit finds no anchor announced yet and sends both events. The second reads the same
  // anchor and sends the status alone, until the write below moves it.
  ASSERT_TRUE(engine->emit().has_value());
  ASSERT_TRUE(engine->emit().has_value());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"changed", "status", "status"}));
  ASSERT_TRUE(engine->db()->put_remote(make_folder("f1")).has_value());
  ASSERT_TRUE(engine->emit().has_value());
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"changed", "status"}));
}

TEST_F(EngineEventsTest, EmitSendsTheAnchorAndTheStatusAsStatusReadsThem) {
  auto rx = engine->subscribe();
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    ASSERT_TRUE(engine->set_paused(paused).has_value());
    // A new folder per round moves the anchor, without which emit() would leave out the changed
    // event that is expected below.
    ASSERT_TRUE(engine->db()->put_remote(make_folder(paused ? "f1" : "f2")).has_value());
    const SpaceStatus expected = engine->status().value();
    // set_paused() has already sent a status of its own, taken before the folder was added, so it
    // has to be cleared away first.
    drain(rx);
    ASSERT_TRUE(engine->emit().has_value());
    std::vector<Event> events;
    ASSERT_EQ(drain(rx, &events), (std::vector<std::string>{"changed", "status"}));
    EXPECT_EQ(std::get<Event::Changed>(events[0].kind).anchor, expected.anchor);
    EXPECT_EQ(std::get<Event::Status>(events[1].kind).status, expected);
    EXPECT_EQ(std::get<Event::Status>(events[1].kind).status.state == "paused", paused);
  }
  ASSERT_TRUE(engine->set_paused(false).has_value());
}

// A status read while another thread holds the store with a transaction open does not wait
// for it: it answers the committed state, as a status read before the transaction began, and
// the next status reads what the transaction wrote once it has committed.
TEST_F(EngineEventsTest, AStatusBesideAnOpenTransactionReadsTheCommittedState) {
  struct Case {
    const char* name;
    std::string op;          // queued in the transaction
    std::string last_error;  // set in the transaction
  };
  const Case cases[] = {
      {"an operation queued and an error set", "a", "offline"},
      {"another queued and the error cleared", "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpaceStatus before = engine->status().value();
    // Steps of the handshake: 0 at the start, 1 once the transaction has written its rows and is
    // still open, 2 once the status beside it has returned.
    std::atomic<int> stage{0};
    std::atomic<bool> held_throughout{false};
    std::thread writer([&] {
      auto store = engine->db();
      auto tx = store->conn.begin();
      // EXPECT rather than ASSERT, and no early return: leaving the thread here would keep stage
      // at 0 and the main thread spinning forever.
      EXPECT_TRUE(tx &&
                  store->enqueue(testing::make_op(c.op, "local:" + c.op, "create"),
                                 nlohmann::json::object()) &&
                  store->set_meta("last_error", c.last_error));
      stage = 1;
      // Held until the status beside it was read, or long enough to tell that it waited.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (stage != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      // True only if the status came back while this thread still held the store. Had the status
      // waited for the lock, stage could not reach 2, the 30 seconds would run out, and this would
      // be false.
      held_throughout = stage == 2;
      if (tx) {
        EXPECT_TRUE(tx->commit());
      }
    });
    while (stage != 1) std::this_thread::yield();
    const Result<SpaceStatus> beside = engine->status();
    stage = 2;
    // The join comes before any ASSERT, because returning from the test with a joinable thread
    // ends the process. Setting stage to 2 first lets the writer finish at once, even when the
    // status failed.
    writer.join();
    EXPECT_TRUE(held_throughout);
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(*beside, before);
    const SpaceStatus after = engine->status().value();
    EXPECT_EQ(after.pending_ops, before.pending_ops + 1);
    EXPECT_EQ(after.error_details, c.last_error.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.last_error});
  }
}

TEST_F(EngineEventsTest, SetErrorRecordsStateAndCode) {
  struct Case {
    Error error;
    std::string last_error;
    std::string state;
    std::vector<std::string> events;
  };
  // The rows share one engine and one receiver, so their order matters: changed appears in the
  // first row because nothing had been announced before, and recording an error does not move the
  // anchor afterwards. The row with the code whatever shows that the 401, not the code, asks for a
  // sign-in, and that this event comes before the status.
  const Case cases[] = {
      {Error::api("space_access_lost", 403), "space_access_lost", "revoked", {"changed", "status"}},
      {Error::api("auth_needed", 401), "auth_needed", "error", {"auth_needed", "status"}},
      {Error::api("whatever", 401), "whatever", "error", {"auth_needed", "status"}},
      {Error::network("reset"), "offline", "offline", {"status"}},
      {Error::io(5), "io", "error", {"status"}},
      {Error::database(1, "x"), "local_state", "error", {"status"}},
      {Error::verification("v"), "verification_failed", "error", {"status"}},
  };
  auto rx = engine->subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_error);
    ASSERT_TRUE(engine->set_error(c.error).has_value());
    EXPECT_EQ(engine->db()->meta("last_error").value(), c.last_error);
    EXPECT_EQ(engine->db()->meta("state").value(), c.state);
    EXPECT_EQ(drain(rx), c.events);
  }
}

TEST_F(EngineEventsTest, RevokedSpaceRefusesWork) {
  EXPECT_TRUE(engine->ensure_space_access().has_value());
  ASSERT_TRUE(engine->set_error(Error::api("space_access_lost", 403)).has_value());
  // The refusal is built from the stored state, yet equals the error that was recorded, so callers
  // see the same code and status as at the first failure.
  auto r = engine->ensure_space_access();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::api("space_access_lost", 403));
}

TEST_F(EngineEventsTest, PausingSendsOneStatusPerChangeAndResumingWakesEveryLoop) {
  // Stored directly so that there is a known state to come back to: pausing must hide it and
  // resuming must show it again.
  ASSERT_TRUE(engine->db()->set_meta("state", "idle").has_value());
  auto rx = engine->subscribe();
  ASSERT_TRUE(engine->set_paused(true).has_value());
  ASSERT_TRUE(engine->set_paused(true).has_value());
  std::vector<Event> events;
  // Two calls but one event, as the second call changes nothing. No changed event comes either,
  // because set_paused() sends the status itself instead of going through emit().
  EXPECT_EQ(drain(rx, &events), (std::vector<std::string>{"status"}));
  EXPECT_EQ(std::get<Event::Status>(events[0].kind).status.state, "paused");
  EXPECT_EQ(engine->status()->state, "paused");
  EXPECT_FALSE(engine->main_wake.try_take());

  ASSERT_TRUE(engine->set_paused(false).has_value());
  events.clear();
  EXPECT_EQ(drain(rx, &events), (std::vector<std::string>{"status"}));
  EXPECT_EQ(std::get<Event::Status>(events[0].kind).status.state, "idle");
  // Each try_take() uses up the pending wake it reports. The check before resuming found none on
  // the main loop, so this one comes from the resume.
  EXPECT_TRUE(engine->main_wake.try_take());
  EXPECT_TRUE(engine->executor_wake.try_take());
  EXPECT_TRUE(engine->hydration_wake.try_take());
  EXPECT_TRUE(engine->folder_wake.try_take());
}

TEST_F(EngineEventsTest, StatusCarriesTheMeterFigures) {
  engine->meter().expect("op1", Place::drive(), Dir::Up, 10, "a.txt");
  // Of 10 expected bytes 4 are credited, which leaves the 6 checked below. The space on the moving
  // file is filled in by status(), since the meter was not told of it.
  engine->meter().credit({"op1"}, Place::drive(), Dir::Up, 4);
  auto st = engine->status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->id, "space");
  EXPECT_EQ(st->transfer["upBytesLeft"], 6);
  EXPECT_EQ(st->moving["files"][0]["space"], "space");
}

TEST_F(EngineEventsTest, EqualDeviceKindChangesNothing) {
  DeviceKind kind;
  kind.model = "X1";
  engine->set_device_kind(kind);
  // Taking the wake here empties it, so the check after the second call would see a new one if an
  // equal kind were not ignored.
  EXPECT_TRUE(engine->main_wake.try_take());
  engine->set_device_kind(kind);
  EXPECT_FALSE(engine->main_wake.try_take());
  EXPECT_EQ(engine->device_kind(), kind);
}

TEST_F(EngineEventsTest, TimingHook) {
  std::vector<std::string> labels;
  EngineConfig config(dir.path(), "acct", "timed");
  config.timing = [&](std::string_view label, std::chrono::nanoseconds) {
    labels.emplace_back(label);
  };
  auto e = Engine::open(config, nullptr).value();
  e->timed("transfer.single", std::chrono::steady_clock::now());
  // The hook is called directly by timed(), so the label is there at once. A single entry also
  // means that opening this engine reported no timing.
  EXPECT_EQ(labels, (std::vector<std::string>{"transfer.single"}));
  engine->timed("no hook", std::chrono::steady_clock::now());
}

// This engine hides the one of the base fixture, which is open too on its own space and is reached
// as EngineFixture::engine. folders must stay first, as the initializer of engine uses it. Both
// members go before the base destructor runs, so this engine is closed before the removals are
// awaited.
struct HiddenIdsTest : EngineFixture {
  std::shared_ptr<FakeFolders> folders = std::make_shared<FakeFolders>();
  std::shared_ptr<Engine> engine = [this] {
    EngineConfig config(dir.path(), "acct", "hidden");
    config.folders = folders;
    return Engine::open(std::move(config), nullptr).value();
  }();
};

TEST_F(HiddenIdsTest, NothingHiddenWritesNothing) {
  auto rx = engine->subscribe();
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_TRUE(drain(rx).empty());
  // The key stays absent instead of becoming an empty list: a missing value decodes to no ids,
  // equals the new list, and the refresh returns before writing.
  EXPECT_FALSE(engine->db()->meta("provider_hidden").value().has_value());
}

TEST_F(HiddenIdsTest, DeviceRootsAndMirroredFoldersAreHiddenOnce) {
  Node device_root = make_folder("dev-root");
  device_root.device_id = "dev1";
  ASSERT_TRUE(engine->db()->put_remote(device_root).has_value());
  ASSERT_TRUE(engine->db()->put_remote(make_folder("F")).has_value());
  ASSERT_TRUE(engine->db()->put_remote(make_node("F-child", "F")).has_value());
  ASSERT_TRUE(engine->db()->set_meta("device_id", "dev1").has_value());
  // dev-root arrives twice, from here and as the root of the device, and the empty id must be
  // dropped. What remains is sorted by bytes, so the upper-case F comes before dev-root.
  folders->nodes = {"F", "dev-root", ""};

  auto rx = engine->subscribe();
  std::string before = engine->db()->anchor().value();
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_EQ(engine->db()->provider_hidden, (std::vector<std::string>{"F", "dev-root"}));
  EXPECT_EQ(engine->db()->meta("provider_hidden").value(), R"(["F","dev-root"])");
  EXPECT_NE(engine->db()->anchor().value(), before);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"changed", "status"}));
  // Only F is on the list, but its child is refused as well, so hiding applies to everything below
  // a listed id.
  auto item = engine->db()->provider_item("F-child");
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error(), Error::api("not_found", 404));

  // Nothing changed: nothing written, nothing sent.
  before = engine->db()->anchor().value();
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(engine->db()->anchor().value(), before);

  // Removing the mirrored folder shows F again.
  folders->nodes = {"dev-root"};
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_EQ(engine->db()->meta("provider_hidden").value(), R"(["dev-root"])");
  EXPECT_TRUE(engine->db()->provider_item("F-child").has_value());
}

TEST_F(HiddenIdsTest, EmptyDeviceIdAndUnreadableStoredListAreHandled) {
  Node device_root = make_folder("dev-root");
  // A node with an empty device id would match an empty stored device id, so this checks that the
  // refresh skips the lookup in that case.
  device_root.device_id = "";
  ASSERT_TRUE(engine->db()->put_remote(device_root).has_value());
  ASSERT_TRUE(engine->db()->set_meta("device_id", "").has_value());
  ASSERT_TRUE(engine->db()->set_meta("provider_hidden", "{not json").has_value());
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  // The unreadable text decodes to an empty list, which equals the new one, so it is left as it
  // is. It is replaced below, once F joins the list.
  EXPECT_EQ(engine->db()->meta("provider_hidden").value(), "{not json");  // nothing hidden

  ASSERT_TRUE(engine->db()->put_remote(make_folder("F")).has_value());
  folders->nodes = {"F"};
  std::string before = engine->db()->anchor().value();
  ASSERT_TRUE(engine->refresh_provider_hidden().has_value());
  EXPECT_EQ(engine->db()->meta("provider_hidden").value(), R"(["F"])");
  EXPECT_NE(engine->db()->anchor().value(), before);
}

// Opening an engine refreshes the hidden ids itself, so a failure to list the folders fails the
// open and passes its error on unchanged. The count of 1 shows that the migration had run by then.
TEST_F(HiddenIdsTest, FailuresOfTheFoldersFailTheRefresh) {
  struct Broken : FakeFolders {
    Result<std::vector<std::string>> drive_nodes(Store&) const override {
      return fail(Error::json("missing field `root_identity`"));
    }
  };
  EngineConfig config(dir.path(), "acct", "broken");
  auto broken = std::make_shared<Broken>();
  config.folders = broken;
  auto opened = Engine::open(std::move(config), nullptr);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Error::json("missing field `root_identity`"));
  EXPECT_EQ(broken->migrations, 1);
}

TEST_F(HiddenIdsTest, OpeningMigratesOnceAndFailsWithTheMigration) {
  EXPECT_EQ(folders->migrations, 1);
  // A direct call migrates again, so the count goes from 1 to 2: the engine does not remember that
  // opening has done it already.
  ASSERT_TRUE(engine->migrate_folder_effects().has_value());
  EXPECT_EQ(folders->migrations, 2);

  auto failing = std::make_shared<FakeFolders>();
  failing->migrate_failure = Error::database(1, "no such table");
  EngineConfig config(dir.path(), "acct", "failing");
  config.folders = failing;
  auto opened = Engine::open(std::move(config), nullptr);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Error::database(1, "no such table"));

  // Without folders there is nothing to migrate.
  ASSERT_TRUE(EngineFixture::engine->migrate_folder_effects().has_value());
}

TEST(SweepExportsTest, RemovesOldRegularFilesOnly) {
  TempDir dir;
  touch(dir.path() / "fresh");
  touch(dir.path() / "old");
  touch(dir.path() / "future");
  fs::create_directory(dir.path() / "folder");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir.path() / "old", now - std::chrono::hours(2));
  fs::last_write_time(dir.path() / "future", now + std::chrono::hours(2));
  fs::last_write_time(dir.path() / "folder", now - std::chrono::hours(2));
  // With a limit of one hour, the file two hours old goes and so does the one dated two hours
  // ahead, while the folder stays despite its age. A directory that is missing is reported as an
  // error, not treated as empty.
  ASSERT_TRUE(engine::sweep_exports(dir.path(), std::chrono::hours(1)).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "fresh"));
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
  EXPECT_FALSE(fs::exists(dir.path() / "future"));
  EXPECT_TRUE(fs::exists(dir.path() / "folder"));
  EXPECT_FALSE(engine::sweep_exports(dir.path() / "missing", std::chrono::hours(1)).has_value());
}

// ---- the modify pre-check ----

struct ModifyCheckTest : EngineFixture {
  void SetUp() override {
    // Parents are stored before their children: A holds A-sub, file and viewer-file, and B lies
    // beside A. The guard ends with this method, which it must, because check() locks the store
    // again.
    auto store = engine->db();
    Node viewer = make_node("viewer-file", "A");
    viewer.role = "viewer";
    for (const Node& n : {make_folder("A"), make_folder("B"), make_folder("A-sub", "A"),
                          make_node("file", "A"), viewer}) {
      ASSERT_TRUE(store->put_remote(n).has_value());
    }
  }
  Result<std::pair<Item, Record>> check(Modify m) {
    auto store = engine->db();
    return Engine::check_modify(*store, m);
  }
  // Version 1 is the one the nodes above pass the check with, so a case becomes stale simply by
  // asking for 0.
  static Modify modify(std::string id, std::uint64_t version = 1) {
    Modify m;
    m.id = std::move(id);
    m.base_version = version;
    m.op_id = "op";
    return m;
  }
};

TEST_F(ModifyCheckTest, FailureOrder) {
  struct Case {
    const char* name;
    Modify request;
    std::optional<Error> error;
  };
  auto with = [](Modify m, std::optional<std::string> parent, std::optional<std::string> src) {
    m.parent = std::move(parent);
    m.source_path = std::move(src);
    return m;
  };
  // Each row breaks one rule, except the one that is both stale and carries content for a folder:
  // there the version conflict must win. A folder may move to its sibling, but not into itself or
  // its own subfolder, which would make a cycle, and a file cannot be a parent.
  const Case cases[] = {
      {"rename", modify("A"), std::nullopt},
      {"missing", modify("nope"), Error::api("not_found", 404)},
      {"stale", modify("A", 0), Error::api("version_conflict", 409)},
      {"stale beats content", with(modify("A", 0), std::nullopt, "/src"),
       Error::api("version_conflict", 409)},
      {"viewer", modify("viewer-file"), Error::api("role", 403)},
      {"into sibling", with(modify("A"), "B", std::nullopt), std::nullopt},
      {"into itself", with(modify("A"), "A", std::nullopt), Error::invalid("Invalid destination")},
      {"into own subfolder", with(modify("A"), "A-sub", std::nullopt),
       Error::invalid("Invalid destination")},
      {"under a file", with(modify("B"), "file", std::nullopt),
       Error::invalid("Invalid destination")},
      {"to missing parent", with(modify("B"), "nope", std::nullopt), Error::api("not_found", 404)},
      {"folder content", with(modify("A"), std::nullopt, "/src"), Error::invalid("Folder content")},
      {"file content", with(modify("file"), std::nullopt, "/src"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.request);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
}

// Finishing the create ties the temporary id local:c1 to the confirmed node S1, so a request that
// still uses the old id has to reach S1. The inner block drops the guard before check() takes the
// same lock, which would otherwise never be granted.
TEST_F(ModifyCheckTest, TemporaryIdReachesTheConfirmedItem) {
  {
    auto store = engine->db();
    Operation op = testing::make_op("c1", "local:c1", "create", "A");
    ASSERT_TRUE(store->enqueue(op, nlohmann::json::object()).has_value());
    Node created = make_node("S1", "A");
    ASSERT_TRUE(store->finish(op, created).has_value());
  }
  auto r = check(modify("local:c1"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->first.id, "S1");
}

}  // namespace
}  // namespace noreth
