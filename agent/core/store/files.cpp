#include "agent/core/store/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mapped_bytes.hpp"
#include "base/pages.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"

namespace noreth::files {

namespace fs = std::filesystem;

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Reader> Reader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  return Reader(fd);
}

Result<Reader> Reader::open_exact(const fs::path& path) {
  const std::uint64_t flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG))
    fd = ::open(path.c_str(), static_cast<int>(flags));
  if (fd < 0) return fail(Error::io(errno));
  return Reader(fd);
}

Result<std::size_t> Reader::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::io(errno));
  }
}

namespace detail {
void add_key_part(hash::Sha256& sha, std::string_view part) {
  std::array<std::byte, 8> length{};
  std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<std::byte>(n & 0xff);
  sha.update(length);
  sha.update(part);
}
}  // namespace detail

namespace {

// The calling thread's block buffer, kept for the thread's life: a block allocated per file
// goes back to the system when it is freed, and the next file pays again for faulting in and
// clearing its pages. Its pages are faulted in by one call when it is made: the spooling's
// threads are new for every group, and each would otherwise fault its block in page by page
// while it reads its first file.
std::span<std::byte> thread_block() {
  thread_local const auto buffer = [] {
    auto block = std::make_unique_for_overwrite<std::byte[]>(kBlockSize);
    memory::fault_in(block.get(), kBlockSize, memory::kFilledAtOnce);
    return block;
  }();
  return {buffer.get(), kBlockSize};
}

// Feeds every remaining block of the reader to `sink`; returns the number of bytes read.
// `sink` must not read blocks itself (the buffer is the thread's).
template <class Sink>
Result<std::uint64_t> read_blocks(Reader& reader, Sink&& sink) {
  const std::span<std::byte> buffer = thread_block();
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = NORETH_TRY(reader.read(buffer));
    if (n == 0) return total;
    sink(std::span<const std::byte>(buffer.data(), n));
    total += n;
  }
}

Result<void> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies `length` bytes at `from` in `in` to `to` in `out`: copy_file_range while the kernel
// takes it, positioned reads and writes otherwise. A source that ends early ends the copy
// there (the caller's look at the source tells a change).
Result<void> copy_range(int in, off_t from, int out, off_t to, off_t length) {
  bool kernel = true;
  while (length > 0) {
    ssize_t n = 0;
    if (kernel) {
      n = ::copy_file_range(in, &from, out, &to, static_cast<std::size_t>(length), 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF || errno == EPERM)) {
        kernel = false;
        continue;
      }
    } else {
      const std::span<std::byte> block = thread_block();
      n = ::pread(in, block.data(), std::min<std::size_t>(block.size(), length), from);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::pwrite(out, block.data() + done, n - done, to + done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return fail(Error::io(errno));
          done += w;
        }
        from += n;
        to += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(errno));
    if (n == 0) return {};
    length -= n;
  }
  return {};
}

// Copies the rest of a sparse `in` to `out`: each data extent (SEEK_DATA, SEEK_HOLE) at its own
// offset, then the copy's size set, so that the holes stay holes instead of being written out
// as zeros (a sparse disk image of 10 GiB holding little is copied as little). Afterwards the
// reader stands at the end. None for a file without holes or whose file system cannot tell
// where they are: nothing is written then.
std::optional<Result<void>> copy_sparse(Reader& in, int out) {
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size))
    return std::nullopt;
  const off_t start = ::lseek(in.fd(), 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  off_t at = start;
  for (;;) {
    const off_t data = ::lseek(in.fd(), at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data < 0 && at == start && errno == EINVAL) {
      (void)::lseek(in.fd(), start, SEEK_SET);
      return std::nullopt;
    }
    if (data < 0) return Result<void>(fail(Error::io(errno)));
    const off_t hole = ::lseek(in.fd(), data, SEEK_HOLE);
    if (hole < 0) return Result<void>(fail(Error::io(errno)));
    if (auto copied = copy_range(in.fd(), data, out, data - start, hole - data); !copied)
      return copied;
    at = hole;
  }
  const off_t end = std::max(at, static_cast<off_t>(st.st_size));
  if (end > start && ::ftruncate(out, end - start) != 0)
    return Result<void>(fail(Error::io(errno)));
  (void)::lseek(in.fd(), end, SEEK_SET);
  return Result<void>{};
}

