// `make run` (scripts/run) as a user runs it: it starts the drive service and the agent, hands
// over the session, serves until Ctrl-C (an interrupt to its process group) and stops cleanly;
// a second run goes on where the first stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/daemon/daemon_testing.hpp"
#include "base/testing/files.hpp"
#include "tests/agent_process.hpp"
#include "tests/running_script.hpp"

extern char** environ;

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::RunningScript;

// A stand-in for the agent on a socket of its own, for `scripts/agent-call --watch`: it answers
// "status" and "folders" with what the test last set and pushes the events the test sends.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(const fs::path& socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + socket.string());
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAgent() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }

  // What the next "status" and "folders" requests get; then news for a connected watcher.
  void set(json status, json folders) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    folders_ = std::move(folders);
    if (client_ >= 0) write({{"event", "status"}, {"space", "main"}});
  }

 private:
  // Under mu_.
  void write(const json& frame) {
    const std::string body = frame.dump();
    const std::uint32_t size = htonl(static_cast<std::uint32_t>(body.size()));
    std::string bytes(reinterpret_cast<const char*>(&size), 4);
    bytes += body;
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  bool read_exactly(int fd, char* into, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::recv(fd, into + at, size - at, 0);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      client_ = fd;
    }
    for (;;) {
      std::uint32_t size = 0;
      if (!read_exactly(fd, reinterpret_cast<char*>(&size), 4)) return;
      std::string body(ntohl(size), '\0');
      if (!read_exactly(fd, body.data(), body.size())) return;
      const json request = json::parse(body);
      std::lock_guard lock(mu_);
      const std::string method = request["method"];
      write({{"id", request["id"]}, {"result", method == "status" ? status_ : folders_}});
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  int client_ = -1;
  json status_;
  json folders_;
};

// The status of one space as the agent answers it, with its transfer figures.
json space_status(const std::string& state, int pending, int uploading, json transfer,
                  json moving_files = json::array(), bool paused = false) {
  const json moving = {{"files", moving_files}, {"waiting", json::array()}, {"waitingCount", 0}};
  return {{"signed_in", true},
          {"paused", paused},
          {"paused_until", nullptr},
          {"transfer", transfer},
          {"moving", moving},
          {"spaces",
           {{{"id", "main"},
             {"name", "My Drive"},
             {"state", paused ? "paused" : state},
             {"pending_ops", pending},
             {"uploading", uploading},
             {"errors", 0},
             {"transfer", transfer},
             {"moving", moving}}}}};
}

json rates(int up_bps, int up_files = 0, int up_bytes = 0) {
  return {{"upBps", up_bps},         {"downBps", 0},       {"upFilesLeft", up_files},
          {"upBytesLeft", up_bytes}, {"downFilesLeft", 0}, {"downBytesLeft", 0}};
}

json demo_folders(const std::string& state, json problems = json::array()) {
  return {{"items",
           {{{"id", "f1"},
             {"label", "Demo"},
             {"path", "/home/u/Demo"},
             {"state", state},
             {"paused_until", nullptr},
             {"problems", problems}}}}};
}

// The status lines of `make run` follow the agent: what uploads while it uploads (the space's
// state alone said "idle"), no rate once nothing moves (the last rate stayed on the line),
// "paused" once, and a folder's state and problems (which showed nowhere, with "errors 0").
TEST(AgentCallWatchTest, TheStatusLineSaysWhatMovesAndHowEachFolderIs) {
  testing::TempDir dir;
  const fs::path socket = dir.path() / "agent.sock";
  ScriptedAgent agent(socket);
  agent.set(space_status("idle", 0, 0, rates(0)), demo_folders("idle"));
  RunningScript watch({"python3", std::string(NORETH_SOURCE_DIR) + "/scripts/agent-call",
                       "--socket", socket.string(), "--watch"},
                      {});

  struct Step {
    std::string name;
    json status;
    json folders;
    std::string line;    // what the line must hold
    std::string absent;  // what it must not hold
  };
  const json link = json::array({{{"code", "symlink_not_supported"}, {"path", "link"}}});
  const json big = json::array({{{"name", "big.bin"}, {"dir", "up"}, {"bytes", 9}, {"done", 3}}});
  const std::vector<Step> steps = {
      {"idle", space_status("idle", 0, 0, rates(0)), demo_folders("idle"),
       "My Drive: idle · pending 0 · errors 0 · Demo: idle", " up "},
      {"uploading", space_status("idle", 1, 1, rates(2'000'000, 1, 6'000'000), big),
       demo_folders("syncing"), "My Drive: uploading big.bin · pending 1 · errors 0", "idle"},
      {"uploading, nothing listed yet", space_status("idle", 1, 1, rates(0, 1, 6'000'000)),
       demo_folders("syncing"), "My Drive: uploading 1 file (6.0 MB left)", "idle"},
      {"done, the rate of the last seconds still counted",
       space_status("idle", 0, 0, rates(1'500'000)), demo_folders("idle"),
       "My Drive: idle · pending 0 · errors 0 · Demo: idle", " up "},
      {"paused", space_status("idle", 0, 0, rates(0), json::array(), true), demo_folders("idle"),
       "My Drive: paused · pending 0", "(paused)"},
      {"folder problem", space_status("idle", 0, 0, rates(0)), demo_folders("error", link),
       "My Drive: idle · pending 0 · errors 1 · Demo: error (symlink_not_supported link)", " up "},
      {"folder paused", space_status("idle", 0, 0, rates(0)), demo_folders("paused"),
       "errors 0 · Demo: paused", " up "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    agent.set(step.status, step.folders);
    ASSERT_TRUE(watch.wait_line(step.line)) << watch.output();
    EXPECT_EQ(watch.found().find(step.absent), std::string::npos) << watch.found();
  }
}

class RunScriptTest : public ::testing::Test {
 protected:
  fs::path run_dir() const { return dir.path() / "run"; }
  fs::path socket() const { return run_dir() / "agent/drive/agent.sock"; }
  std::vector<std::string> agent_log() const {
    return testing::log_messages(testing::read_file(run_dir() / "agent/drive/logs/agent.log"));
  }
  int port() const { return std::stoi(testing::read_file(run_dir() / "service/port")); }

  // Starts `make run` and waits until it is ready and the drive's space is idle.
  std::unique_ptr<RunningScript> start(
      RunningScript::Console console = RunningScript::Console::Pipe) {
    auto run = std::make_unique<RunningScript>(run_dir(), console);
    EXPECT_TRUE(run->wait_line("make run: ready")) << run->output();
    EXPECT_TRUE(run->wait_line("My Drive: idle")) << run->output();
    return run;
  }
  void stop(RunningScript& run) {
    run.interrupt();
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_TRUE(run.printed("make run: stopped")) << run.output();
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_EQ(agent_log().back(), "agent: stopped");
  }

  // The names of every node of the drive, found from its top through the service's own
  // listing.
  std::vector<std::string> drive_names() {
    httplib::Client client("127.0.0.1", port());
    client.set_default_headers({{"Authorization", "Bearer run-session"}});
    std::vector<std::string> names;
    std::vector<std::string> folders = {"root"};
    while (!folders.empty()) {
      const std::string parent = folders.back();
      folders.pop_back();
      auto res = client.Post("/dev/drive", json{{"op", "list"}, {"parent", parent}}.dump(),
                             "application/json");
      if (!res || res->status != 200) return {"(listing failed)"};
      const json listed = json::parse(res->body);
      for (const auto& node : listed["nodes"]) {
        names.push_back(node["name"]);
        if (node["kind"] == "folder") folders.push_back(node["id"]);
      }
    }
    return names;
  }

  // One agent method through the run's socket; its result.
  json call(const std::string& method, const json& params = json::object()) {
    testing::SocketClient client(socket());
    client.call(1, method, params);
    const json answer = client.answer();
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", json());
  }
  // The demo folder as the agent shows it.
  json folder() {
    const json listed = call("folders");
    return listed.is_object() && listed["items"].size() == 1 ? listed["items"][0] : json();
  }
  // A change of the drive made by someone else.
  json drive_op(const json& body) {
    httplib::Client client("127.0.0.1", port());
    client.set_default_headers({{"Authorization", "Bearer run-session"}});
    auto res = client.Post("/dev/drive", body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << body.dump() << ": " << (res ? res->body : "no answer");
      return json::object();
    }
    return json::parse(res->body);
  }

  testing::TempDir dir;
};

TEST_F(RunScriptTest, StartsBothHandsOverTheSessionAndGoesOnWhereItStopped) {
  auto first = start();
  ASSERT_TRUE(fs::exists(socket()));
  const int first_port = port();
  // Without a display it says why the desktop application is not there.
  EXPECT_TRUE(
      first->printed("make run: no display (DISPLAY and WAYLAND_DISPLAY are unset): the "
                     "desktop application is not started"))
      << first->output();

  // A second run over the same run directory (from another terminal) is refused before it
  // says, starts or sends anything: it started a second service and handed the first run's
  // agent a session before it failed.
  {
    const std::string service_out = testing::read_file(run_dir() / "service/out");
    RunningScript second(run_dir());
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.output(), "make run: another make run is using " + run_dir().string() +
                                   ": stop it first (Ctrl-C in its terminal), or give this one "
                                   "another directory with NORETH_RUN_DIR\n");
    EXPECT_EQ(testing::read_file(run_dir() / "service/out"), service_out);
    const auto log = agent_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "session: set for 127.0.0.1"), 1);
    EXPECT_TRUE(testing::agent_answers(socket()));
  }
  // scripts/agent-call finds the run's agent without being told its socket.
  {
    RunningScript status(
        {"python3", std::string(NORETH_SOURCE_DIR) + "/scripts/agent-call", "status"},
        {"NORETH_RUN_DIR=" + run_dir().string()});
    EXPECT_EQ(status.wait_exit(), 0) << status.output();
    EXPECT_TRUE(status.printed("\"signed_in\": true")) << status.output();
  }
  stop(*first);
  {
    const auto log = agent_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "session: set for 127.0.0.1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "space main: started"), log.end());
  }

  // The second run finds the session it handed over, the same service address and the drive
  // that was kept. It runs as a user starts it, through make in a terminal, and Ctrl-C typed
  // there stops it without make's complaint that its target was interrupted.
  auto second = start(RunningScript::Console::Terminal);
  EXPECT_EQ(port(), first_port);
  EXPECT_TRUE(fs::exists(run_dir() / "service/drive.db"));
  const auto log = agent_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "session: loaded from the Keychain"), 1);
  stop(*second);
  EXPECT_FALSE(second->printed("Interrupt")) << second->output();
}

