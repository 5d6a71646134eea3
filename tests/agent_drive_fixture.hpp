#pragma once
// The noreth-drive-agent program against the noreth-drive-devserver program, each a process of
// its own, driven through the agent's socket as a client would. The fixture compares the local
// folders with the drive (read from the service's kept database), kills and starts the agent
// again, and reads the agent's queue and spool. The test program runs on the private keyring
// that base/testing/private_keyring_main.cpp starts for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/core/engine/engine.hpp"
#include "agent/core/store/files.hpp"
#include "agent/daemon/ipc_test_client.hpp"
#include "base/testing/files.hpp"
#include "devserver/drive_store.hpp"
#include "tests/agent_process.hpp"
#include "tests/path_tree.hpp"

extern char** environ;

namespace noreth::testing {

namespace agent_drive {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline constexpr std::string_view kDriveToken = "drive-tok";
inline constexpr std::string_view kSession = "sess-1";

using trees::difference;
using trees::local_tree;
using trees::put;
using trees::show;
using trees::Tree;

// The local drive service as a program of its own, its drive kept under `data`.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& data) : data_(data) { start(0); }
  ~ServiceProcess() { stop(); }

  // Stops the program (SIGTERM) and waits for its end.
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ChildProcesses::remove(pid_);
    pid_ = -1;
  }
  // Starts the program again over the same drive and port, with `args` added to its own.
  void restart(std::vector<std::string> args = {}) {
    stop();
    extra_ = std::move(args);
    start(port_);
  }

