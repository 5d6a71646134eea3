#pragma once
// File helpers shared across the agent: stable keys for names derived from ids, digests of a
// file in one read, durable copies, private directories, directory flushes, the permission
// bits a new file gets in this process and lock files that keep a second process out.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/core/records/error.hpp"
#include "base/hash.hpp"

namespace noreth::files {

// Size of the one buffer through which files are read for digests.
inline constexpr std::size_t kBlockSize = 262'144;

// An open file descriptor that is closed when the reader goes away. Reads start at the
// beginning of the file.
class Reader {
 public:
  explicit Reader(int fd) noexcept : fd_(fd) {}
  Reader(Reader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Opens the file for reading (the Io kind on failure).
  static Result<Reader> open(const std::filesystem::path& path);
  // Opens exactly the named object for reading, following no symbolic link anywhere in the
  // path (ELOOP when one is met; kernels that cannot refuse links inside the path refuse only
  // a final one). Never waits for a writer of a pipe.
  static Result<Reader> open_exact(const std::filesystem::path& path);

  // Reads up to buffer.size() bytes; 0 at the end of the file. Interrupted reads are retried.
  Result<std::size_t> read(std::span<std::byte> buffer);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

namespace detail {
void add_key_part(hash::Sha256& sha, std::string_view part);
}

// SHA-256 over every part as its length (8 bytes, big-endian) followed by its bytes; 64
// lowercase hexadecimal digits. The length prefix keeps ("ab", "c") apart from ("a", "bc").
template <class Parts>
std::string key(const Parts& parts) {
  hash::Sha256 sha;
  for (const auto& part : parts) detail::add_key_part(sha, std::string_view(part));
  return sha.finish_hex();
}
inline std::string key(std::initializer_list<std::string_view> parts) {
  return key<std::initializer_list<std::string_view>>(parts);
}

struct Digests {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::string blake3;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const Digests&, const Digests&) = default;
};

// SHA-256 and BLAKE3 of a file's content, read once: in blocks of kBlockSize, or from 8 MiB on
// in larger blocks that a thread of its own reads ahead, SHA-256 computed on the calling thread
// and BLAKE3 beside it on another.
Result<Digests> hash_both(const std::filesystem::path& path);

// BLAKE3 of everything the reader still delivers, read in blocks of kBlockSize.
Result<std::string> blake3_hex(Reader& reader);

// Copies source into a new file at destination (exclusive create, 0666 less the umask) with the
// kernel's file copy where available, and flushes it to disk; with sync_dir the destination's
// folder is flushed too. An existing destination is the Invalid kind "Destination exists"; a
// failure after the destination was created removes it.
Result<void> copy_synced(const std::filesystem::path& source,
                         const std::filesystem::path& destination, bool sync_dir);

// copy_synced without any flush: the bytes may still be in the page cache when it returns.
// With `start_writeback` the kernel is asked to begin writing them out at once, so a later
// flush has less to wait for. The caller flushes (or removes) the copy.
Result<void> copy_unsynced(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool start_writeback);
// copy_unsynced from an open reader (from where it stands) instead of a path.
Result<void> copy_unsynced(Reader& source, const std::filesystem::path& destination,
                           bool start_writeback);

// Flushes one file's data and metadata to disk (opened for reading, then fsync).
Result<void> sync_file(const std::filesystem::path& path);

// Files from this size on are hashed on three threads by hash_both.
inline constexpr std::uint64_t kPipelinedHash = 8ull << 20;

// How a new copy is left: flushed to disk, not flushed, or not flushed with its write-out
// started (a later flush then has less to wait for).
enum class Flush { Synced, Unsynced, Writeback };

// Copies the rest of `source` into a new file at destination, created exclusively with exactly
// `mode` (an existing destination is the Io kind EEXIST and stays as it is), by reads and writes,
// hashing the bytes as they are written: the copy's digests without reading it back, and no
// change of its mode after its creation. With Flush::Synced the copy is flushed, and with
// sync_dir its folder too. A failure after the destination was created removes it. Both
// digests run on the calling thread: hash_both is faster for files from kPipelinedHash on.
Result<Digests> copy_hashed(Reader& source, const std::filesystem::path& destination,
                            std::uint32_t mode, Flush flush, bool sync_dir);

// copy_synced from an open reader (from where it stands) instead of a path.
Result<void> copy_synced(Reader& source, const std::filesystem::path& destination,
                         bool sync_dir);

// copy_synced with the folder flush.
Result<void> clone_or_copy(const std::filesystem::path& source,
                           const std::filesystem::path& destination);

// Removes a temporary file when it goes out of scope, whatever the exit (errors, exceptions,
// cancellation). A file already moved into place is no longer there to remove.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

// Creates the directory with its missing parents and sets its own bits to 0700.
Result<void> private_dir(const std::filesystem::path& path);

// Flushes the directory that holds path to disk; nothing for a root or an empty path.
Result<void> sync_parent(const std::filesystem::path& path);

// Flushes the directory itself to disk (opened for reading, then fsync).
Result<void> sync_dir(const std::filesystem::path& dir);

// Creates the directory and every missing parent (0777 less the umask). An existing directory
// (or a link to one) is success; any other object in the way is the Io kind.
Result<void> create_dirs(const std::filesystem::path& path);

// Renames source to destination unless something (a dangling link included) is already there:
// false then, and nothing changes. Uses the kernel's no-replace rename, so an entry that
// appears at the last moment is never replaced; only on file systems without it does it fall
// back to a check followed by a plain rename.
Result<bool> rename_no_replace(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// The permission bits (low nine) that a new file gets in this process: probed once per process
// in the temporary directory (TMPDIR, else /tmp); 0644 when the probe fails.
std::uint32_t default_file_mode();

// The probe behind default_file_mode, uncached: creates ".noreth-mode-<uuid>.tmp" in dir with
// 0666, reads back its bits and removes it; 0644 when that fails.
std::uint32_t probe_file_mode(const std::filesystem::path& dir);

// An open lock file whose exclusive lock is held until it is closed or goes away; closing it
// releases the lock and leaves the file in place.
class HeldLock {
 public:
  explicit HeldLock(int fd) noexcept : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { close(); }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Opens the lock file at `path` (created 0666 less the umask when missing; never truncated or
// written) and takes its exclusive lock without waiting: none when another open of it (in
// this process or another) holds the lock; the Io kind when the file cannot be opened or
// locked otherwise.
Result<std::optional<HeldLock>> try_lock(const std::filesystem::path& path);

}  // namespace noreth::files
