// Seeded random histories of one mirrored folder, run by the noreth-drive-agent program against
// the local drive service program, each a process of its own. After an agreed start, users change
// the local folder (real files) and the drive (another user, over the service's /dev/drive
// switch) as the generator of tests/history.hpp picks from the seed, while the agent syncs on its
// own; meanwhile it is killed (SIGKILL) at random moments, some of them while it has work in
// flight, and started again, the folder is paused and resumed, and mass-delete warnings are
// confirmed, restored or left for a while. Then the folder is made to pass until nothing changes
// any more, within a bounded number of passes, and the invariants of its direction must hold:
// nothing lost, nothing twice, no operation queued, spooled copy, temporary file or problem left.
//
// Every history prints its seed and a line "[ HISTORY  ] level=2 ..." with its outcome.
// NORETH_HISTORY_SEED=<s> replays one; NORETH_HISTORY_SEEDS=<first>:<count> runs many (what
// scripts/soak --level 2 does).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "tests/agent_drive_fixture.hpp"
#include "tests/history.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::ServiceProcess;
using testing::agent_drive::Tree;
using testing::history::Generator;
using testing::history::Violation;
using testing::history::Where;
namespace history = testing::history;

// The drive folder of the service program, changed as another user of the drive would change it.
class ServiceSide : public history::Side {
 public:
  ServiceSide(const ServiceProcess& service, std::string node)
      : service_(service), node_(std::move(node)) {}

  Tree tree() override { return service_.tree(node_); }
  bool write(const std::string& path, const std::string& bytes) override {
    const devserver::Drive d = service_.load();
    const auto parent = find(d, history::parent_of(path));
    if (!parent) return false;
    replaced_.clear();
    if (const auto existing = d.find(*parent, history::name_of(path))) {
      if (existing->kind != "file" ||
          !change({{"op", "edit"}, {"id", existing->id}, {"content", bytes}}))
        return false;
      // The revision just before the edit's own, read once the edit is in: the head the edit
      // replaced, which the agent may have uploaded after the user looked.
      if (const auto node = service_.load().node(existing->id)) {
        const auto& revs = node->revisions;
        for (std::size_t r = revs.size(); r-- > 1;) {
          if (revs[r].bytes.str() != bytes) continue;
          replaced_.push_back(revs[r - 1].bytes.str());
          break;
        }
      }
      return true;
    }
    return change({{"op", "create_file"},
                   {"parent", *parent},
                   {"name", history::name_of(path)},
                   {"content", bytes}});
  }
  bool make_folder(const std::string& path) override {
    const auto parent = find(service_.load(), history::parent_of(path));
    return parent &&
           change({{"op", "create_folder"}, {"parent", *parent}, {"name", history::name_of(path)}});
  }
  bool move(const std::string& from, const std::string& to) override {
    const devserver::Drive d = service_.load();
    const auto id = find(d, from);
    const auto parent = find(d, history::parent_of(to));
    if (!id || !parent) return false;
    const json rename = {{"op", "rename"}, {"id", *id}, {"name", history::name_of(to)}};
    if (history::parent_of(from) == history::parent_of(to)) return change(rename);
    // A move and a rename: whichever order finds its name free.
    const json moving = {{"op", "move"}, {"id", *id}, {"parent", *parent}};
    if (history::name_of(from) == history::name_of(to)) return change(moving);
    if (change(moving)) return change(rename);
    return change(rename) && change(moving);
  }
  bool remove(const std::string& path) override {
    taken_.clear();
    const auto id = find(service_.load(), path);
    if (!id || !change({{"op", "trash"}, {"id", *id}})) return false;
    // Read once the node is in the trash, where nothing moves in or out any more.
    const devserver::Drive d = service_.load();
    history::each_node(d, [&](const devserver::DriveNode& node) {
      if (node.head() && history::up_from(d, node, [&](const auto& n) { return n.id == *id; }))
        taken_.push_back(node.head()->bytes.str());
    });
    return true;
  }
  std::vector<std::string> taken() const override { return taken_; }
  std::vector<std::string> replaced() const override { return replaced_; }

 private:
  // A change the service may refuse (a name taken meanwhile): false then.
  bool change(const json& body) {
    auto res = service_.post("/dev/drive", body);
    return res && res->status == 200;
  }
  std::optional<std::string> find(const devserver::Drive& d, const std::string& path) const {
    return history::node_at(d, node_, path);
  }

