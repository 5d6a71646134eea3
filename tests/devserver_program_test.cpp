// The noreth-drive-devserver program: starts, prints its port, answers, stops on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

extern char** environ;

namespace {

TEST(DevserverProgramTest, ServesUntilSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = NORETH_DEVSERVER_PROGRAM;
  char* argv[] = {program.data(),
                  const_cast<char*>("--port"),
                  const_cast<char*>("0"),
                  const_cast<char*>("--token"),
                  const_cast<char*>("secret"),
                  const_cast<char*>("--account"),
                  const_cast<char*>("someone"),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The first line is the port.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const int port = std::stoi(line);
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

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
