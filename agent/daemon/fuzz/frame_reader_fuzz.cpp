// Feeds arbitrary bytes through a real connected socket into the frame reader, frame after frame,
// until it reports the end or an error. Every value it hands back must survive being framed and
// read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/daemon/ipc_frame.hpp"

namespace {

using noreth::ipc::Socket;

asio::awaitable<void> send_all(Socket& socket, std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(Socket::shutdown_send, ec);
}

asio::awaitable<void> read_all(Socket& socket) {
  for (;;) {
    auto frame = co_await noreth::ipc::read_frame(socket);
    if (!frame || !*frame) co_return;
    auto encoded = noreth::ipc::encode_frame(**frame);
    if (!encoded) std::abort();  // a value read must be writable
    auto again = noreth::ipc::parse_body(std::string_view(*encoded).substr(4));
    if (!again || *again != **frame) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context ctx;
  Socket ours(ctx), theirs(ctx);
  asio::local::connect_pair(ours, theirs);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(ctx, send_all(theirs, bytes), asio::detached);
  asio::co_spawn(ctx, read_all(ours), asio::detached);
  ctx.restart();
  ctx.run();
  return 0;
}
