#pragma once
// The HTTP library's server with a receive buffer of our own for each connection.
//
// The library reads a request body 4 KiB at a time, each read a wait for the socket and a
// receive of its own, so that a body of 8 MiB costs thousands of system calls. This server
// hands the library its small reads out of a buffer that takes in up to 256 KiB per receive,
// that the connection keeps across its requests and then leaves to the next connection (see
// receive_buffers.hpp); writes, time limits and the keep-alive rules are the library's. Waits for
// a request and for more of one look at the server's state every few milliseconds, so that a
// stopping server does not wait out a quiet client's time limit.
#include <httplib.h>

namespace noreth::devserver {

class BufferedHttpServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace noreth::devserver
