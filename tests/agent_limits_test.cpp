// The agent program against the limits of the machine it runs on: its folder watcher falling
// behind the kernel's notification queue, the kernel's limit on folder watches, and a disk that
// fills up under a mirrored folder or under the agent's own data. Each case ends with the local
// folder and the drive compared (nothing lost, nothing twice, no bytes changed) and the queue and
// the spool empty.
//
// Nothing here changes a limit of the whole machine: the watch limit is lowered in a user
// namespace of the agent's own, and the small disks are tmpfs mounts in a mount namespace of
// this test program's own, which its agent inherits and which ends with them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/agent_drive_fixture.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

// Moves this program into a mount namespace of its own, once: mounts made afterwards are seen
// by it and by the agents it starts, and vanish with them. Empty when that worked, else why not.
std::string private_mounts() {
  static const std::string outcome = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts not made private: ") + std::strerror(errno);
    return std::string();
  }();
  return outcome;
}

// A small tmpfs at `at` for the life of the value.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::uint64_t free_bytes() const {
    struct statvfs st{};
    return ::statvfs(at_.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
  }
  // Takes all free space but `left` bytes with a file outside everything the agent keeps.
  void fill(std::uint64_t left) {
    const std::uint64_t free = free_bytes();
    ASSERT_GT(free, left);
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(free - left)), 0) << std::strerror(errno);
    ::close(fd);
  }
  void free_up() { fs::remove(filler()); }

 private:
  fs::path filler() const { return at_ / "filler"; }

  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Bytes of `size` that name the file, so that a copy from the wrong place shows.
std::string bytes_of(const std::string& name, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += name + ":" + std::to_string(out.size()) + ";";
  out.resize(size);
  return out;
}

class AgentLimitsTest : public testing::agent_drive::FolderDriveTest {
 protected:
  static Tree some_files() {
    Tree out = {{"docs", std::nullopt}, {"docs/inner.txt", "inner"}};
    for (int i = 0; i < 10; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      out[name] = "bytes of " + name;
    }
    return out;
  }
  // The folder is synced without an error shown.
  void no_problem(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(eventually([&] {
      const json f = folder(folder_id);
      return !f.is_null() && f["state"] != "error" && f["problems"].empty();
    })) << folder(folder_id).dump();
  }
  // Names in the folder (at any depth) that only a write under way may leave behind.
  std::vector<std::string> unfinished() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".noreth-"))
        out.push_back(it->path().string());
    }
    return out;
  }
  json problem_at(const std::string& path) {
    const json f = folder(folder_id);
    if (!f.is_null())
      for (const json& p : f["problems"])
        if (p["path"] == path) return p;
    return nullptr;
  }
};

// ---- the watcher falls behind the kernel's queue of notifications ----

TEST_F(AgentLimitsTest, QueueOverflowMissesNothing) {
  std::uint64_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit == 0 || limit > 1'000'000)
    GTEST_SKIP() << "the kernel queues up to " << limit << " notifications per watcher";
  start_agent();
  Tree files = some_files();
  add_synced_folder(files);

  // While the agent is stopped its watcher reads nothing: more notifications than the kernel
  // queues arrive (writes alternating between two files are never merged), then new folders
  // and files, whose notifications are dropped.
  agent->signal(SIGSTOP);
  {
    std::ofstream a(root / "a.bin", std::ios::binary), b(root / "b.bin", std::ios::binary);
    for (std::uint64_t i = 0; i <= limit; ++i) {
      (i % 2 == 0 ? a : b) << 'x' << std::flush;
    }
  }
  files["a.bin"] = std::string((limit + 2) / 2, 'x');
  files["b.bin"] = std::string((limit + 1) / 2, 'x');
  for (int i = 0; i < 20; ++i) {
    const std::string path = "made/sub" + std::to_string(i % 4) + "/n" + std::to_string(i);
    write(root / path, path);
    files[path] = path;
  }
  files["made"] = std::nullopt;
  for (int i = 0; i < 4; ++i) files["made/sub" + std::to_string(i)] = std::nullopt;
  write(root / "f1.txt", "edited while stopped");
  files["f1.txt"] = "edited while stopped";
  fs::remove(root / "f2.txt");
  files.erase("f2.txt");
  agent->signal(SIGCONT);
  converges("after the overflow", files);

  // The folders made while notifications were dropped are followed like the others.
  write(root / "made/sub3/later.txt", "later");
  files["made/sub3/later.txt"] = "later";
  converges("a change in a folder made meanwhile", files);
  no_problem("after the overflow");
  stop_agent();
}

// ---- the kernel's limit on folder watches ----

struct WatchLimit {
  std::string name;
  int watches;          // the agent's limit on watches
  std::size_t watched;  // the folders it then watches
};

void PrintTo(const WatchLimit& c, std::ostream* os) { *os << c.name; }

class WatchLimitTest : public AgentLimitsTest, public ::testing::WithParamInterface<WatchLimit> {
 protected:
  // Starts the agent in a user namespace of its own (its root mapped to this user) in which it
  // may hold at most `watches` folder watches.
  void start_limited_agent(int watches) {
    const std::string set_limit =
        "echo " + std::to_string(watches) + " > /proc/sys/user/max_inotify_watches";
    agent = std::make_unique<testing::AgentProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--user", "--map-root-user", "sh", "-c",
                                 set_limit + " && exec \"$0\" \"$@\"", NORETH_AGENT_PROGRAM,
                                 "--config", config_file.string()},
        agent_env);
    ASSERT_TRUE(eventually([&] { return testing::agent_answers(socket()); }))
        << agent->stderr_text();
  }
  // The folder watches that the agent holds, as the kernel lists them.
  std::size_t agent_watches() const {
    std::size_t n = 0;
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(agent->pid()) + "/fdinfo";
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::end(it); it.increment(ec)) {
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);) n += line.starts_with("inotify wd:");
    }
    return n;
  }
};

