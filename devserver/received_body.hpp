#pragma once
// A large request body, received into a file in memory and then mapped read-only, so that its
// bytes can be kept (as SharedBytes) for as long as the files made of them.
//
// Memory mapped fresh costs a page fault per 4 KiB page, or lands on huge pages that the
// system clears as they are first touched; on some virtual machines either is dearer than the
// copy that fills it. A memory file takes its pages from the page cache as they are written,
// in bulk, and the finished body is mapped with all its pages present at once.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "devserver/receive_buffers.hpp"

namespace noreth::devserver {

class ReceivedBody {
 public:
  // Room for `capacity` bytes; null when the system gives no memory file.
  static std::shared_ptr<ReceivedBody> create(std::size_t capacity);
  ~ReceivedBody();
  ReceivedBody(const ReceivedBody&) = delete;
  ReceivedBody& operator=(const ReceivedBody&) = delete;

  // Appends within the capacity; false, appending nothing, when the bytes do not fit. Before
  // finish() only. std::bad_alloc when the system takes no more.
  bool append(const char* bytes, std::size_t size);
  std::size_t size() const { return size_; }
  // The bytes appended, mapped read-only; they stay in place for the object's lifetime.
  // std::bad_alloc when they cannot be mapped.
  std::string_view finish();
  // A copy of the bytes appended so far (a body found longer than declared goes on as text).
  std::string text();

 private:
  ReceivedBody(int fd, std::size_t capacity);
  void flush();

  int fd_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  ReceiveBuffer staged_;  // bytes not yet written to the file; back to the pool once finished
  std::size_t staged_size_ = 0;
  void* mapped_ = nullptr;
};

}  // namespace noreth::devserver
