/*
 * Listens on a local stream socket bound to a filesystem path. Binding clears an old socket file
 * of the same user and yields a Listener that owns both the acceptor and the path; accept hands
 * out one connection per call, and the destructor closes the acceptor and removes the file.
 * Accepting does not look at who connects; check_peer is a separate step on the accepted socket.
 */
#include "agent/daemon/transport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_frames.hpp"

namespace noreth {

namespace {

Error io_error(const std::error_code& ec) {
  // An errno value is taken only from the system categories; a number from another category would
  // mean something else, so its message is kept.
  return ec.category() == std::system_category() || ec.category() == asio::system_category()
             ? Error::io(ec.value())
             : Error::io(ec.message());
}

}  // namespace

Result<Listener> Listener::bind(const asio::any_io_executor& executor, std::filesystem::path path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused as a non-socket even if it points
  // at a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return fail(Error::io("Refusing to replace a non-agent socket"));
    }
    if (::unlink(path.c_str()) != 0) return fail(Error::io(errno));
  }

  // The endpoint refuses a path longer than a socket address holds.
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path.native());
  } catch (const std::system_error& e) {
    return fail(io_error(e.code()));
  }
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(executor);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(io_error(ec));
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    acceptor->close(ec);
    return fail(Error::io(err));
  }
  return Listener(std::move(acceptor), std::move(path));
}

Listener::Listener(std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor,
                   std::filesystem::path path)
    : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

Listener::~Listener() {
  // A moved-from listener has no acceptor and must not unlink the path that its successor now
  // serves.
  if (!acceptor_) return;
  std::error_code ignored;
  acceptor_->close(ignored);
  ::unlink(path_.c_str());
}

asio::awaitable<Result<LocalSocket>> Listener::accept() {
  std::error_code ec;
  // redirect_error stores a failure in ec; without it co_await would throw.
  LocalSocket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  co_return socket;
}

namespace transport {

Result<void> check_peer(LocalSocket& socket, uid_t agent_uid) {
  const auto uid = frames::peer_uid(socket.native_handle());
  if (!uid) return fail(Error::io(uid.error()));
  // The match is exact: root is refused too unless agent_uid is 0.
  if (*uid != agent_uid) return fail(Error::io("IPC peer denied"));
  return {};
}

}  // namespace transport
}  // namespace noreth