TEST_P(WatchLimitTest, TheFolderIsStillSynced) {
  if (::geteuid() != 0 ||
      std::system("unshare --user --map-root-user sh -c "
                  "'echo 1 > /proc/sys/user/max_inotify_watches' 2>/dev/null") != 0)
    GTEST_SKIP() << "no user namespace with a watch limit of its own can be made here";
  start_limited_agent(GetParam().watches);
  Tree files = some_files();  // two folders: the root and docs
  add_synced_folder(files);

  // A folder made now cannot be watched either; the changes in it still arrive, and so do the
  // changes made on the drive.
  write(root / "new/first.txt", "first");
  files["new"] = std::nullopt;
  files["new/first.txt"] = "first";
  converges("a new folder", files);
  EXPECT_EQ(agent_watches(), GetParam().watched);
  write(root / "new/second.txt", "second");
  write(root / "docs/inner.txt", "edited here");
  files["new/second.txt"] = "second";
  files["docs/inner.txt"] = "edited here";
  service.drive({{"op", "create_file"}, {"parent", node}, {"name", "remote.txt"},
                 {"content", "made there"}});
  files["remote.txt"] = "made there";
  converges("changes in unwatched folders", files);
  // The limit is no problem of the folder: the periodic passes keep it in step.
  no_problem("watch limit");
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchLimitTest,
                         ::testing::Values(
                             // The folder cannot be watched at all.
                             WatchLimit{"BelowTheFolders", 1, 0},
                             // The folder is watched, a folder made later is not.
                             WatchLimit{"ReachedByANewFolder", 2, 2}),
                         [](const auto& info) { return info.param.name; });

// ---- the disk fills up ----

struct FullDisk {
  std::string name;
  bool data_root;  // the agent's data root is on the small disk, else the folder is
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class FullDiskTest : public AgentLimitsTest, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FullDiskTest, ClearErrorsNothingHalfWrittenAndAllCompletesOnceFreed) {
  if (const std::string why = private_mounts(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t kLeft = 512 * 1024;
  constexpr std::size_t kBig = 2 * 1024 * 1024;
  const bool data = GetParam().data_root;
  // The folder's disk holds the folder below its top, beside the filler.
  if (!data) root = home() / "disk" / "Folder";
  SmallDisk disk(data ? group() : home() / "disk", 32 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
  start_agent();
  Tree files = some_files();
  add_synced_folder(files);
  const Tree drive_before = service.tree(node);

  // The disk fills up; a small change still fits, big content does not.
  disk.fill(kLeft);
  write(root / "also.txt", "small");
  files["also.txt"] = "small";
  const std::string up = bytes_of("up.bin", kBig);
  if (data) {
    // Spooling the big local file runs out of space.
    write(root / "up.bin", up);
  }
  const std::string down = bytes_of("down.bin", kBig);
  service.drive(
      {{"op", "create_file"}, {"parent", node}, {"name", "down.bin"}, {"content", down}});
  files["down.bin"] = down;

  // The folder is in error with an I/O problem to retry at each big file, in the system's
  // words (the passes that follow try again and show the same); the small change goes through.
  std::set<std::string> stuck = {"down.bin"};
  if (data) stuck.insert("up.bin");
  EXPECT_TRUE(eventually([&] {
    const json f = folder(folder_id);
    if (f.is_null() || f["state"] != "error") return false;
    for (const std::string& path : stuck) {
      const json p = problem_at(path);
      if (p.is_null() || p["code"] != "io" || p["fix"] != "retry" ||
          p.value("message", "") != "No space left on device")
        return false;
    }
    return service.tree(node).contains("also.txt");
  })) << folder(folder_id).dump();
  // Nothing half-written in the folder or at the service.
  EXPECT_FALSE(fs::exists(root / "down.bin"));
  EXPECT_EQ(unfinished(), std::vector<std::string>{});
  Tree drive_now = drive_before;
  drive_now["also.txt"] = "small";
  drive_now["down.bin"] = down;
  EXPECT_EQ(service.tree(node), drive_now) << difference(service.tree(node), drive_now);

  // Once there is room again, a retry completes everything.
  disk.free_up();
  if (data) files["up.bin"] = up;
  result("folder_resume", {{"id", folder_id}});
  converges("room again", files);
  EXPECT_EQ(unfinished(), std::vector<std::string>{});
  no_problem("room again");
  stop_agent();
  // The log, on the full disk with the data, holds whole lines only: each begins with its time
  // and holds no other line's start.
  const std::string log = testing::read_file(log_file());
  EXPECT_TRUE(log.empty() || log.back() == '\n');
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z )");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch first;
    ASSERT_TRUE(std::regex_search(line, first, stamp) && first.position() == 0) << line;
    EXPECT_FALSE(std::regex_search(line.cbegin() + first.length(), line.cend(), stamp)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskTest,
                         ::testing::Values(FullDisk{"FolderDisk", false},
                                           FullDisk{"DataRoot", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth
