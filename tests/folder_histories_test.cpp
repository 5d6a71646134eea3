// Seeded random histories of one mirrored folder, in process: an engine with a real local folder
// against the local drive service. After an agreed start, users change both sides (real files
// here, the service's drive there) while folder passes, change-feed pulls, executor runs cut
// short, passes stopped half way (as the engine stops them), pauses and answers to the
// mass-delete guard come in a random order, and the service now and then fails: 5xx, 429, cut
// or garbled answers, answers lost after the service acted, stalls. Then the faults stop and the
// folder is passed until nothing changes any more, within a bounded number of passes, and the
// invariants of its direction must hold (tests/history.hpp): nothing lost, nothing twice, no
// leftover operation, spooled copy, temporary file or problem.
//
// Every history prints its seed and a line "[ HISTORY  ] ..." with its outcome.
// NORETH_HISTORY_SEED=<s> replays one; NORETH_HISTORY_SEEDS=<first>:<count> runs many (what
// scripts/soak does). A seed that once failed is kept below as a case of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent/core/store/trash_home.hpp"
#include "tests/folder_pass_fixture.hpp"
#include "tests/history.hpp"

namespace noreth::testing {
namespace {

[[maybe_unused]] ::testing::Environment* const trash_home =
    ::testing::AddGlobalTestEnvironment(new TrashHome);

namespace fs = std::filesystem;
using history::Generator;
using history::Violation;
using history::Where;

// The drive folder "Mirror" of the local drive service, changed in process as another user of
// the drive would change it.
class DriveSide : public history::Side {
 public:
  DriveSide(devserver::Server& server, std::string mirror)
      : server_(server), mirror_(std::move(mirror)) {}

  history::Tree tree() override {
    history::Tree out;
    server_.with_drive([&](devserver::Drive& d) { walk(d, mirror_, "", out); });
    return out;
  }
  bool write(const std::string& path, const std::string& bytes) override {
    return server_.with_drive([&](devserver::Drive& d) {
      const auto parent = find(d, history::parent_of(path));
      if (!parent) return false;
      const auto existing = d.find(*parent, history::name_of(path));
      if (existing) return existing->kind == "file" && d.edit(existing->id, bytes).has_value();
      return d.create_file(*parent, history::name_of(path), bytes).has_value();
    });
  }
  bool make_folder(const std::string& path) override {
    return server_.with_drive([&](devserver::Drive& d) {
      const auto parent = find(d, history::parent_of(path));
      return parent && d.create_folder(*parent, history::name_of(path)).has_value();
    });
  }
  bool move(const std::string& from, const std::string& to) override {
    return server_.with_drive([&](devserver::Drive& d) {
      const auto id = find(d, from);
      const auto parent = find(d, history::parent_of(to));
      if (!id || !parent) return false;
      devserver::Drive::Patch patch;
      patch.name = history::name_of(to);
      if (history::parent_of(from) != history::parent_of(to)) patch.parent = *parent;
      return d.patch(*id, patch).has_value();
    });
  }
  bool remove(const std::string& path) override {
    return server_.with_drive([&](devserver::Drive& d) {
      const auto id = find(d, path);
      return id && d.trash(*id).has_value();
    });
  }

 private:
  std::optional<std::string> find(devserver::Drive& d, const std::string& path) const {
    return history::node_at(d, mirror_, path);
  }
  static void walk(devserver::Drive& d, const std::string& id, const std::string& prefix,
                   history::Tree& out) {
    for (const devserver::DriveNode& n : d.children(id)) {
      const std::string path = prefix + n.name;
      if (n.kind == "folder") {
        trees::put(out, path, std::nullopt);
        walk(d, n.id, path + "/", out);
      } else {
        trees::put(out, path, n.head() ? n.head()->bytes.str() : std::string());
      }
    }
  }

  devserver::Server& server_;
  std::string mirror_;
};

// The outcome of one history.
struct Outcome {
  std::vector<Violation> violations;
  std::size_t steps = 0;
  std::size_t passes = 0;
};

class FolderHistoriesTest : public FolderPassTest {
 public:
  FolderHistoriesTest() {
    // The engine's own clocks: the execute step's time rules run as they do in the agent.
    configure = {};
    // A client that gives up on a stalled answer within seconds and pauses only a moment
    // after a 429.
    opener = [this](EngineConfig config, std::shared_ptr<DriveApi>) {
      HttpLimits limits;
      limits.exchange = std::chrono::seconds(4);
      limits.piece = std::chrono::seconds(4);
      limits.download_answer = std::chrono::seconds(4);
      limits.send_stall = std::chrono::seconds(8);
      limits.retry_second = std::chrono::milliseconds(1);
      return folders::open_engine(std::move(config), make_api(limits));
    };
  }