  const fs::path& data() const { return data_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One request to the service as the drive token's holder.
  httplib::Result post(const std::string& path, const json& body) const {
    httplib::Client client("127.0.0.1", port_);
    // A service busy with the agent's uploads on a loaded machine may take a while to answer.
    client.set_connection_timeout(std::chrono::seconds(30));
    client.set_read_timeout(std::chrono::seconds(120));
    client.set_write_timeout(std::chrono::seconds(120));
    client.set_default_headers({{"Authorization", "Bearer " + std::string(kDriveToken)}});
    return client.Post(path, body.dump(), "application/json");
  }
  // A change made on the drive by someone else.
  json drive(const json& body) const {
    auto res = post("/dev/drive", body);
    if (!res || res->status != 200) {
      ADD_FAILURE() << body.dump() << ": " << (res ? res->body : "no answer");
      return nullptr;
    }
    return json::parse(res->body);
  }
  // The nodes directly in a drive folder, as the service lists them.
  json children(const std::string& folder) const {
    const json answer = drive({{"op", "list"}, {"parent", folder}});
    return answer.is_object() ? answer["nodes"] : json::array();
  }
  // The id of the node named `name` directly in `folder`; empty when there is none.
  std::string child_id(const std::string& folder, const std::string& name) const {
    for (const json& node : children(folder))
      if (node["name"] == name) return node["id"];
    return {};
  }
  // The drive as the service keeps it on disk (saved before each answer that changes it).
  devserver::Drive load() const {
    devserver::Drive drive;
    auto store = devserver::DriveStore::open_to_read(data_);
    EXPECT_TRUE(store) << store.error().display();
    if (store) {
      EXPECT_TRUE((*store)->load(drive));
    }
    return drive;
  }
  // The subtree below a drive folder, as local_tree gives a local one.
  Tree tree(const std::string& folder) const {
    const devserver::Drive drive = load();
    Tree out;
    walk(drive, folder, "", out);
    return out;
  }
  // The node's version as the service keeps it; 0 when there is no such node.
  std::uint64_t version(const std::string& id) const {
    const devserver::Drive drive = load();
    const auto node = drive.node(id);
    return node ? node->version : 0;
  }
  // Whether the node is in the drive's trash (or gone).
  bool trashed(const std::string& id) const {
    const devserver::Drive drive = load();
    const auto node = drive.node(id);
    return !node || node->trashed_at.has_value();
  }

 private:
  void start(int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {NORETH_DEVSERVER_PROGRAM, "--port",    std::to_string(port),
                                     "--token",                std::string(kDriveToken),
                                     "--session",              std::string(kSession),
                                     "--account",              "acct",
                                     "--data",                 data_.string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the service");
    ChildProcesses::add(pid_);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the service did not start");
    port_ = std::stoi(line);
  }
  static void walk(const devserver::Drive& drive, const std::string& folder,
                   const std::string& prefix, Tree& out) {
    for (const devserver::DriveNode& child : drive.children(folder)) {
      const std::string path = prefix + child.name;
      if (child.kind == "folder") {
        put(out, path, std::nullopt);
        walk(drive, child.id, path + "/", out);
      } else {
        put(out, path, child.head() ? child.head()->bytes.str() : std::string());
      }
    }
  }

  fs::path data_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class AgentDriveTest : public ::testing::Test {
 protected:
  AgentDriveTest() {
    std::ofstream(config_file) << json{{"group_container", group().string()},
                                       {"api_origin", service.origin()}}
                                      .dump();
  }

  fs::path group() const { return dir.path() / "group"; }
  fs::path socket() const { return group() / "drive" / "agent.sock"; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path log_file() const { return group() / "drive" / "logs" / "agent.log"; }
  // The state database and the spool of the account's space "main".
  EngineConfig engine_config() const { return EngineConfig(group(), "acct", "main"); }
  fs::path database() const { return engine_config().database_path(); }
  fs::path spool() const { return engine_config().state_dir() / files::key({"main"}) / "spool"; }
  // What the spool holds, by name ("name/" for a folder).
  std::set<std::string> spool_entries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool(), ec))
      out.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    return out;
  }

  // Starts the agent and waits until it answers on its socket. An agent that does not answer is
  // killed (the failure shows the end of its log), so that the steps after it fail at once.
  void start_agent() {
    std::vector<std::string> command = agent_runner;
    command.insert(command.end(), {NORETH_AGENT_PROGRAM, "--config", config_file.string()});
    const std::string program = command.front();
    command.erase(command.begin());
    agent = std::make_unique<AgentProcess>(program, command, agent_env, agent_cwd);
    if (wait_for([&] { return agent_answers(socket()); })) return;
    agent->signal(SIGKILL);
    agent->wait_exit();
    const std::string log = read_file(log_file());
    FAIL() << "the agent does not answer; the end of its log:\n"
           << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  }
  // Kills the agent as a crash would (SIGKILL) and waits for its end.
  void kill_agent() {
    if (!agent) {
      ADD_FAILURE() << "no agent runs";
      return;
    }
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait_exit(), 128 + SIGKILL);
    agent.reset();
  }
  // Stops the agent in order (SIGTERM): it must end with status 0.
  void stop_agent() {
    if (!agent) {
      ADD_FAILURE() << "no agent runs";
      return;
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->stderr_text();
    agent.reset();
  }
  // Hands the agent the session and waits until its space has read the drive.
  void sign_in() {
    EXPECT_EQ(result("set_session", {{"token", kSession}, {"api", service.origin()}}),
              (json{{"signed_in", true}}));
    ASSERT_TRUE(space_ready()) << result("status").dump();
  }
  // Waits until the space runs and has a cursor of the drive.
  bool space_ready() {
    return eventually([&] {
      const json spaces = result("status")["spaces"];
      return spaces.size() == 1 && spaces[0]["id"] == "main" && !spaces[0]["cursor"].is_null();
    });
  }
  // One method on a connection of its own: the answer's result, or its error. An agent that
  // cannot be reached gives the error "no_answer": never an exception, which would leave the
  // failure message or the step that asked half done.
  json call(const std::string& method, const json& params = json::object()) {
    try {
      SocketClient client(socket());
      client.call(1, method, params);
      return client.answer();
    } catch (const std::exception& e) {
      return json{{"error", {{"code", "no_answer"}, {"message", e.what()}}}};
    }
  }
  json result(const std::string& method, const json& params = json::object()) {
    const json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << params.dump() << ": "
                                           << answer.dump();
    return answer.value("result", json());
  }
  json folder(const std::string& id) {
    const json items = result("folders")["items"];
    for (const json& f : items) {
      if (f["id"] == id) return f;
    }
    return nullptr;
  }
  // Adds a mirrored folder; its id and drive node.
  std::pair<std::string, std::string> add_folder(const fs::path& path, const std::string& direction,
                                                 const std::string& node = {}) {
    json params = {{"path", path.string()}, {"options", {{"direction", direction}}}};
    if (!node.empty()) params["node_id"] = node;
    const json added = result("folder_add", params);
    if (!added.contains("id")) return {};
    const std::string id = added["id"];
    std::string drive_node;
    EXPECT_TRUE(eventually([&] {
      const json f = folder(id);
      if (f.is_null() || !f["drive_node"].is_string()) return false;
      drive_node = f["drive_node"];
      return true;
    })) << folder(id).dump();
    return {id, drive_node};
  }
  // The space's pending operations, as the status tells them.
  std::uint64_t pending_ops() {
    const json spaces = result("status")["spaces"];
    return spaces.size() == 1 ? spaces[0].value("pending_ops", std::uint64_t{0}) : ~0ull;
  }
  // Waits until `holds` does, checking every 50 ms; long enough for a busy machine.
  bool eventually(const std::function<bool()>& holds,
                  std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits until the local folder and the drive folder hold what is expected of each.
  void settles(const std::string& step, const fs::path& local, const Tree& local_expected,
               const std::string& drive_folder, const Tree& drive_expected) {
    SCOPED_TRACE(step);
    const bool done = eventually([&] {
      return local_tree(local) == local_expected && service.tree(drive_folder) == drive_expected;
    });
    EXPECT_TRUE(done) << "local: " << difference(local_tree(local), local_expected)
                      << "drive: " << difference(service.tree(drive_folder), drive_expected);
  }
  void settles(const std::string& step, const fs::path& local, const std::string& drive_folder,
               const Tree& both) {
    settles(step, local, both, drive_folder, both);
  }
  // Waits until the queue and the spool are empty.
  void drained(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(eventually([&] { return pending_ops() == 0 && spool_entries().empty(); }))
        << "pending " << pending_ops() << ", spool holds" << [&] {
             std::string names;
             for (const std::string& name : spool_entries()) names += " " + name;
             return names;
           }();
  }
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Writes the files and folders of `tree` below `root`.
  void write_tree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [path, bytes] : tree) {
      if (bytes) {
        write(root / path, *bytes);
      } else {
        fs::create_directories(root / path);
      }
    }
  }
  std::string folder_state(const std::string& id) {
    const json f = folder(id);
    return f.is_null() ? "" : f["state"].get<std::string>();
  }
  std::optional<std::string> mass_delete_token(const std::string& id) {
    const json f = folder(id);
    if (f.is_null()) return std::nullopt;
    for (const json& p : f["problems"]) {
      if (p["code"] == "mass_delete" && p.contains("token")) return p["token"].get<std::string>();
    }
    return std::nullopt;
  }
  // The codes of the folder's problems.
  std::set<std::string> problem_codes(const std::string& id) {
    std::set<std::string> out;
    const json f = folder(id);
    if (!f.is_null())
      for (const json& p : f["problems"]) out.insert(p["code"].get<std::string>());
    return out;
  }

