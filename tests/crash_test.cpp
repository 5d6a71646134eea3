// Crashes while the queue drains: a child process runs the engine against the local drive
// service and is killed at a chosen moment. The next open of the engine, here, leaves in the
// spool exactly the copies that pending operations still read (all of them kept aside when the
// state database is new), and the queue then drains to the expected drive.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine_runner.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/store/files.hpp"
#include "tests/drive_tree.hpp"
#include "tests/engine_fixture.hpp"

extern char** environ;

namespace noreth {
namespace {

namespace fs = std::filesystem;
using devserver::Fault;
using testing::content;
using testing::DriveTree;
using testing::eventually;

using testing::kMiB;

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class CrashTest : public testing::EngineDriveTest {
 protected:
  void SetUp() override {
    engine_log = [this](std::string_view line) { log.emplace_back(line); };
    EngineDriveTest::SetUp();
  }

  // A new file of a mirrored folder, spooled and queued the way a folder pass does.
  void queue_file(const std::string& name, std::string bytes) {
    const fs::path source = dir / "sources" / name;
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << bytes;
    Operation op;
    op.op_id = "op-" + name;
    op.action = "create";
    op.node_id = "local:" + name;
    op.item.id = op.node_id;
    op.item.parent = "root";
    op.item.name = name;
    op.item.kind = "file";
    op.item.state = "uploading";
    op.origin = "folder-1";
    auto spooled = engine->spool(source, op.op_id);
    ASSERT_TRUE(spooled.has_value()) << spooled.error().display();
    op.spool = spooled->path.string();
    op.sha256 = spooled->sha256;
    op.item.size = spooled->size;
    ASSERT_TRUE(engine->db()->enqueue(op, nlohmann::json::object()).has_value());
    expected[name] = std::move(bytes);
  }

  // Starts the child on the engine's files; this process lets go of them first.
  pid_t start_child(std::string step) {
    engine.reset();
    std::string program = NORETH_CRASH_CHILD;
    std::string base = (dir / "agent").string(), origin = server->origin(), token = "t1";
    char* argv[] = {program.data(), base.data(), origin.data(), token.data(), step.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  // Waits for the child to end (killing it after two minutes); its wait status.
  static int wait_child(pid_t pid) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::minutes(2));
    if (!ended) {
      ADD_FAILURE() << "the child did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return status;
  }
  static bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

  // The engine's spool, whether or not an engine is open.
  fs::path spool_dir() const {
    return EngineConfig(dir / "agent", "acct", "space").state_dir() / files::key({"space"}) /
           "spool";
  }
  // The regular files of the spool, by name.
  std::set<std::string> spool_files() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(spool_dir()))
      if (entry.is_regular_file()) out.insert(entry.path().filename());
    return out;
  }
  // The subdirectories of the spool, by name.
  std::set<std::string> spool_dirs() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(spool_dir()))
      if (entry.is_directory()) out.insert(entry.path().filename());
    return out;
  }
  std::vector<OpMeta> pending() { return engine->db()->pending_meta().value(); }
  // The file names of the spool copies that pending operations read.
  std::set<std::string> pending_spools() {
    std::set<std::string> out;
    for (const OpMeta& m : pending()) {
      auto queued = engine->db()->operation(m.op_id).value();
      if (queued && queued->operation.spool)
        out.insert(fs::path(*queued->operation.spool).filename());
    }
    return out;
  }
  // Drains the queue here, a few runs at most.
  void drain() {
    for (int run = 0; run < 10 && !pending().empty(); ++run)
      (void)async::testing::block_on(engine->flush(), 4);
    EXPECT_TRUE(pending().empty());
  }
  DriveTree expected_tree() const {
    DriveTree out;
    for (const auto& [name, bytes] : expected) out[name] = bytes;
    return out;
  }

  std::map<std::string, std::string> expected;  // name -> bytes of the files queued
  std::vector<std::string> log;

  // Sixteen small files of a mirrored folder (one batch job), a child killed once the batch is
  // finished in the database, then the next open, with the database kept or lost.
  void crash_after_batch_finish(bool lose_database) {
    for (int i = 0; i < 16; ++i) {
      queue_file("f" + std::to_string(i) + ".txt",
                 content(100 + i * 37, static_cast<char>('a' + i)));
    }
    ASSERT_EQ(spool_files().size(), 16u);

    const int status = wait_child(start_child("transfer.batch.finish"));
    ASSERT_TRUE(killed(status)) << describe(status);
    // The service holds the files and the database has them finished; the copies are left.
    EXPECT_EQ(testing::drive_tree(*server), expected_tree());
    const std::set<std::string> left = spool_files();
    ASSERT_EQ(left.size(), 16u);

    if (lose_database) {
      const fs::path db = EngineConfig(dir / "agent", "acct", "space").database_path();
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    open_engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(spool_files().empty());
    if (lose_database) {
      // The copies may be all that is left of the user's changes: kept aside, and told.
      const std::string kept = "kept-" + engine->db()->generation();
      EXPECT_EQ(spool_dirs(), std::set<std::string>{kept});
      std::set<std::string> kept_files;
      for (const auto& entry : fs::directory_iterator(spool_dir() / kept))
        kept_files.insert(entry.path().filename());
      EXPECT_EQ(kept_files, left);
      EXPECT_EQ(log, std::vector<std::string>{
                         "space space: the state database is new; kept 16 spool copies it has "
                         "no operations for in " +
                         (spool_dir() / kept).string()});
    } else {
      EXPECT_TRUE(spool_dirs().empty());
      EXPECT_EQ(log, std::vector<std::string>{
                         "space space: removed 16 spool copies that no pending operation uses"});
    }
    // A later open changes nothing more.
    log.clear();
    open_engine();
    EXPECT_TRUE(spool_files().empty());
    EXPECT_EQ(spool_dirs().size(), lose_database ? 1u : 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(testing::drive_tree(*server), expected_tree());
  }
};

TEST_F(CrashTest, KilledBetweenABatchsFinishAndTheRemovalOfItsCopies) {
  crash_after_batch_finish(/*lose_database=*/false);
}

TEST_F(CrashTest, KilledThereAndTheDatabaseLostAsWell) {
  crash_after_batch_finish(/*lose_database=*/true);
}

TEST_F(CrashTest, KilledDuringAMultipartUpload) {
  for (int i = 0; i < 8; ++i)
    queue_file("s" + std::to_string(i) + ".txt", content(200 + i, static_cast<char>('k' + i)));
  queue_file("big.bin", content(20 * kMiB + 3, 'z'));  // three parts of 8 MiB
  const std::string big_copy =
      engine::spool_path(engine->spool_dir(), "op-big.bin").filename().string();

  // The second part of the chunked session (whichever number it gets) is taken and never
  // answered; the child is killed while it waits.
  Fault unanswered;
  unanswered.status = 200;
  unanswered.body = "{}";
  unanswered.stall_at = 0;
  for (int session = 1; session <= 20; ++session)
    server->script("PUT", "/transfer/u/u" + std::to_string(session) + "/2", unanswered);
  const std::regex part_two("/transfer/u/u[0-9]+/2");
  const pid_t child = start_child("-");
  const bool sent = eventually(
      [&] {
        for (const auto& r : server->requests())
          if (r.method == "PUT" && std::regex_match(r.path, part_two)) return true;
        return false;
      },
      std::chrono::minutes(2));
  ::kill(child, SIGKILL);
  const int status = wait_child(child);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(killed(status)) << describe(status);
  server->clear_faults();

  open_engine();
  ASSERT_TRUE(engine);
  // Every copy a pending operation reads is there, and nothing else.
  const std::set<std::string> needed = pending_spools();
  EXPECT_TRUE(needed.contains(big_copy));
  EXPECT_EQ(spool_files(), needed);
  drain();
  EXPECT_EQ(testing::drive_tree(*server), expected_tree());
  EXPECT_TRUE(spool_files().empty());
  open_engine();
  EXPECT_TRUE(spool_files().empty());
  EXPECT_TRUE(spool_dirs().empty());
}

}  // namespace
}  // namespace noreth