  // One whole history of `seed`; prints its line and returns what went wrong.
  Outcome run_history(std::uint64_t seed) {
    const auto started = std::chrono::steady_clock::now();
    restart();
    fs::remove_all(TrashHome::data_home() / "Trash");
    Outcome out;
    Generator gen(seed);
    const Direction direction = history::pick_direction(gen);
    FolderOptions options;
    options.direction = direction;
    add(options);
    history::LocalSide local(root);
    DriveSide remote(*server, mirror);
    World w{{gen, {local, remote, {}, {}}, direction}, out};
    history::lay_out_start(gen, direction, w.sides, 0.2, 70, 25);
    come_to_rest(w);

    const std::size_t rounds = gen.pick(3, 9);
    for (std::size_t round = 0; round < rounds && !HasFatalFailure(); ++round) {
      const std::size_t steps = gen.pick(2, 7);
      for (std::size_t s = 0; s < steps && engine && !HasFatalFailure(); ++s) {
        step(w);
        if (verbose() && engine) show_step(w);
      }
    }
    if (!engine || HasFatalFailure()) {
      // The engine did not open again (a full disk, say): nothing can be judged.
      std::cout << "[ HISTORY  ] level=1 seed=" << seed << " result=failure" << std::endl;
      out.violations.push_back({"failure", "the history could not go on"});
      return out;
    }
    server->clear_log();
    come_to_rest(w, /*final=*/true);

    history::AtRest at = history::at_rest(w);
    server->with_drive([&](devserver::Drive& d) { history::revisions(d, at); });
    if (auto r = folders::folder_record(*engine, folder_id)) {
      at.state = r->folder.state;
      for (const FolderProblem& p : r->folder.problems)
        if (!p.code.starts_with("skipped_")) at.problems.emplace_back(p.code, p.path);
    }
    for (Violation& v : history::check(direction, gen.ledger, at))
      out.violations.push_back(std::move(v));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << history::outcome_line(
                     1, seed, direction,
                     "steps=" + std::to_string(out.steps) + " passes=" + std::to_string(out.passes),
                     seconds, out.violations)
              << std::endl;
    if (!out.violations.empty()) {
      std::string report = history::failure_report(seed, direction, out.violations, gen);
      report += "refused while coming to rest:\n";
      for (const devserver::LoggedRequest& r : server->requests()) {
        if (r.status && *r.status < 400) continue;
        report += "  " + r.method + " " + r.path + " " + std::to_string(r.status.value_or(0)) +
                  " " + r.body.substr(0, 300) + "\n";
      }
      ADD_FAILURE() << report;
    }
    return out;
  }

 private:
  struct World : history::Course {
    Outcome& out;
    bool faults = false;
    std::size_t pulled = 0;  // versions written at the drive that a pull has read
    // What the verbose replay showed last.
    std::size_t shown = 0;
    history::Tree shown_local, shown_remote;
  };

  void step(World& w) {
    Generator& gen = w.gen;
    ++w.out.steps;
    const std::size_t roll = gen.pick(0, 99);
    if (roll < 46) {
      history::users_change(gen, w.sides, 4);
    } else if (roll < 56) {
      gen.note("pull");
      const std::size_t written = gen.ledger.written_at_drive.size();
      if (run(engine->sync_once())) w.pulled = written;
    } else if (roll < 72) {
      gen.note("pass");
      ++w.out.passes;
      plans(w);
      (void)run(folders::folder_cycle(engine));
    } else if (roll < 78) {
      const std::size_t at = gen.pick(0, 40);
      gen.note("pass stopped at its request " + std::to_string(at) + ", engine opened again");
      ++w.out.passes;
      plans(w);
      stopped_pass(at);
    } else if (roll < 84) {
      const std::size_t ops = gen.pick(1, 12);
      gen.note("executor, stopped after " + std::to_string(ops) + " operations");
      executor_for(ops);
    } else if (roll < 90) {
      set_faults(w, !w.faults);
    } else if (roll < 94) {
      if (!w.paused) {
        gen.note("folder paused");
        w.paused = run(folders::folder_pause(*engine, folder_id, std::nullopt)).has_value();
      } else {
        gen.note("folder resumed");
        w.paused = !run(folders::folder_resume(*engine, folder_id)).has_value();
      }
    } else if (roll < 97) {
      answer_guard(w);
    } else {
      gen.note("engine opened again");
      reopen();
    }
  }

