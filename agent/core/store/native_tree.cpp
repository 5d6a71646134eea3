#include "agent/core/store/native_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "agent/core/store/trash.hpp"
#include "base/priority.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

Error bad_relative_path() {
  return Error::invalid("Expected a relative folder path");
}

// The folder-relative path split into names: repeated and trailing '/' give no name, a "."
// after the first name is dropped. Refuses empty and absolute paths, a leading ".", any "..",
// and NUL bytes (which the system would take as the end of the path).
Result<std::vector<std::string_view>> split_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) {
    return fail(bad_relative_path());
  }
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view name = rel.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (name == "..") return fail(bad_relative_path());
    if (name == ".") {
      if (names.empty()) return fail(bad_relative_path());
      continue;
    }
    names.push_back(name);
  }
  return names;
}

Result<std::string> read_link_at(int dir_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return fail(Error::io(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

constexpr Nanos kNanosPerSecond = 1'000'000'000;

}  // namespace

Result<void> NativeTree::check_root_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(Error::invalid("Folder path must not contain a NUL character"));
  }
  if (!path.is_absolute()) return fail(Error::invalid("Folder path must be absolute"));
  return {};
}

Result<NativeTree> NativeTree::open(const fs::path& path) {
  NORETH_TRY(check_root_path(path));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(Error::io(errno));
  struct stat st;
  if (::stat(resolved, &st) != 0) return fail(Error::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid("Folder path must be a directory"));
  return NativeTree(fs::path(resolved));
}

Result<void> NativeTree::check_root() const {
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) return fail(Error::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid("Root is no longer a directory"));
  return {};
}

Result<fs::path> NativeTree::path(std::string_view rel) const {
  NORETH_TRY(check_root());
  const std::vector<std::string_view> names = NORETH_TRY(split_relative(rel));
  fs::path out = root_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out /= names[i];
    if (i + 1 == names.size()) break;
    struct stat st;
    if (::lstat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return fail(Error::invalid("Folder path crosses a symlink"));
    }
  }
  return out;
}

namespace {

// An open file descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One entry as a scan reports it; the texts view the walker's buffers and last for one call.
struct EntryFields : EntryView {
  bool folder = false;  // a folder to list in turn
};

// What one walker thread reuses from entry to entry.
struct EntryScratch {
  std::string path;  // the folder's relative path, then "/" and the entry's name
  local_tree::IdentityChars identity;
  std::string link_identity;
  std::string link_target;
};

// The relative path of the entry `name` of the folder at `folder`, every sequence that is not
// valid UTF-8 replaced: it tells which entry a failure of the scan concerns.
std::string failed_at(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty()) out += '/';
  out += utf8::lossy(name);
  return out;
}

// The rules of a scan for one entry of a folder: the entry `name` of the folder open as `dir_fd`,
// whose relative path is `scratch.path` up to `prefix` bytes. None for the kinds not synced.
// A failure names the entry's path.
Result<std::optional<EntryFields>> entry_fields(int dir_fd, const char* name, std::size_t prefix,
                                                EntryScratch& scratch) {
  const auto failure = [&](Error error) {
    return fail(std::move(error).with_path(
        failed_at(std::string_view(scratch.path).substr(0, prefix), name)));
  };
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(Error::io(errno));
  EntryFields out;
  if (S_ISDIR(st.st_mode)) {
    out.kind = "folder";
  } else if (S_ISREG(st.st_mode)) {
    out.kind = "file";
    out.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = "symlink";
  } else {
    return std::nullopt;  // sockets, pipes and devices are not synced
  }
  const std::string_view name_text = name;
  if (!utf8::valid(name_text)) return failure(Error::invalid("Folder contains a non-Unicode name"));
  scratch.path.resize(prefix);
  if (prefix != 0) scratch.path += '/';
  scratch.path += name_text;
  out.path = scratch.path;
  out.modified_ns = local_tree::modified_ns(st);
  if (S_ISLNK(st.st_mode)) {
    auto target = read_link_at(dir_fd, name);
    if (!target) return fail(std::move(target).error().with_path(scratch.path));
    scratch.link_target = utf8::lossy(*target);
    out.link_target = scratch.link_target;
    scratch.link_identity.assign("link:").append(scratch.path);
    out.identity = scratch.link_identity;
  } else {
    // Not a link, so this status is also the one that following links would give.
    scratch.identity = local_tree::identity_chars(st);
    out.identity = scratch.identity.view();
  }
  out.folder = S_ISDIR(st.st_mode);
  return out;
}