// On a busy machine the run's keyring began to serve the secret store only after the agent had
// used it, and the agent refused the session it was handed ("keychain_unavailable"). A keyring
// that serves late is waited for: the agent keeps the session in it, and the next run finds it.
TEST_F(RunScriptTest, AKeyringThatServesLateIsWaitedFor) {
  // The keyring daemon as the run starts it: it returns at once and serves once let (or after
  // five minutes, should the test be killed).
  const fs::path bin = dir.path() / "bin";
  const fs::path let = dir.path() / "keyring-let";
  fs::create_directories(bin);
  std::ofstream(bin / "gnome-keyring-daemon")
      << "#!/bin/sh\n"
         "PATH=${PATH#*:}\n"
         "password=$(cat)\n"
         "(n=0; while [ ! -e '"
      << let.string()
      << "' ] && [ $n -lt 6000 ]; do n=$((n + 1)); sleep 0.05; done\n"
         " printf '%s\\n' \"$password\" | exec gnome-keyring-daemon \"$@\") >/dev/null 2>&1 &\n";
  fs::permissions(bin / "gnome-keyring-daemon", fs::perms::owner_all);
  struct Let {  // a daemon still held back is let go whatever the outcome
    fs::path path;
    ~Let() { std::ofstream{path}; }
  } release{let};
  {
    RunningScript run(run_dir(), RunningScript::Console::Pipe,
                      {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
    ASSERT_TRUE(run.wait_line("make run: drive service on")) << run.output();
    ASSERT_TRUE(run.wait_line("make run: ")) << run.output();
    EXPECT_EQ(run.found(), "make run: waiting for the keyring to serve the secret store");
    std::ofstream{let};
    ASSERT_TRUE(run.wait_line("make run: ready")) << run.output();
    const auto log = agent_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "session: set for 127.0.0.1"), 1);
    stop(run);
  }
  auto again = start();
  const auto log = agent_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "session: loaded from the Keychain"), 1);
  stop(*again);
}