  // NORETH_HISTORY_VERBOSE=1: each step of a replay is printed with what it changed on both
  // sides, what the folder shows and which requests the service refused meanwhile.
  static bool verbose() {
    const char* text = std::getenv("NORETH_HISTORY_VERBOSE");
    return text != nullptr && *text != '\0' && std::string_view(text) != "0";
  }
  void show_step(World& w) {
    const auto& lines = w.gen.transcript();
    for (; w.shown < lines.size(); ++w.shown) std::cout << "> " << lines[w.shown] << "\n";
    const history::Tree local = w.sides.local.tree();
    const history::Tree remote = w.sides.remote.tree();
    if (local != w.shown_local) std::cout << "local " << trees::difference(local, w.shown_local);
    if (remote != w.shown_remote)
      std::cout << "drive " << trees::difference(remote, w.shown_remote);
    w.shown_local = local;
    w.shown_remote = remote;
    if (auto r = folders::folder_record(*engine, folder_id)) {
      std::cout << "folder " << r->folder.state << (r->paused ? " paused" : "");
      for (const FolderProblem& p : r->folder.problems)
        std::cout << " [" << p.code << " " << p.path << "]";
      std::cout << "; baseline:";
      for (const auto& [key, agreed] : r->baseline.entries())
        std::cout << " " << key << "=" << agreed.local.path << "@" << agreed.node.name;
      std::cout << "\n";
    }
    for (const devserver::LoggedRequest& r : server->requests()) {
      if (r.method == "GET" || r.path.starts_with("/v1/drive/devices")) continue;
      std::cout << (r.status && *r.status < 400 ? "sent " : "refused ") << r.method << " " << r.path
                << " " << r.status.value_or(0) << " " << r.body.substr(0, 200) << "\n";
    }
    server->clear_log();
    std::cout << std::flush;
  }

  // A pass is about to plan: the drive's versions written since the last pull are unknown to it
  // (unless its cycle pulls first).
  void plans(World& w) {
    const auto& written = w.gen.ledger.written_at_drive;
    if (!engine->pull_owed.load())
      for (std::size_t i = w.pulled; i < written.size(); ++i)
        w.gen.ledger.unseen.insert(written[i]);
  }

  // The drive's items that the engine's store does not show as the drive has them.
  void show_store_against_drive() {
    server->with_drive([&](devserver::Drive& d) {
      std::function<void(const std::string&, const std::string&)> walk =
          [&](const std::string& id, const std::string& at) {
            for (const devserver::DriveNode& n : d.children(id)) {
              const std::string path = at + n.name;
              auto rec = engine->db()->record(n.id);
              if (!rec || !*rec || !(*rec)->visible || (*rec)->remote.version != n.version)
                std::cout << "store differs at " << path << " (" << n.id << "): "
                          << (!rec || !*rec
                                  ? "no row"
                                  : std::string((*rec)->visible ? "" : "hidden ") + "version " +
                                        std::to_string((*rec)->remote.version) + " of " +
                                        std::to_string(n.version))
                          << "\n";
              if (n.kind == "folder") walk(n.id, path + "/");
            }
          };
      walk(mirror, "");
    });
  }