  const ServiceProcess& service_;
  std::string node_;
  std::vector<std::string> taken_;     // what the last remove took
  std::vector<std::string> replaced_;  // what the last write replaced
};

struct Outcome {
  std::vector<Violation> violations;
  std::size_t steps = 0;
  std::size_t kills = 0;
};

// One history: a service program, an agent program and a folder of its own.
class AgentHistory : public testing::agent_drive::AgentDriveTest {
 public:
  void TestBody() override {}

  // The whole history of `seed`, then the agent stopped.
  Outcome run_history(std::uint64_t seed) {
    const auto started = std::chrono::steady_clock::now();
    Outcome out;
    Generator gen(seed);
    gen.set_large_max(2'000'000);
    const Direction direction = history::pick_direction(gen);

    start_agent();
    if (HasFatalFailure()) return out;
    sign_in();
    if (HasFatalFailure()) return out;
    root = home() / "Folder";
    fs::create_directories(root);
    const std::string node =
        service.drive({{"op", "create_folder"}, {"parent", "root"}, {"name", "Mirror"}})["id"];
    history::LocalSide local(root);
    ServiceSide remote(service, node);
    World w{{gen, {local, remote, {}, {}}, direction}, out, {}};
    // The start is laid out before the folder is added.
    history::lay_out_start(gen, direction, w.sides, 0.15, 60, 20);
    std::tie(w.id, std::ignore) = add_folder(root, std::string(direction_name(direction)), node);
    if (w.id.empty()) {
      ADD_FAILURE() << "the folder was not added";
      return out;
    }
    come_to_rest(w);

    const std::size_t rounds = gen.pick(2, 6);
    for (std::size_t round = 0; round < rounds && !HasFatalFailure(); ++round) {
      const std::size_t steps = gen.pick(2, 6);
      for (std::size_t s = 0; s < steps && !HasFatalFailure(); ++s) step(w);
    }
    if (HasFatalFailure()) {
      std::cout << "[ HISTORY  ] level=2 seed=" << seed << " result=failure" << std::endl;
      out.violations.push_back({"failure", "the history could not go on"});
      return out;
    }
    come_to_rest(w, /*final=*/true);

    history::AtRest at = history::at_rest(w);
    history::revisions(service.load(), at);
    // The agent plans on the drive as it last pulled it, never knowing when a change of the
    // drive reaches it: any version written there may have been unknown to a pass.
    for (const std::string& bytes : gen.ledger.written_at_drive) gen.ledger.unseen.insert(bytes);
    // A pass may still start after rest (the executor's wake-up after its last operation, a late
    // watch event): the state checked is the one the folder settles in.
    json f;
    eventually(
        [&] {
          f = folder(w.id);
          const std::string state = f.is_object() ? f.value("state", "") : "";
          return state != "scanning" && state != "syncing";
        },
        std::chrono::seconds(60));
    if (f.is_object()) {
      at.state = f.value("state", "");
      for (const json& p : f["problems"]) {
        const std::string code = p.value("code", "");
        if (!code.starts_with("skipped_")) at.problems.emplace_back(code, p.value("path", ""));
      }
    }
    for (Violation& v : history::check(direction, gen.ledger, at))
      out.violations.push_back(std::move(v));
    if (agent) stop_agent();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << history::outcome_line(
                     2, seed, direction,
                     "steps=" + std::to_string(out.steps) + " kills=" + std::to_string(out.kills),
                     seconds, out.violations)
              << std::endl;
    if (!out.violations.empty()) {
      const std::string log = testing::read_file(log_file());
      ADD_FAILURE() << history::failure_report(seed, direction, out.violations, gen)
                    << "at rest:\n"
                    << listing("local", at.local) << listing("drive", at.remote)
                    << listing("local trash", local_trash())
                    << "the end of the agent's log:\n"
                    << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return out;
  }

 private:
  // One line per entry: its path and, for a file, its version.
  static std::string listing(const std::string& title, const Tree& tree) {
    std::string out = "  " + title + ":\n";
    for (const auto& [path, bytes] : tree)
      out += "    \"" + path + "\"" + (bytes ? " " + history::shorten(*bytes) : "/") + "\n";
    return out;
  }

  // What agents put into the desktop trash of the test program's data home: the files they took
  // away, in this history and the ones this process ran before it.
  static Tree local_trash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (!data) return {};
    const fs::path files = fs::path(data) / "Trash" / "files";
    std::error_code ec;
    if (!fs::is_directory(files, ec)) return {};
    return testing::trees::local_tree(files);
  }

  struct World : history::Course {
    Outcome& out;
    std::string id;
  };

  void step(World& w) {
    Generator& gen = w.gen;
    ++w.out.steps;
    const std::size_t roll = gen.pick(0, 99);
    if (roll < 57) {
      history::users_change(gen, w.sides, 5);
    } else if (roll < 67) {
      gen.note("agent killed");
      kill_and_start(w);
    } else if (roll < 79) {
      // A kill while the agent has work in flight: queued operations, spooled copies or a pass.
      const bool busy = eventually(
          [&] {
            if (pending_ops() > 0 || !spool_entries().empty()) return true;
            const std::string state = folder_state(w.id);
            return state == "syncing";
          },
          std::chrono::seconds(10));
      gen.note(busy ? "agent killed with work in flight" : "agent killed (no work in flight seen)");
      kill_and_start(w);
    } else if (roll < 86) {
      gen.note("the agent catches up");
      catches_up(w, std::chrono::seconds(60));
    } else if (roll < 93) {
      if (!w.paused) {
        gen.note("folder paused");
        w.paused = call("folder_pause", {{"id", w.id}}).contains("result");
      } else {
        gen.note("folder resumed");
        w.paused = !call("folder_resume", {{"id", w.id}}).contains("result");
      }
    } else {
      answer_guard(w);
    }
  }

  void kill_and_start(World& w) {
    kill_agent();
    ++w.out.kills;
    start_agent();
  }

  // Waits (at most `limit`) until the folder shows a pass's outcome and the queue and the spool
  // are empty.
  bool catches_up(World& w, std::chrono::seconds limit) {
    return eventually(
        [&] {
          const std::string state = folder_state(w.id);
          return state != "scanning" && state != "syncing" && pending_ops() == 0 &&
                 spool_entries().empty();
        },
        limit);
  }

  // Answers a mass-delete warning the folder shows: confirm, restore or (not at rest) leave it.
  void answer_guard(World& w, bool must = false) {
    const json f = folder(w.id);
    if (!f.is_object()) return;
    for (const json& p : f["problems"]) {
      if (p.value("code", "") != "mass_delete" || !p.contains("token")) continue;
      const json params = {{"id", w.id}, {"token", p["token"]}};
      switch (history::answer_warning(w.gen, p.value("files", std::uint64_t{0}),
                                      p.value("direction", ""), must)) {
        case history::Answer::Confirm:
          call("folder_confirm_delete", params);
          break;
        case history::Answer::Restore:
          if (call("folder_restore", params).contains("result")) w.restored = true;
          break;
        case history::Answer::Leave:
          break;
      }
      return;
    }
  }

  struct Snapshot {
    Tree local, remote;
    std::string state;
    json problems;
    bool operator==(const Snapshot&) const = default;
  };

  // Rounds until one changes nothing: the folder is paused and resumed (so that one whole pass
  // runs after the round began), a mass-delete warning is answered, and the agent catches up.
  static constexpr std::size_t kRestRounds = 10;
  void come_to_rest(World& w, bool final = false) {
    std::optional<Snapshot> before;
    for (std::size_t round = 0; round < kRestRounds; ++round) {
      answer_guard(w, true);
      call("folder_pause", {{"id", w.id}});
      json resumed = call("folder_resume", {{"id", w.id}});
      if (!resumed.contains("result")) {
        answer_guard(w, true);
        resumed = call("folder_resume", {{"id", w.id}});
      }
      w.paused = false;
      // The resume leaves the folder "scanning" until the pass it wakes has run.
      if (!eventually([&] { return folder_state(w.id) != "scanning"; }, std::chrono::seconds(60)))
        break;
      catches_up(w, std::chrono::seconds(60));
      Snapshot now{w.sides.local.tree(), w.sides.remote.tree(), folder_state(w.id),
                   folder(w.id)["problems"]};
      if (before && *before == now) {
        if (final) leftovers(w, now);
        return;
      }
      before = std::move(now);
    }
    std::string detail = "no rest after " + std::to_string(kRestRounds) + " rounds";
    if (before) {
      detail += "; the last round changed:\nlocal " +
                testing::agent_drive::difference(w.sides.local.tree(), before->local) + "drive " +
                testing::agent_drive::difference(w.sides.remote.tree(), before->remote);
    }
    detail += "state " + folder_state(w.id) + ", pending " + std::to_string(pending_ops());
    w.out.violations.push_back({"no_rest", detail});
  }