// How many threads walk a tree at once.
std::size_t walker_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// How much less the threads of a walk of several weigh with the scheduler than the thread that
// starts them (nice levels; see priority::lower_calling_thread). Such a walk keeps every
// processor busy while it lasts (seconds for a folder of 1,000,000 files); at equal weight the
// socket's thread and the threads answering a client waited their turn behind it at every
// wake-up, and the folder list took over 100 ms.
constexpr int kWalkerNice = 5;

// Lists every folder under the root open as `root_fd` on `walkers` threads and calls
// `visit(walker, fields)` for every entry a scan reports, in no particular order; one walker
// index is only ever used by one thread at a time. Stops at the first failure.
class TreeWalk {
 public:
  using Visit = std::function<void(std::size_t walker, const EntryFields& fields)>;

  // From the folder `top` ("" for the root) down, or (without `deep`) that folder alone.
  TreeWalk(int root_fd, const Visit& visit, std::string top = {}, bool deep = true)
      : root_fd_(root_fd), visit_(visit), deep_(deep) {
    pending_.push_back(std::move(top));
  }

  // A walk of several threads runs on threads of its own at a lower priority (the caller's own
  // priority is left alone: it could not be raised again); one of a single thread, the listing
  // of a folder or two for a pass by change, runs on the caller.
  Result<void> run(std::size_t walkers) {
    if (walkers <= 1) {
      work(0);
    } else {
      std::vector<std::jthread> helpers;
      helpers.reserve(walkers);
      try {
        for (std::size_t i = 0; i < walkers; ++i) {
          helpers.emplace_back([this, i] {
            priority::lower_calling_thread(kWalkerNice);
            work(i);
          });
        }
      } catch (const std::system_error&) {
        // No thread to spare now: the walkers started so far do the whole walk.
        if (helpers.empty()) work(0);
      }
    }
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  // Takes folders from the shared stack until none is left and no walker can add more.
  void work(std::size_t walker) {
    EntryScratch scratch;
    std::vector<std::string> found;
    const std::size_t buffer_size = 32 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return failure_ || !pending_.empty() || busy_ == 0; });
      if (failure_ || pending_.empty()) break;
      std::string rel = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      Result<void> listed = list(walker, rel, scratch, found, {buffer.get(), buffer_size});
      lock.lock();
      --busy_;
      if (!listed && !failure_) failure_ = listed.error();
      for (std::string& f : found) pending_.push_back(std::move(f));
      found.clear();
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  // Reports the entries of one folder and adds its subfolders to `found`. A failure to list the
  // folder names the folder's path.
  Result<void> list(std::size_t walker, const std::string& rel, EntryScratch& scratch,
                    std::vector<std::string>& found, std::span<std::byte> buffer) {
    const Fd dir(::openat(root_fd_, rel.empty() ? "." : rel.c_str(), kDirFlags));
    if (dir.get() < 0) return fail(Error::io(errno).with_path(rel));
    scratch.path = rel;
    for (;;) {
      const ssize_t n = ::getdents64(dir.get(), buffer.data(), buffer.size());
      if (n < 0) return fail(Error::io(errno).with_path(rel));
      if (n == 0) return {};
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + at);
        at += d->d_reclen;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        const std::optional<EntryFields> fields =
            NORETH_TRY(entry_fields(dir.get(), d->d_name, rel.size(), scratch));
        if (!fields) continue;
        if (fields->folder && deep_) found.emplace_back(fields->path);
        visit_(walker, *fields);
      }
    }
  }

  const int root_fd_;
  const Visit& visit_;
  const bool deep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;  // relative paths of folders still to list; "" = root
  std::size_t busy_ = 0;              // walkers listing a folder now
  std::optional<Error> failure_;
};

