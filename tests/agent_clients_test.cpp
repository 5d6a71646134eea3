// The agent program against demanding local clients: thousands of idle connections, frame
// headers that announce a long body and stall, and folder paths it must refuse.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/daemon/ipc.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth::testing::agent_drive {
namespace {

// The soft and hard limits of open files of a process, as /proc shows them.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The process's resident anonymous memory (its heap, stacks and other private memory), in bytes.
std::int64_t anonymous_resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("RssAnon:")) continue;
    return std::stoll(line.substr(8)) * 1024;
  }
  return -1;
}

// Whether the agent has closed the connection: the end of the stream is all there is to read.
bool closed_by_agent(const SocketClient& client) {
  char byte = 0;
  return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Bytes sent on the connection that the agent has not read yet.
int unread_by_agent(const SocketClient& client) {
  int queued = 0;
  if (::ioctl(client.fd(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Sets this process's limits of open files for as long as it lives, then puts them back.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    struct rlimit now = was_;
    now.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &now) == 0;
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &was_); }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit was_ {};
  bool set_ = false;
};

rlim_t hard_open_files() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

class AgentClientsTest : public FolderDriveTest {};

TEST_F(AgentClientsTest, ThousandsOfIdleConnectionsLeaveUploadsAndStatusWorking) {
  constexpr std::size_t kIdle = 2000;
  const rlim_t hard = hard_open_files();
  if (hard != RLIM_INFINITY && hard < kIdle + 1024) {
    GTEST_SKIP() << "the hard limit of open files (" << hard << ") is too low for the test";
  }
  {
    // The agent starts with the soft limit a desktop session usually gives.
    OpenFilesLimit session(std::min<rlim_t>(1024, hard));
    ASSERT_TRUE(session.set());
    start_agent();
  }
  ASSERT_TRUE(agent);
  const auto [soft_limit, hard_limit] = open_files_limits(agent->pid());
  EXPECT_EQ(soft_limit, hard_limit) << "the agent keeps its soft limit of open files";
  add_synced_folder({{"a.txt", "one"}});

  // A client connected before the flood, as the desktop application is.
  SocketClient kept(socket());
  OpenFilesLimit ours(hard == RLIM_INFINITY ? kIdle + 1024 : hard);
  ASSERT_TRUE(ours.set());
  std::vector<std::unique_ptr<SocketClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<SocketClient>(socket()));

  // Beyond the agent's limit of connections, each is closed at once.
  const auto refused = [&] {
    return std::count_if(idle.begin(), idle.end(),
                         [](const auto& c) { return closed_by_agent(*c); });
  };
  const auto at_least = static_cast<std::ptrdiff_t>(kIdle - (ipc::kMaxConnections - 1));
  EXPECT_TRUE(eventually([&] { return refused() >= at_least; }))
      << refused() << " of " << kIdle << " idle connections refused";

  // The connection made before answers, and a new file goes up.
  json status;
  try {
    kept.call(1, "status");
    status = kept.answer();
  } catch (const std::runtime_error& e) {
    status = e.what();
  }
  EXPECT_TRUE(status.contains("result")) << status.dump();
  write(root / "b.txt", "two");
  settles("uploaded beside the idle connections", root, node, {{"a.txt", "one"}, {"b.txt", "two"}});

  const std::string log = read_file(log_file());
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_NE(log.find("connections open; refusing new ones"), std::string::npos);

  // Once the idle clients are gone, new connections are served again.
  idle.clear();
  EXPECT_TRUE(eventually([&] { return call("status").contains("result"); }));
}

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