// Copies the rest of `in` to `out`: a sparse file extent by extent (copy_sparse); otherwise
// copy_file_range while the kernel takes it, read and write otherwise (other file systems,
// pipes, files of pseudo file systems that report no data).
Result<void> copy_contents(Reader& in, int out) {
  if (auto sparse = copy_sparse(in, out)) return std::move(*sparse);
  bool kernel = true;
  std::uint64_t copied = 0;
  while (kernel) {
    const ssize_t n = ::copy_file_range(in.fd(), nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      if (copied > 0) return {};
      kernel = false;  // nothing copied: let read() tell an empty file from a pseudo file
    } else if (errno == EINTR) {
      continue;
    } else if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
      kernel = false;
    } else {
      return fail(Error::io(errno));
    }
  }
  Result<void> written;
  NORETH_TRY(read_blocks(in, [&](std::span<const std::byte> block) {
    if (written) written = write_all(out, block);
  }));
  return written;
}

}  // namespace

namespace {

constexpr std::size_t kPipeSlots = 4;
constexpr std::size_t kPipeBlock = 2 << 20;

// SHA-256 of a ring slot, page by page, with a load of the next page's first byte before each
// page is hashed. The slot was written by the reader's core, so SHA-256 reads it from outside
// its own core's caches; the processor's prefetchers follow a stream only within a 4 KiB page
// and start anew at each page, where SHA-256, which keeps few loads in flight, stalls on the
// first lines. Touching the next page while this one is hashed starts its stream early: SHA-256
// then runs about a tenth faster, near its rate on cached data.
constexpr std::size_t kPage = 4096;

void sha256_slot(hash::Sha256& sha, std::span<const std::byte> slot) {
  const volatile std::byte* bytes = slot.data();
  for (std::size_t at = 0; at < slot.size(); at += kPage) {
    if (at + kPage < slot.size()) (void)bytes[at + kPage];
    sha.update(slot.subspan(at, std::min(kPage, slot.size() - at)));
  }
}

// Both digests on three threads: a reader thread reads the file into a ring of four 2 MiB
// slots, SHA-256 takes every slot on the calling thread and BLAKE3 on a thread of its own; a
// slot is read into again once both digests are done with it. Reading thus overlaps hashing,
// and the time is that of the slower digest (SHA-256: BLAKE3's vector code is faster).
// The ring is one mapping on huge pages: a fresh 4 KiB page costs a fault that on some
// virtual machines is dearer than hashing it, and SHA-256 would wait for the first slots
// to be faulted in. Plain reads (no mapping of the file): a file shortened meanwhile ends
// early and its size tells. None when the ring or a helper thread cannot be had (nothing
// was read then).
std::optional<Result<Digests>> hash_both_pipelined(Reader& reader) {
  memory::MappedBytes ring;
  try {
    ring = memory::MappedBytes(kPipeSlots * kPipeBlock);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  auto slot_data = [&](std::uint64_t i) { return ring.data() + (i % kPipeSlots) * kPipeBlock; };
  std::array<std::size_t, kPipeSlots> sizes{};  // 0: the end (or a failure)
  std::atomic<std::uint64_t> produced{0};
  std::array<std::atomic<std::uint64_t>, 2> consumed{};  // by SHA-256, by BLAKE3
  hash::Sha256 sha;
  hash::Blake3 b3;

  auto consume = [&](std::atomic<std::uint64_t>& done, auto update) {
    for (std::uint64_t i = 0;; ++i) {
      for (std::uint64_t p = produced.load(std::memory_order_acquire); p <= i;
           p = produced.load(std::memory_order_acquire))
        produced.wait(p, std::memory_order_acquire);
      const std::size_t size = sizes[i % kPipeSlots];
      if (size == 0) return;
      update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(slot_data(i)), size));
      done.store(i + 1, std::memory_order_release);
      done.notify_one();
    }
  };
  // Hands the digests block i; the slot is theirs from then on until both are done with it.
  auto hand_over = [&](std::uint64_t i) {
    produced.store(i + 1, std::memory_order_release);
    produced.notify_all();
  };
  std::optional<Error> failure;
  std::uint64_t total = 0;
  auto read_ahead = [&] {
    (void)::posix_fadvise(reader.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (std::uint64_t i = 0;; ++i) {
      // Wait for the slower digest to free the slot.
      for (;;) {
        const std::uint64_t a = consumed[0].load(std::memory_order_acquire);
        const std::uint64_t b = consumed[1].load(std::memory_order_acquire);
        const std::uint64_t done = std::min(a, b);
        if (i - done < kPipeSlots) break;
        (a <= b ? consumed[0] : consumed[1]).wait(done, std::memory_order_acquire);
      }
      auto n = reader.read(std::span(reinterpret_cast<std::byte*>(slot_data(i)), kPipeBlock));
      const std::size_t size = n ? *n : 0;
      if (!n) failure = std::move(n).error();
      sizes[i % kPipeSlots] = size;
      total += size;
      hand_over(i);
      if (size == 0) return;
    }
  };
  std::jthread b3_half, reader_half;
  try {
    b3_half = std::jthread(consume, std::ref(consumed[1]),
                           [&](std::span<const std::byte> b) { b3.update(b); });
    reader_half = std::jthread(read_ahead);
  } catch (const std::system_error&) {
    hand_over(0);  // an empty first block ends a half that did start
    return std::nullopt;
  }
  consume(consumed[0], [&](std::span<const std::byte> b) { sha256_slot(sha, b); });
  reader_half.join();
  b3_half.join();
  if (failure) return Result<Digests>(fail(std::move(*failure)));
  return Result<Digests>(Digests{sha.finish_hex(), b3.finish_hex(), total});
}

// Both digests of the rest of the reader, on the calling thread; each block is handed to
// `also` before it is hashed.
template <class Also>
Result<Digests> digests_of_blocks(Reader& reader, Also&& also) {
  hash::Sha256 sha;
  hash::Blake3 b3;
  const std::uint64_t size = NORETH_TRY(read_blocks(reader, [&](std::span<const std::byte> b) {
    also(b);
    sha.update(b);
    b3.update(b);
  }));
  return Digests{sha.finish_hex(), b3.finish_hex(), size};
}

}  // namespace

