// The agent program against faults of its own state, of the folder's disk and of the service:
// each case ends with the local folder and the drive compared (nothing lost, nothing twice,
// no bytes changed) and the queue and the spool empty.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/core/store/store_test_support.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

class AgentFaultsTest : public testing::agent_drive::FolderDriveTest {
 protected:
  // `count` files "f<i>.txt" and one in a subfolder, with bytes naming them.
  static Tree some_files(std::size_t count) {
    Tree out = {{"docs", std::nullopt}, {"docs/inner.txt", "inner"}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      out[name] = "bytes of " + name;
    }
    return out;
  }
};

// ---- the state database deleted or damaged while the agent is stopped ----

// Folds the database's write-ahead log into the file, as a checkpoint does, so that damage to
// the file is not hidden by newer copies of its pages in the log.
void fold_log(const fs::path& db) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
}

struct StateLoss {
  std::string name;
  std::function<void(const fs::path& db)> harm;
  bool kept_aside;  // a damaged file is moved aside and kept
};

void PrintTo(const StateLoss& c, std::ostream* os) { *os << c.name; }

class StateLossTest : public AgentFaultsTest, public ::testing::WithParamInterface<StateLoss> {};

TEST_P(StateLossTest, TheNextStartRebuildsTheSpaceAndDeletesNothing) {
  const Tree files = some_files(30);
  synced_folder(files);
  stop_agent();

  // While the agent is stopped, each side gains a file, then the database is harmed.
  write(root / "local-new.txt", "made here");
  service.drive({{"op", "create_file"}, {"parent", node}, {"name", "remote-new.txt"},
                 {"content", "made there"}});
  const fs::path db = database();
  GetParam().harm(db);
  const std::string harmed = fs::exists(db) ? testing::read_file(db) : "";

  start_agent();
  ASSERT_TRUE(space_ready()) << result("status").dump();
  fs::path aside = db;
  aside += ".damaged-1";
  if (GetParam().kept_aside) {
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(testing::read_file(aside), harmed);
    EXPECT_NE(testing::read_file(log_file()).find("moved aside to " + aside.string()),
              std::string::npos);
  } else {
    EXPECT_FALSE(fs::exists(aside));
  }

  // Neither side lost anything.
  Tree here = files, there = files;
  here["local-new.txt"] = "made here";
  there["remote-new.txt"] = "made there";
  EXPECT_EQ(local_tree(root), here) << difference(local_tree(root), here);
  EXPECT_EQ(service.tree(node), there) << difference(service.tree(node), there);

  // The folder, unknown to the new database, is added again over both sides: they merge.
  if (folder(folder_id).is_null()) {
    const auto added = add_folder(root, "two_way", node);
    EXPECT_EQ(added.second, node);
  }
  Tree both = here;
  both["remote-new.txt"] = "made there";
  settles("merged again", root, node, both);
  // The queue drains; copies in the spool that the new database knew nothing of are kept aside
  // (never deleted), nothing else stays there.
  EXPECT_TRUE(eventually([&] {
    if (pending_ops() != 0) return false;
    for (const std::string& entry : spool_entries())
      if (!entry.starts_with("kept-") || !entry.ends_with("/")) return false;
    return true;
  })) << "pending " << pending_ops();
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateLossTest,
    ::testing::Values(
        StateLoss{"Deleted",
                  [](const fs::path& db) {
                    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
                  },
                  false},
        StateLoss{"NoHeader",
                  [](const fs::path& db) {
                    fold_log(db);
                    testing::damage(db, testing::Damage::NoHeader);
                  },
                  true},
        StateLoss{"Truncated",
                  [](const fs::path& db) {
                    fold_log(db);
                    testing::damage(db, testing::Damage::Truncated);
                  },
                  true}),
    [](const auto& info) { return info.param.name; });

// The temporary copies of downloads a run left when it ended midway are removed when the next
// run starts watching the folder, and the log says how many; nothing else changes.
TEST_F(AgentFaultsTest, UnfinishedDownloadsOfAnEarlierRunAreRemovedAtTheNextStart) {
  const Tree files = some_files(5);
  synced_folder(files);
  kill_agent();
  const std::string temp = ".noreth-0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  write(root / temp, "half a download");
  write(root / "docs" / temp, "another half");

  start_agent();
  ASSERT_TRUE(space_ready()) << result("status").dump();
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(log_file())
               .find("folder " + folder_id +
                     ": removed 2 unfinished downloads of an earlier "
                     "run") != std::string::npos;
  })) << testing::read_file(log_file());
  EXPECT_FALSE(fs::exists(root / temp));
  EXPECT_FALSE(fs::exists(root / "docs" / temp));
  settles("after the start", root, node, files);
  stop_agent();
}

// ---- the folder's disk goes away ----

struct DiskGone {
  std::string name;
  // Takes the disk away; the problem code the folder then shows.
  std::function<void(const fs::path& root, const fs::path& away)> take;
  std::string problem;
  // Brings it back (the restore of a mass deletion is done by the test).
  std::function<void(const fs::path& root, const fs::path& away)> bring_back;
};

