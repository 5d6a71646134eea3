#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/core/store/native_tree.hpp"
#include "agent/core/store/test_support.hpp"

namespace noreth {
namespace {

using namespace noreth::testutil;
namespace fs = std::filesystem;

// Collects the watcher's reports and lets the test wait for one.
class Reports {
 public:
  WatchCallback callback() {
    return [this](const WatchReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
      changed_.notify_all();
    };
  }
  // Waits until a change of `path` arrives; false if none comes within a generous limit.
  bool wait_for(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen(path); });
  }
  // Whether anything strictly below dir was reported.
  bool seen_under(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    const std::string prefix = dir.native() + '/';
    for (const auto& r : reports_) {
      if (r && r->path.native().starts_with(prefix)) return true;
    }
    return false;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  // Waits until the error is reported; false if it does not come within a generous limit.
  bool wait_for_error(const Error& error) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& r : reports_) {
        if (!r && r.error() == error) return true;
      }
      return false;
    });
  }

 private:
  bool seen(const fs::path& path) const {
    for (const auto& r : reports_) {
      if (r && r->path == path) return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchReport> reports_;
};

// Holds the watcher's thread in its first report until opened, so that the kernel's queue of
// notifications fills up behind it.
class Gate {
 public:
  // Opens the gate when it goes.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  };
  // Passes the report on to `next`, then waits while the gate is shut.
  WatchCallback callback(WatchCallback next) {
    return [this, next = std::move(next)](const WatchReport& r) {
      next(r);
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

TEST(TreeWatch, ReportsChangesInNestedNewFolders) {
  TempDir dir;
  fs::create_directories(dir / "existing/deep");
  const NativeTree tree = open_tree(dir.path());
  Reports reports;
  auto watch = tree.watch(reports.callback());
  ASSERT_TRUE(watch) << watch.error().display();

  write_file(dir / "existing/deep/f", "x");
  EXPECT_TRUE(reports.wait_for(dir / "existing/deep/f"));
  // Folders made in one go: the inner ones may exist before their parent is watched.
  fs::create_directories(dir / "a/b/c");
  write_file(dir / "a/b/c/new", "x");
  EXPECT_TRUE(reports.wait_for(dir / "a/b/c/new"));
  write_file(dir / "a/b/c/later", "x");
  EXPECT_TRUE(reports.wait_for(dir / "a/b/c/later"));
}

TEST(TreeWatch, FollowsRenamedFolders) {
  TempDir dir;
  fs::create_directories(dir / "old/inner");
  const NativeTree tree = open_tree(dir.path());
  Reports reports;
  auto watch = tree.watch(reports.callback());
  ASSERT_TRUE(watch) << watch.error().display();
  fs::rename(dir / "old", dir / "new");
  write_file(dir / "new/inner/f", "x");
  EXPECT_TRUE(reports.wait_for(dir / "new/inner/f"));
  EXPECT_FALSE(reports.seen_under(dir / "old/inner"));
}

TEST(TreeWatch, DoesNotFollowLinks) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(outside / "sub");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_directory_symlink("/", dir / "slash");
  fs::create_directory_symlink(".", dir / "self");
  fs::create_directories(dir / "x");
  fs::create_directory_symlink("../x", dir / "x/cycle");
  const NativeTree tree = open_tree(dir.path());
  Reports reports;
  auto watch = tree.watch(reports.callback());
  ASSERT_TRUE(watch) << watch.error().display();
  // A link made after the start is not followed either.
  fs::create_directory_symlink(outside / "sub", dir / "late");
  write_file(outside / "f", "outside");
  write_file(outside / "sub/g", "outside");
  // Reports arrive in order: once the marker is seen, an outside change would have been too.
  write_file(dir / "marker", "x");
  ASSERT_TRUE(reports.wait_for(dir / "marker"));
  EXPECT_FALSE(reports.seen_under(dir / "out"));
  EXPECT_FALSE(reports.seen_under(dir / "late"));
}

TEST(TreeWatch, DroppingEndsTheWatch) {
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  Reports reports;
  {
    auto watch = tree.watch(reports.callback());
    ASSERT_TRUE(watch);
    write_file(dir / "f", "x");
    ASSERT_TRUE(reports.wait_for(dir / "f"));
  }
  const std::size_t seen = reports.count();
  write_file(dir / "g", "x");
  fs::create_directory(dir / "h");
  EXPECT_EQ(reports.count(), seen);  // the watcher's thread has ended
}

// A watcher that falls behind loses notifications to the kernel's queue limit: it reports the
// loss, and a folder made while notifications were dropped is watched from then on.
TEST(TreeWatch, QueueOverflowIsReportedAndWatchesFolderMadeMeanwhile) {
  std::uint64_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit == 0 || limit > 1'000'000) {
    GTEST_SKIP() << "the kernel queues up to " << limit << " notifications per watcher";
  }
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  Reports reports;
  Gate gate;
  const auto watch = tree.watch(gate.callback(reports.callback()));
  ASSERT_TRUE(watch);
  const Gate::Opener opener{gate};  // before the watch ends, whatever happens
  write_file(dir / "first", "x");
  ASSERT_TRUE(gate.wait_held());

  // Alternating writes to two files: the kernel merges only a notification equal to the last
  // one queued, so each write queues one until the queue is full.
  const int a = ::open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((dir / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (std::uint64_t i = 0; i <= limit; ++i) {
    ASSERT_EQ(::pwrite(i % 2 == 0 ? a : b, "y", 1, 0), 1);
  }
  ::close(a);
  ::close(b);
  fs::create_directory(dir / "made");  // its notification is dropped
  gate.open();

  ASSERT_TRUE(reports.wait_for_error(Error::io("Folder watcher missed events")));
  write_file(dir / "made" / "late", "z");
  EXPECT_TRUE(reports.wait_for(dir / "made" / "late"));
}

TEST(TreeWatch, RootThatCannotBeWatched) {
  TempDir dir;
  fs::create_directory(dir / "root");
  const NativeTree tree = open_tree(dir / "root");
  fs::remove(dir / "root");
  Reports reports;
  const auto watch = tree.watch(reports.callback());
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), Error::invalid("Folder watch limit; periodic scans remain enabled"));
}

TEST(TreeWatch, NoWatcherAvailable) {
  TempDir dir;
  const NativeTree tree = open_tree(dir.path());
  // Exhaust this process's descriptors so that no inotify instance can be made.
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  Reports reports;
  const auto watch = tree.watch(reports.callback());
  for (const int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(),
            Error::invalid("Folder watcher unavailable; periodic scans remain enabled"));
}

}  // namespace
}  // namespace noreth
