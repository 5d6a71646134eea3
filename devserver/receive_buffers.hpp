#pragma once
// Buffers in which the server receives request bytes (a connection's receive buffer, the
// gathering of a large body before each write), handed from one connection or body to the
// next. A buffer allocated fresh costs a page fault and the clearing of each page it touches,
// per connection and per body; one used again costs neither. Safe from any thread.
#include <cstddef>
#include <memory>

namespace noreth::devserver {

inline constexpr std::size_t kReceiveBuffer = 256 * 1024;
// Buffers kept for later use at most (8 MiB); more given back are released.
inline constexpr std::size_t kReceiveBuffersKept = 32;

struct GiveReceiveBuffer {
  void operator()(char* buffer) const noexcept;
};
// kReceiveBuffer bytes of undefined contents, given back to the pool when destroyed.
using ReceiveBuffer = std::unique_ptr<char[], GiveReceiveBuffer>;

// A buffer kept for later use (the one given back last), else a new one.
ReceiveBuffer take_receive_buffer();
// Buffers kept now.
std::size_t kept_receive_buffers();

}  // namespace noreth::devserver