Result<Digests> hash_both(const fs::path& path) {
  Reader reader = NORETH_TRY(Reader::open(path));
  struct stat st;
  if (::fstat(reader.fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kPipelinedHash) {
    if (auto pipelined = hash_both_pipelined(reader)) return std::move(*pipelined);
  }
  return digests_of_blocks(reader, [](std::span<const std::byte>) {});
}

Result<std::string> blake3_hex(Reader& reader) {
  hash::Blake3 b3;
  NORETH_TRY(read_blocks(reader, [&](std::span<const std::byte> b) { b3.update(b); }));
  return b3.finish_hex();
}

namespace {

// Creates the new file exclusively with `mode` (less the umask), writes it through `fill(fd)`,
// then flushes it as asked. A failure after the creation removes the file.
template <class Fill>
auto write_new(const fs::path& destination, std::uint32_t mode, Flush flush, bool sync_dir,
               Fill&& fill) -> decltype(fill(0)) {
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) return fail(Error::io(errno));
  auto done = fill(out);
  if (done && flush == Flush::Synced && ::fsync(out) != 0) done = fail(Error::io(errno));
  // Only a hint: a failure here shows again in the caller's flush.
  if (done && flush == Flush::Writeback) (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (done && sync_dir && destination.has_parent_path()) {
    if (auto synced = sync_parent(destination); !synced) done = fail(std::move(synced).error());
  }
  ::close(out);
  if (!done) ::unlink(destination.c_str());
  return done;
}

// The copy behind copy_synced and copy_unsynced: from where the reader stands to a new file.
Result<void> copy_new(Reader& in, const fs::path& destination, Flush flush, bool sync_dir) {
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0) return fail(Error::invalid("Destination exists"));
  return write_new(destination, 0666, flush, sync_dir,
                   [&](int out) { return copy_contents(in, out); });
}

Result<void> copy_new(const fs::path& source, const fs::path& destination, Flush flush,
                      bool sync_dir) {
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0) return fail(Error::invalid("Destination exists"));
  Reader in = NORETH_TRY(Reader::open(source));
  return copy_new(in, destination, flush, sync_dir);
}

