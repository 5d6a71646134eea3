/*
 * Takes the program off a user's account, either from the command line or at the page's request.
 * Both routes run remove_data, then drop the sign-in, then call remove_app, filling one Report
 * along the way. A step that fails adds to the report or to standard error and lets the following
 * steps go on. The page's route first asks the agent whether changes still wait to upload, does
 * the blocking part on a worker, answers the page and exits shortly after. The command line prints
 * the report and turns its problems into the exit status.
 */
#include "desktop/app/uninstall.hpp"

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/secret_store.hpp"
#include "base/trash.hpp"
#include "base/utf8.hpp"
#include "desktop/app/agent/read.hpp"
#include "desktop/app/agents/entry.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/ids.hpp"
#include "desktop/shell/auth.hpp"
#include "desktop/shell/config.hpp"

namespace noreth::app::uninstall {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The agent's stored session: its default session service and user.
constexpr std::string_view kSessionService = "app.noreth.drive.agent";
constexpr std::string_view kSessionUser = "session";

constexpr std::string_view kEntryProblem =
    "Noreth Drive\u2019s sync agent may still start when you log in. Remove it from your "
    "desktop\u2019s startup applications.";
constexpr std::string_view kPackageHint =
    "To remove the app itself, uninstall the noreth-drive package (for example, sudo apt remove "
    "noreth-drive).";

// The path passes through utf8::lossy because a Linux path may hold bytes that are not UTF-8, and
// dumping such a string as JSON throws.
std::string data_problem(const fs::path& dir) {
  return "Noreth Drive\u2019s cache couldn\u2019t go in the Trash (" + utf8::lossy(dir.string()) +
         ").";
}

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string).
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// XDG_<kind>_HOME when set and absolute, else HOME joined with `fallback`.
fs::path base_dir(const char* xdg, const char* fallback) {
  // A relative value is passed over: XDG_CACHE_HOME=cache with HOME=/home/u gives /home/u/.cache.
  if (const auto set = variable(xdg); set && fs::path(*set).is_absolute()) return *set;
  return fs::path(variable("HOME").value_or("")) / fallback;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as present.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps /home/al from passing as a parent of /home/alice.
  auto i = inner.begin();
  for (const fs::path& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

// Why the data directory must stay where it is: only an absolute path that is neither "/" nor
// the home folder nor above it goes to the Trash (an empty or relative one would be the working
// directory or below it).
std::optional<std::string> kept_in_place(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return "not an absolute path; left in place";
  std::error_code ec;
  // Two spellings are tested: one normalised as text, one with symbolic links followed. With
  // HOME=/home/u, the path /home/u/.. becomes /home/, which at_or_below finds above the home
  // folder. A link that leads to the home folder is caught by the second form.
  const fs::path plain = dir.lexically_normal();
  const fs::path resolved = fs::weakly_canonical(dir, ec);
  for (const fs::path& candidate : {plain, ec ? plain : resolved}) {
    if (candidate == candidate.root_path()) return "the root folder; left in place";
    const auto home = variable("HOME");
    // Without a usable HOME there is nothing to compare with, so the root check alone decides.
    if (!home || !fs::path(*home).is_absolute()) continue;
    std::error_code hc;
    const fs::path home_plain = fs::path(*home).lexically_normal();
    const fs::path home_resolved = fs::weakly_canonical(*home, hc);
    for (const fs::path& h : {home_plain, hc ? home_plain : home_resolved}) {
      if (at_or_below(h, candidate)) return "the home folder or above it; left in place";
    }
  }
  return std::nullopt;
}

void note(const fs::path& path, const std::string& error) {
  std::fprintf(stderr, "Noreth Drive uninstall: %s: %s\n", path.c_str(), error.c_str());
}

}  // namespace

// ordered_json prints keys in the order they are added here; absent optionals become null, so the
// four keys are there in any report.
nlohmann::ordered_json Report::to_json() const {
  nlohmann::ordered_json out;
  out["kept"] = kept;
  out["app"] = app ? nlohmann::ordered_json(*app) : nlohmann::ordered_json(nullptr);
  out["problems"] = problems;
  out["then"] = then ? nlohmann::ordered_json(*then) : nlohmann::ordered_json(nullptr);
  return out;
}

// The startup entry goes before the agents are stopped, and the folders move last, once the agents
// have had time to finish writing. A failure in one part does not stop the next.
Report remove_data(const login::Agents& agents) {
  Report report;
  if (auto removed = pc::remove_entry(pc::kAgentEntryId); removed) {
    pc::stop(agents.processes);
  } else {
    std::fprintf(stderr, "Noreth Drive uninstall: startup entry: %s\n", removed.error().c_str());
    report.problems.emplace_back(kEntryProblem);
  }
  // Reached in both branches, so the agents are stopped even when their startup entry could not be
  // removed.
  pc::stop(agents.processes);
  (void)pc::remove_entry(pc::kAppEntryId);
  // A failure here goes to standard error and not into the problems, so it does not change the
  // exit status.
  if (auto cleared = keychain::erase(kSessionService, kSessionUser); !cleared) {
    std::fprintf(stderr, "Noreth Drive uninstall: the agent's session: %s\n",
                 cleared.error().c_str());
  }
  // The agents' last writes settle before their folder moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  const fs::path data = ids::container();
  // A missing directory is skipped silently, which lets a second uninstall end without problems.
  // An empty path fails lstat, so it is let through by name and reported by kept_in_place.
  if (present(data) || data.empty()) {
    if (const auto why = kept_in_place(data)) {
      note(data, *why);
      report.problems.push_back(data_problem(data));
    } else if (auto moved = trash::put(data); !moved) {
      note(data, moved.error());
      report.problems.push_back(data_problem(data));
    }
  }

  const std::string identifier(shell::config::spec().identifier);
  for (const fs::path& folder : {base_dir("XDG_CONFIG_HOME", ".config") / identifier,
                                 base_dir("XDG_DATA_HOME", ".local/share") / identifier,
                                 base_dir("XDG_CACHE_HOME", ".cache") / identifier}) {
    if (!present(folder)) continue;
    // Unlike the data directory, a program folder that cannot be moved is noted on standard error
    // without becoming a problem.
    if (auto moved = trash::put(folder); !moved) note(folder, moved.error());
  }
  return report;
}

void remove_app(Report& report) {
  // The AppImage runtime sets this variable to the image's own path. That case returns early, so
  // the package hint is never given for an AppImage.
  if (const auto appimage = variable("APPIMAGE")) {
    if (auto moved = trash::put(*appimage); moved) {
      report.app = utf8::lossy(*appimage);
    } else {
      note(*appimage, moved.error());
      report.problems.push_back("Noreth Drive couldn\u2019t put itself in the Trash. Delete " +
                                utf8::lossy(*appimage) + " yourself.");
    }
    return;
  }
  std::error_code ec;
  // The link names the running executable. An agent program in the same folder is taken as the
  // mark of an installed package, which the user has to remove; otherwise `then` stays null.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::is_regular_file(self.parent_path() / std::string(pc::kAgentProgram), ec)) {
    report.then = std::string(kPackageHint);
  }
}