// One run as a user has it: a file dropped into the demo folder goes up; a folder problem and
// a folder pause show in the status lines and the log as they come and go; a folder deleted on
// the drive goes to the run's own Trash as one entry that holds its tree, and the log says where.
TEST_F(RunScriptTest, UploadsShowsFolderStatesAndKeepsDeletionsRestorable) {
  auto run = start();
  std::ofstream(run_dir() / "Demo/dropped.txt") << "hello from make run\n";
  ASSERT_TRUE(testing::wait_for([&] {
    const auto names = drive_names();
    return std::count(names.begin(), names.end(), "dropped.txt") == 1;
  }));
  const std::string id = folder()["id"];
  const std::string named = "folder " + id + " (Demo): ";
  struct Step {
    std::string name;
    std::function<void()> act;
    std::string line;  // in the status lines
    std::string log;   // in the agent's log
  };
  const std::vector<Step> steps = {
      {"a link in the folder",
       [&] { fs::create_symlink(run_dir() / "Demo/dropped.txt", run_dir() / "Demo/link"); },
       "errors 1 · Demo: error (symlink_not_supported link)",
       named + "error (symlink_not_supported)"},
      {"the link removed", [&] { fs::remove(run_dir() / "Demo/link"); }, "errors 0 · Demo: idle",
       named + "idle"},
      {"the folder paused",
       [&] {
         call("folder_pause", {{"id", id}});
       },
       "Demo: paused", named + "paused"},
      {"the folder resumed",
       [&] {
         call("folder_resume", {{"id", id}});
       },
       "Demo: idle", named + "idle"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = agent_log();
    const auto logged = std::count(before.begin(), before.end(), step.log);
    step.act();
    ASSERT_TRUE(run->wait_line(step.line)) << run->output();
    // Nothing moves by then: the line shows no transfer rate.
    EXPECT_EQ(run->found().find(" up "), std::string::npos) << run->found();
    EXPECT_TRUE(testing::wait_for([&] {
      const auto log = agent_log();
      return std::count(log.begin(), log.end(), step.log) == logged + 1;
    }));
  }

  // A folder made on the drive comes down; deleted there, it goes to the run's Trash whole.
  const std::string drive_folder = folder()["drive_node"];
  const std::string gone =
      drive_op({{"op", "create_folder"}, {"parent", drive_folder}, {"name", "Gone"}})["id"];
  const std::string inner =
      drive_op({{"op", "create_folder"}, {"parent", gone}, {"name", "inner"}})["id"];
  drive_op({{"op", "create_file"}, {"parent", gone}, {"name", "a.txt"}, {"content", "a"}});
  drive_op({{"op", "create_file"}, {"parent", inner}, {"name", "b.txt"}, {"content", "b"}});
  ASSERT_TRUE(testing::wait_for([&] { return fs::exists(run_dir() / "Demo/Gone/inner/b.txt"); }));
  drive_op({{"op", "trash"}, {"id", gone}});
  ASSERT_TRUE(testing::wait_for([&] { return !fs::exists(run_dir() / "Demo/Gone"); }));
  const fs::path trash = run_dir() / "home/.local/share/Trash";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(trash / "files")) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"Gone"});
  EXPECT_EQ(testing::read_file(trash / "files/Gone/a.txt"), "a");
  EXPECT_EQ(testing::read_file(trash / "files/Gone/inner/b.txt"), "b");
  const std::string said = "folder " + id + ": deleted at the service, so the folder " +
                           (run_dir() / "Demo/Gone").string() + " went to the Trash in " +
                           trash.string();
  EXPECT_TRUE(testing::wait_for([&] {
    const auto log = agent_log();
    return std::find(log.begin(), log.end(), said) != log.end();
  }));
  stop(*run);

  // Nothing is sent twice after a restart.
  auto again = start();
  ASSERT_TRUE(again->printed("kept from the last run")) << again->output();
  const auto names = drive_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dropped.txt"), 1);
  stop(*again);
}

}  // namespace
}  // namespace noreth