  void leftovers(World& w, const Snapshot& s) {
    if (const std::uint64_t pending = pending_ops(); pending > 0)
      w.out.violations.push_back({"stuck", std::to_string(pending) + " operations pending: " +
                                               result("status").dump().substr(0, 2000)});
    for (const std::string& name : spool_entries())
      w.out.violations.push_back({"leftover", "spool holds " + name});
    for (const auto& [path, bytes] : s.local)
      if (history::name_of(path).starts_with(".noreth-"))
        w.out.violations.push_back({"leftover", "temporary file " + path});
  }

  fs::path root;
};

// One history on a new service and agent, its seed printed first so that a failure names it.
void run_seed(std::uint64_t seed) {
  std::cout << "[   SEED   ] NORETH_HISTORY_SEED=" << seed << std::endl;
  AgentHistory h;
  h.run_history(seed);
}

// The fixed set the suite runs, seeds that held in every soak (NORETH_HISTORY_SEED and
// NORETH_HISTORY_SEEDS replace it).
TEST(AgentHistoriesTest, SeededHistoriesComeToRestWithNothingLost) {
  for (const std::uint64_t seed : history::seeds({2, 4})) run_seed(seed);
}

// A seed that once failed, kept as a case of its own and named after what its history showed.
// Two-way, with kills: an empty file uploaded to the service, whose store then refused every
// change ("store_failed"), so that the versions written here after it never reached the drive;
// and users' writes that the side refused (the agent had changed it meanwhile) counted as
// versions written.
TEST(AgentHistoriesTest, Seed1TwoWayEmptyFileUploadedAmongKills) {
  run_seed(1);
}

// Download, with kills: a file downloaded just before the agent was killed, not agreed yet, that
// the local user then renamed (the folder paused meanwhile) while the drive moved it. The agent,
// knowing nothing of the renamed file, left it to the user under its new name and fetched the
// drive's file again at its new place; the check took the user's file for a stale one.
TEST(AgentHistoriesTest, Seed313DownloadFileRenamedLocallyAfterAKill) {
  run_seed(313);
}

// Backup, with kills: the drive's user edited a file just after the agent had uploaded the local
// user's version into it, unseen; the edit replaced that version, which the check counted as the
// agent's loss.
TEST(AgentHistoriesTest, Seed238BackupDriveEditOverAnUploadTheUserNeverSaw) {
  run_seed(238);
}

// Download, with kills: the local user deletes a folder holding a file of their own while the
// agent downloads into it, which makes the folder anew; the removal took the user's file but
// ended with the folder not empty, and the history took it for not made: the file it took
// counted as lost.
TEST(AgentHistoriesTest, Seed177DownloadFolderDeletedHereWhileADownloadMadeItAnew) {
  run_seed(177);
}

// Two-way, with kills: both sides held the same tree after two rounds of rest, but a pass woken
// just after them (the agent's wake-ups after uploads or a pull come late) was running when the
// folder's state was read, and "syncing" was taken for a folder that never settles.
TEST(AgentHistoriesTest, Seed542TwoWayPassWokenJustAfterRest) {
  run_seed(542);
}

// Two-way, with kills: the drive replaced a file by a folder, and the user saved the file here
// just as the agent's pass (the first after a restart) carried out the drive's deletion: the save
// landed after the pass had found the file unchanged and before the trash moved it, and went to
// the Trash with it (the deterministic case is
// FolderPassTest.ASaveLandingAsTheTrashTakesWhatTheDriveDeletedIsKept).
TEST(AgentHistoriesTest, Seed1128TwoWayASaveLandingAsTheTrashTakesAFileTheDriveReplaced) {
  run_seed(1128);
}

// Two-way, with kills: a file the drive made was put in place just before the agent was killed,
// before the folder's baseline took it in; the local user then moved it, and after the restart
// nothing tied the moved file to the drive's node: it went up as a new file and the drive's
// came down again, both sides holding it twice (failed about 1 run in 3; the deterministic case
// is PlacedBeforeAKillTest.ADownloadPlacedBeforeAKillAndMovedHereFollowsTheMove).
TEST(AgentHistoriesTest, Seed923TwoWayDownloadMovedHereAfterAKill) {
  run_seed(923);
}

}  // namespace
}  // namespace noreth