void from_command_line() {
  keychain::prepare();
  // Which agents to stop needs no agent executable.
  login::Agents agents;
  agents.given_exe = std::optional<std::filesystem::path>();
  Report report = remove_data(agents);
  shell::auth::delete_saved();
  remove_app(report);
  std::string text;
  try {
    text = report.to_json().dump(2);
  } catch (const std::exception&) {
    // If the report cannot be turned into text, a bare newline is printed and the exit status
    // still follows the problems.
    text.clear();
  }
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::exit(report.problems.empty() ? 0 : 1);
}

// Adds both counters over the spaces: one with 2 pending and 1 uploading and another with 4
// pending give 2 + 1 + 4 = 7.
std::uint64_t unsent(const json& status) {
  std::uint64_t n = 0;
  for (const json& space : agent::list(&status, "spaces")) {
    n += agent::count(space, "pending_ops") + agent::count(space, "uploading");
  }
  return n;
}

// The text has three parts divided by colons, a fixed word, the number and a sentence, so 3 starts
// "unsent:3:". kUnknownRefusal opens with its own word in the same way.
std::string unsent_refusal(std::uint64_t n) {
  const std::string count = n == 1 ? "1 change" : std::to_string(n) + " changes";
  return "unsent:" + std::to_string(n) + ":Noreth Drive still has " + count +
         " to upload. Uninstalling now loses " + (n == 1 ? "it" : "them") + ".";
}

