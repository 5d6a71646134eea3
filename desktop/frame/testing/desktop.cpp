/*
 * Gives a test a desktop of its own: a temporary home, an Xvfb display and a session bus, all
 * reached through this process's environment variables. Starting it sets those variables first and
 * then brings up the display and the bus, so programs spawned later inherit them; destroying it
 * stops both servers and removes the home. The input helpers send events through the X server, and
 * GTK handles them only when the main loop turns. `wait_until` turns that loop, and both the
 * keyring start and `run_program` wait through it.
 */
#include "desktop/frame/testing/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

extern char** environ;

// GTK and WebKit keep caches until the process ends; leak reports at exit would be noise.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

// See desktop/sanitizer-suppressions.txt.
extern "C" const char* __ubsan_default_options() {
  // The two parts are joined as literals, so the build must define the macro as a quoted string.
  return "suppressions=" NORETH_SANITIZER_SUPPRESSIONS;
}

namespace frame::testing {
namespace {

// Starts a program found on PATH and returns its pid, or -1. Its input is /dev/null; its output
// and error stream both go to `out_fd`, or to /dev/null when none is given.
pid_t spawn(const std::vector<std::string>& argv, int keep_fd, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Close-on-exec applies to this descriptor only. The duplicates made for 0, 1 and 2 do not carry
  // the flag, so the child keeps just those.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 2);
  (void)keep_fd;
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  return pid;
}

// Reads one line from `fd`, waiting at most `limit` for it.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // On a timeout or end of file the text read so far is returned, so callers take an empty line as
  // a failed start.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline can pass between the loop's check and this subtraction. A negative timeout
    // would make poll wait forever, hence the minimum of 1 ms. A timeout or an interrupted poll
    // goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Asks the process to end and blocks until it has, which also reaps it. The guard matters: kill
// with 0 or -1 would signal a whole group, or every process it may reach.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::unique_ptr<Desktop> Desktop::start(std::string* error) {
  auto desktop = std::unique_ptr<Desktop>(new Desktop());
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/noreth-desktop-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  desktop->home_ = pattern;
  const auto& home = desktop->home_;
  for (const char* sub :
       {".config", ".local/share", ".cache", ".local/state", "runtime", "Downloads"}) {
    std::filesystem::create_directories(home / sub);
  }
  // A runtime directory must be accessible to its owner alone; the mode from create_directories
  // depends on the umask.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  ::unsetenv("XDG_DATA_DIRS");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

