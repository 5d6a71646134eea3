// A whole life of the noreth-drive-agent program against the noreth-drive-devserver program,
// each a process of its own, driven through the agent's socket as a client would: sign in, add
// a folder of each direction, edit on both sides, change items through the item methods, read a
// range, pause and resume, answer two mass deletions, remove two folders, sign out. After each
// step the local folders and the drive (read from the service's kept database) are compared with
// what the step should leave. The agent keeps its session in the private keyring this program
// starts for itself (keychain_test_main.cpp).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/daemon/ipc_test_client.hpp"
#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "base/uuid.hpp"
#include "devserver/drive_store.hpp"
#include "tests/agent_process.hpp"

extern char** environ;

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::AgentProcess;
using testing::SocketClient;
using testing::TempDir;

constexpr std::string_view kDriveToken = "drive-tok";
constexpr std::string_view kSession = "sess-1";

// A tree of files by relative path ('/' separated): the bytes of each file; folders hold none.
using Tree = std::map<std::string, std::optional<std::string>>;

std::string show(const Tree& tree) {
  std::string out;
  for (const auto& [path, bytes] : tree) {
    out += "  " + path + (bytes ? " = \"" + *bytes + "\"" : "/") + "\n";
  }
  return out;
}

Tree local_tree(const fs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string path = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      out[path] = std::nullopt;
    } else if (it->is_regular_file()) {
      out[path] = testing::read_file(it->path());
    }
  }
  return out;
}