namespace {

// The wait of 1.5 s leaves time for the answer sent by run to reach the page. `app` is held by
// reference and must outlive the wait.
asio::awaitable<void> exit_soon(frame::App& app) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1500));
  co_await timer.async_wait(asio::use_awaitable);
  app.exit(0);
}

// The pointers and the call are taken by value: the coroutine outlives command, which returns as
// soon as it is spawned.
asio::awaitable<void> run(std::shared_ptr<Drive> drive, std::shared_ptr<shell::Auth> auth,
                          frame::Invoke call, bool force) {
  // Asked even when forced, because the answer also decides whether the agent is told to sign out.
  const agent::Reply status =
      co_await drive->agent.call("status", json::object(), drive->timing.status);
  if (!force) {
    if (!status) {
      call.reject(kUnknownRefusal);
      co_return;
    }
    if (const std::uint64_t n = unsent(*status); n > 0) {
      call.reject(unsent_refusal(n));
      co_return;
    }
  }
  // An agent that did not answer is not asked again, and the result of signing out is ignored, so
  // neither holds up the uninstall.
  if (status) {
    (void)co_await drive->agent.call("sign_out", json::object(), drive->timing.tray);
  }
  frame::App& app = drive->app;
  Report report;
  try {
    // Named first: a lambda made inside a co_await expression is destroyed twice by g++ 12.
    auto work = [agents = drive->agents, auth](std::stop_token) {
      Report done = remove_data(agents);
      auth->forget_now();
      return done;
    };
    // remove_data sleeps and waits for agents, so it runs on a worker. If it throws, the page gets
    // the error and the program keeps running.
    report = co_await app.workers().run(std::move(work));
  } catch (const std::exception& e) {
    call.reject(e.what());
    co_return;
  }
  std::move_only_function<void()> clear = [&app] {
    for (frame::Window* window : app.windows()) {
      WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(window->web_view());
      if (data != nullptr) {
        // A time span of 0 means data of whatever age. With no callback the clearing is started
        // but not waited for.
        webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr,
                                          nullptr);
      }
    }
  };
  // WebKitGTK may be used from the main thread alone, hence the hop before the windows are
  // touched.
  co_await on_main(std::move(clear));
  remove_app(report);
  // Spawned before the answer is built, so the program exits even if that throws.
  drive->runtime.spawn(exit_soon(app));
  try {
    // The round trip through text turns the ordered report into plain json, which sorts its keys;
    // the page must go by key name, not position.
    call.resolve(json::parse(report.to_json().dump()));
  } catch (const std::exception& e) {
    call.reject(e.what());
  }
}

}  // namespace

// Returns at once; past the two checks here, the page's answer comes from run.
void command(frame::App& app, const frame::Invoke& call) {
  const auto force = call.boolean("force");
  if (!force) {
    call.reject(force.error());
    return;
  }
  auto drive = app.state<Drive>();
  auto auth = app.state<shell::Auth>();
  if (!drive || !auth) {
    call.reject("the application's state is not set up");
    return;
  }
  drive->runtime.spawn(run(drive, auth, call, *force));
}

}  // namespace noreth::app::uninstall
