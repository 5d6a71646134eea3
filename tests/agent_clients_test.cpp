// The agent program against demanding local clients: frame headers that announce a long body
// and stall, and folder paths it must refuse.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <fstream>

#include "tests/agent_drive_fixture.hpp"

namespace noreth::testing::agent_drive {
namespace {

// The process's resident anonymous memory (its heap, stacks and other private memory), in bytes.
std::int64_t anonymous_resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("RssAnon:")) continue;
    return std::stoll(line.substr(8)) * 1024;
  }
  return -1;
}

// Bytes sent on the connection that the agent has not read yet.
int unread_by_agent(const SocketClient& client) {
  int queued = 0;
  if (::ioctl(client.fd(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

class AgentClientsTest : public FolderDriveTest {};

TEST_F(AgentClientsTest, StalledFrameHeadersHoldNoBodyBuffers) {
  constexpr std::size_t kStalled = 100;
  constexpr std::int64_t kBound = std::int64_t{10} << 20;
  start_agent();
  sign_in();
  SocketClient kept(socket());
  kept.call(1, "status");
  ASSERT_TRUE(kept.answer().contains("result"));
  const std::int64_t before = anonymous_resident(agent->pid());
  ASSERT_GT(before, 0);

  // Each announces the longest body allowed and sends none of it.
  std::vector<std::unique_ptr<SocketClient>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<SocketClient>(socket()));
    stalled.back()->send_bytes(SocketClient::header(4'194'304));
  }
  // The agent has read every header.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(stalled.begin(), stalled.end(),
                       [](const auto& c) { return unread_by_agent(*c) == 0; });
  }));
  kept.call(2, "status");
  ASSERT_TRUE(kept.answer().contains("result"));

  const std::int64_t grown = anonymous_resident(agent->pid()) - before;
  EXPECT_LT(grown, kBound) << kStalled << " stalled frames cost " << (grown >> 10) << " KiB";
}

TEST_F(AgentClientsTest, FolderPathsThatAreRelativeOrHoldANulAreRefused) {
  // The agent's working directory holds a folder of the relative name, and the absolute path
  // cut at its NUL names a real folder: neither may be taken for the path sent.
  agent_cwd = dir.path() / "cwd";
  fs::create_directories(agent_cwd / "Rel");
  fs::create_directories(home() / "Good");
  start_agent();
  sign_in();
  const std::string with_nul = (home() / "Good").string() + std::string("\0/x", 3);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Rel", "Folder path must be absolute"},
      {"./Rel", "Folder path must be absolute"},
      {with_nul, "Folder path must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"folder_add", "folder_check"}) {
      SCOPED_TRACE(method + " " + json(c.path).dump());
      const json answer = call(method, {{"path", c.path}});
      EXPECT_EQ(answer.value("error", json()), (json{{"code", "invalid"}, {"message", c.message}}))
          << answer.dump();
    }
  }
  EXPECT_EQ(result("folders")["items"], json::array());
}

}  // namespace
}  // namespace noreth::testing::agent_drive
