// The noreth-drive-agent program driven through its socket as a client would: the methods'
// errors, the frame size limits, the peer check, the single instance, the orderly stop on a
// signal and the queue limits. The program runs on the private D-Bus session with its own
// unlocked keyring that this test program starts for itself
// (base/testing/private_keyring_main.cpp).
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <set>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/daemon/daemon_testing.hpp"
#include "agent/daemon/ipc_test_client.hpp"
#include "base/testing/files.hpp"
#include "tests/agent_process.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::AgentProcess;
using testing::SocketClient;
using testing::TempDir;
using testing::wait_for;

// Four MiB, 4 * 1024 * 1024. The limit counts the body alone: the length header sent ahead of it
// is not part of the figure.
constexpr std::size_t kMaxFrame = 4'194'304;

// Each test gets a temporary directory of its own, and its configuration keeps the agent's lock,
// socket and log below it, so agents of different tests do not meet.
class AgentProgramTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the configuration is complete
  // on disk before a test can start an agent. The group directory is only named here, not made;
  // the keychain test depends on that.
  AgentProgramTest() {
    std::ofstream(config_file) << json{{"group_container", group().string()},
                                       {"api_origin", "http://127.0.0.1:9"}}
                                      .dump();
  }

  fs::path group() const { return dir.path() / "group"; }
  fs::path drive() const { return group() / "drive"; }
  fs::path socket() const { return drive() / "agent.sock"; }
  // Reads the file afresh at each call. A test that looks for the closing lines has to await the
  // agent's end first, or they may not be written yet.
  std::vector<std::string> log_lines() const {
    return testing::log_messages(testing::read_file(drive() / "logs/agent.log"));
  }

  // Returns once the program is spawned, which is before it listens; a test that connects calls
  // wait_serving() first. Dropping the pointer kills an agent that still runs, so a test left
  // early by a failed assertion leaves none behind.
  std::unique_ptr<AgentProcess> start(std::map<std::string, std::string> env = {}) {
    auto agent = std::make_unique<AgentProcess>(
        NORETH_AGENT_PROGRAM, std::vector<std::string>{"--config", config_file.string()}, env);
    return agent;
  }
  // Waits until the agent answers on its socket.
  void wait_serving() {
    ASSERT_TRUE(wait_for([&] { return testing::agent_answers(socket()); }));
  }
  // Takes the next answer on the connection as the one to this request, so it fits only a client
  // with no other request under way. The counter is shared by all clients of a test, which keeps
  // the ids distinct across connections.
  json call(SocketClient& client, const std::string& method, const json& params) {
    client.call(++id, method, params);
    json answer = client.answer();
    EXPECT_EQ(answer["id"], id);
    return answer;
  }

  // Declared before config_file, whose initialiser reads its path; members are initialised in the
  // order of declaration.
  TempDir dir;
  fs::path config_file = dir.path() / "config.json";
  std::int64_t id = 0;
};

// The cases compare the whole error object, so a changed message or an additional field fails them
// as well as a changed code.
json invalid(const std::string& message) {
  return json{{"code", "invalid"}, {"message", message}};
}

