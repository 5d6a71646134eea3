// The recursive folder watcher of NativeTree on inotify: one watch per folder below the root,
// added for folders that appear later as well. Symbolic links are never followed, so a link to
// "/" or a link cycle cannot lead the watcher out of the folder.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/core/store/native_tree.hpp"
#include "base/try.hpp"

namespace noreth {

namespace fs = std::filesystem;

// The stale temporary copies a first listing removes, and how many it did or its first failure.
struct StaleTemps {
  std::chrono::system_clock::time_point before;
  Result<std::size_t>& removed;

  void meet(const fs::path& path) {
    if (!removed) return;
    auto gone = native_tree::remove_if_stale(path, before);
    if (!gone) {
      removed = fail(std::move(gone).error());
    } else if (*gone) {
      ++*removed;
    }
  }
};

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

class InotifyWatch final : public TreeWatch::Handle {
 public:
  InotifyWatch(fs::path root, int inotify_fd, int stop_fd, WatchCallback callback)
      : root_(std::move(root)),
        inotify_fd_(inotify_fd),
        stop_fd_(stop_fd),
        callback_(std::move(callback)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    ::close(inotify_fd_);  // removes every watch
    ::close(stop_fd_);
  }

  // Watches the folder and every folder below it. With `announce`, every entry found is
  // reported as created: it may have appeared before its folder was watched. With `stale`, the
  // stale temporary copies it meets are removed (see NativeTree::watch_removing_stale_temps).
  Result<void> add_tree(const fs::path& top, bool announce, StaleTemps* stale = nullptr) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
      if (wd < 0) {
        // A folder may vanish while it is being added; only the root must be there.
        if ((announce || dir != top) && vanished(errno)) continue;
        return fail(Error::io(errno));
      }
      dirs_[wd] = dir;
      DIR* listing = ::opendir(dir.c_str());
      if (listing == nullptr) {
        if (vanished(errno)) continue;
        return fail(Error::io(errno));
      }
      while (const dirent* d = ::readdir(listing)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        // Only a folder (to watch), an announced entry and a temporary copy to look at need a
        // path of their own.
        const bool temp = stale != nullptr && native_tree::is_temp_name(name);
        if (!announce && !temp && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        fs::path child = dir / name;
        bool is_dir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (temp && !is_dir) stale->meet(child);
        if (announce) report(TreeChange{TreeChange::What::Created, child});
        if (is_dir) pending.push_back(std::move(child));
      }
      ::closedir(listing);
    }
    return {};
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  void report(const WatchReport& r) {
    try {
      callback_(r);
    } catch (...) {
      // A callback must not end the watcher.
    }
  }

  // Drops the watches of a folder that moved away and of everything below it.
  void forget_tree(const fs::path& top) {
    const std::string prefix = top.native() + '/';
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const std::string& p = it->second.native();
      if (p == top.native() || p.starts_with(prefix)) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After the kernel's queue overflowed, the creations, moves and removals of folders that it
  // dropped are unknown: watch the whole tree again, so that a folder made meanwhile is
  // watched too, and drop the watches of folders that are no longer in it. Adding a watch that
  // exists returns its descriptor, so folders already watched keep theirs. A walk that fails
  // midway (the watch limit, the root gone) keeps every earlier watch.
  void rewatch() {
    std::unordered_map<int, fs::path> before;
    before.swap(dirs_);
    const Result<void> added = add_tree(root_, false);
    for (auto& [wd, dir] : before) {
      if (dirs_.contains(wd)) continue;
      if (added) {
        ::inotify_rm_watch(inotify_fd_, wd);
      } else {
        dirs_.emplace(wd, std::move(dir));
      }
    }
    if (!added) report(fail(added.error()));
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Watched again first, so that nothing after the report goes unseen; the report makes
      // the folder's owner look at the whole folder again.
      rewatch();
      report(fail(Error::io("Folder watcher missed events")));
      return;
    }
    const auto found = dirs_.find(ev.wd);
    if (found == dirs_.end()) return;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(found);
      return;
    }
    const fs::path path = ev.len > 0 ? found->second / ev.name : found->second;
    using What = TreeChange::What;
    What what = What::Modified;
    if (ev.mask & IN_CREATE) {
      what = What::Created;
    } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) {
      what = What::Removed;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
      what = What::MovedFrom;
    } else if (ev.mask & IN_MOVED_TO) {
      what = What::MovedTo;
    } else if (ev.mask & IN_ATTRIB) {
      what = What::Attributes;
    }
    report(TreeChange{what, path});
    if (!(ev.mask & IN_ISDIR) || ev.len == 0) return;
    if (ev.mask & IN_MOVED_FROM) forget_tree(path);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (Result<void> added = add_tree(path, true); !added) report(fail(added.error()));
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report(fail(Error::io(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report(fail(Error::io(errno)));
        return;
      }
      // The kernel pads every name so that the next event is aligned.
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  fs::path root_;
  int inotify_fd_;
  int stop_fd_;
  WatchCallback callback_;
  std::unordered_map<int, fs::path> dirs_;  // watch descriptor -> folder; watcher thread only
  std::thread thread_;
};

}  // namespace

Result<TreeWatch> NativeTree::watch(WatchCallback callback) const {
  return start_watch(std::move(callback), nullptr);
}

Result<TreeWatch> NativeTree::watch_removing_stale_temps(
    WatchCallback callback, std::chrono::system_clock::time_point before,
    Result<std::size_t>& removed) const {
  removed = 0;
  StaleTemps stale{before, removed};
  auto watch = start_watch(std::move(callback), &stale);
  // Without a watch the listing may have stopped short: the tree is walked for them alone.
  if (!watch) removed = remove_stale_temps(before);
  return watch;
}

Result<TreeWatch> NativeTree::start_watch(WatchCallback callback, StaleTemps* stale) const {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return fail(Error::invalid("Folder watcher unavailable; periodic scans remain enabled"));
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    ::close(inotify_fd);
    return fail(Error::invalid("Folder watcher unavailable; periodic scans remain enabled"));
  }
  auto handle = std::make_unique<InotifyWatch>(root_, inotify_fd, stop_fd, std::move(callback));
  if (!handle->add_tree(root_, false, stale)) {
    return fail(Error::invalid("Folder watch limit; periodic scans remain enabled"));
  }
  handle->start();
  return TreeWatch(std::move(handle));
}

}  // namespace noreth
