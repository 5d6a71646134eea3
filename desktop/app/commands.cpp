/*
 * Answers the page's drive commands: dispatch matches the name, checks the arguments, then either
 * settles the call at once or spawns a coroutine on the drive's runtime that settles it later. The
 * coroutines ask the agent over its link and hand slower work to the app's workers. Between calls
 * the Drive object keeps the last finder value, the flag of a running probe, and the process that
 * was last seen alive but silent; the state and restart commands read and reset these.
 */
#include "desktop/app/commands.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/ids.hpp"
#include "desktop/app/uninstall.hpp"
#include "desktop/frame/dialog.hpp"

namespace noreth::app::commands {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNotInFolders =
    "That isn\u2019t in a folder Noreth Drive keeps in sync.";
constexpr std::string_view kGone = "It isn\u2019t on this computer any more.";
constexpr std::string_view kPickTitle = "Choose a folder to keep in Noreth Drive";
constexpr std::string_view kPickerClosed = "The folder picker closed.";
constexpr std::string_view kNotInFinder = "Noreth Drive isn't in Finder yet";
constexpr std::string_view kFinderMacOnly = "Finder is on macOS only.";
constexpr std::string_view kMacOnlyMove = "Moving to Applications is for macOS.";

// A File Provider error of the program's own.
json fp_error(std::string_view message) {
  return json{{"domain", "noreth"}, {"code", 0}, {"message", message}};
}

// The File Provider domains: this platform has none.
json finder_domains() {
  return json::array();
}

// The finder value, one probe at a time: a call that finds a probe running answers the stored
// value, or waits for the probe when none is stored yet.
asio::awaitable<json> finder_state(std::shared_ptr<Drive> drive) {
  // The exchange returns the old flag, so of several callers at once just one sees false and runs
  // the probe.
  if (!drive->finder_busy.exchange(true)) {
    json value;
    // An exception that left the function here would skip the clearing of finder_busy, and later
    // callers would get an old value or wait without end. A failed probe is therefore stored as a
    // value too, with no domains and the error's text.
    try {
      json domains =
          co_await drive->app.workers().run([](std::stop_token) { return finder_domains(); });
      value = json{{"domains", std::move(domains)}};
    } catch (const std::exception& e) {
      value = json{{"domains", json::array()}, {"error", fp_error(e.what())}};
    }
    // Stored before the flag is cleared: a waiter reads the value as soon as it sees the flag
    // down.
    drive->finder.set(value);
    drive->finder_busy.store(false);
    co_return value;
  }
  // An earlier value is answered at once even though a newer one is on its way.
  if (auto held = drive->finder.get()) co_return *held;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls the flag every 100 ms; the wait suspends the coroutine, so its executor stays free for
  // the probe to finish.
  while (drive->finder_busy.load()) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return drive->finder.get().value_or(json{{"domains", json::array()}});
}

// An agent that doesn't answer is not a failure of this command: its error goes into the agent
// object, next to the job and the time it has been silent, and the call still resolves.
asio::awaitable<void> state(std::shared_ptr<Drive> drive, frame::Invoke call) {
  const agent::Reply status =
      co_await drive->agent.call("status", json::object(), drive->timing.status);
  const json finder = co_await finder_state(drive);
  const login::Status item = login::status(drive->agents);
  json agent_object;
  if (status) {
    // An answer ends the silence, so a later one is counted from zero again.
    drive->watched.set(std::nullopt);
    agent_object = json{{"running", true}, {"status", *status}};
  } else {
    login::Job job;
    try {
      // Named first: a lambda made inside a co_await expression is destroyed twice by g++ 12.
      auto read_job = [agents = drive->agents](std::stop_token) { return login::job(agents); };
      job = co_await drive->app.workers().run(std::move(read_job));
    } catch (const std::exception&) {
      // A job that can't be read becomes a default one, so the rest of the state still reaches the
      // page.
      job = login::Job{};
    }
    // Stays null unless a process is running, which tells an agent that is down from one that
    // hangs.
    json silent_ms = nullptr;
    if (job.running && job.pid) {
      const auto now = std::chrono::steady_clock::now();
      // The start is kept while the pid stays the same. If pid 41 is first found silent at 10 s
      // the answer is 0, at 12.5 s it is 2500, and a new pid 57 starts at 0 again. The count runs
      // from the first state call that noticed the silence, not from the agent's last answer.
      const auto since = drive->watched.update([&](std::optional<Drive::Silent>& watched) {
        if (!watched || watched->pid != *job.pid) watched = Drive::Silent{*job.pid, now};
        return watched->since;
      });
      silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    }
    agent_object = json{{"running", false},
                        {"error", status.error().to_json()},
                        {"job", job.to_json()},
                        {"silent_ms", silent_ms}};
  }
  call.resolve(json{{"os", "linux"},
                    {"agent", std::move(agent_object)},
                    {"finder", finder},
                    {"login_item", login::text(item)},
                    {"place", nullptr},
                    {"container", nullptr},
                    {"logs", utf8::lossy(ids::logs_dir().string())},
                    {"app_group", nullptr}});
}

asio::awaitable<void> sign_out(std::shared_ptr<Drive> drive, frame::Invoke call) {
  // The File Provider domains and their clean-up: none on this platform.
  json domains;
  try {
    domains = co_await drive->app.workers().run([](std::stop_token) { return finder_domains(); });
  } catch (const std::exception& e) {
    // Ends the command before the agent has been asked to sign out.
    call.reject(e.what());
    co_return;
  }
  const agent::Reply reply =
      co_await drive->agent.call("sign_out", json::object(), drive->timing.sign_out);
  // A failed sign-out is logged and the page still gets its success answer.
  if (!reply) {
    std::fprintf(stderr, "Noreth Drive: the agent didn't sign out yet: %s\n",
                 reply.error().text().c_str());
  }
  call.resolve(json{{"kept", json::array()}});
}

asio::awaitable<void> restart_agent(std::shared_ptr<Drive> drive, frame::Invoke call) {
  // Cleared before the restart is tried, so the silence count starts over even when the restart
  // fails.
  drive->watched.set(std::nullopt);
  // A filler that is not reported: the try block replaces it, or the catch returns first.
  std::expected<login::Job, std::string> job = std::unexpected(std::string());
  try {
    auto work = [agents = drive->agents](std::stop_token) { return login::restart(agents); };
    job = co_await drive->app.workers().run(std::move(work));
  } catch (const std::exception& e) {
    call.reject(e.what());
    co_return;
  }
  if (job) {
    call.resolve(job->to_json());
  } else {
    call.reject(job.error());
  }
}

// The folder check comes before the look at the disk, so a path outside the synced folders gets
// the same refusal whether it exists or not.
asio::awaitable<void> reveal_path(std::shared_ptr<Drive> drive, frame::Invoke call,
                                  std::string path) {
  const agent::Reply folders =
      co_await drive->agent.call("folders", json::object(), drive->timing.tray);
  if (!folders) {
    // The message alone, without the error code that text() puts before it in the sign-out log.
    call.reject(folders.error().message);
    co_return;
  }
  if (!inside_folders(*folders, path)) {
    call.reject(kNotInFolders);
    co_return;
  }
  struct stat info {};
  // stat follows links, so a link whose target is missing counts as gone.
  if (::stat(path.c_str(), &info) != 0) {
    call.reject(kGone);
    co_return;
  }
  frame::App& app = drive->app;
  std::optional<std::string> failed;
  try {
    // An empty optional means success. The path is resolved again here because the item can vanish
    // after the stat, and the file manager is given the location with links followed.
    auto show = [&app, path](std::stop_token) -> std::optional<std::string> {
      std::error_code ec;
      const fs::path canonical = fs::canonical(path, ec);
      if (ec) return std::string(kGone);
      return app.opener().show_item(canonical.string());
    };
    failed = co_await app.workers().run(std::move(show));
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) {
    call.reject(*failed);
  } else {
    call.resolve(nullptr);
  }
}

void pick_folder(frame::App& app, const frame::Invoke& call) {
  // The outer layer is an argument of the wrong kind, the inner one a title that was left out,
  // which gets the default.
  const auto title = call.optional_text("title");
  if (!title) {
    call.reject(title.error());
    return;
  }
  frame::FolderPicker picker;
  picker.title = title->value_or(std::string(kPickTitle));
  if (const char* home = std::getenv("HOME")) {
    picker.start = home;
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    picker.start = profile;
  }
  if (frame::Window* main = app.window("main")) picker.parent = main->gtk_window();
  // The call is copied into the callback, which uses it when the picker reports. No outer value
  // means the picker went away without an answer, an error is passed on, and an empty inner value
  // is a cancel, which resolves to null.
  frame::pick_folder(std::move(picker), [call](std::optional<frame::FolderPick> pick) {
    if (!pick) {
      call.reject(kPickerClosed);
    } else if (!*pick) {
      call.reject(pick->error());
    } else if (!**pick) {
      call.resolve(nullptr);
    } else {
      // JSON text must be UTF-8, while a Linux path may hold other bytes.
      call.resolve(utf8::lossy((**pick)->string()));
    }
  });
}

void reveal_logs(frame::App& app, const frame::Invoke& call) {
  const fs::path logs = ids::logs_dir();
  std::error_code ec;
  fs::create_directories(logs, ec);
  GError* error = nullptr;
  // g_filename_to_uri refuses a relative path.
  const fs::path absolute = fs::absolute(logs, ec);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) {
    call.reject(error != nullptr ? error->message : "not a local path");
    // Freed after the reject, which reads the message out of it.
    if (error != nullptr) g_error_free(error);
    return;
  }
  const std::optional<std::string> failed = app.opener().launch_url(uri);
  g_free(uri);
  if (failed) {
    call.reject(*failed);
  } else {
    call.resolve(nullptr);
  }
}