// Runs the table over a single connection, which also shows that a refused request leaves the
// connection usable. The checks after the table rest on the state its successful calls leave, so
// the order of the cases matters.
TEST_F(AgentProgramTest, AnswersEveryAgentMethodAndItsErrors) {
  auto agent = start();
  wait_serving();
  SocketClient client(socket());
  const json not_found = {{"code", "method_not_found"}, {"message", "method_not_found"}};
  // One character more than the longest token accepted further down (8191), so both sides of the
  // boundary are tried.
  const std::string long_token(8192, 't');
  struct Case {
    std::string method;
    json params;
    json error;  // null: the call succeeds
  };
  // Limits are tried from both sides: the budget is taken at 17'592'186'044'416 (16 * 2^40) and
  // refused one above it. 1e9 is refused although it equals the minimum, because JSON holds it as
  // a floating-point number. The budget of 1'000'000'000 must stay the last one taken, as
  // settings_get is expected to return it, and the hello with a null version is counted in the log
  // at the end.
  const std::vector<Case> cases = {
      {"Hello", {{"client", "app"}, {"version", "1"}}, not_found},
      {"hello ", {{"client", "app"}, {"version", "1"}}, not_found},
      {"folder_activity", json::object(), not_found},
      {"", json::object(), not_found},
      {"hello", {{"client", "App"}, {"version", "1"}}, invalid("hello requires client and version")},
      {"hello", {{"client", "app"}}, invalid("hello requires client and version")},
      {"hello", json::array({"app", "1"}), invalid("hello requires client and version")},
      {"hello", {{"client", "extension"}, {"version", nullptr}}, nullptr},
      {"pause", {{"minutes", 0}}, invalid("minutes must be 1 to 43200")},
      {"pause", {{"minutes", 43201}}, invalid("minutes must be 1 to 43200")},
      {"settings_set", {{"cache_budget", 999'999'999}},
       invalid("cache_budget must be 1 GB to 16 TiB in bytes")},
      {"settings_set", {{"cache_budget", 1e9}}, invalid("cache_budget must be 1 GB to 16 TiB in bytes")},
      {"settings_set", {{"cache_budget", 17'592'186'044'417ULL}},
       invalid("cache_budget must be 1 GB to 16 TiB in bytes")},
      {"settings_set", {{"cache_budget", "1000000000"}},
       invalid("cache_budget must be 1 GB to 16 TiB in bytes")},
      {"settings_set", json::object(), invalid("cache_budget must be 1 GB to 16 TiB in bytes")},
      {"settings_set", {{"cache_budget", 17'592'186'044'416ULL}}, nullptr},
      {"settings_set", {{"cache_budget", 1'000'000'000}}, nullptr},
      {"set_session", json::object(), invalid("Missing string token")},
      {"set_session", {{"token", 5}, {"api", "http://127.0.0.1:9"}}, invalid("Missing string token")},
      {"set_session", {{"token", ""}, {"api", "http://127.0.0.1:9"}}, invalid("token")},
      {"set_session", {{"token", long_token}, {"api", "http://127.0.0.1:9"}}, invalid("token")},
      {"set_session", {{"token", "a\u00a0b"}, {"api", "http://127.0.0.1:9"}}, invalid("token")},
      {"set_session", {{"token", "a b"}}, invalid("token")},
      {"set_session", {{"token", "tok"}}, invalid("Missing string api")},
      {"set_session", {{"token", "tok"}, {"api", "not a url"}}, invalid("api must be an origin")},
      {"set_session", {{"token", "tok"}, {"api", "http://203.0.113.9"}},
       invalid("api must be an https origin, like https://drive.noreth.com")},
      {"set_session", {{"token", "tok"}, {"api", "http://127.0.0.1:9"}, {"account", ""}},
       invalid("account must be a user id or null")},
      {"set_session", {{"token", "tok"}, {"api", "http://127.0.0.1:9"}, {"account", 7}},
       invalid("account must be a user id or null")},
      {"resume", json::object(), nullptr},
      {"known_folders", json::object(), nullptr},
      {"sign_out", json::object(), nullptr},
  };
  for (const Case& c : cases) {
    const json answer = call(client, c.method, c.params);
    // A nullptr in the table becomes a JSON null here, which no real error object equals. For
    // those calls only the presence of a result is checked, not its content.
    if (c.error.is_null()) {
      EXPECT_TRUE(answer.contains("result")) << c.method << " " << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error) << c.method << " " << c.params.dump();
    }
  }

  // The reads of an agent that runs no space.
  EXPECT_EQ(call(client, "folders", json::object())["result"], (json{{"items", json::array()}}));
  EXPECT_EQ(call(client, "pins", json::object())["result"], (json{{"items", json::array()}}));
  // The budget is the last one the table set, having replaced the 16 TiB before it. Nothing is
  // paused because both pause calls were refused. Null parameters serve as well as an empty object
  // here.
  EXPECT_EQ(call(client, "settings_get", nullptr)["result"],
            (json{{"cache_budget", 1'000'000'000},
                  {"cache_used", 0},
                  {"paused", false},
                  {"paused_until", nullptr}}));
  // The client's version is logged as JSON, hence the quotes in the line counted below. The
  // agent's own version is written out here and in the start line of the signal test, so both
  // change with it.
  EXPECT_EQ(call(client, "hello", {{"client", "app"}, {"version", "0.2.1"}})["result"],
            (json{{"agent_version", "0.2.1"}, {"spaces", json::array()}}));
  json status = call(client, "status", json::object())["result"];
  EXPECT_EQ(status["signed_in"], false);
  // Every set_session in the table was refused, so the origin is still the one from the
  // configuration.
  EXPECT_EQ(status["api"], "http://127.0.0.1:9");
  EXPECT_EQ(status["spaces"], json::array());
  EXPECT_EQ(status["device"]["id"], nullptr);
  EXPECT_EQ(status["moving"], (json{{"files", json::array()}, {"waiting", json::array()},
                                    {"waitingCount", 0}}));

  // A session is taken, kept in the secret store and reported; the same one again changes
  // nothing; the token itself never reaches the log.
  const json session = {{"token", std::string(8191, 's')}, {"api", "http://localhost:9/"}};
  // The longest token that is taken. The origin is given with a closing slash and reported without
  // it, as the status below shows.
  EXPECT_EQ(call(client, "set_session", session)["result"], (json{{"signed_in", true}}));
  EXPECT_EQ(call(client, "set_session", session)["result"], (json{{"signed_in", true}}));
  status = call(client, "status", json::object())["result"];
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["api"], "http://localhost:9");
  EXPECT_EQ(call(client, "sign_out", json::object())["result"], json::object());
  EXPECT_EQ(call(client, "status", json::object())["result"]["signed_in"], false);

  // The agent has to end before its log is read, so that the counts cover everything it wrote.
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(), 0);
  const auto lines = log_lines();
  // Two identical set_session calls, one line: the repeat was recognised. The line names the host
  // without the port.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "session: set for localhost"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ipc: extension null connected"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ipc: app \"0.2.1\" connected"), 1);
  // Looks for a run of seven letters instead of the whole token, so a shortened token in the log
  // would be found too. The word "session" has only two in a row and does not match.
  for (const auto& line : lines) EXPECT_EQ(line.find("sssssss"), std::string::npos) << line;
}

TEST_F(AgentProgramTest, TakesFramesUpToTheLimitAndClosesOnLargerOrEmptyOnes) {
  auto agent = start();
  wait_serving();
  // {"id":1,"method":"status","params":{"pad":"xx...x"}} padded to exactly the limit.
  const std::string head = R"({"id":1,"method":"status","params":{"pad":")";
  const std::string tail = R"("}})";
  // The head has 43 bytes and the tail 3, so the padding is 4'194'304 - 46 = 4'194'258 bytes.
  const std::string largest = head + std::string(kMaxFrame - head.size() - tail.size(), 'x') + tail;
  // Guards the arithmetic above: a body one byte short would still be answered and would no longer
  // test the limit.
  ASSERT_EQ(largest.size(), kMaxFrame);
  {
    SocketClient client(socket());
    client.send_body(largest);
    EXPECT_EQ(client.answer()["id"], 1);
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> refused = {
      // The length alone decides: the agent closes before the body would come.
      {"one byte over", SocketClient::header(kMaxFrame + 1) + "{"},
      {"empty", SocketClient::header(0)},
  };
  for (const Case& c : refused) {
    // A new connection for each case, because the agent ends the one on which it refuses a length.
    SocketClient client(socket());
    client.send_bytes(c.bytes);
    // Zero answers means that the agent closes without sending even an error.
    EXPECT_EQ(client.answers_until_closed(), 0u) << c.name;
  }
  // The agent serves on.
  SocketClient client(socket());
  EXPECT_TRUE(call(client, "status", json::object()).contains("result"));
}

