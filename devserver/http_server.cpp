#include "devserver/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "devserver/receive_buffers.hpp"

namespace noreth::devserver {

namespace {

// How often a connection waiting for its next request, or for more of one, looks at the
// server's state.
constexpr int kIdleTickMs = 10;

// Whether the socket is ready for `events` within the time limit.
bool ready(int sock, short events, time_t sec, time_t usec) {
  pollfd p{sock, events, 0};
  const auto ms = static_cast<int>(sec * 1000 + usec / 1000);
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

ssize_t receive(int sock, void* into, std::size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::recv(sock, into, size, flags);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The peer has not closed the connection (nothing to read, or bytes that are not its end).
bool alive(int sock) {
  pollfd p{sock, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 && errno == EBADF) return false;
  char byte;
  return receive(sock, &byte, 1, MSG_PEEK) > 0;
}

void address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
    ip = host;
  if (addr.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  else if (addr.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec,
                   std::function<bool()> stopping)
      : sock_(sock),
        read_sec_(read_sec),
        read_usec_(read_usec),
        write_sec_(write_sec),
        write_usec_(write_usec),
        stopping_(std::move(stopping)),
        buffer_(take_receive_buffer()) {}

  // Waits for the request's next bytes up to the read time limit, in ticks, so that a stopping
  // server does not wait for a client that has gone quiet.
  bool is_readable() const override {
    if (held() > 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(read_sec_) +
                       std::chrono::microseconds(read_usec_);
    for (;;) {
      if (ready(sock_, POLLIN, 0, kIdleTickMs * 1000)) return true;
      if (stopping_() || std::chrono::steady_clock::now() >= until) return false;
    }
  }
  bool is_writable() const override {
    return ready(sock_, POLLOUT, write_sec_, write_usec_) && alive(sock_);
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (held() == 0) {
      // What has arrived is taken at once; the wait, with its time limit, only when nothing has.
      ssize_t n = receive(sock_, buffer_.get(), kReceiveBuffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_readable()) return -1;
        n = receive(sock_, buffer_.get(), kReceiveBuffer, 0);
      }
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, held());
    std::memcpy(ptr, buffer_.get() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address(addr, len, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits up to `limit` for the next request's first bytes; false when the peer closed the
  // connection, the wait failed, the time is up or `stopping` says so.
  template <class Stopping>
  bool next_request(time_t limit_sec, Stopping stopping) const {
    if (held() > 0) return true;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      pollfd p{sock_, POLLIN, 0};
      const int n = ::poll(&p, 1, kIdleTickMs);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (stopping() || std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_sec))
        return false;
    }
  }

 private:
  std::size_t held() const { return end_ - begin_; }

  int sock_;
  time_t read_sec_, read_usec_, write_sec_, write_usec_;
  std::function<bool()> stopping_;
  ReceiveBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Why a bind to 127.0.0.1:port failed, found by a plain bind of our own: "is in use by another
// program", else "cannot be listened on" with the system's reason when there is one.
std::string bind_failure(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::string("cannot be listened on: ") + std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int error = errno;
  ::close(sock);
  if (bound == 0) return "cannot be listened on";
  if (error == EADDRINUSE) return "is in use by another program";
  return std::string("cannot be listened on: ") + std::strerror(error);
}

}  // namespace

BufferedHttpServer::BufferedHttpServer() {
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Result<int> BufferedHttpServer::bind_loopback(int port) {
  if (port == 0) {
    const int chosen = bind_to_any_port("127.0.0.1");
    if (chosen <= 0) return fail(Error::network("127.0.0.1 " + bind_failure(0)));
    return chosen;
  }
  if (!bind_to_port("127.0.0.1", port)) {
    return fail(Error::network("127.0.0.1:" + std::to_string(port) + " " + bind_failure(port)));
  }
  return port;
}

void BufferedHttpServer::close_unserved() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

bool BufferedHttpServer::process_and_close_socket(socket_t sock) {
  // An answer goes out in two writes, its head and then its body: held back until the head
  // is acknowledged, the body would wait for the client's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = false;
  {
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    ConnectionStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                            write_timeout_usec_, stopping);
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && !stopping() && stream.next_request(keep_alive_timeout_sec_, stopping);
         --left) {
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace noreth::devserver