  // The service's faults: every k-th request gets the next of a few faults picked for this
  // stretch of the history.
  void set_faults(World& w, bool on) {
    w.faults = on;
    if (!on) {
      w.gen.note("faults off");
      server->clear_faults();
      return;
    }
    std::vector<devserver::Fault> palette;
    std::vector<std::string> names;
    const std::size_t count = w.gen.pick(1, 4);
    for (std::size_t i = 0; i < count; ++i) {
      devserver::Fault f;
      switch (w.gen.pick(0, 8)) {
        case 0:
          f.status = 500;
          f.body = R"({"code":"internal"})";
          names.push_back("500");
          break;
        case 1:
          f.status = 503;
          f.body = R"({"code":"unavailable"})";
          names.push_back("503");
          break;
        case 2:
          f.status = 429;
          f.body = R"({"code":"rate_limited"})";
          f.retry_after = "1";
          names.push_back("429");
          break;
        case 3:
          f.status = 200;
          f.body_size = 200;
          f.drop_at = w.gen.pick(0, 100);
          names.push_back("cut body");
          break;
        case 4:
          f.drop_at = 0;
          names.push_back("answer lost");
          break;
        case 5:
          f.drop_at = w.gen.pick(1, 40);
          names.push_back("answer cut");
          break;
        case 6:
          f.stall_before = devserver::Millis(w.gen.pick(20, 300));
          names.push_back("stall");
          break;
        case 7:
          f.status = 200;
          f.body = "<html>busy</html>";
          f.content_type = "text/html";
          // Nothing of a trash answer is read: a success status that did not act is a done
          // trash to any client, and the folder could never agree with the drive again.
          f.spares = [](std::string_view path) { return path.ends_with("/trash"); };
          names.push_back("garbage");
          break;
        default:
          if (w.gen.chance(0.2)) {
            f.stall_before = devserver::Millis(4500);  // past the client's limit
            names.push_back("long stall");
          } else {
            f.status = 502;
            f.body = "";
            names.push_back("502");
          }
          break;
      }
      palette.push_back(f);
    }
    const std::size_t every = w.gen.pick(2, 9);
    std::string text;
    for (const std::string& n : names) text += " " + n;
    w.gen.note("faults on, every " + std::to_string(every) + ":" + text);
    server->script_every(every, std::move(palette));
  }

  // A pass stopped once it has sent `requests` requests to the service, as the engine stops its
  // folder loop (cancellation at the pass's current wait), then the engine closed and opened
  // again.
  void stopped_pass(std::size_t requests) {
    {
      asio::io_context io;
      asio::cancellation_signal cancel;
      bool ended = false;
      const std::size_t until = server->request_count() + requests;
      asio::co_spawn(io, folders::folder_cycle(engine),
                     asio::bind_cancellation_slot(
                         cancel.slot(), [&](std::exception_ptr, Result<void>) { ended = true; }));
      while (!ended && server->request_count() < until) {
        if (io.run_one() == 0) break;
      }
      if (!ended) cancel.emit(asio::cancellation_type::terminal);
      // Until the pass has ended and every job it started has let go of the context.
      io.run();
    }
    reopen();
  }

  // The engine closed and opened again, as after a restart of the agent: its first cycle owes a
  // pull.
  void reopen() {
    const std::weak_ptr<Engine> weak = engine;
    engine.reset();
    while (!weak.expired()) std::this_thread::yield();
    open_engine();
    engine->pull_owed.store(true);
  }

  // One executor run that takes no more work once `ops` operations have ended.
  void executor_for(std::size_t ops) {
    std::atomic<std::size_t> ended = 0;
    (void)run(engine->run_executor(
        std::nullopt, [&] { return ended.load() >= ops; }, [&](const std::string&) { ++ended; }));
  }

  // Answers a mass-delete warning the folder shows: confirm, restore or (not at rest) leave it.
  void answer_guard(World& w, bool must = false) {
    const auto r = folders::folder_record(*engine, folder_id);
    if (!r) return;
    for (const FolderProblem& p : r->folder.problems) {
      if (p.code != "mass_delete" || !p.token) continue;
      switch (history::answer_warning(w.gen, p.files.value_or(0), p.direction.value_or(""), must)) {
        case history::Answer::Confirm:
          (void)run(folders::folder_confirm_delete(*engine, folder_id, *p.token));
          break;
        case history::Answer::Restore:
          if (run(folders::folder_restore(*engine, folder_id, *p.token))) w.restored = true;
          break;
        case history::Answer::Leave:
          break;
      }
      return;
    }
  }

  // What both sides and the agent's queue look like, to tell when nothing changes any more.
  struct Snapshot {
    history::Tree local, remote;
    std::uint64_t pending = 0;
    std::size_t effects = 0;
    std::string state;
    std::vector<FolderProblem> problems;
    // The requests of the round that change the drive or fetch from it (the reads of the
    // change feed and the folder's report aside): a round at rest sends none.
    std::vector<std::string> work;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(World& w) {
    Snapshot s;
    s.local = w.sides.local.tree();
    s.remote = w.sides.remote.tree();
    if (auto st = engine->status()) s.pending = st->pending_ops;
    if (auto e = folders::folder_effects(*engine, folder_id)) s.effects = e->size();
    if (auto r = folders::folder_record(*engine, folder_id)) {
      s.state = r->folder.state;
      s.problems = r->folder.problems;
    }
    return s;
  }