// Connects as the user "nobody" (whose peer credentials the kernel reports) and counts the
// bytes the agent sends before it closes: the exit status of the child process, 255 on a
// failure of its own. The file system is reached as root, so only the peer check refuses.
int bytes_seen_by_nobody(const fs::path& socket_path) {
  // Built before the fork, so that the child needs no heap allocation and gets by with plain
  // system calls.
  const std::string request = SocketClient::frame(R"({"id":1,"method":"status","params":{}})");
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the effective user is 65534 the process may no longer change its
    // group. The saved ids stay 0, which lets the following call set the file system user back to
    // root; the data directory has mode 0700 and could not be entered otherwise.
    if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0) ::_exit(255);
    ::setfsuid(0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    // A connection that cannot be made ends as 255, distinct from one closed without a byte. The
    // send that follows suppresses SIGPIPE, since the agent may already have closed its end.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(255);
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // An exit status keeps only eight bits, so 256 bytes would come out as 0 and pass for silence.
    // The count is therefore capped at 254, with 255 left for failures.
    int total = 0;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // An orderly close gives 0 and a reset gives an error; both end the count, as either way the
      // agent sends nothing more.
      if (n <= 0) break;
      total += static_cast<int>(n);
    }
    ::_exit(total > 254 ? 254 : total);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(AgentProgramTest, ClosesTheConnectionOfAnotherUserWithoutAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto agent = start();
  wait_serving();
  // Exactly 0 is required, so a child that failed to connect (255) does not pass for one that was
  // turned away.
  EXPECT_EQ(bytes_seen_by_nobody(socket()), 0);
  SocketClient client(socket());
  EXPECT_TRUE(call(client, "status", json::object()).contains("result"));
}

