/*
 * Finds the user's agent processes by scanning /proc, signals them through pidfds and spawns new
 * ones. `agents` is the single scan on which `pids`, `outdated` and `stop` are built, each call
 * looking again, and the options can narrow it to one folder. A process counts as an agent by the
 * file name its /proc exe link points to, and the kernel's mark for a deleted file is kept in that
 * text so that `outdated` can find it. `start` doesn't check whether an agent already runs; that
 * is left to its callers. The executable itself is looked for beside the running program, and
 * copied out first when that is an AppImage.
 */
#include "desktop/app/agents/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "desktop/app/ids.hpp"

extern char** environ;

namespace noreth::app::pc {

namespace fs = std::filesystem;

namespace {

// The kernel appends this to the exe link's target once the program's file has been unlinked or
// replaced by a rename.
constexpr std::string_view kDeleted = " (deleted)";

// Through the system calls: the C library's header of these lacks C linkage for C++.
int pidfd_open(pid_t pid) {
  // A pidfd keeps meaning the same process even if its pid is later reused.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Removed from the agent's environment when the program runs from an AppImage: they point into
// the AppImage's own libraries, toolkit and interpreter.
constexpr std::array<std::string_view, 12> kAppImageVariables = {"LD_LIBRARY_PATH",
                                                                 "LD_PRELOAD",
                                                                 "APPIMAGE",
                                                                 "APPDIR",
                                                                 "ARGV0",
                                                                 "OWD",
                                                                 "GIO_MODULE_DIR",
                                                                 "GSETTINGS_SCHEMA_DIR",
                                                                 "GDK_PIXBUF_MODULE_FILE",
                                                                 "GTK_PATH",
                                                                 "PYTHONHOME",
                                                                 "PYTHONPATH"};

std::optional<std::uint32_t> pid_of(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Only a name made up wholly of digits passes: "123" gives 123, while "self", "12a", an empty
  // name and a number too large for 32 bits give nullopt.
  if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // `readlink` cuts a long target short without an error, so a full buffer may hold only part of
    // it. A target of 256 bytes fills the first buffer, which then grows to 512 and is read again.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Whether `path` lies directly in `dir`, compared component by component.
bool directly_in(const fs::path& path, const fs::path& dir) {
  return path.parent_path().lexically_normal() == dir.lexically_normal();
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Whether `path` lies under `dir` (or is it), component by component.
bool under(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  // Comparing components rather than characters keeps "/a/bc" from counting as under "/a/b".
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

// Copies the AppImage's agent to the data directory's "bin" unless an equal copy is there.
std::expected<fs::path, std::string> copy_out(const fs::path& candidate) {
  const fs::path copy = ids::container() / "bin" / std::string(kAgentProgram);
  const auto source = read_whole(candidate);
  // An equal copy is left untouched, because replacing it would make an agent running from it look
  // outdated. `source` is tested too, since two failed reads would also compare equal.
  if (source && read_whole(copy) == source) return copy;
  if (!source) return std::unexpected("cannot read " + candidate.string());
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Written beside the copy and renamed over it, so that nobody starts a half-written file and a
  // running agent keeps its old one. Being in the same folder, the rename stays within one file
  // system.
  fs::path fresh = copy;
  fresh.replace_extension("new");
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(source->data(), static_cast<std::streamsize>(source->size()));
    // Flushed before the check so that a write error held back by buffering, such as a full disk,
    // is seen here.
    out.flush();
    if (!out) return std::unexpected("cannot write " + fresh.string());
  }
  fs::permissions(fresh, static_cast<fs::perms>(0755), ec);
  if (ec) return std::unexpected(ec.message());
  fs::rename(fresh, copy, ec);
  if (ec) return std::unexpected(ec.message());
  return copy;
}

std::optional<fs::path> find_agent_exe() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path candidate = self.parent_path() / std::string(kAgentProgram);
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  // The variables alone don't prove that this program is the AppImage's, since a program started
  // from one inherits them; the executable must lie under APPDIR too. The copy is needed because
  // an AppImage is mounted at a path that changes from run to run, which a startup entry can't
  // rely on.
  if (appimage == nullptr || appdir == nullptr || !under(candidate, appdir)) return candidate;
  auto copied = copy_out(candidate);
  if (!copied) {
    std::fprintf(stderr, "Noreth Drive: couldn't copy the sync agent out of the AppImage: %s\n",
                 copied.error().c_str());
    // The agent inside the AppImage still serves when the copy fails.
    return candidate;
  }
  return *copied;
}

}  // namespace

AgentProcess::~AgentProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// The moved-from object is left with -1, so the descriptor is closed exactly once.
AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(other.pid_), exe_(std::move(other.exe_)), pidfd_(std::exchange(other.pidfd_, -1)) {}

AgentProcess& AgentProcess::operator=(AgentProcess&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it keeps.
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    exe_ = std::move(other.exe_);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

void AgentProcess::signal(int sig) const {
  // Going through the pidfd, the signal can't reach a stranger that took over the pid. The result
  // is ignored, as the process may have ended already.
  if (pidfd_ >= 0) pidfd_send_signal(pidfd_, sig);
}

// Skips whatever can't be examined and gives an empty list when /proc can't be opened, so an empty
// result doesn't tell the two apart.
std::vector<AgentProcess> agents(const ProcessOptions& options) {
  std::vector<AgentProcess> found;
  const uid_t user = ::getuid();
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pid_of(entry->d_name);
    if (!pid || static_cast<pid_t>(*pid) == self || static_cast<pid_t>(*pid) <= 0) continue;
    // The pidfd first: the link read below is then known to be this process's once the pidfd
    // still finds it alive afterwards.
    const int fd = pidfd_open(static_cast<pid_t>(*pid));
    if (fd < 0) continue;
    AgentProcess process(*pid, {}, fd);  // closes the pidfd when skipped
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat info {};
    // A process's /proc folder belongs to the user it runs as, which leaves out other users'
    // agents.
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != user) continue;
    const auto link = read_link(dir + "/exe");
    // Signal 0 delivers nothing and only tests that the process still exists. An ended but
    // unreaped process has no readable exe link, so it is not listed either.
    if (!link || pidfd_send_signal(fd, 0) != 0) continue;
    std::string text = utf8::lossy(*link);
    std::string_view program = text;
    // Stripped only for the comparisons below; `exe_` keeps the full text for `outdated`.
    if (program.ends_with(kDeleted)) program.remove_suffix(kDeleted.size());
    const fs::path path(program);
    if (path.filename() != kAgentProgram) continue;
    if (!options.only_in.empty() && !directly_in(path, options.only_in)) continue;
    process.exe_ = std::move(text);
    found.push_back(std::move(process));
  }
  ::closedir(proc);
  return found;
}

std::vector<std::uint32_t> pids(const ProcessOptions& options) {
  std::vector<std::uint32_t> out;
  for (const AgentProcess& process : agents(options)) out.push_back(process.pid());
  return out;
}

bool outdated(const ProcessOptions& options) {
  for (const AgentProcess& process : agents(options)) {
    if (process.exe().size() >= kDeleted.size() && process.exe().ends_with(kDeleted)) return true;
  }
  return false;
}

// Asks with SIGTERM, polls until no agent is listed or `stop_wait` has passed, then sends SIGKILL
// to those left. It doesn't wait after SIGKILL, so such an agent may still exist for a moment when
// this returns.
void stop(const ProcessOptions& options) {
  std::vector<AgentProcess> running = agents(options);
  if (running.empty()) return;
  for (const AgentProcess& process : running) process.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + options.stop_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (agents(options).empty()) return;
    std::this_thread::sleep_for(options.poll);
  }
  for (const AgentProcess& process : agents(options)) process.signal(SIGKILL);
}

std::expected<void, std::string> start(const fs::path& exe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const fs::path container = ids::container();
  std::error_code ec;
  fs::create_directories(container, ec);
  // A missing data directory doesn't stop the start: the agent then runs in this program's current
  // directory.
  if (!ec && !container.empty()) posix_spawn_file_actions_addchdir_np(&actions, container.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own; and the signal mask and dispositions of a fresh program, not
  // those of the calling thread (pool threads block SIGPIPE).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  // Each attribute set below takes effect only if its flag is given here. Group 0 makes the
  // child's own pid its process group, so a Ctrl+C in the terminal that started this program
  // doesn't reach the agent.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  const bool appimage = std::getenv("APPIMAGE") != nullptr;
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (appimage && std::find(kAppImageVariables.begin(), kAppImageVariables.end(), name) !=
                        kAppImageVariables.end()) {
      continue;
    }
    kept.emplace_back(entry);
  }
  std::vector<char*> envp;
  // Pointers are taken only once `kept` is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling. `kept` must also outlive the spawn call.
  for (std::string& entry : kept) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = exe.string();
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // `posix_spawn` returns the error number itself rather than setting errno.
  if (spawned != 0) {
    return std::unexpected("The sync agent didn't start (" +
                           std::error_code(spawned, std::generic_category()).message() + ").");
  }
  try {
    // Reaps the agent when it ends, so that it doesn't stay behind as a zombie while this program
    // runs. The pid is captured by value because `start` returns long before that.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait: the agent runs on and is reaped when this program ends.
  }
  return {};
}

const std::optional<fs::path>& agent_exe() {
  // Worked out at the first call and kept until the program ends, so the file comparison and copy
  // happen at most once; an agent put beside the program later isn't noticed.
  static const std::optional<fs::path> exe = find_agent_exe();
  return exe;
}

}  // namespace noreth::app::pc