  // Faults off, the history's pause ended, then rounds of pull, pass and a drained queue until
  // a round changes nothing; a mass-delete warning is answered. At most kRestRounds rounds.
  static constexpr std::size_t kRestRounds = 12;
  void come_to_rest(World& w, bool final = false) {
    server->clear_faults();
    w.faults = false;
    if (w.paused) {
      w.paused = !run(folders::folder_resume(*engine, folder_id)).has_value();
      if (w.paused) {
        answer_guard(w, true);
        w.paused = !run(folders::folder_resume(*engine, folder_id)).has_value();
      }
    }
    std::optional<Snapshot> before;
    for (std::size_t round = 0; round < kRestRounds; ++round) {
      const std::size_t requests_before = server->request_count();
      const std::size_t written = w.gen.ledger.written_at_drive.size();
      if (run(engine->sync_once())) w.pulled = written;
      ++w.out.passes;
      auto cycled = run(folders::folder_cycle(engine));
      if (!cycled) w.gen.note("rest: cycle failed: " + cycled.error().display());
      auto flushed = run(engine->flush());
      if (!flushed) w.gen.note("rest: flush failed: " + flushed.error().display());
      answer_guard(w, true);
      Snapshot now = snapshot(w);
      const std::vector<devserver::LoggedRequest> requests = server->requests();
      for (std::size_t i = std::min(requests_before, requests.size()); i < requests.size(); ++i) {
        const devserver::LoggedRequest& r = requests[i];
        if (r.method == "GET" &&
            (r.path == "/v1/drive/changes" || r.path.starts_with("/v1/drive/sync")))
          continue;
        if (r.path.starts_with("/v1/drive/devices")) continue;
        now.work.push_back(r.method + " " + r.path);
      }
      if (verbose()) {
        w.gen.note("rest round " + std::to_string(round));
        show_step(w);
        show_store_against_drive();
      }
      if (before && *before == now && now.work.empty()) {
        if (final) leftovers(w, now);
        return;
      }
      before = std::move(now);
    }
    std::string detail = "no rest after " + std::to_string(kRestRounds) + " rounds";
    const Snapshot last = snapshot(w);
    if (before) {
      detail += "; the last round changed:\nlocal " + trees::difference(last.local, before->local) +
                "drive " + trees::difference(last.remote, before->remote);
    }
    detail += "pending " + std::to_string(last.pending) + ", effects " +
              std::to_string(last.effects) + ", state " + last.state;
    if (before && !before->work.empty()) {
      detail += "; the last round still sent";
      for (std::size_t i = 0; i < before->work.size() && i < 20; ++i)
        detail += " \"" + before->work[i] + "\"";
    }
    w.out.violations.push_back({"no_rest", detail});
  }