TEST_F(AgentProgramTest, ASecondAgentOnTheSameDataStopsAndLeavesTheFirstServing) {
  auto first = start();
  // The first agent must be serving before the second starts, otherwise either of them could be
  // the one that stops.
  wait_serving();
  auto second = start();
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(second->stderr_text(), "noreth-drive-agent: Drive agent is already running\n");
  // The second agent must not remove the socket file on its way out, since it belongs to the
  // first.
  ASSERT_TRUE(fs::exists(socket()));
  SocketClient client(socket());
  EXPECT_TRUE(call(client, "status", json::object()).contains("result"));
  const auto lines = log_lines();
  // Makes the step back by two from the end valid, and asks for at least one line besides the two
  // of the second agent.
  ASSERT_GE(lines.size(), 3u);
  // Both agents write to the same log. The first is still running, so the last "agent: stopped"
  // comes from the second.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"agent: stopped",
                                      "agent: stopped: Drive agent is already running"}));
}

TEST_F(AgentProgramTest, StopsInOrderOnASignalAndLeavesNoSocket) {
  // Both rounds use the same directory, so the second agent starts on the lock file and the log
  // that the first left.
  for (int sig : {SIGTERM, SIGINT}) {
    // A data directory that exists with wider permissions gets 0700.
    fs::create_directories(drive());
    // Needed in both rounds: the first agent has narrowed the mode to 0700, and the second would
    // otherwise find nothing to correct.
    fs::permissions(drive(), fs::perms(0755));
    auto agent = start();
    wait_serving();
    struct stat st {};
    ASSERT_EQ(::stat(drive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Kept open across the signal, so the agent has to stop while a client is still connected.
    SocketClient client(socket());
    EXPECT_TRUE(call(client, "status", json::object()).contains("result"));
    agent->signal(sig);
    EXPECT_EQ(client.answers_until_closed(), 0u);  // the connection ends with the agent
    // Death by the signal itself would give 128 + 15 = 143 for SIGTERM or 128 + 2 = 130 for
    // SIGINT; 0 shows that the agent handled it and returned.
    EXPECT_EQ(agent->wait_exit(), 0) << sig;
    EXPECT_EQ(agent->stderr_text(), "");
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_TRUE(fs::exists(drive() / "agent.lock"));
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "agent: stopped");
  }
  // Two starts, two stops; the stale lock file blocked nothing.
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent: stopped"), 2);
  // Compared as a whole line, which pins the version, the group directory and the default origin
  // taken from the configuration.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l == "agent 0.2.1 starting (group " + group().string() +
                                            ", default api http://127.0.0.1:9)";
                          }),
            2);
}

TEST_F(AgentProgramTest, ChecksTheKeychainWithoutCreatingAnything) {
  // This run ends by itself, so there is no socket to wait for.
  AgentProcess probe(NORETH_AGENT_PROGRAM,
                     std::vector<std::string>{"--config", config_file.string(), "--check-keychain"});
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.stderr_text(), "");
  // The fixture makes only the configuration file, so a group directory could only come from the
  // probe.
  EXPECT_FALSE(fs::exists(group()));
}