void PrintTo(const DiskGone& c, std::ostream* os) { *os << c.name; }

class DiskGoneTest : public AgentFaultsTest, public ::testing::WithParamInterface<DiskGone> {};

TEST_P(DiskGoneTest, NothingIsDeletedAtTheService) {
  if (GetParam().name == "Unreadable" && ::geteuid() == 0)
    GTEST_SKIP() << "permissions do not hold for root";
  const Tree files = some_files(60);
  synced_folder(files);
  const fs::path away = dir.path() / "away";
  GetParam().take(root, away);

  std::set<std::string> problems;
  ASSERT_TRUE(eventually([&] { return (problems = problem_codes(folder_id)).contains(GetParam().problem); }))
      << folder(folder_id).dump();
  EXPECT_EQ(service.tree(node), files) << difference(service.tree(node), files);

  if (GetParam().problem == "mass_delete") {
    const auto token = mass_delete_token(folder_id);
    ASSERT_TRUE(token);
    EXPECT_EQ(result("folder_restore", {{"id", folder_id}, {"token", *token}})["state"],
              "scanning");
  } else {
    GetParam().bring_back(root, away);
    result("folder_resume", {{"id", folder_id}});
  }
  converges("back", files);
  EXPECT_TRUE(eventually([&] { return problem_codes(folder_id).empty(); }))
      << folder(folder_id).dump();
  stop_agent();
}

void move_back(const fs::path& root, const fs::path& away) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::rename(away, root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskGoneTest,
    ::testing::Values(
        DiskGone{"Removed",
                 [](const fs::path& root, const fs::path& away) { fs::rename(root, away); },
                 "disk_not_connected", move_back},
        DiskGone{"Replaced",
                 [](const fs::path& root, const fs::path& away) {
                   fs::rename(root, away);
                   fs::create_directories(root);
                 },
                 "root_replaced", move_back},
        DiskGone{"Emptied",
                 [](const fs::path& root, const fs::path&) {
                   // An entry the agent renames meanwhile is gone already.
                   std::error_code ec;
                   for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::end(it);
                        it.increment(ec))
                     fs::remove_all(it->path(), ec);
                 },
                 "mass_delete", nullptr},
        DiskGone{"Unreadable",
                 [](const fs::path& root, const fs::path&) {
                   fs::permissions(root, fs::perms::none);
                 },
                 "disk_not_connected",
                 [](const fs::path& root, const fs::path&) {
                   fs::permissions(root, fs::perms::owner_all);
                 }}),
    [](const auto& info) { return info.param.name; });

// ---- the change feed fails, is cut short or expires ----

struct FeedFault {
  std::string name;
  std::vector<json> faults;  // scripted into the service (POST /dev/faults)
  bool expire = false;       // the service forgets every cursor first
};

void PrintTo(const FeedFault& c, std::ostream* os) { *os << c.name; }

class FeedFaultTest : public AgentFaultsTest, public ::testing::WithParamInterface<FeedFault> {};

TEST_P(FeedFaultTest, NoLocalFileIsDeleted) {
  // Pages of five, so the feed and the snapshot of this small drive span many pages.
  service.restart({"--page-max", "5"});
  Tree files = some_files(40);
  synced_folder(files);

  // Faults are scripted, then the drive changes: an edit, a new file, a rename and a trash.
  if (GetParam().expire) service.drive({{"op", "expire_cursors"}});
  for (const json& fault : GetParam().faults) {
    auto res = service.post("/dev/faults", fault);
    ASSERT_TRUE(res && res->status == 200) << fault.dump();
  }
  const std::string f1 = service.child_id(node, "f1.txt");
  const std::string f2 = service.child_id(node, "f2.txt");
  const std::string f3 = service.child_id(node, "f3.txt");
  service.drive({{"op", "edit"}, {"id", f1}, {"content", "edited there"}});
  service.drive({{"op", "rename"}, {"id", f2}, {"name", "renamed.txt"}});
  service.drive({{"op", "trash"}, {"id", f3}});
  for (int i = 0; i < 12; ++i) {
    const std::string name = "remote-" + std::to_string(i) + ".txt";
    service.drive({{"op", "create_file"}, {"parent", node}, {"name", name}, {"content", name}});
    files[name] = name;
  }
  files["f1.txt"] = "edited there";
  files["renamed.txt"] = *files["f2.txt"];
  files.erase("f2.txt");
  files.erase("f3.txt");

  // Until the changes arrive, every local file stays; then both sides agree.
  const Tree before = local_tree(root);
  const bool arrived = eventually([&] {
    const Tree now = local_tree(root);
    for (const auto& [path, bytes] : before) {
      if (path == "f2.txt" || path == "f3.txt") continue;  // the service's own changes
      // A download the agent had under way when the listing was taken: its temporary file is
      // renamed into place or removed, never a file of the user's.
      if (fs::path(path).filename().string().starts_with(".noreth-")) continue;
      EXPECT_TRUE(now.contains(path)) << path << " deleted locally";
      if (!now.contains(path)) return true;
    }
    return now == files;
  });
  EXPECT_TRUE(arrived);
  converges("after the feed's fault", files);
  stop_agent();
}