  // What must be gone once the folder rests: queued operations, journaled effects, spooled
  // copies, temporary files in the folder, problems.
  void leftovers(World& w, const Snapshot& s) {
    if (s.pending > 0 || s.effects > 0) {
      std::string detail = std::to_string(s.pending) + " operations pending, " +
                           std::to_string(s.effects) + " effects journaled:";
      if (auto ops = engine->db()->pending_meta())
        for (const OpMeta& op : *ops) detail += " " + op.action + " \"" + op.name + "\"";
      if (auto st = engine->status())
        for (const std::string& e : st->error_details) detail += "; " + e;
      w.out.violations.push_back({"stuck", detail});
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(engine->spool_dir(), ec))
      w.out.violations.push_back({"leftover", "spool holds " + entry.path().filename().string()});
    for (const auto& [path, bytes] : s.local)
      if (history::name_of(path).starts_with(".noreth-"))
        w.out.violations.push_back({"leftover", "temporary file " + path});
  }
};

// The fixed set the suite runs (NORETH_HISTORY_SEED and NORETH_HISTORY_SEEDS replace it): seeds
// that held in every soak so far. Seeds whose histories still fail are kept below, disabled,
// until their fault is mended.
TEST_F(FolderHistoriesTest, SeededHistoriesComeToRestWithNothingLost) {
  const std::vector<std::uint64_t> fixed = {2,  3,  4,  5,  6,  7,  8,  9,  10, 12,
                                            13, 15, 16, 17, 18, 19, 21, 22, 24, 25};
  for (const std::uint64_t seed : history::seeds(fixed)) {
    std::cout << "[   SEED   ] NORETH_HISTORY_SEED=" << seed << std::endl;
    run_history(seed);
  }
}

// A seed that once failed, kept as a case of its own and named after what its history showed.
struct KeptSeed {
  const char* name;
  std::uint64_t seed;
};

void PrintTo(const KeptSeed& kept, std::ostream* out) { *out << kept.name; }

class KeptHistoriesTest : public FolderHistoriesTest,
                          public ::testing::WithParamInterface<KeptSeed> {};

TEST_P(KeptHistoriesTest, ComesToRestWithNothingLost) {
  std::cout << "[   SEED   ] NORETH_HISTORY_SEED=" << GetParam().seed << std::endl;
  run_history(GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, KeptHistoriesTest,
    ::testing::Values(
        // Backup: the drive renamed an item of the folder onto the name of a local file that
        // the folder uploads anew; the upload was refused on every pass and sent again.
        KeptSeed{"Seed76BackupNewFileOnTheNameTheDriveRenamedAnItemTo", 76},
        // Two-way: a local deletion failed at the service, the file was edited there meanwhile;
        // the deletion, refused for that edit, was given up but its node left hidden, and the
        // edit never came down.
        KeptSeed{"Seed347TwoWayEditThereMeetingADeletionThatWaited", 347},
        // Two-way: the drive moves a folder into one the user deletes, while the user has
        // edited a file of the moved folder: the deletion at the drive took the moved folder
        // with it, and the next pass deleted it here too; the edit ended in the trash.
        KeptSeed{"Seed192TwoWayFolderMovedThereIntoOneDeletedHere", 192},
        // Backup: a folder gone here stays at the drive, which made a file in it and edited it
        // there; a pass by change over a place beside the folder saw it without what lay below
        // it at the drive, took it for holding agreed items alone and trashed it with the edit.
        KeptSeed{"Seed13BackupFolderGoneHereWithAFileMadeAtTheDrive", 13},
        // Two-way: the user moves an item onto a name that the drive has meanwhile given to
        // another item; the move was refused with "name_taken", kept and sent again on every
        // flush, and the folder waited in error.
        KeptSeed{"Seed479TwoWayMoveOntoANameTheDriveGaveAnotherItem", 479},
        // Backup: the drive edits a file the user renames here; the rename went up and its
        // completion agreed on the node with the edit, so the user's later deletion of the file
        // trashed the edit made at the drive.
        KeptSeed{"Seed946BackupRenameAgreedOnAnEditMadeAtTheDrive", 946},
        // Two-way: the drive moves an agreed file into a folder the user deleted here
        // meanwhile: the deletion at the drive took the moved file with it, and its local copy
        // went too (the class of seed 192).
        KeptSeed{"Seed283TwoWayFileMovedThereIntoAFolderDeletedHere", 283},
        // Two-way: the user deletes a file, renames another onto its name and then renames their
        // folder; the deleted file's node was found at the new place of its folder and given the
        // moved file's bytes while the moved file's own node went there too: the bytes twice on
        // both sides.
        KeptSeed{"Seed1210TwoWayFileRenamedOntoTheNameOfOneDeletedHere", 1210},
        // Backup: the user deletes a new file and renames another (that the drive moved away
        // meanwhile) onto its name; the deleted file's node took the renamed file's bytes, and
        // the drive held them twice (the class of seed 1210).
        KeptSeed{"Seed396BackupFileRenamedOntoTheNameOfOneDeletedHere", 396},
        // Backup: the same while the drive renamed the deleted file; the rename counted as a
        // change there, so the deleted file's node again took the renamed file's bytes.
        KeptSeed{"Seed2389BackupFileRenamedOntoTheNameOfOneTheDriveRenamed", 2389},
        // Backup: the same, found again in another history.
        KeptSeed{"Seed2861BackupFileRenamedOntoTheNameOfOneTheDriveRenamedToo", 2861},
        // Backup: the same with the file moved there from another folder.
        KeptSeed{"Seed2019BackupFileMovedOntoTheNameOfOneTheDriveRenamed", 2019},
        // Backup: the user renames a file onto a name the drive has given another item (the
        // rename waits with "name_conflict") and makes a new file under the old name; that file
        // was passed over as the renamed file in step and never went up, with no problem shown.
        KeptSeed{"Seed1896BackupNewFileOnTheNameOfOneWhoseRenameWaits", 1896},
        // Two-way: the deletion of a folder the user removed waited in the queue (a mass-delete
        // warning, refused requests) while the drive edited a file in it; the folder's trash
        // took the edit, which nobody had seen, and it was found only in the drive's trash.
        KeptSeed{"Seed3931TwoWayFolderDeletedHereWhileTheDriveEditedAFileInIt", 3931},
        // Download: a pass stopped during its downloads forgot the files it had put in place;
        // the user renamed one of them, which was then taken for a file of their own while the
        // drive's file came down again beside it.
        KeptSeed{"Seed1302DownloadFileRenamedAfterAPassStoppedDuringItsDownloads", 1302},
        // Two-way: the user moves a folder into a second one while the drive moves the second
        // into the first; the local move was dropped on every pass (the drive holds the second
        // folder inside the moved one) and the second folder could not follow the drive, so the
        // sides differed for ever with "name_conflict". The drive's move now wins.
        KeptSeed{"Seed23TwoWayFoldersMovedIntoEachOther", 23},
        // Two-way: the user moves a file into a folder the drive has trashed meanwhile; the
        // move was refused with "not_found" and planned again, but the pull had hidden the file
        // with the trashed folder (the store held it there by the queued move), so it stayed
        // hidden while the drive kept it where it was, and its local copy was deleted.
        KeptSeed{"Seed679TwoWayMoveIntoAFolderTrashedThere", 679},
        // Two-way: the user moves a file into a new folder made here inside a folder that the
        // drive meanwhile replaced by a file: the class of seed 679 through a destination not
        // yet at the drive; the file stayed hidden at its old place and never came down again.
        KeptSeed{"Seed136TwoWayMoveIntoANewFolderOfAFolderTrashedThere", 136},
        // Two-way: the user deletes a file whose deletion the service fails, the drive edits
        // the file meanwhile, then the user deletes its folder: the folder's deletion, planned
        // while the file's still waited, took the edit into the drive's trash.
        KeptSeed{"Seed3328TwoWayFolderDeletedHereWhileADeletionBelowItWaited", 3328},
        // Two-way: the drive moves a folder out of one the user deletes here, after the pass
        // planned the deletion; the deletion's queuing hid what lay below, the change feed
        // showed only the moved folder again, and the files in it stayed hidden while the
        // drive kept them.
        KeptSeed{"Seed1113TwoWayFolderMovedThereOutOfOneDeletedHere", 1113},
        // Two-way: the user moves a folder into a new one and gives the new folder the moved
        // one's old name; the drive's node held that name, so the new folder never went up and
        // the moved folder waited for it with "parent_pending" for ever, while new files inside
        // went up into the moved folder at its old place.
        KeptSeed{"Seed910TwoWayFolderMovedIntoANewFolderGivenItsName", 910},
        // Two-way: the same with a file moved below a new folder given the file's name; the
        // new files in there never went up.
        KeptSeed{"Seed4908TwoWayFileMovedBelowANewFolderGivenItsName", 4908},
        // Two-way, folder paused throughout: the user moves a file out of a folder and deletes
        // the folder, the drive moves the file elsewhere inside it; the folder's deletion was
        // planned with the file agreed below it, so the file was passed over, its local move
        // went up as a new file and the drive's came down again: its bytes twice on both sides.
        KeptSeed{"Seed5416TwoWayFileMovedThereOutOfAFolderDeletedHere", 5416},
        // Two-way: a folder made here got the inode of a file whose upload waited (the file was
        // saved anew meanwhile); taken for that file moved, it held back the drive's item at its
        // path, and a local rename of that item went up as a new file: its bytes twice.
        KeptSeed{"Seed556TwoWayFolderMadeInTheInodeOfAFileWhoseUploadWaited", 556},
        // Backup: an edit kept by the service as a conflict copy, which the drive's user then
        // moved and renamed; the next edit moved it back under the drive's new name, refused
        // after the bytes had gone in, and the edit went up again as a second copy.
        KeptSeed{"Seed5095BackupConflictCopyMovedByTheDriveUser", 5095},
        // Two-way: the user moves a folder into one that the drive moves deeper meanwhile, and
        // the drive moves a file into the first; the pass decided the first folder and the file
        // before the second followed the drive and took them along, so the file came down into
        // a place no longer there and the folder went up again as new: its files twice.
        KeptSeed{"Seed4469TwoWayFolderMovedHereIntoOneTheDriveMovedDeeper", 4469},
        // Download: the user replaces a folder by a file while the drive moves the folder into
        // a second one and gives the second its name; the second followed the drive into its
        // place, where the first, gone here, was found by its path and was to be moved below
        // itself: "name_conflict" on every pass, and the first never came down.
        KeptSeed{"Seed2601DownloadFolderReplacedHereWhileTheDriveGaveItsNameToAnother", 2601},
        // Two-way: a new file got the inode of one deleted while its upload waited, and moved
        // into a folder renamed meanwhile; the full pass left it to that upload by its inode,
        // the upload ended, and the passes by change after it looked only where the upload
        // named: the file never went up (timing-dependent: it needs the watcher's reports in).
        KeptSeed{"Seed4515TwoWayFileLeftToAnUploadThatNamedAnotherPlace", 4515},
        // Backup: a file agreed with the service's conflict copy of it, saved anew here; found
        // by its path alone, it was taken for the drive's own file of that name too, and the
        // edit went into both: its bytes twice on the drive.
        KeptSeed{"Seed6336BackupFileSavedAnewBesideTheDriveFileOfItsName", 6336},
        // Two-way: the user deletes a file the drive edits meanwhile and moves a folder onto its
        // name; the edit was to come back, but the folder stood in its place and the download
        // was refused on every pass, while the folder's move was refused at the drive, which
        // still held the name: the edit never came down.
        KeptSeed{"Seed6847TwoWayFolderMovedOntoTheNameOfAFileEditedThere", 6847},
        // Backup: the user moves a folder into one that the drive had moved into it and makes a
        // file under the folder's old name; the drive refuses the move, and the file at the
        // folder's agreed place was passed over as the folder in step: it never went up.
        KeptSeed{"Seed7876BackupNewFileWhereAFolderMovedIntoItselfAtTheDriveStood", 7876},
        // Two-way: the deletion of a folder the user removed waited in the queue (a paused
        // folder) while the drive moved another folder into it; the pass took the moved folder
        // for deleted at the drive, the mass-delete warning was answered "restore", and its files
        // went up anew while the drive kept them where it had moved them: four files twice on
        // both sides (timing-dependent).
        KeptSeed{"Seed6917TwoWayFolderMovedThereIntoOneWhoseDeletionWaited", 6917},
        // Two-way: the drive renames a folder whose deletion here was planned; the service
        // refuses the deletion, and the reading of the folder's subtree that was to show what
        // the deletion hid fails (the answer lost): the folder came back, its folder and file
        // below stayed hidden while the drive kept them (timing-dependent).
        KeptSeed{"Seed5526TwoWayFolderRenamedThereWhileItsDeletionWasRefusedUnread", 5526},
        // Two-way: the user deletes a file and renames its folder; the drive edits the file, the
        // deletion is refused for the edit, and then the drive trashes the file too. Queuing the
        // deletion had hidden the node, so the pull of the trash changed nothing, and giving the
        // deletion up showed the node again: its download failed "not_found" on every pass and
        // the folder never came to rest (timing-dependent).
        KeptSeed{"Seed5409TwoWayFileTrashedThereAfterItsDeletionWasRefusedForAnEdit", 5409}),
    [](const auto& info) { return std::string(info.param.name); });

// The local user deletes a folder while the agent makes it anew with a download into it: the
// removal takes what the folder held and ends with it not empty. Reported as not made, the user's
// own file it took was counted as lost by the agent.
class FolderMadeAnewSide : public history::LocalSide {
 public:
  using LocalSide::LocalSide;
  int erased = 0;

 protected:
  void erase(const fs::path& target, std::error_code& ec) override {
    LocalSide::erase(target, ec);
    if (erased++ == 0) {
      write_file(target / "A.txt", "v52R|from the drive");
      ec = std::make_error_code(std::errc::directory_not_empty);
    }
  }
};

TEST(LocalSideTest, RemovalThatMeetsTheFolderMadeAnewIsMadeAndSaysWhatItTook) {
  TempDir dir;
  write_file(dir / "c.bin/notes.md", "v54L|the user's own");
  write_file(dir / "c.bin/Notes.md/x y.txt", "v20R|from the drive");
  FolderMadeAnewSide side(dir.path());
  EXPECT_TRUE(side.remove("c.bin"));
  EXPECT_EQ(side.erased, 2);
  EXPECT_FALSE(fs::exists(dir / "c.bin"));
  const std::vector<std::string> taken = side.taken();
  for (const std::string bytes :
       {"v54L|the user's own", "v20R|from the drive", "v52R|from the drive"})
    EXPECT_NE(std::find(taken.begin(), taken.end(), bytes), taken.end()) << bytes;
  // Nothing there, nothing made.
  EXPECT_FALSE(side.remove("c.bin"));
}

}  // namespace
}  // namespace noreth::testing
