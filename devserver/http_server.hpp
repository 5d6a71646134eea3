#pragma once
// The HTTP library's server with a receive buffer of our own for each connection, listening on
// a loopback port that no other program listens on.
//
// The library reads a request body 4 KiB at a time, each read a wait for the socket and a
// receive of its own, so that a body of 8 MiB costs thousands of system calls. This server
// hands the library its small reads out of a buffer that takes in up to 256 KiB per receive,
// that the connection keeps across its requests and then leaves to the next connection (see
// receive_buffers.hpp); writes, time limits and the keep-alive rules are the library's. Waits for
// a request and for more of one look at the server's state every few milliseconds, so that a
// stopping server does not wait out a quiet client's time limit.
#include <httplib.h>

#include "agent/core/records/error.hpp"

namespace noreth::devserver {

class BufferedHttpServer : public httplib::Server {
 public:
  BufferedHttpServer();

  // Binds and listens on 127.0.0.1:`port` (0: any free port) and returns the port. The library
  // would share a port with every other socket that asks for it (SO_REUSEPORT), so that two
  // services split the requests between them; this server asks only to reuse a port left in
  // TIME_WAIT by an earlier run (SO_REUSEADDR), and a port another program listens on is
  // refused: Network "127.0.0.1:N is in use by another program".
  Result<int> bind_loopback(int port);
  // Closes the socket that bind_loopback opened, for a server that will not serve after all.
  void close_unserved();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace noreth::devserver
