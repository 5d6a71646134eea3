#pragma once
// A blocking client of the agent's socket for tests: it frames requests itself (not through the
// agent's own encoder) and reads frames with a long safety limit, so a missing answer fails the
// test instead of hanging it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace noreth::testing {

class SocketClient {
 public:
  // Connects to the socket at `path`; throws when that fails.
  explicit SocketClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // No destructor runs for a constructor that throws: the socket is closed here.
      const int error = errno;
      close();
      throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
  }
  ~SocketClient() { close(); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  static std::string header(std::uint32_t n) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(n >> 24);
    h[1] = static_cast<char>(n >> 16);
    h[2] = static_cast<char>(n >> 8);
    h[3] = static_cast<char>(n);
    return h;
  }
  static std::string frame(std::string_view body) {
    return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
  }

  void send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_body(std::string_view body) { send_bytes(frame(body)); }
  void send(const nlohmann::json& request) { send_body(request.dump()); }
  // {"id": id, "method": method, "params": params}
  void call(std::int64_t id, std::string_view method,
            const nlohmann::json& params = nlohmann::json::object()) {
    send(nlohmann::json{{"id", id}, {"method", method}, {"params", params}});
  }

  // The next frame's body text; none when the agent closed the connection at a frame boundary.
  std::optional<std::string> read_text() {
    std::string h;
    if (!read_exactly(h, 4, /*eof_ok=*/true)) return std::nullopt;
    std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) |
                      (std::uint32_t(std::uint8_t(h[1])) << 16) |
                      (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    std::string body;
    read_exactly(body, n, /*eof_ok=*/false);
    return body;
  }
  std::optional<nlohmann::json> read() {
    std::optional<std::string> text = read_text();
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }
  // The next frame, which must be there.
  nlohmann::json next() {
    std::optional<nlohmann::json> v = read();
    if (!v) throw std::runtime_error("connection closed while a frame was expected");
    return *v;
  }
  // The next frame that is not an event.
  nlohmann::json answer() {
    for (;;) {
      nlohmann::json v = next();
      if (!v.contains("event")) return v;
    }
  }
  // Reads until the agent closes the connection; answers how many bytes came before.
  std::size_t bytes_until_closed() {
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      wait_readable();
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNRESET) return total;
      if (n < 0) throw std::runtime_error("recv failed: " + std::string(std::strerror(errno)));
      if (n == 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

  // Reads frames until the agent closes the connection; answers how many were not events
  // (events reach every client whenever they happen, so they say nothing of a request).
  std::size_t answers_until_closed() {
    std::size_t answers = 0;
    while (std::optional<std::string> text = read_text()) {
      const nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
      if (v.is_discarded() || !v.is_object() || !v.contains("event")) ++answers;
    }
    return answers;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  void wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, kLimitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) throw std::runtime_error("no data from the agent within the test's limit");
  }
  bool read_exactly(std::string& out, std::size_t n, bool eof_ok) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      wait_readable();
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (r < 0 && errno == ECONNRESET)) {
        if (got == 0 && eof_ok) return false;
        throw std::runtime_error("connection closed inside a frame");
      }
      if (r < 0) throw std::runtime_error("recv failed: " + std::string(std::strerror(errno)));
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  static constexpr int kLimitMs = 120'000;
  int fd_ = -1;
};

}  // namespace noreth::testing
