// The agent program against local histories that end in a rename the service cannot carry out:
// new files renamed before their upload reached the service (while the service refused
// uploads, and again with the agent killed once the service has made them, while its answer is
// on its way or at whatever step the agent has reached), a synced file deleted beside a hard
// link of its own, and a synced file renamed over another one. Each case ends with one node per file at the service, under the file's local
// name, the folder idle without a problem and the queue and the spool empty.
#include <gtest/gtest.h>

#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::Tree;

constexpr int kNewFiles = 3;

std::string new_name(int i) {
  return "new-" + std::to_string(i) + ".txt";
}
std::string renamed(int i) {
  return "renamed-" + std::to_string(i) + ".txt";
}

class AgentRenamesTest : public testing::agent_drive::FolderDriveTest {
 protected:
  void script(const json& fault) {
    auto res = service.post("/dev/faults", fault);
    ASSERT_TRUE(res && res->status == 200) << fault.dump();
  }
  void clear_faults() {
    httplib::Client client(service.origin());
    client.set_default_headers(
        {{"Authorization", "Bearer " + std::string(testing::agent_drive::kDriveToken)}});
    auto res = client.Delete("/dev/faults");
    ASSERT_TRUE(res && res->status == 200);
  }
  // The service refuses every upload with 503 until the faults are cleared.
  void refuse_uploads() {
    for (const char* path : {"/v1/drive/uploads/batch", "/v1/drive/uploads"})
      script({{"method", "POST"}, {"path", path}, {"status", 503}, {"times", 0}});
  }
  std::uint64_t folder_pending() {
    const json f = folder(folder_id);
    return f.is_null() ? 0 : f.value("pending", std::uint64_t{0});
  }
  // The end of every case: both sides hold `expected`, nothing is queued, and the folder is
  // idle without a problem.
  void ends_in_step(const Tree& expected) {
    converges("in step", expected);
    EXPECT_TRUE(eventually([&] {
      const json f = folder(folder_id);
      return !f.is_null() && f["state"] == "idle" && f["pending"] == 0 && f["problems"].empty();
    })) << folder(folder_id).dump();
  }
};

// ---- new files renamed while the service refuses their upload ----

struct Refused {
  std::string name;
  // The agent is killed once the service has made the files, and started again.
  bool kill;
  // The service's answer is held back meanwhile: the agent never reads it before the kill.
  // Without it the kill comes at whatever step the agent has reached then (its answer read or
  // not, folded or not).
  bool held;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RenamedBeforeUploadTest : public AgentRenamesTest,
                                public ::testing::WithParamInterface<Refused> {};

TEST_P(RenamedBeforeUploadTest, OneNodeUnderTheNewName) {
  Tree files = {{"keep.txt", "kept"}};
  synced_folder(files);
  refuse_uploads();
  for (int i = 0; i < kNewFiles; ++i) write(root / new_name(i), "bytes of file " + std::to_string(i));
  // The folder counts them pending once a pass has queued them.
  ASSERT_TRUE(eventually([&] { return folder_pending() == kNewFiles; }))
      << folder(folder_id).dump();
  for (int i = 0; i < kNewFiles; ++i) fs::rename(root / new_name(i), root / renamed(i));
  // A pass that queues a file written after the renames has seen them.
  write(root / "later.txt", "later");
  ASSERT_TRUE(eventually([&] { return folder_pending() > kNewFiles; })) << folder(folder_id).dump();

  for (int i = 0; i < kNewFiles; ++i) files[renamed(i)] = "bytes of file " + std::to_string(i);
  files["later.txt"] = "later";
  ASSERT_NO_FATAL_FAILURE(clear_faults());
  // The service makes the files but its answer does not reach the agent.
  if (GetParam().held)
    script({{"method", "POST"}, {"path", "/v1/drive/uploads/commit"}, {"hold_after_ms", 20'000}});
  // The user asks for a retry rather than wait for the next round.
  result("folder_resume", {{"id", folder_id}});
  if (GetParam().kill) {
    ASSERT_TRUE(eventually([&] {
      for (const json& n : service.children(node))
        if (n["name"] == new_name(0)) return true;
      return false;
    })) << service.children(node).dump();
    kill_agent();
    start_agent();
  }
  ends_in_step(files);
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Cases, RenamedBeforeUploadTest,
                         ::testing::Values(Refused{"ServiceBack", false, false},
                                           Refused{"KilledWhileTheAnswerIsOnItsWay", true, true},
                                           Refused{"KilledOnceTheFilesAreMade", true, false}),
                         [](const auto& info) { return info.param.name; });

// ---- a synced file goes while another name of the same file stays ----

TEST_F(AgentRenamesTest, HardLinkDeleted) {
  Tree files = {{"keep.txt", "kept"}};
  start_agent();
  sign_in();
  write_tree(root, files);
  write(root / "a.txt", "one file, two names");
  fs::create_hard_link(root / "a.txt", root / "b.txt");
  files["a.txt"] = files["b.txt"] = "one file, two names";
  std::tie(folder_id, node) = add_folder(root, "two_way");
  ASSERT_FALSE(node.empty());
  ends_in_step(files);

  fs::remove(root / "a.txt");
  files.erase("a.txt");
  ends_in_step(files);
  stop_agent();
}

TEST_F(AgentRenamesTest, RenamedOverAnotherSyncedFile) {
  Tree files = {{"a.txt", "bytes of a"}, {"b.txt", "bytes of b, longer"}};
  synced_folder(files);
  fs::rename(root / "a.txt", root / "b.txt");
  ends_in_step({{"b.txt", "bytes of a"}});
  stop_agent();
}

}  // namespace
}  // namespace noreth
