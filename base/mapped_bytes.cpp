/*
 * Maps its memory once, in the constructor, and afterwards only moves the size mark within it.
 * resize() and append() hold to the requested capacity, although the mapping is rounded up and
 * usually longer. A move hands the mapping over and leaves the source empty, so one object at a
 * time unmaps it, through release().
 */
#include "base/mapped_bytes.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace noreth::memory {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

MappedBytes::MappedBytes(std::size_t capacity) {
  if (capacity == 0) return;
  // Keeps the rounding up and the spare huge page below from wrapping around.
  if (capacity > SIZE_MAX - 2 * kHuge) throw std::bad_alloc();
  const std::size_t length = round_up(capacity, kHuge);
  // Mapped with room to place the buffer on a huge page boundary; the rest is given back.
  const std::size_t reach = length + kHuge;
  void* raw = ::mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(raw);
  auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(raw), kHuge));
  // For 3 MiB asked, length is 4 MiB and reach 6 MiB: if raw lies 1 MiB past a boundary, 1 MiB is
  // cut off here and 1 MiB behind the buffer.
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t after = reach - static_cast<std::size_t>(aligned - start) - length;
  if (after > 0) ::munmap(aligned + length, after);
  // Only advice: without huge pages the buffer works the same, page by page.
  ::madvise(aligned, length, MADV_HUGEPAGE);
  base_ = aligned;
  mapped_ = length;
  capacity_ = capacity;
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    // Must come before base_ is overwritten, or the old mapping could no longer be unmapped.
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() { release(); }

void MappedBytes::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  size_ = capacity_ = 0;
}

bool MappedBytes::resize(std::size_t size) {
  if (size > capacity_) return false;
  size_ = size;
  return true;
}

bool MappedBytes::append(const void* bytes, std::size_t size) {
  // size_ never exceeds capacity_, so the subtraction cannot wrap, as size_ + size could.
  if (size > capacity_ - size_) return false;
  if (size > 0) std::memcpy(base_ + size_, bytes, size);
  size_ += size;
  return true;
}

}  // namespace noreth::memory
