#pragma once
// Spooling: a file to be uploaded is first copied into the engine's private spool directory, so
// the upload later sends a stable, read-only copy while the user keeps editing the original.
// The copy is named after a key (the operation id), flushed, checked against a change of its
// source during the copy, made read-only and hashed.
//
// Everything here blocks the calling thread: call it on a blocking pool or a thread of its own,
// never on the asynchronous runtime's threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/records/error.hpp"

namespace noreth {

// A source file copied into the spool.
struct Spooled {
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes read back from the copy when hashing
  std::string sha256;      // 64 lowercase hexadecimal digits
  std::string blake3;      // 64 lowercase hexadecimal digits
  friend bool operator==(const Spooled&, const Spooled&) = default;
};

namespace engine {

// The largest source that is spooled (100 GiB, inclusive).
inline constexpr std::uint64_t kSpoolMax = 107'374'182'400;

// The spool file of a key: `files::key` of the key alone, in `dir`.
std::filesystem::path spool_path(const std::filesystem::path& dir, std::string_view key);

// Refuses a source by what its metadata says: Api "too_big" (413) over kSpoolMax, then Invalid
// "Only regular files can be uploaded".
Result<void> check_source(std::uint64_t size, bool regular);

// Points inside one spool where tests act: `after_check` once the source is open and checked,
// before the copy; `after_copy` between the copy and the second look at the source.
struct SpoolProbes {
  std::function<void()> after_check;
  std::function<void()> after_copy;
};

// Copies `source` into the spool file of `key`, replacing an earlier one; without a source the
// spool file is empty. The source's links are followed once, when its path is resolved; from
// there on exactly the resolved file is checked and copied (spool_exact). With `sync_dir` the
// spool directory is flushed as well. A copy whose source changed size or modification time
// meanwhile is removed and refused with Invalid "Source changed while spooling; retry the save".
Result<Spooled> spool_file(const std::filesystem::path& dir,
                           const std::optional<std::filesystem::path>& source, std::string_view key,
                           bool sync_dir);
// The same, running `after_copy` between the copy and the second look at the source (tests).
Result<Spooled> spool_file(const std::filesystem::path& dir,
                           const std::optional<std::filesystem::path>& source, std::string_view key,
                           bool sync_dir, const std::function<void()>& after_copy);
Result<Spooled> spool_file(const std::filesystem::path& dir,
                           const std::optional<std::filesystem::path>& source, std::string_view key,
                           bool sync_dir, const SpoolProbes& probes);

// spool_file for a source path that is already resolved (canonical): no symbolic link in it is
// followed (a link met gives the Io error ELOOP), and the checks of size and kind apply to the
// very file that is then copied, so a link swapped in after the path was resolved cannot make
// it read another file.
Result<Spooled> spool_exact(const std::filesystem::path& dir,
                            const std::optional<std::filesystem::path>& source,
                            std::string_view key, bool sync_dir, const SpoolProbes& probes = {});

// The processors this process may run on, when that can be read.
std::optional<std::size_t> available_processors();
// Spool threads for a request: the processors (4 when unknown), no more than the elements and
// never more than 4.
std::size_t spool_threads(std::optional<std::size_t> processors, std::size_t elements);
// Flushes of a barrier in flight at once: 32, no more than the elements. The flushes wait on
// the device, and the file system commits those that wait together at once.
std::size_t spool_flush_waits(std::size_t elements);

// (source path, spool key) pairs, in the order the results are wanted.
using SpoolRequest = std::vector<std::pair<std::filesystem::path, std::string>>;
using DirSync = std::function<Result<void>(const std::filesystem::path& dir)>;

// How spool_many makes its copies durable before it answers. Every form answers only once
// every copy it reports as spooled, and the directory, are on disk.
enum class SpoolFlush {
  EachFile,    // each copy is flushed as soon as it is written: one wait per file
  Group,       // every copy is written, then all are flushed, then the directory
  GroupEarly,  // as Group, with each copy's write-out started as soon as it is written
  // Every copy is written, then the spool's whole file system is flushed with one wait (its
  // other dirty data goes to disk as well); a failure of that flush fails every copy.
  FileSystem,
};

// Spools every element on `threads` threads (each copy without the directory flush), flushes
// the copies as `flush` says with spool_flush_waits flushes in flight, then the directory once
// with `sync_dir`. One result per element, in request order. A copy whose flush fails is
// removed and its result is that failure; when the directory flush fails, every copy made is
// removed and its result is that failure.
std::vector<Result<Spooled>> spool_many(const std::filesystem::path& dir,
                                        const SpoolRequest& request, std::size_t threads,
                                        const DirSync& sync_dir,
                                        SpoolFlush flush = SpoolFlush::GroupEarly);

// The copies of a request written by spool_written and not yet made durable: spool_many in two
// steps, so that a caller may write the next request's copies while these are flushed. Its
// copies are removed when it is dropped before spool_flushed has taken it.
class SpoolWrites {
 public:
  SpoolWrites(SpoolWrites&& other) noexcept;
  SpoolWrites& operator=(SpoolWrites&&) = delete;
  SpoolWrites(const SpoolWrites&) = delete;
  ~SpoolWrites();
  // The elements of its request.
  std::size_t size() const { return slots_.size(); }

 private:
  friend SpoolWrites spool_written(const std::filesystem::path&, const SpoolRequest&,
                                   std::size_t, SpoolFlush);
  friend std::vector<Result<Spooled>> spool_flushed(SpoolWrites, std::size_t, const DirSync&);
  SpoolWrites(std::filesystem::path dir, SpoolFlush flush, std::size_t elements);
  void remove_copies();

  std::filesystem::path dir_;
  SpoolFlush flush_;
  int file_system_ = -1;  // the spool's file system, open from before the first copy (FileSystem)
  // One per element: none for an element whose worker stopped.
  std::vector<std::optional<Result<Spooled>>> slots_;
};

// spool_many's first step: every copy written on `threads` threads (the calling one and the
// shared blocking pool's), nothing flushed but what `flush` flushes per copy (EachFile).
SpoolWrites spool_written(const std::filesystem::path& dir, const SpoolRequest& request,
                          std::size_t threads, SpoolFlush flush = SpoolFlush::GroupEarly);
// spool_many's second step: the written copies flushed as their form says (`waits` flushes in
// flight, on the calling thread and the shared blocking pool's), then the directory with
// `sync_dir`; the results as spool_many gives them.
std::vector<Result<Spooled>> spool_flushed(SpoolWrites writes, std::size_t waits,
                                           const DirSync& sync_dir);

}  // namespace engine
}  // namespace noreth