TEST_F(AgentProgramTest, ServesWithoutALogFileWhenItCannotBeOpened) {
  fs::create_directories(drive());
  // A regular file in the place of the log directory makes opening the log fail even for root,
  // which permission bits would not.
  testing::write_file(drive() / "logs", "not a directory");
  auto agent = start();
  wait_serving();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string err = agent->stderr_text();
  // Only the frame of the message is fixed; the reason between the parentheses is left open.
  EXPECT_TRUE(err.starts_with("noreth-drive-agent: no log file (")) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << err;
  EXPECT_FALSE(fs::exists(socket()));
}

// A session bus that holds every connection without a word while `hold` is set, and closes
// connections at once otherwise: the secret store, and with it every method that saves a
// session, is as slow as the test wants.
class SilentBus {
 public:
  // The socket is bound and listening when the constructor returns, so an agent can be given the
  // address at once. The thread starts last, in the body, when the members it uses are all
  // initialised, including those declared after it.
  explicit SilentBus(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 256) != 0) {
      throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBus() {
    // The order matters. The flag is set before the shutdown wakes the blocked accept, so the
    // thread sees it and returns. The descriptor is closed only after the join, while nobody
    // accepts on it, and the held connections go last, when no more can be added.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    release();
  }
  std::string address() const { return "unix:path=" + path_.string(); }
  // Switching off and closing happen under one lock, so a connection accepted meanwhile is either
  // in the list and closed here, or finds the flag off and is closed by serve().
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    if (!on) release_locked();
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_ || errno == EINVAL) return;
        continue;
      }
      // Taken only after the accept has returned; held across it, the lock would block hold() and
      // held() until somebody connected.
      std::lock_guard lock(mu_);
      if (hold_) {
        // Nothing is read from or written to the connection, so its client waits for the bus to
        // begin the handshake.
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }
  void release() {
    std::lock_guard lock(mu_);
    release_locked();
  }
  // The caller holds mu_. The mutex is not recursive, so hold() has to call this and not
  // release().
  void release_locked() {
    for (int c : held_) ::close(c);
    held_.clear();
  }

  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  // Atomic because the destructor sets it while the thread reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  bool hold_ = false;
  std::vector<int> held_;
};

TEST_F(AgentProgramTest, RefusesQueuedRequestsBeyondTheConnectionsLimit) {
  // Declared before the agent, so the agent is gone before the bus is taken down.
  SilentBus bus(dir.path() / "bus");
  auto agent = start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  wait_serving();  // the stored session was looked for (the bus closed on it)
  bus.hold(true);

  // 128 requests that save a session wait for the secret store; the next one is refused at
  // once, and inline requests are still answered meanwhile.
  SocketClient client(socket());
  // Every token differs, so no request is the mere repeat of a session already set.
  for (int i = 1; i <= 129; ++i) {
    client.call(i, "set_session",
                {{"token", "token-" + std::to_string(i)}, {"api", "http://127.0.0.1:9"}});
  }
  // The request sent last is answered first, which shows that the 128 before it are still waiting.
  json refused = client.answer();
  EXPECT_EQ(refused, (json{{"id", 129},
                           {"error",
                            {{"code", "timeout"}, {"message", "Transfer queue full; retry later"}}}}));
  client.call(130, "status");
  EXPECT_EQ(client.answer()["id"], 130);
  // Confirms that the agent really is waiting on the bus. It is polled, because the connection may
  // come a little later than the answers above.
  EXPECT_TRUE(wait_for([&] { return bus.held() > 0; }));

  // Once the store answers (it has gone), every waiting request gets its answer.
  bus.hold(false);
  // The answers may come in any order. With 128 distinct ids, the smallest 1 and the largest 128,
  // each request was answered exactly once.
  std::set<std::int64_t> answered;
  for (int i = 0; i < 128; ++i) {
    json answer = client.answer();
    // Closing the held connections makes the store fail, so the waiting requests end with an error
    // instead of a saved session.
    EXPECT_EQ(answer["error"]["code"], "keychain_unavailable") << answer.dump();
    answered.insert(answer["id"].get<std::int64_t>());
  }
  EXPECT_EQ(answered.size(), 128u);
  EXPECT_EQ(*answered.begin(), 1);
  EXPECT_EQ(*answered.rbegin(), 128);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
}

}  // namespace
}  // namespace noreth
