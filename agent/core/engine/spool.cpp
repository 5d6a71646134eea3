// Spooling of source files: one file, and a batch spread over worker threads.
#include "agent/core/engine/spool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"

namespace noreth::engine {

namespace fs = std::filesystem;

namespace {

// Copies written at once. Creating them contends on the spool directory's lock, so more writers
// than this cost processor time without making a batch faster.
constexpr std::size_t kMaxSpoolThreads = 4;
constexpr std::size_t kUnknownProcessors = 4;
// Flushes a barrier keeps in flight. They wait on the device, not on the processors, and the
// file system commits flushes that wait together in one journal commit: more at once means
// fewer commits, up to about this many.
constexpr std::size_t kFlushWaits = 32;

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// When a spool copy is flushed: at once, or later by the caller (who may have the write-out
// started at once).
enum class CopyFlush { Now, Later, LaterStarted };

// Creates (or truncates) the empty spool file and flushes it (unless that is left to later).
Result<void> create_empty(const fs::path& path, bool sync_dir, CopyFlush flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  if (flush != CopyFlush::Now) {
    ::close(fd);
    return {};
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // A file that could not be flushed is not left behind as a spooled copy.
  if (rc != 0) {
    ::unlink(path.c_str());
    return fail(Error::io(err));
  }
  if (sync_dir) {
    if (auto synced = files::sync_parent(path); !synced) {
      ::unlink(path.c_str());
      return synced;
    }
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Error source_changed() {
  return Error::invalid("Source changed while spooling; retry the save");
}

// Removes the file at `path`, if there is one.
Result<void> remove_earlier(const fs::path& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && ::unlink(path.c_str()) != 0)
    return fail(Error::io(errno));
  return {};
}

// Makes the copy at `path` read-only and hashes it.
Result<files::Digests> read_only_digests(const fs::path& path) {
  if (::chmod(path.c_str(), 0400) != 0) return fail(Error::io(errno));
  return files::hash_both(path);
}

files::Flush file_flush(CopyFlush flush) {
  return flush == CopyFlush::Now     ? files::Flush::Synced
         : flush == CopyFlush::Later ? files::Flush::Unsynced
                                     : files::Flush::Writeback;
}

// Copies exactly the source file into `path`, read-only, and makes sure it did not change
// meanwhile; the copy's digests. Its kind is looked at before it is opened (so that no device
// or pipe is ever opened), then the opened file must be that one: every later look goes
// through the open descriptor. A small file is hashed as it is copied; a large one is copied
// by the kernel and then hashed by hash_both, whose two digests run side by side.
Result<files::Digests> copy_source(const fs::path& source, const fs::path& path, bool sync_dir,
                                   CopyFlush flush, const SpoolProbes& probes) {
  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0) return fail(Error::io(errno));
  NORETH_TRY(check_source(static_cast<std::uint64_t>(before.st_size), S_ISREG(before.st_mode)));
  files::Reader in = NORETH_TRY(files::Reader::open_exact(source));
  struct stat opened {};
  if (::fstat(in.fd(), &opened) != 0) return fail(Error::io(errno));
  if (!same_file(before, opened) || !S_ISREG(opened.st_mode)) return fail(source_changed());
  if (probes.after_check) probes.after_check();
  std::optional<files::Digests> hashed;
  if (static_cast<std::uint64_t>(before.st_size) < files::kPipelinedHash) {
    // Created exclusively: an earlier copy of the key makes the create fail before anything is
    // read, and is then removed.
    const auto copy = [&] {
      return files::copy_hashed(in, path, 0400, file_flush(flush), sync_dir);
    };
    auto copied = copy();
    if (!copied && copied.error().is(Error::Kind::Io) && copied.error().number() == EEXIST) {
      NORETH_TRY(remove_earlier(path));
      copied = copy();
    }
    hashed = NORETH_TRY(std::move(copied));
  } else {
    NORETH_TRY(remove_earlier(path));
    if (flush == CopyFlush::Now) {
      NORETH_TRY(files::copy_synced(in, path, sync_dir));
    } else {
      NORETH_TRY(files::copy_unsynced(in, path, flush == CopyFlush::LaterStarted));
    }
  }
  if (probes.after_copy) probes.after_copy();
  struct stat after {};
  if (::fstat(in.fd(), &after) != 0) return fail(Error::io(errno));
  if (after.st_size != before.st_size || !same_time(before, after)) {
    ::unlink(path.c_str());
    return fail(source_changed());
  }
  if (hashed) return std::move(*hashed);
  return read_only_digests(path);
}

// spool_exact, with the copy's flush possibly left to the caller.
Result<Spooled> spool_one(const fs::path& dir, const std::optional<fs::path>& source,
                          std::string_view key, bool sync_dir, CopyFlush flush,
                          const SpoolProbes& probes) {
  const fs::path path = spool_path(dir, key);
  // An earlier copy of the same key is read-only, so it is removed rather than overwritten. A
  // small copy's create finds it; other copies look for it first. A look-up of a missing name
  // takes the directory's lock, which every spooling thread's create takes too: a small copy,
  // the common case by far, takes it once.
  files::Digests digests;
  if (source) {
    digests = NORETH_TRY(copy_source(*source, path, sync_dir, flush, probes));
  } else {
    NORETH_TRY(remove_earlier(path));
    NORETH_TRY(create_empty(path, sync_dir, flush));
    digests = NORETH_TRY(read_only_digests(path));
  }
  return Spooled{path, digests.size, std::move(digests.sha256), std::move(digests.blake3)};
}

// Whether `path` is absolute and lexically normal: no empty, "." or ".." element, no slash at
// the end.
bool absolute_and_normal(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

// The file that `source` names, its links followed: fs::canonical's answer. A path already
// absolute and normal (as a tree's paths are) is what canonical hands the system's resolution
// to; it goes there directly, without the paths canonical builds on the way.
Result<fs::path> resolve(const fs::path& source) {
  if (absolute_and_normal(source.native())) {
    char resolved[PATH_MAX];
    if (::realpath(source.c_str(), resolved) != nullptr) return fs::path(resolved);
    if (errno != ENAMETOOLONG) return fail(Error::io(errno));
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(source, ec);
  if (ec) return fail(Error::io(ec.value()));
  return resolved;
}

// spool_file, with the copy's flush possibly left to the caller: the source's links are
// followed once, here, and the resolved file is copied exactly.
Result<Spooled> spool_resolved(const fs::path& dir, const std::optional<fs::path>& source,
                               std::string_view key, bool sync_dir, CopyFlush flush,
                               const SpoolProbes& probes) {
  if (!source) return spool_one(dir, std::nullopt, key, sync_dir, flush, probes);
  const fs::path resolved = NORETH_TRY(resolve(*source));
  return spool_one(dir, resolved, key, sync_dir, flush, probes);
}

// Runs work(i) for every i below `count` on the calling thread and up to `workers - 1` threads
// of the shared blocking pool (which keeps its threads a while between requests); returns once
// every element is done. A pool thread that starts late finds nothing left and never calls
// `work`. An element whose work throws is left as the work left it: the caller tells such
// elements by what the work records.
void on_workers(std::size_t count, std::size_t workers,
                const std::function<void(std::size_t)>& work) {
  struct Shared {
    const std::function<void(std::size_t)>* work;  // called only while the caller waits
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>(&work, count);
  const auto run = [](Shared& s) {
    for (;;) {
      const std::size_t i = s.next.fetch_add(1);
      if (i >= s.count) return;
      try {
        (*s.work)(i);
      } catch (...) {
        // The element stays as it was; the caller reports it.
      }
      std::lock_guard lock(s.mu);
      if (++s.done == s.count) s.all_done.notify_all();
    }
  };
  for (std::size_t t = 1; t < std::min(workers, count); ++t) {
    try {
      async::BlockingPool::shared().submit([shared, run](std::stop_token) { run(*shared); });
    } catch (...) {
      break;  // the caller and the threads already asked for take the remaining elements
    }
  }
  run(*shared);
  std::unique_lock lock(shared->mu);
  shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
}

// An open directory, closed when dropped.
struct Descriptor {
  int fd = -1;
  static Result<Descriptor> open_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::io(errno));
    return Descriptor(fd);
  }
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path spool_path(const fs::path& dir, std::string_view key) {
  return dir / files::key({key});
}

Result<void> check_source(std::uint64_t size, bool regular) {
  if (size > kSpoolMax) return fail(Error::api("too_big", 413));
  if (!regular) return fail(Error::invalid("Only regular files can be uploaded"));
  return {};
}

Result<Spooled> spool_file(const fs::path& dir, const std::optional<fs::path>& source,
                           std::string_view key, bool sync_dir) {
  return spool_file(dir, source, key, sync_dir, SpoolProbes{});
}

Result<Spooled> spool_file(const fs::path& dir, const std::optional<fs::path>& source,
                           std::string_view key, bool sync_dir,
                           const std::function<void()>& after_copy) {
  SpoolProbes probes;
  probes.after_copy = after_copy;
  return spool_file(dir, source, key, sync_dir, probes);
}

Result<Spooled> spool_file(const fs::path& dir, const std::optional<fs::path>& source,
                           std::string_view key, bool sync_dir, const SpoolProbes& probes) {
  return spool_resolved(dir, source, key, sync_dir, CopyFlush::Now, probes);
}

Result<Spooled> spool_exact(const fs::path& dir, const std::optional<fs::path>& source,
                            std::string_view key, bool sync_dir, const SpoolProbes& probes) {
  return spool_one(dir, source, key, sync_dir, CopyFlush::Now, probes);
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

std::size_t spool_threads(std::optional<std::size_t> processors, std::size_t elements) {
  return std::min({processors.value_or(kUnknownProcessors), elements, kMaxSpoolThreads});
}

std::size_t spool_flush_waits(std::size_t elements) {
  return std::min(elements, kFlushWaits);
}

std::vector<Result<Spooled>> spool_many(const fs::path& dir, const SpoolRequest& request,
                                        std::size_t threads, const DirSync& sync_dir,
                                        SpoolFlush flush) {
  if (request.empty()) return {};
  return spool_flushed(spool_written(dir, request, threads, flush),
                       spool_flush_waits(request.size()), sync_dir);
}

SpoolWrites::SpoolWrites(fs::path dir, SpoolFlush flush, std::size_t elements)
    : dir_(std::move(dir)), flush_(flush), slots_(elements) {}

SpoolWrites::SpoolWrites(SpoolWrites&& other) noexcept
    : dir_(std::move(other.dir_)),
      flush_(other.flush_),
      file_system_(std::exchange(other.file_system_, -1)),
      slots_(std::exchange(other.slots_, {})) {}

SpoolWrites::~SpoolWrites() {
  remove_copies();
  if (file_system_ >= 0) ::close(file_system_);
}

void SpoolWrites::remove_copies() {
  for (auto& slot : slots_) {
    if (!slot || !*slot) continue;
    std::error_code ignored;
    fs::remove((*slot)->path, ignored);
  }
  slots_.clear();
}

SpoolWrites spool_written(const fs::path& dir, const SpoolRequest& request, std::size_t threads,
                          SpoolFlush flush) {
  SpoolWrites writes(dir, flush, request.size());
  if (request.empty()) return writes;
  const CopyFlush copy_flush = flush == SpoolFlush::EachFile     ? CopyFlush::Now
                               : flush == SpoolFlush::GroupEarly ? CopyFlush::LaterStarted
                                                                 : CopyFlush::Later;
  // Opened before any copy is written, so that the file system's flush reports every write-out
  // failure since.
  if (flush == SpoolFlush::FileSystem) {
    auto opened = Descriptor::open_dir(dir);
    if (!opened) {
      for (auto& slot : writes.slots_) slot = fail(opened.error());
      return writes;
    }
    writes.file_system_ = std::exchange(opened->fd, -1);
  }
  // Each slot is written by the one thread that took its index and read once every element is
  // done.
  on_workers(request.size(), threads, [&](std::size_t i) {
    writes.slots_[i] =
        spool_resolved(dir, request[i].first, request[i].second, false, copy_flush, {});
  });
  return writes;
}

std::vector<Result<Spooled>> spool_flushed(SpoolWrites writes, std::size_t waits,
                                           const DirSync& sync_dir) {
  std::vector<Result<Spooled>> out;
  auto& slots = writes.slots_;
  if (slots.empty()) return out;
  std::optional<Error> group_failed;
  if (writes.flush_ == SpoolFlush::FileSystem && writes.file_system_ < 0) {
    // The file system could not be opened: no copy was written, each slot holds that failure.
    for (auto& slot : slots) out.push_back(std::move(*slot));
    slots.clear();
    return out;
  }
  if (writes.file_system_ >= 0) {
    // One wait for every copy: the file system commits the copies and their directory entries.
    if (::syncfs(writes.file_system_) != 0) group_failed = Error::io(errno);
  } else if (writes.flush_ != SpoolFlush::EachFile) {
    // The barrier: the copies written before are flushed together (the file system can commit
    // many of them at once); a copy that cannot be flushed is not reported as spooled.
    std::vector<unsigned char> decided(slots.size(), 0);  // 1 once the copy's flush ended
    on_workers(slots.size(), waits, [&](std::size_t i) {
      if (slots[i] && *slots[i]) {
        if (auto synced = files::sync_file((*slots[i])->path); !synced) {
          std::error_code ignored;
          fs::remove((*slots[i])->path, ignored);
          slots[i] = fail(std::move(synced).error());
        }
      }
      decided[i] = 1;
    });
    // A copy whose flush was cut short by a throw is not known to be on disk: taken back.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (decided[i] || !slots[i] || !*slots[i]) continue;
      std::error_code ignored;
      fs::remove((*slots[i])->path, ignored);
      slots[i].reset();
    }
  }

  const Result<void> flushed =
      group_failed ? Result<void>(fail(std::move(*group_failed))) : sync_dir(writes.dir_);
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) {
      out.push_back(fail(Error::invalid("Spool worker stopped")));
    } else if (*slot && !flushed) {
      std::error_code ignored;
      fs::remove((*slot)->path, ignored);
      out.push_back(fail(transfer::replicate(flushed.error())));
    } else {
      out.push_back(std::move(*slot));
    }
  }
  slots.clear();
  return out;
}

}  // namespace noreth::engine

namespace noreth {

Result<Spooled> Engine::spool(const std::optional<std::filesystem::path>& source,
                              std::string_view key) {
  return engine::spool_file(spool_dir(), source, key, true);
}

std::vector<Result<Spooled>> Engine::spool_many(const engine::SpoolRequest& request) {
  const std::size_t threads = engine::spool_threads(engine::available_processors(), request.size());
  return engine::spool_many(spool_dir(), request, threads, files::sync_dir);
}

engine::SpoolWrites Engine::spool_written(const engine::SpoolRequest& request) {
  const std::size_t threads = engine::spool_threads(engine::available_processors(), request.size());
  return engine::spool_written(spool_dir(), request, threads);
}

std::vector<Result<Spooled>> Engine::spool_flushed(engine::SpoolWrites writes) {
  const std::size_t waits = engine::spool_flush_waits(writes.size());
  return engine::spool_flushed(std::move(writes), waits, files::sync_dir);
}

}  // namespace noreth