// What one walker gathers, on a cache line of its own so that walkers do not slow each other.
template <class T>
struct alignas(64) Part {
  T value{};
};

// Walks the tree under the directory at `root` (see TreeWalk).
Result<void> walk_tree(const fs::path& root, std::size_t walkers, const TreeWalk::Visit& visit,
                       std::string top = {}, bool deep = true) {
  const Fd root_fd(::open(root.c_str(), kDirFlags));
  if (root_fd.get() < 0) return fail(Error::io(errno));
  return TreeWalk(root_fd.get(), visit, std::move(top), deep).run(walkers);
}

// The entries of a walk of `walkers` threads, sorted by path (see TreeWalk).
Result<std::vector<LocalEntry>> walked_entries(const fs::path& root, std::size_t walkers,
                                               std::string top, bool deep) {
  std::vector<Part<std::vector<LocalEntry>>> parts(walkers);
  NORETH_TRY(walk_tree(
      root, parts.size(),
      [&](std::size_t walker, const EntryFields& f) {
        std::optional<std::string> target;
        if (f.link_target) target.emplace(*f.link_target);
        parts[walker].value.push_back(LocalEntry{std::string(f.path), std::string(f.kind), f.size,
                                                 f.modified_ns, std::string(f.identity),
                                                 std::move(target)});
      },
      std::move(top), deep));
  std::vector<LocalEntry> entries;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.value.size();
  entries.reserve(total);
  for (auto& part : parts) std::ranges::move(part.value, std::back_inserter(entries));
  std::sort(entries.begin(), entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace

Result<std::vector<LocalEntry>> NativeTree::scan() const {
  NORETH_TRY(check_root());
  return walked_entries(root_, walker_count(), {}, true);
}

Result<std::optional<LocalEntry>> NativeTree::entry_at(std::string_view rel) const {
  if (rel.empty()) return std::optional<LocalEntry>();  // the root is no entry of a scan
  NORETH_TRY(check_root());
  // A path through something that is no folder holds nothing a scan reports.
  auto resolved = path(rel);
  if (!resolved && resolved.error().is(Error::Kind::Invalid)) return std::optional<LocalEntry>();
  const fs::path abs = NORETH_TRY(std::move(resolved));
  const std::string_view name = rel.substr(rel.rfind('/') + 1);
  const std::size_t prefix = name.size() == rel.size() ? 0 : rel.size() - name.size() - 1;
  const Fd dir(::open(abs.parent_path().c_str(), kDirFlags));
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<LocalEntry>();
    return fail(Error::io(errno));
  }
  EntryScratch scratch;
  scratch.path.assign(rel.substr(0, prefix));
  const std::string name_text(name);
  auto fields = entry_fields(dir.get(), name_text.c_str(), prefix, scratch);
  if (!fields) {
    if (fields.error().is(Error::Kind::Io) && fields.error().number() == ENOENT) {
      return std::optional<LocalEntry>();
    }
    return fail(std::move(fields).error());
  }
  if (!*fields) return std::optional<LocalEntry>();
  const EntryFields& f = **fields;
  std::optional<std::string> target;
  if (f.link_target) target.emplace(*f.link_target);
  return std::optional<LocalEntry>(LocalEntry{std::string(f.path), std::string(f.kind), f.size,
                                              f.modified_ns, std::string(f.identity),
                                              std::move(target)});
}

Result<std::vector<LocalEntry>> NativeTree::scan_below(std::string_view rel, bool deep) const {
  NORETH_TRY(check_root());
  if (!rel.empty()) {
    auto resolved = path(rel);
    if (!resolved && resolved.error().is(Error::Kind::Invalid)) return std::vector<LocalEntry>();
    const fs::path abs = NORETH_TRY(std::move(resolved));
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::vector<LocalEntry>();
      return fail(Error::io(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::vector<LocalEntry>();
  }
  return walked_entries(root_, deep ? walker_count() : 1, std::string(rel), deep);
}

Result<ScanDigest> NativeTree::scan_digest() const {
  NORETH_TRY(check_root());
  std::vector<Part<ScanDigest>> parts(walker_count());
  NORETH_TRY(walk_tree(root_, parts.size(), [&](std::size_t walker, const EntryFields& f) {
    local_tree::digest_add(parts[walker].value, f.path, f.kind, f.size, f.modified_ns, f.identity,
                           f.link_target);
  }));
  ScanDigest out;
  for (const auto& part : parts) local_tree::digest_merge(out, part.value);
  return out;
}

std::size_t NativeTree::scan_parts() const {
  return walker_count();
}

Result<void> NativeTree::scan_each(const ScanVisit& visit) const {
  NORETH_TRY(check_root());
  return walk_tree(root_, walker_count(),
                   [&](std::size_t walker, const EntryFields& f) { visit(walker, f); });
}

Result<std::string> NativeTree::identity(std::string_view rel) const {
  return local_tree::file_identity(NORETH_TRY(path(rel)));
}

bool NativeTree::valid_name(std::string_view name) const {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\0/", 2)) == std::string_view::npos &&
         name.size() < 256;
}

std::string NativeTree::name_key(std::string_view name) const {
  return std::string(name);
}

Result<files::Reader> NativeTree::read(std::string_view rel) const {
  const fs::path abs = NORETH_TRY(path(rel));
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return fail(Error::io(errno).with_path(std::string(rel)));
  if (!S_ISREG(st.st_mode)) return fail(Error::invalid("Only regular files can be read"));
  // O_NOFOLLOW: a link swapped in after the check is refused rather than followed.
  const int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno).with_path(std::string(rel)));
  return files::Reader(fd);
}

Result<std::string> NativeTree::hash(std::string_view rel) const {
  files::Reader reader = NORETH_TRY(read(rel));
  auto digest = files::blake3_hex(reader);
  if (!digest) return fail(std::move(digest).error().with_path(std::string(rel)));
  return digest;
}

namespace {

// The name write_atomic gives its temporary copy: ".noreth-<uuid>.tmp".
std::string temp_name() {
  return ".noreth-" + random_uuid() + ".tmp";
}

}  // namespace

namespace native_tree {

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kHead = ".noreth-", kTail = ".tmp";
  if (name.size() != kHead.size() + 36 + kTail.size() || !name.starts_with(kHead) ||
      !name.ends_with(kTail))
    return false;
  const std::string_view id = name.substr(kHead.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

Result<bool> remove_if_stale(const fs::path& path, std::chrono::system_clock::time_point before) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  if (changed >= before) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::io(errno));
  }
  return true;
}

}  // namespace native_tree