void login_item(frame::App& app, const frame::Invoke& call) {
  const auto on = call.boolean("on");
  if (!on) {
    call.reject(on.error());
    return;
  }
  auto drive = app.state<Drive>();
  // Without a Drive the default agents are used, so this command works where the others answer
  // that the link is not set up.
  const login::Agents agents = drive ? drive->agents : login::Agents{};
  const auto status = login::set_item(agents, *on);
  if (status) {
    call.resolve(login::text(*status));
  } else {
    call.reject(status.error());
  }
}

// `spaces`: an array of {id, name} (or [id, name]) with text members.
std::optional<std::string> bad_spaces(const frame::Invoke& call) {
  // Returns the refusal's text, or nothing when the spaces are usable. Absent arguments, an absent
  // key and null share one message; an empty array passes.
  const json& args = call.args();
  const auto found = args.is_object() ? args.find("spaces") : args.end();
  if (!args.is_object() || found == args.end() || found->is_null()) {
    return call.arg_error("spaces", "command drive_finder_enable missing required key spaces");
  }
  if (!found->is_array()) return call.arg_error("spaces", "expected an array");
  for (const json& space : *found) {
    // Further members in an object are let through, but a pair must have exactly two.
    const bool as_object = space.is_object() && space.contains("id") && space["id"].is_string() &&
                           space.contains("name") && space["name"].is_string();
    const bool as_pair =
        space.is_array() && space.size() == 2 && space[0].is_string() && space[1].is_string();
    if (!as_object && !as_pair) {
      return call.arg_error("spaces", "expected spaces with a text id and name");
    }
  }
  return std::nullopt;
}