Flush unsynced(bool start_writeback) {
  return start_writeback ? Flush::Writeback : Flush::Unsynced;
}

}  // namespace

Result<void> copy_synced(const fs::path& source, const fs::path& destination, bool sync_dir) {
  return copy_new(source, destination, Flush::Synced, sync_dir);
}

Result<void> copy_synced(Reader& in, const fs::path& destination, bool sync_dir) {
  return copy_new(in, destination, Flush::Synced, sync_dir);
}

Result<void> copy_unsynced(const fs::path& source, const fs::path& destination,
                           bool start_writeback) {
  return copy_new(source, destination, unsynced(start_writeback), false);
}

Result<void> copy_unsynced(Reader& in, const fs::path& destination, bool start_writeback) {
  return copy_new(in, destination, unsynced(start_writeback), false);
}

Result<Digests> copy_hashed(Reader& in, const fs::path& destination, std::uint32_t mode,
                            Flush flush, bool sync_dir) {
  return write_new(destination, mode, flush, sync_dir, [&](int out) -> Result<Digests> {
    // Bits the umask took away are set again: the copy gets exactly `mode`.
    if ((mode & ~default_file_mode() & 0666) != 0 && ::fchmod(out, mode) != 0)
      return fail(Error::io(errno));
    Result<void> written;
    Digests digests = NORETH_TRY(digests_of_blocks(in, [&](std::span<const std::byte> block) {
      if (written) written = write_all(out, block);
    }));
    NORETH_TRY(std::move(written));
    return digests;
  });
}

namespace {

// Opens the path for reading with the extra flags and flushes it to disk.
Result<void> open_and_flush(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return fail(Error::io(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::io(err));
  return {};
}

}  // namespace

Result<void> sync_file(const fs::path& path) {
  return open_and_flush(path, 0);
}

Result<void> clone_or_copy(const fs::path& source, const fs::path& destination) {
  return copy_synced(source, destination, true);
}

Result<void> private_dir(const fs::path& path) {
  NORETH_TRY(create_dirs(path));
  if (::chmod(path.c_str(), 0700) != 0) return fail(Error::io(errno));
  return {};
}

Result<void> sync_parent(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return {};
  const fs::path parent = path.parent_path();
  return sync_dir(parent.empty() ? fs::path(".") : parent);
}

Result<void> sync_dir(const fs::path& dir) {
  return open_and_flush(dir, O_DIRECTORY);
}

Result<void> create_dirs(const fs::path& path) {
  const auto made = [&]() -> std::optional<Result<void>> {
    if (::mkdir(path.c_str(), 0777) == 0) return Result<void>();
    const int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Result<void>();
      return fail(Error::io(EEXIST));
    }
    if (err == ENOENT) return std::nullopt;  // a parent is missing
    return fail(Error::io(err));
  };
  if (path.empty()) return fail(Error::io(ENOENT));
  if (auto first = made()) return *first;
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(Error::io(ENOENT));
  NORETH_TRY(create_dirs(parent));
  if (auto second = made()) return *second;
  return fail(Error::io(ENOENT));
}

Result<bool> rename_no_replace(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  const int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return fail(Error::io(err));
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) return false;
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail(Error::io(errno));
  return true;
}

std::uint32_t probe_file_mode(const fs::path& dir) {
  const fs::path probe = dir / (".noreth-mode-" + random_uuid() + ".tmp");
  std::uint32_t mode = 0644;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0) mode = st.st_mode & 0777;
    ::close(fd);
  }
  ::unlink(probe.c_str());
  return mode;
}

std::uint32_t default_file_mode() {
  static const std::uint32_t mode = [] {
    const char* tmp = std::getenv("TMPDIR");
    return probe_file_mode(tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp"));
  }();
  return mode;
}

void HeldLock::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::optional<HeldLock>> try_lock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  HeldLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(Error::io(errno));
  }
  return std::optional<HeldLock>(std::move(lock));
}

}  // namespace noreth::files
