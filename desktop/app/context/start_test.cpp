// The start-up's context step as a process: how it ends when the context cannot be built.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is passed on so that the probe runs with the
// test's own environment.
extern char** environ;

namespace noreth::app {
namespace {

// A status of -1 means that the probe never started; a finished probe gives zero or more.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the probe with the arguments and collects both output streams until both are closed.
Outcome run_probe(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = NORETH_CONTEXT_PROBE;
  std::vector<char*> argv = {program.data()};
  // posix_spawn takes pointers to mutable characters, so the arguments are copied into strings
  // that stay alive and unchanged until the call returns.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    ::close(out[0]);
    ::close(err[0]);
    return outcome;
  }
  // This process has closed its write ends by now; otherwise read would never report the end of
  // the output. Polling both pipes together keeps the probe from blocking on one full pipe while
  // the test waits at the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe is reported through revents although just POLLIN was asked for; the read
      // below then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A probe killed by a signal gets 128 plus its number, so an abort (signal 6) gives 134 and
  // can't pass for the expected 101.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(ContextStart, FailedBuildEndsWithOneLineAndStatus101) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error; a prefix when `prefix`
    bool prefix;
    std::string out;
  };
  // The first case shows that the probe succeeds without options. In "menu[bar" the bracket is the
  // fifth character, hence position 4, and 2^52 bytes divided by 2^20 are 4294967296 MiB. Cases
  // marked as prefix leave the end of the message open.
  const Case cases[] = {
      {{}, 0, "", false, "context ready: 109 allowed commands\n"},
      {{"--version-text", "0.2"},
       101,
       "Noreth Drive: the generated context failed while it was created: version text \"0.2\": "
       "expected three numbers separated by dots\n",
       false,
       ""},
      {{"--version-text", "v0.2.4"},
       101,
       "Noreth Drive: the generated context failed while it was created: version text "
       "\"v0.2.4\": ",
       true,
       ""},
      {{"--window-pattern", "main", "--window-pattern", "menu[bar"},
       101,
       "Noreth Drive: the generated context failed while it was created: window pattern "
       "\"menu[bar\": unclosed character class at position 4\n",
       false,
       ""},
      {{"--stack-bytes", std::to_string(std::size_t{1} << 52)},
       101,
       "Noreth Drive: unable to create thread with 4294967296MiB stack: ",
       true,
       ""},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    const Outcome o = run_probe(c.args);
    EXPECT_EQ(o.status, c.status) << what << o.err;
    EXPECT_EQ(o.out, c.out) << what;
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << what << o.err;
      // Exactly one line.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << what << o.err;
      EXPECT_TRUE(o.err.ends_with("\n")) << what;
    } else {
      EXPECT_EQ(o.err, c.err) << what;
    }
  }
}

}  // namespace
}  // namespace noreth::app
