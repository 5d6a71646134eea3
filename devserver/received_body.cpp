/*
 * Gathers a request body in a pooled 256 KiB buffer, writes it to a memory file each time the
 * buffer fills, and at the end maps that file once for reading. The total size runs ahead of the
 * file by the staged bytes, so text() and finish() flush before they touch the file. Nothing here
 * locks, so calls on one body must not overlap.
 */
#include "devserver/received_body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace noreth::devserver {

namespace {

// Bytes gathered before one write to the file: the HTTP library hands a body over in pieces
// of a few KiB.
constexpr std::size_t kStage = kReceiveBuffer;

}  // namespace

std::shared_ptr<ReceivedBody> ReceivedBody::create(std::size_t capacity) {
  const int fd = ::memfd_create("noreth-body", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<ReceivedBody>(new ReceivedBody(fd, capacity));
}

ReceivedBody::ReceivedBody(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), staged_(take_receive_buffer()) {}

ReceivedBody::~ReceivedBody() {
  if (mapped_ != nullptr) ::munmap(mapped_, size_);
  ::close(fd_);
}

void ReceivedBody::flush() {
  // size_ counts the staged bytes too. With 300,000 bytes appended and 37,856 of them staged,
  // writing starts at 262,144, where the file ends.
  const std::size_t at = size_ - staged_size_;
  std::size_t done = 0;
  while (done < staged_size_) {
    const ssize_t n = ::pwrite(fd_, staged_.get() + done, staged_size_ - done,
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::bad_alloc();
    done += static_cast<std::size_t>(n);
  }
  staged_size_ = 0;
}

bool ReceivedBody::append(const char* bytes, std::size_t size) {
  if (size > capacity_ - size_) return false;
  while (size > 0) {
    // A full buffer is written only when another byte needs room, so a body of exactly 256 KiB
    // stays staged until text() or finish().
    if (staged_size_ == kStage) flush();
    const std::size_t n = std::min(size, kStage - staged_size_);
    std::memcpy(staged_.get() + staged_size_, bytes, n);
    staged_size_ += n;
    size_ += n;
    bytes += n;
    size -= n;
  }
  return true;
}

std::string_view ReceivedBody::finish() {
  // mmap refuses a length of zero, so an empty body is never mapped and its view is empty.
  if (mapped_ == nullptr && size_ > 0) {
    flush();
    staged_.reset();
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapped_ = p;
  }
  return {static_cast<const char*>(mapped_), mapped_ == nullptr ? 0 : size_};
}

std::string ReceivedBody::text() {
  flush();
  std::string out(size_, '\0');
  std::size_t done = 0;
  while (done < size_) {
    const ssize_t n = ::pread(fd_, out.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::bad_alloc();
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace noreth::devserver