std::shared_ptr<Drive> drive_of(frame::App& app, const frame::Invoke& call) {
  auto drive = app.state<Drive>();
  // Rejects the call itself, so a caller just stops on null.
  if (!drive) call.reject("the agent link is not set up");
  return drive;
}

}  // namespace

bool inside_folders(const json& folders, const std::string& path) {
  const fs::path target(path);
  if (!target.is_absolute()) return false;
  std::vector<std::string> parts;
  for (const fs::path& part : target) {
    // Components are compared as text, so a ".." could climb out of a folder that the text appears
    // to be in.
    if (part == "..") return false;
    // A trailing slash gives an empty component; dropping it makes /a/b/ equal to /a/b.
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (!folders.is_object()) return false;
  const auto items = folders.find("items");
  if (items == folders.end() || !items->is_array()) return false;
  for (const json& item : *items) {
    const auto at = item.is_object() ? item.find("path") : item.end();
    if (!item.is_object() || at == item.end() || !at->is_string()) continue;
    const std::string folder = at->get<std::string>();
    // An empty prefix would match every path.
    if (folder.empty()) continue;
    std::vector<std::string> prefix;
    for (const fs::path& part : fs::path(folder)) {
      if (!part.empty() && part != ".") prefix.push_back(part.string());
    }
    // Whole components are compared: /a/Synced gives "/", "a", "Synced", which begins /a/Synced/x
    // but not /a/Synced2/x. The size test comes first to keep std::equal from reading past the end
    // of parts.
    if (prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) {
      return true;
    }
  }
  return false;
}

bool dispatch(frame::App& app, const frame::Invoke& call) {
  // A matched name returns true even when the call was rejected; false leaves the call unsettled
  // for the caller.
  const std::string& name = call.command();
  if (name == "drive_state") {
    // The coroutine takes the drive and the call by value, so both live on after dispatch has
    // returned.
    if (auto drive = drive_of(app, call)) drive->runtime.spawn(state(drive, call));
  } else if (name == "drive_sign_out") {
    if (auto drive = drive_of(app, call)) drive->runtime.spawn(sign_out(drive, call));
  } else if (name == "drive_restart_agent") {
    if (auto drive = drive_of(app, call)) drive->runtime.spawn(restart_agent(drive, call));
  } else if (name == "drive_login_item") {
    login_item(app, call);
  } else if (name == "drive_finder_enable") {
    // The arguments are checked before the fixed refusal, so a malformed call hears about its
    // arguments first.
    if (auto bad = bad_spaces(call)) {
      call.reject(*bad);
    } else {
      call.reject(fp_error(kFinderMacOnly));
    }
  } else if (name == "drive_finder_disable") {
    if (auto space = call.text("space"); !space) {
      call.reject(space.error());
    } else {
      call.resolve(json{{"domains", finder_domains()}, {"kept", nullptr}});
    }
  } else if (name == "drive_finder_reveal") {
    if (auto space = call.optional_text("space"); !space) {
      call.reject(space.error());
    } else {
      call.reject(kNotInFinder);
    }
  } else if (name == "drive_reveal_path") {
    auto path = call.text("path");
    if (!path) {
      call.reject(path.error());
    } else if (auto drive = drive_of(app, call)) {
      drive->runtime.spawn(reveal_path(drive, call, std::move(*path)));
    }
  } else if (name == "drive_pick_folder") {
    pick_folder(app, call);
  } else if (name == "drive_reveal_logs") {
    reveal_logs(app, call);
  } else if (name == "drive_open_system_settings") {
    if (auto pane = call.text("pane"); !pane) {
      call.reject(pane.error());
    } else {
      call.reject("no settings page for " + *pane + " on Linux");
    }
  } else if (name == "drive_uninstall") {
    uninstall::command(app, call);
  } else if (name == "drive_move_to_applications") {
    call.reject(kMacOnlyMove);
  } else {
    return false;
  }
  return true;
}

}  // namespace noreth::app::commands