json fault(const std::string& method, const std::string& path, json fields) {
  fields["method"] = method;
  fields["path"] = path;
  return fields;
}

const std::string kChanges = "/v1/drive/changes";
const std::string kSnapshot = "/v1/drive/sync/snapshot";

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedFaultTest,
    ::testing::Values(
        FeedFault{"Fails", {fault("GET", kChanges, {{"status", 500}, {"times", 3}, {"skip", 1}})}},
        FeedFault{"CutShort",
                  {fault("GET", kChanges,
                         {{"status", 200},
                          {"body", R"({"changes":[{"op":"upsert","node":{"id":")"},
                          {"content_length", 4000},
                          {"times", 2},
                          {"skip", 1}})}},
        FeedFault{"Garbage",
                  {fault("GET", kChanges,
                         {{"status", 200}, {"body", R"({"changes":[null,5],"cursor":7})"}, {"skip", 1}}),
                   fault("GET", kChanges, {{"status", 200}, {"body", "<html>"}, {"skip", 2}})}},
        FeedFault{"Expires", {}, true},
        FeedFault{"ExpiresAndTheSnapshotFails",
                  {fault("GET", kSnapshot, {{"status", 500}, {"times", 2}, {"skip", 2}})},
                  true},
        FeedFault{"ExpiresAndTheSnapshotIsCutShort",
                  {fault("GET", kSnapshot,
                         {{"status", 200},
                          {"body", R"({"nodes":[{"id":"x","name":")"},
                          {"content_length", 9000},
                          {"skip", 3}})},
                  true}),
    [](const auto& info) { return info.param.name; });

// ---- mass deletes on either side ----

struct MassDelete {
  std::string name;
  bool at_service;  // the files are deleted at the service, else in the folder
  bool confirm;     // the user confirms the deletion, else restores the files
};

void PrintTo(const MassDelete& c, std::ostream* os) { *os << c.name; }

class MassDeleteTest : public AgentFaultsTest, public ::testing::WithParamInterface<MassDelete> {};

TEST_P(MassDeleteTest, StopsUntilConfirmedOrRestored) {
  // 30 of 61 files in one folder, deleted at once.
  Tree files = some_files(30);
  for (int i = 0; i < 30; ++i) files["bulk/b" + std::to_string(i) + ".txt"] = "bulk " + std::to_string(i);
  files["bulk"] = std::nullopt;
  synced_folder(files);
  Tree fewer;
  for (const auto& [path, bytes] : files)
    if (!path.starts_with("bulk")) fewer.emplace(path, bytes);
  if (GetParam().at_service) {
    service.drive({{"op", "trash"}, {"id", service.child_id(node, "bulk")}});
  } else {
    fs::remove_all(root / "bulk");
  }
  std::optional<std::string> token;
  ASSERT_TRUE(eventually([&] { return (token = mass_delete_token(folder_id)).has_value(); }))
      << folder(folder_id).dump();
  // Stopped: the other side keeps every file.
  if (GetParam().at_service) {
    EXPECT_EQ(local_tree(root), files) << difference(local_tree(root), files);
  } else {
    EXPECT_EQ(service.tree(node), files) << difference(service.tree(node), files);
  }
  const std::string method = GetParam().confirm ? "folder_confirm_delete" : "folder_restore";
  EXPECT_EQ(result(method, {{"id", folder_id}, {"token", *token}})["state"], "scanning");
  converges("answered", GetParam().confirm ? fewer : files);
  EXPECT_FALSE(mass_delete_token(folder_id));
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Cases, MassDeleteTest,
                         ::testing::Values(MassDelete{"LocalConfirmed", false, true},
                                           MassDelete{"LocalRestored", false, false},
                                           MassDelete{"ServiceConfirmed", true, true},
                                           MassDelete{"ServiceRestored", true, false}),
                         [](const auto& info) { return info.param.name; });

// ---- changes at the service while the agent is stopped ----

// They reach the folder at the next start, beside a local change, even when the operations of
// the last pass are completed after the changes were pulled: an edit is downloaded, a trash
// deletes the local file (never uploads it again).
TEST_F(AgentFaultsTest, ServiceChangesWhileStoppedReachTheFolder) {
  Tree files = some_files(40);
  synced_folder(files);
  stop_agent();
  service.drive({{"op", "edit"}, {"id", service.child_id(node, "f1.txt")}, {"content", "edited there"}});
  service.drive({{"op", "trash"}, {"id", service.child_id(node, "f3.txt")}});
  service.drive({{"op", "create_file"}, {"parent", node}, {"name", "new.txt"}, {"content", "new"}});
  const std::string docs = service.child_id(node, "docs");
  service.drive({{"op", "edit"}, {"id", service.child_id(docs, "inner.txt")}, {"content", "inner there"}});
  write(root / "f5.txt", "edited here");
  files["f5.txt"] = "edited here";
  files["docs/inner.txt"] = "inner there";
  files["f1.txt"] = "edited there";
  files.erase("f3.txt");
  files["new.txt"] = "new";
  start_agent();
  converges("after the start", files);
  stop_agent();
}

}  // namespace
}  // namespace noreth
