#include "agent/daemon/transport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include "agent/daemon/ipc_test_client.hpp"
#include "agent/daemon/ipc_test_server.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode;
}

// A socket file left behind, as by an agent that was killed.
void leave_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Listener, BindsAnOwnerOnlySocketAndRemovesItWhenDestroyed) {
  TempDir dir;
  asio::io_context ctx;
  const fs::path path = dir / "agent.sock";
  {
    Result<Listener> l = Listener::bind(ctx.get_executor(), path);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0600u);
    EXPECT_EQ(l->path(), path);
    Listener moved = std::move(*l);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(Listener, ReplacesAStaleSocketOfItsOwnUser) {
  TempDir dir;
  asio::io_context ctx;
  const fs::path path = dir / "agent.sock";
  leave_socket(path);
  ASSERT_TRUE(S_ISSOCK(mode_of(path)));
  Result<Listener> l = Listener::bind(ctx.get_executor(), path);
  ASSERT_TRUE(l) << l.error().display();
  testing::SocketClient client(path);  // the new socket listens
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
}

TEST(Listener, LeavesAnythingElseAtThePathAlone) {
  TempDir dir;
  asio::io_context ctx;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& p) { testing::write_file(p, "keep me"); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"symbolic link to a socket",
       [&](const fs::path& p) {
         leave_socket(dir / "elsewhere.sock");
         fs::create_symlink(dir / "elsewhere.sock", p);
       }},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "nothing", p); }},
      {"socket of another user",
       [](const fs::path& p) {
         leave_socket(p);
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path path = dir / ("agent" + std::to_string(n++) + ".sock");
    c.make(path);
    const mode_t before = mode_of(path);
    Result<Listener> l = Listener::bind(ctx.get_executor(), path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), Error::io("Refusing to replace a non-agent socket"));
    EXPECT_EQ(mode_of(path), before);
  }
  EXPECT_EQ(testing::read_file(dir / "agent0.sock"), "keep me");
}

TEST(Listener, FailsForAPathNoSocketAddressHolds) {
  TempDir dir;
  asio::io_context ctx;
  Result<Listener> l = Listener::bind(ctx.get_executor(), dir / std::string(200, 'n'));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(Error::Kind::Io));
}

// A client that cannot connect (no socket yet, or one that nobody listens on) keeps no
// descriptor: tests poll a starting agent this way hundreds of times.
TEST(SocketClientTest, AFailedConnectKeepsNoDescriptor) {
  TempDir dir;
  leave_socket(dir / "stale.sock");
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (const fs::path& path : {dir / "missing.sock", dir / "stale.sock"}) {
    SCOPED_TRACE(path.filename().string());
    const auto before = open_descriptors();
    for (int i = 0; i < 50; ++i) {
      EXPECT_THROW(testing::SocketClient client(path), std::runtime_error);
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(CheckPeer, AdmitsOnlyTheAgentsOwnUser) {
  asio::io_context ctx;
  LocalSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  EXPECT_TRUE(transport::check_peer(a));
  EXPECT_TRUE(transport::check_peer(a, ::geteuid()));
  EXPECT_EQ(transport::check_peer(a, ::geteuid() + 1).error(), Error::io("IPC peer denied"));
}

// A real peer of another user: a child process that becomes "nobody", connects, sends a request
// and reads. The socket is opened to everyone for this test only, so that only the peer check
// stands in the way.
TEST(CheckPeer, AClientOfAnotherUserIsClosedWithoutAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TestServer server;
  ASSERT_EQ(::chmod(server.dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.socket_path.c_str(), 0666), 0);
  const std::string path = server.socket_path.string();
  const std::string request = testing::SocketClient::frame(R"({"id":1,"method":"status"})");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // The server may already have closed the connection: a broken pipe is no failure here (and
    // must not raise SIGPIPE), the read below tells what the server did.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
        errno != ECONNRESET) {
      ::_exit(12);
    }
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A close with the request still unread shows as a reset: no byte either way.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n < 0 ? 13 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user, 11: no connection, 14: got bytes";
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"IPC peer denied"});
  std::lock_guard lock(server.host->mutex);
  EXPECT_TRUE(server.host->calls.empty());
}

}  // namespace
}  // namespace noreth