  TempDir dir;
  ServiceProcess service{dir.path() / "service"};
  fs::path config_file = dir.path() / "config.json";
  // A sanitizer's report from the agent comes with its stack.
  std::map<std::string, std::string> agent_env = {{"UBSAN_OPTIONS", "print_stacktrace=1"}};
  fs::path agent_cwd;  // the agent's working directory; the test's own when empty
  // A program (with its arguments) that the agent is started through; none: started itself.
  std::vector<std::string> agent_runner;
  std::unique_ptr<AgentProcess> agent;
};

// The fixture with one two-way folder at `root`, mirrored to the drive folder `node`.
class FolderDriveTest : public AgentDriveTest {
 protected:
  // Signs the running agent in, adds `files` as a two-way folder and waits until the drive
  // holds them.
  void add_synced_folder(const Tree& files) {
    sign_in();
    write_tree(root, files);
    std::tie(folder_id, node) = add_folder(root, "two_way");
    ASSERT_FALSE(node.empty());
    settles("synced", root, node, files);
  }
  // Starts the agent, then adds `files` as above.
  void synced_folder(const Tree& files) {
    start_agent();
    add_synced_folder(files);
  }
  // The end of a case: both sides hold `expected`, the queue and the spool are empty.
  void converges(const std::string& step, const Tree& expected) {
    settles(step, root, node, expected);
    drained(step);
  }

  fs::path root = home() / "Folder";
  std::string folder_id, node;
};

}  // namespace agent_drive

}  // namespace noreth::testing