// The local drive service as a program of its own, its drive kept under `data`.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& data) : data_(data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {NORETH_DEVSERVER_PROGRAM, "--port",    "0",
                                     "--token",                std::string(kDriveToken),
                                     "--session",              std::string(kSession),
                                     "--account",              "acct",
                                     "--data",                 data.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the service");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A change made on the drive by someone else.
  json drive(const json& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_default_headers({{"Authorization", "Bearer " + std::string(kDriveToken)}});
    auto res = client.Post("/dev/drive", body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << body.dump() << ": " << (res ? res->body : "no answer");
      return nullptr;
    }
    return json::parse(res->body);
  }
  // The drive as the service keeps it on disk (saved before each answer that changes it).
  devserver::Drive load() const {
    devserver::Drive drive;
    auto store = devserver::DriveStore::open(data_);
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
  // Whether the node is in the drive's trash (or gone).
  bool trashed(const std::string& id) const {
    const devserver::Drive drive = load();
    const auto node = drive.node(id);
    return !node || node->trashed_at.has_value();
  }

 private:
  static void walk(const devserver::Drive& drive, const std::string& folder,
                   const std::string& prefix, Tree& out) {
    for (const devserver::DriveNode& child : drive.children(folder)) {
      const std::string path = prefix + child.name;
      if (child.kind == "folder") {
        out[path] = std::nullopt;
        walk(drive, child.id, path + "/", out);
      } else {
        out[path] = child.head() ? child.head()->bytes : std::string();
      }
    }
  }

  fs::path data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class AgentLifeTest : public ::testing::Test {
 protected:
  AgentLifeTest() {
    std::ofstream(config_file) << json{{"group_container", group().string()},
                                       {"api_origin", service.origin()}}
                                      .dump();
  }

  fs::path group() const { return dir.path() / "group"; }
  fs::path socket() const { return group() / "drive" / "agent.sock"; }
  fs::path home() const { return dir.path() / "home"; }

  void start_agent() {
    agent = std::make_unique<AgentProcess>(
        NORETH_AGENT_PROGRAM, std::vector<std::string>{"--config", config_file.string()});
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(socket()); }));
  }
  // One method on a connection of its own: the answer's result, or its error.
  json call(const std::string& method, const json& params = json::object()) {
    SocketClient client(socket());
    client.call(1, method, params);
    return client.answer();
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
  // Waits until `holds` does, checking every 50 ms; long enough for a busy machine.
  bool eventually(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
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
    EXPECT_TRUE(done) << "local:\n"
                      << show(local_tree(local)) << "expected:\n"
                      << show(local_expected) << "drive:\n"
                      << show(service.tree(drive_folder)) << "expected:\n"
                      << show(drive_expected);
  }
  void settles(const std::string& step, const fs::path& local, const std::string& drive_folder,
               const Tree& both) {
    settles(step, local, both, drive_folder, both);
  }
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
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

  TempDir dir;
  ServiceProcess service{dir.path() / "service"};
  fs::path config_file = dir.path() / "config.json";
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(AgentLifeTest, AWholeLifeThroughTheSocket) {
  start_agent();

  // ---- sign in: the space of the account starts ----
  EXPECT_EQ(result("set_session", {{"token", kSession}, {"api", service.origin()}}),
            (json{{"signed_in", true}}));
  ASSERT_TRUE(eventually([&] {
    const json spaces = result("status")["spaces"];
    return spaces.size() == 1 && spaces[0]["id"] == "main" && !spaces[0]["cursor"].is_null();
  })) << result("status").dump();

  // ---- three folders, one per direction ----
  const fs::path two_way = home() / "Work";
  const fs::path backup = home() / "Photos";
  const fs::path download = home() / "Incoming";
  write(two_way / "a.txt", "alpha");
  write(two_way / "docs" / "b.txt", "beta");
  write(backup / "p1.jpg", "pixels");
  fs::create_directories(download);
  const std::string shared =
      service.drive({{"op", "create_folder"}, {"parent", "root"}, {"name", "Shared"}})["id"];
  service.drive({{"op", "create_file"}, {"parent", shared}, {"name", "c.txt"}, {"content", "gamma"}});

  const json added_two_way =
      result("folder_add", {{"path", two_way.string()}, {"options", {{"direction", "two_way"}}}});
  const json added_backup =
      result("folder_add", {{"path", backup.string()}, {"options", {{"direction", "backup"}}}});
  const json added_download = result(
      "folder_add", {{"path", download.string()}, {"node_id", shared},
                     {"options", {{"direction", "download"}}}});
  ASSERT_TRUE(added_two_way.contains("id") && added_backup.contains("id") &&
              added_download.contains("id"));
  EXPECT_TRUE(added_two_way.contains("transfer"));
  const std::string work_id = added_two_way["id"];
  const std::string photos_id = added_backup["id"];
  const std::string incoming_id = added_download["id"];
  EXPECT_EQ(added_download["drive_node"], shared);
  EXPECT_EQ(call("folder_add", {{"path", (two_way / "docs").string()}})["error"]["code"],
            "folder_overlap");
  ASSERT_EQ(result("folders")["items"].size(), 3u);
  const std::string work_node = folder(work_id)["drive_node"];
  const std::string photos_node = folder(photos_id)["drive_node"];

  Tree work = {{"a.txt", "alpha"}, {"docs", std::nullopt}, {"docs/b.txt", "beta"}};
  Tree photos = {{"p1.jpg", "pixels"}};
  Tree incoming = {{"c.txt", "gamma"}};
  settles("added: two-way", two_way, work_node, work);
  settles("added: backup", backup, photos_node, photos);
  settles("added: download", download, shared, incoming);

  // ---- edits on both sides ----
  write(two_way / "a.txt", "alpha 2");
  write(two_way / "new.txt", "fresh");
  service.drive({{"op", "create_file"}, {"parent", work_node}, {"name", "remote.txt"},
                 {"content", "from the web"}});
  write(backup / "p2.jpg", "more pixels");
  service.drive({{"op", "create_file"}, {"parent", photos_node}, {"name", "web.jpg"},
                 {"content", "stays up"}});
  const std::string c_id = service.drive({{"op", "list"}, {"parent", shared}})["nodes"][0]["id"];
  service.drive({{"op", "edit"}, {"id", c_id}, {"content", "gamma 2"}});
  write(download / "local-only.txt", "not sent");
  work["a.txt"] = "alpha 2";
  work["new.txt"] = "fresh";
  work["remote.txt"] = "from the web";
  photos["p2.jpg"] = "more pixels";
  Tree photos_drive = photos;
  photos_drive["web.jpg"] = "stays up";
  incoming["c.txt"] = "gamma 2";
  Tree incoming_local = incoming;
  incoming_local["local-only.txt"] = "not sent";
  settles("edits: two-way", two_way, work_node, work);
  settles("edits: backup", backup, photos, photos_node, photos_drive);
  settles("edits: download", download, incoming_local, shared, incoming);

  // ---- items through the item methods ----
  const json notes = result("create", {{"space", "main"}, {"parent", "root"}, {"name", "Notes"},
                                       {"kind", "folder"}, {"op_id", random_uuid()}});
  const fs::path staged = group() / "drive" / "spool" / "n.txt";
  write(staged, "first note");
  const json note = result("create", {{"space", "main"}, {"parent", notes["id"]},
                                      {"name", "n.txt"}, {"kind", "file"},
                                      {"source_path", staged.string()}, {"op_id", random_uuid()}});
  EXPECT_FALSE(fs::exists(staged));
  std::string note_id;
  ASSERT_TRUE(eventually([&] {
    const json item = call("item", {{"space", "main"}, {"id", note["id"]}});
    if (!item.contains("result") || item["result"]["id"].get<std::string>().starts_with("local:"))
      return false;
    note_id = item["result"]["id"];
    return true;
  }));
  std::string notes_id = result("item", {{"space", "main"}, {"id", notes["id"]}})["id"];
  ASSERT_TRUE(eventually([&] { return service.tree(notes_id) == Tree{{"n.txt", "first note"}}; }))
      << show(service.tree(notes_id));
  const json range = result("read_range", {{"space", "main"}, {"id", note_id}, {"offset", 6},
                                           {"len", 100}});
  EXPECT_EQ(range, (json{{"data", base64::encode(std::string_view("note"))}, {"eof", true}, {"len", 4}}));

  const fs::path source = group() / "sources" / "n2.txt";
  write(source, "second note");
  const json current = result("item", {{"space", "main"}, {"id", note_id}});
  result("modify", {{"space", "main"}, {"id", note_id}, {"base_version", current["version"]},
                    {"name", "renamed.txt"}, {"source_path", source.string()},
                    {"op_id", random_uuid()}});
  EXPECT_TRUE(fs::exists(source));  // copied, not handed over
  ASSERT_TRUE(eventually([&] {
    return service.tree(notes_id) == Tree{{"renamed.txt", "second note"}};
  })) << show(service.tree(notes_id));
  // The drive shows the change before the agent records its new version; wait for the agent.
  json changed;
  ASSERT_TRUE(eventually([&] {
    changed = result("item", {{"space", "main"}, {"id", note_id}});
    return changed["version"] != current["version"];
  })) << changed.dump();
  EXPECT_EQ(result("delete", {{"space", "main"}, {"id", note_id}, {"base_version", changed["version"]},
                              {"op_id", random_uuid()}}),
            json::object());
  ASSERT_TRUE(eventually([&] { return service.tree(notes_id).empty(); }));
  EXPECT_TRUE(service.trashed(note_id));

  // ---- pause and resume ----
  const json paused = result("folder_pause", {{"id", work_id}, {"minutes", 60}});
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_FALSE(paused["paused_until"].is_null());
  write(two_way / "while-paused.txt", "waits");
  EXPECT_EQ(service.tree(work_node), work);  // nothing goes up while paused
  EXPECT_EQ(folder_state(work_id), "paused");
  EXPECT_EQ(result("pause", json::object())["paused"], true);
  EXPECT_EQ(result("folder_resume", {{"id", work_id}})["state"], "scanning");
  EXPECT_EQ(result("resume", json::object())["paused"], false);
  work["while-paused.txt"] = "waits";
  settles("resumed", two_way, work_node, work);

  // ---- a mass deletion confirmed ----
  for (int i = 0; i < 100; ++i) {
    const std::string name = "bulk/f" + std::to_string(i) + ".txt";
    write(two_way / name, "bulk " + std::to_string(i));
    work[name] = "bulk " + std::to_string(i);
  }
  work["bulk"] = std::nullopt;
  settles("bulk added", two_way, work_node, work);
  for (int i = 0; i < 30; ++i) {
    const std::string name = "bulk/f" + std::to_string(i) + ".txt";
    fs::remove(two_way / name);
    work.erase(name);
  }
  std::optional<std::string> token;
  ASSERT_TRUE(eventually([&] { return (token = mass_delete_token(work_id)).has_value(); }))
      << folder(work_id).dump();
  EXPECT_EQ(call("folder_resume", {{"id", work_id}})["error"]["code"],
            "delete_confirmation_required");
  EXPECT_EQ(result("folder_confirm_delete", {{"id", work_id}, {"token", *token}})["state"],
            "scanning");
  settles("deletions confirmed", two_way, work_node, work);

  // ---- a mass deletion restored ----
  Tree before_restore = work;
  for (int i = 30; i < 55; ++i) fs::remove(two_way / ("bulk/f" + std::to_string(i) + ".txt"));
  token.reset();
  ASSERT_TRUE(eventually([&] { return (token = mass_delete_token(work_id)).has_value(); }))
      << folder(work_id).dump();
  EXPECT_EQ(result("folder_restore", {{"id", work_id}, {"token", *token}})["state"], "scanning");
  settles("deletions restored", two_way, work_node, before_restore);
  ASSERT_TRUE(eventually([&] { return !mass_delete_token(work_id).has_value(); }));

  // ---- removals: the drive copy kept, then trashed; local files stay ----
  EXPECT_EQ(result("folder_remove", {{"id", photos_id}, {"keep_in_drive", true}}), json::object());
  EXPECT_EQ(result("folder_remove", {{"id", incoming_id}, {"keep_in_drive", false}}),
            json::object());
  const json left = result("folders")["items"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], work_id);
  EXPECT_EQ(local_tree(backup), photos);
  EXPECT_EQ(service.tree(photos_node), photos_drive);
  EXPECT_FALSE(service.trashed(photos_node));
  EXPECT_EQ(local_tree(download), incoming_local);
  EXPECT_TRUE(service.trashed(shared));
  // A file dropped into a removed folder stays where it is.
  write(backup / "after.jpg", "local only");
  settles("after removal", two_way, work_node, before_restore);
  EXPECT_EQ(service.tree(photos_node), photos_drive);

  // ---- sign out: no space runs, and the local folders stay as they are ----
  EXPECT_EQ(result("sign_out"), json::object());
  const json status = result("status");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["spaces"], json::array());
  EXPECT_EQ(result("folders"), (json{{"items", json::array()}}));
  EXPECT_EQ(local_tree(two_way), before_restore);
  EXPECT_EQ(service.tree(work_node), before_restore);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->stderr_text();
}

}  // namespace
}  // namespace noreth
