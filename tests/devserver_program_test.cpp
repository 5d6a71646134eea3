// The noreth-drive-devserver program: starts, prints its port, answers, stops on SIGTERM; a
// second service on a port or a data folder in use is refused; --help and wrong arguments.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/testing/files.hpp"
#include "tests/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The program with its standard output kept (its first line is the port).
class Service : public noreth::testing::AgentProcess {
 public:
  explicit Service(const std::vector<std::string>& args)
      : AgentProcess(NORETH_DEVSERVER_PROGRAM, args, {}, {}, /*keep_stdout=*/true) {}
  int port() { return std::stoi(stdout_line()); }
  void stop() {
    signal(SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
  }
};

json drive_op(int port, const json& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"Authorization", "Bearer secret"}});
  auto res = client.Post("/dev/drive", body.dump(), "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << body.dump() << ": " << (res ? res->body : "no answer");
    return nullptr;
  }
  return json::parse(res->body);
}

std::vector<std::string> names_at_top(int port) {
  std::vector<std::string> names;
  const json listed = drive_op(port, {{"op", "list"}, {"parent", "root"}});
  if (listed.is_object()) {
    for (const auto& node : listed["nodes"]) names.push_back(node["name"]);
  }
  return names;
}

// Two services on one port split its requests between them, and two over one data folder hand
// out the same ids and overwrite each other's rows (files answered as made were gone after a
// restart). A second service on a port or a data folder in use is refused with a message,
// before it serves or writes anything; the first one keeps everything.
TEST(DevserverProgramTest, ASecondServiceOnAPortOrADataFolderInUseIsRefused) {
  noreth::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  Service first({"--port", "0", "--token", "secret", "--data", data.string()});
  const int port = first.port();
  ASSERT_GT(port, 0);
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) {
    made.push_back("f" + std::to_string(i));
    drive_op(port,
             {{"op", "create_file"}, {"parent", "root"}, {"name", made.back()}, {"content", "x"}});
  }
  const auto db_size = fs::file_size(data / "drive.db");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    fs::path untouched;  // a folder the refused service must not create
  };
  const std::string port_text = std::to_string(port);
  const std::vector<Case> cases = {
      {"same port",
       {"--port", port_text, "--data", (dir.path() / "other").string()},
       "noreth-drive-devserver: 127.0.0.1:" + port_text + " is in use by another program\n",
       dir.path() / "other"},
      {"same data folder",
       {"--port", "0", "--data", data.string()},
       "noreth-drive-devserver: the data folder " + data.string() +
           " is in use by another drive service\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--token", "secret"});
    Service second(args);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.stderr_text(), c.message);
    EXPECT_EQ(second.stdout_text(), "");
    if (!c.untouched.empty()) {
      EXPECT_FALSE(fs::exists(c.untouched));
    }
  }
  EXPECT_EQ(fs::file_size(data / "drive.db"), db_size);
  EXPECT_EQ(names_at_top(port), made);

  // Everything the first service answered as made is there after a restart.
  first.stop();
  Service again({"--port", port_text, "--token", "secret", "--data", data.string()});
  ASSERT_EQ(again.port(), port);
  EXPECT_EQ(names_at_top(port), made);
  again.stop();
}

TEST(DevserverProgramTest, HelpAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool help_on_stdout;
  };
  const std::string usage = "usage: noreth-drive-devserver [--port N]";
  for (const Case& c :
       {Case{{"--help"}, 0, true}, Case{{"-h"}, 0, true}, Case{{"--bogus"}, 2, false},
        Case{{"--port", "x"}, 2, false}, Case{{"--port"}, 2, false}}) {
    SCOPED_TRACE(c.args.front());
    Service run(c.args);
    EXPECT_EQ(run.wait_exit(), c.status);
    const std::string out = run.stdout_text();
    const std::string err = run.stderr_text();
    if (c.help_on_stdout) {
      EXPECT_TRUE(out.starts_with(usage)) << out;
      EXPECT_NE(out.find("--data DIR"), std::string::npos) << out;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(err.starts_with(usage)) << err;
    }
  }
}

TEST(DevserverProgramTest, ServesUntilSigterm) {
  Service service({"--port", "0", "--token", "secret", "--account", "someone"});
  // The first line is the port.
  const int port = service.port();
  ASSERT_GT(port, 0);

  {
    httplib::Client client("127.0.0.1", port);
    auto missing = client.Get("/v1/nothing-here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"code":"not_found"})");
    auto refused = client.Get("/v1/drive/stream", {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto stored = client.Put("/transfer/blobs/b", "abc", "application/octet-stream");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);

    // The drive is changed from outside and its account reads the change.
    client.set_default_headers({{"Authorization", "Bearer secret"}});
    auto made = client.Post("/dev/drive", R"({"op":"create_folder","parent":"root","name":"A"})",
                            "application/json");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200);
    auto regained = client.Post("/dev/drive", R"({"op":"regain_space"})", "application/json");
    ASSERT_TRUE(regained);
    EXPECT_EQ(regained->status, 200);
    auto feed = client.Get("/v1/drive/changes?cursor=1.0");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 200);
    EXPECT_NE(feed->body.find(R"("name":"A")"), std::string::npos) << feed->body;
    EXPECT_NE(feed->body.find(R"("userId":"someone")"), std::string::npos) << feed->body;
  }

  service.stop();
}

}  // namespace