Result<std::size_t> NativeTree::remove_stale_temps(
    std::chrono::system_clock::time_point before) const {
  NORETH_TRY(check_root());
  std::size_t removed = 0;
  // Links to folders are not followed: only this tree's own entries are looked at. A path is
  // made only for a folder and a temporary file: the others are known by their names.
  std::vector<fs::path> pending{root_};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return fail(Error::io(errno));
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(listing.get());
      if (d == nullptr) {
        if (errno != 0) return fail(Error::io(errno));
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      const bool temp = native_tree::is_temp_name(name);
      if (!temp && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
      fs::path child = dir / name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child));
        continue;
      }
      if (temp && NORETH_TRY(native_tree::remove_if_stale(child, before))) ++removed;
    }
  }
  return removed;
}

Result<LocalEntry> NativeTree::write_atomic(std::string_view rel, const fs::path& source,
                                            Nanos modified_ns,
                                            const BeforeRename& before_rename) const {
  fs::path dest = NORETH_TRY(path(rel));
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(Error::invalid("Refusing to overwrite a symlink"));
  }
  const std::optional<local_tree::Stamp> before = NORETH_TRY(local_tree::destination_stamp(dest));
  if (!dest.has_parent_path()) return fail(Error::invalid("File parent"));
  NORETH_TRY(files::create_dirs(dest.parent_path()));
  dest = NORETH_TRY(path(rel));  // the folders just created are checked too
  const fs::path temp = dest.parent_path() / temp_name();
  NORETH_TRY(files::copy_synced(source, temp, true));

  const auto prepare = [&]() -> Result<LocalEntry> {
    struct stat tst;
    if (::lstat(temp.c_str(), &tst) != 0) return fail(Error::io(errno));
    // Keep the permission and sticky bits of the file being replaced, never its set-user-id
    // and set-group-id bits: the new content came from elsewhere.
    struct stat dst;
    const mode_t bits = ::lstat(dest.c_str(), &dst) == 0 && S_ISREG(dst.st_mode)
                            ? (dst.st_mode & 01777)
                            : static_cast<mode_t>(files::default_file_mode());
    if (::chmod(temp.c_str(), bits | 0200) != 0) return fail(Error::io(errno));

    Nanos seconds = modified_ns / kNanosPerSecond;
    Nanos nanos = modified_ns % kNanosPerSecond;
    if (nanos < 0) nanos += kNanosPerSecond, seconds -= 1;
    if (seconds < INT64_MIN || seconds > INT64_MAX) {
      return fail(Error::invalid("Modification time"));
    }
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) return fail(Error::io(errno));

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::io(errno));
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return fail(Error::io(err));

    const std::optional<local_tree::Stamp> after = NORETH_TRY(local_tree::destination_stamp(dest));
    if (after != before) return fail(Error::api("local_changed_during_download", 409));

    if (::lstat(temp.c_str(), &tst) != 0) return fail(Error::io(errno));
    LocalEntry placed{std::string(rel),
                      "file",
                      static_cast<std::uint64_t>(tst.st_size),
                      local_tree::modified_ns(tst),
                      local_tree::identity_text(tst),
                      std::nullopt};
    if (before_rename) NORETH_TRY(before_rename(placed));
    return placed;
  };
  Result<LocalEntry> entry = prepare();
  if (entry && ::rename(temp.c_str(), dest.c_str()) != 0) entry = fail(Error::io(errno));
  if (!entry) {
    ::unlink(temp.c_str());
    return entry;
  }
  NORETH_TRY(files::sync_parent(dest));
  return entry;
}

Result<void> NativeTree::move_path(std::string_view from, std::string_view to) const {
  const fs::path src = NORETH_TRY(path(from));
  fs::path dst = NORETH_TRY(path(to));
  if (src == dst) return {};
  const auto exists = [] { return Error::invalid("Move destination already exists"); };
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) return fail(exists());
  NORETH_TRY(files::create_dirs(dst.parent_path()));
  dst = NORETH_TRY(path(to));
  // Never replaces an entry that appeared since the check.
  if (!NORETH_TRY(files::rename_no_replace(src, dst))) return fail(exists());
  return files::sync_parent(dst);
}

Result<void> NativeTree::create_dir(std::string_view rel) const {
  const fs::path abs = NORETH_TRY(path(rel));
  struct stat st;
  if (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(Error::invalid("Folder is a symlink"));
  }
  return files::create_dirs(abs);
}

Result<void> NativeTree::trash(std::string_view rel) const {
  const fs::path abs = NORETH_TRY(path(rel));
  if (!move_to_trash(abs)) return fail(Error::api("trash_unavailable", 0));
  return {};
}

}  // namespace noreth
