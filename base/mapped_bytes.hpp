#pragma once
// A byte buffer of fixed capacity in memory mapped for it alone, for large transient bodies.
//
// Memory the process touches for the first time costs a page fault per 4 KiB page, which on
// some virtual machines is dearer than the copy that fills it (about 10 ms per MiB). The buffer
// is therefore placed on 2 MiB boundaries, in whole 2 MiB pieces, and advised to be backed by
// huge pages, which take one fault per 2 MiB; its memory goes back to the system when it is
// destroyed. The bytes are never zero-filled by the buffer: fresh mappings read as zero.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace noreth::memory {

class MappedBytes {
 public:
  MappedBytes() = default;
  // Maps room for `capacity` bytes; std::bad_alloc when the system refuses, as an allocation.
  explicit MappedBytes(std::size_t capacity);
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::uint8_t* data() { return base_; }
  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Sets the size within the capacity (false beyond it, changing nothing); bytes brought into
  // the size keep what they held (the bytes past the size may be written through data()).
  bool resize(std::size_t size);
  // Appends within the capacity; false, appending nothing, when the bytes do not fit.
  bool append(const void* bytes, std::size_t size);
  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(base_), size_}; }

 private:
  void release() noexcept;

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // the length of the mapping at base_
};

}  // namespace noreth::memory
