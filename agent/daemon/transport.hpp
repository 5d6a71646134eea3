#pragma once
// The agent's socket endpoint: one Unix stream socket in the drive directory (agent.sock), mode
// 0600, and the admission check every accepted connection passes before anything is read.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent/core/records/error.hpp"

namespace noreth {

using LocalSocket = asio::local::stream_protocol::socket;

// The bound, listening socket. Destroying it closes the socket and removes the socket file.
class Listener {
 public:
  // Binds a listening socket at `path` and sets the file to mode 0600. A socket of the agent's
  // own user found at the path (left by an earlier agent) is replaced; anything else there (a
  // file, a directory, a symbolic link, another user's socket) is left alone and the bind fails
  // with "Refusing to replace a non-agent socket".
  static Result<Listener> bind(const asio::any_io_executor& executor, std::filesystem::path path);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // The next connected stream. Called by one task at a time.
  asio::awaitable<Result<LocalSocket>> accept();

  const std::filesystem::path& path() const { return path_; }

 private:
  Listener(std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor,
           std::filesystem::path path);

  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::filesystem::path path_;
};

namespace transport {

// Admits a connected peer only when the kernel's credentials of it (SO_PEERCRED) name the
// agent's user; any other peer fails with "IPC peer denied". Group and process play no part.
Result<void> check_peer(LocalSocket& socket, uid_t agent_uid = ::geteuid());

}  // namespace transport
}  // namespace noreth
