#include "devserver/receive_buffers.hpp"

#include <mutex>
#include <vector>

namespace noreth::devserver {

namespace {

struct Pool {
  Pool() { kept.reserve(kReceiveBuffersKept); }  // giving back never allocates
  std::mutex mu;
  std::vector<char*> kept;
};

// Leaked on purpose: connections may give their buffers back while static objects are
// destroyed.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void GiveReceiveBuffer::operator()(char* buffer) const noexcept {
  if (buffer == nullptr) return;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.kept.size() < kReceiveBuffersKept) {
      p.kept.push_back(buffer);
      return;
    }
  }
  delete[] buffer;
}

ReceiveBuffer take_receive_buffer() {
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.kept.empty()) {
      char* buffer = p.kept.back();
      p.kept.pop_back();
      return ReceiveBuffer(buffer);
    }
  }
  return ReceiveBuffer(new char[kReceiveBuffer]);
}

std::size_t kept_receive_buffers() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.kept.size();
}

}  // namespace noreth::devserver