  int xpipe[2];
  if (::pipe(xpipe) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  {
    // Xvfb writes the display number to the descriptor once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    // Descriptor 3 is the one named after -displayfd below. Xvfb picks a free display itself, so
    // desktops running side by side do not collide. -noreset keeps the server's state when its
    // last client leaves.
    posix_spawn_file_actions_adddup2(&actions, xpipe[1], 3);
    const char* args[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                          "1600x1000x24", "-nolisten",  "tcp", "-noreset", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(args), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
    desktop->xvfb_ = pid;
  }
  ::close(xpipe[1]);
  // The parent's write end is closed by now, so an Xvfb that dies gives end of file here at once
  // instead of using up the 60 seconds.
  const std::string number = read_line(xpipe[0], std::chrono::seconds(60));
  ::close(xpipe[0]);
  if (desktop->xvfb_ < 0 || number.empty()) {
    *error = "Xvfb did not start (install xvfb)";
    return nullptr;
  }
  desktop->display_ = ":" + number;
  ::setenv("DISPLAY", desktop->display_.c_str(), 1);

  int bpipe[2];
  if (::pipe(bpipe) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  // --nofork keeps the daemon as the direct child, so the pid stored here is the one the
  // destructor stops. The address goes to descriptor 1, which is the pipe.
  desktop->bus_ = spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, -1, bpipe[1]);
  ::close(bpipe[1]);
  desktop->bus_address_ = read_line(bpipe[0], std::chrono::seconds(60));
  ::close(bpipe[0]);
  if (desktop->bus_ < 0 || desktop->bus_address_.empty()) {
    *error = "dbus-daemon did not start (install dbus-daemon)";
    return nullptr;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop->bus_address_.c_str(), 1);
  return desktop;
}

Desktop::~Desktop() {
  // Both servers have ended before the home is removed. The error code overload keeps a failed
  // removal from throwing out of the destructor.
  stop(bus_);
  stop(xvfb_);
  std::error_code ec;
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

bool Desktop::start_keyring(std::string* error) {
  // An empty password is a line of its own on the daemon's input.
  int in[2];
  // Close-on-exec keeps the write end out of the child, so its input ends once the parent closes
  // its own copy.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
  const char* args[] = {"gnome-keyring-daemon", "--unlock", "--components=secrets", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, const_cast<char**>(args), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  ::close(in[0]);
  if (pid > 0 && ::write(in[1], "\n", 1) != 1) pid = -1;
  ::close(in[1]);
  int status = 0;
  // The process started here has to exit with 0; the service that stays behind is looked for on
  // the bus below.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "gnome-keyring-daemon did not start (install gnome-keyring)";
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) {
    *error = "the desktop's bus cannot be reached";
    return false;
  }
  // A clean exit does not yet mean that the name is taken, so the bus is asked until it has an
  // owner. A failed call counts as not yet.
  const bool serving = wait_until([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // GVariant writes a gboolean, which is an int, through this pointer; a C++ bool would be too
    // small.
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned != FALSE;
  });
  g_object_unref(bus);
  if (!serving) *error = "the keyring does not serve the secret store";
  return serving;
}

std::vector<std::string> Desktop::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic wake-up, so that state changed by other threads or processes is seen. It runs
  // below GTK's redraw: a check slower than the interval would otherwise find it due at every
  // turn, and the loop would dispatch only it and never paint.
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  // Checked once before the loop, so a condition that already holds returns without dispatching
  // anything. Afterwards it is checked after every turn, and the tick bounds how long a turn can
  // block.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

bool click(GtkWidget* widget, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  if (window == nullptr || !gtk_widget_get_mapped(widget) || !GDK_IS_X11_WINDOW(window)) {
    return false;
  }
  // From widget to window to screen: a point (5, 5) in a widget at (10, 20) of a window whose
  // origin is (100, 50) is clicked at (115, 75).
  int in_top_x = 0, in_top_y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y)) return false;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
  // Screen -1 is the one the pointer is on. The last argument is a delay, and CurrentTime is 0, so
  // there is none.
  XTestFakeMotionEvent(display, -1, origin_x + in_top_x, origin_y + in_top_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Sends the events without waiting. True means they were sent, not that the widget has handled
  // them.
  XFlush(display);
  return true;
}

namespace {

// The shown window named `title` at or below `window`, else None.
::Window find_window(Display* display, ::Window window, const std::string& title) {
  char* name = nullptr;
  const bool named = XFetchName(display, window, &name) != 0 && name != nullptr && title == name;
  if (name != nullptr) XFree(name);
  XWindowAttributes attributes;
  // Viewable means that the window and all its ancestors are mapped. A hidden window with the
  // right title is passed over, but its children are still searched.
  if (named && XGetWindowAttributes(display, window, &attributes) != 0 &&
      attributes.map_state == IsViewable) {
    return window;
  }
  ::Window root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  ::Window found = None;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == None; ++i) {
      found = find_window(display, children[i], title);
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

bool type_keys(const std::string& display_name, const std::string& title,
               const std::vector<std::string>& keys) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const ::Window window = find_window(display, DefaultRootWindow(display), title);
  if (window != None) {
    // X refuses the focus to a window that is not viewable, which is why the search returns only
    // viewable ones.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    for (const std::string& key : keys) {
      // Keys are keysym names such as "Return". Each is released before the next is pressed, and
      // no modifier is added.
      const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    // Waits until the server has processed the events before the connection closes.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window != None;
}

// Runs the program at the path `argv[0]`, without a PATH search, and with exactly `env` as its
// environment. Returns its exit code, or -1 if it cannot start, outlasts the default wait or dies
// by a signal.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::string* output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  // The program may talk to this process's windows: keep the main context turning while it runs.
  std::string text;
  int status = 0;
  bool exited = false;
  // A blocking read would stop the main loop that the program may be waiting for.
  const int flags = ::fcntl(out[0], F_GETFL);
  ::fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
  wait_until([&] {
    char buffer[4096];
    for (;;) {
      // Emptied at every turn, since a program facing a full pipe would block and never exit. A
      // result of 0 or less covers both end of file and nothing to read yet.
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return exited;
  });
  ::close(out[0]);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace frame::testing
