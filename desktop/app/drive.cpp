/*
 * Connects the sync agent with the tray and the page. start_drive registers the runtime and the
 * shared Drive, builds the tray and then spawns the tasks that follow the agent and the sign-in.
 * follow_agent waits for a reason to refresh and awaits refresh, which queries the agent, updates
 * the tray on the main thread, stores the result in Drive and emits it to the page. start_refresh
 * spawns the same refresh separately, so two can overlap; the stored values have locks of their
 * own.
 */
#include "desktop/app/drive.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/timers.hpp"
#include "base/async/wait.hpp"
#include "desktop/app/agent/read.hpp"
#include "desktop/app/agent/status.hpp"
#include "desktop/app/agent/throttle.hpp"
#include "desktop/app/context/identity.hpp"
#include "desktop/app/ids.hpp"
#include "desktop/app/session.hpp"
#include "desktop/app/tray/look.hpp"
#include "desktop/app/tray/tray.hpp"
#include "desktop/frame/main_thread.hpp"
#include "desktop/shell/auth.hpp"
#include "desktop/shell/config.hpp"

namespace noreth::app {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The application and the runtime are kept as references, so both have to outlive this object.
Drive::Drive(frame::App& a, Runtime& r, AgentTiming t, login::Agents g)
    : app(a),
      runtime(r),
      timing(t),
      agents(std::move(g)),
      agent(r.executor(), ids::socket_path(), std::string(kVersion), t.link) {}

bool Drive::paused() const {
  const std::optional<json> status = last_status.get();
  // Without a stored status, as before the first refresh or after a failed one, the answer is
  // false.
  return status && agent::summary(agent::Reply(*status)) == agent::kPaused;
}

frame::Result<void> start_drive(frame::App& app, const AgentTiming& timing,
                                const login::Agents& agents) {
  // Looks after the agent's autostart entry and process while the start goes on.
  try {
    // The job may run after start_drive has returned, so it takes its own copy of `agents`. If the
    // pool refuses the job, the start goes on without the launch.
    app.workers().submit([agents](std::stop_token) { login::launch(agents); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Noreth Drive: %s\n", e.what());
  }
  auto runtime = std::make_shared<Runtime>();
  app.manage(runtime);
  // The runtime's tasks reach the application: they stop when the application shuts down.
  g_signal_connect_data(
      app.gtk_app(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
        // The handler holds a weak reference, so the signal connection doesn't keep the runtime
        // alive. GLib calls the second lambda to delete it when the closure goes away.
        if (auto running = static_cast<std::weak_ptr<Runtime>*>(data)->lock()) running->stop();
      }),
      new std::weak_ptr<Runtime>(runtime),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Runtime>*>(data); },
      static_cast<GConnectFlags>(0));
  auto drive = std::make_shared<Drive>(app, *runtime, timing, agents);
  app.manage(drive);
  if (auto built = tray::build(app); !built) return built;
  runtime->spawn(follow_agent(drive));
  const std::shared_ptr<shell::Auth> auth = app.state<shell::Auth>();
  // The sign-in state must already be managed when start_drive is called.
  if (!auth) return frame::fail("state not managed: the sign-in (Auth)");
  runtime->spawn(session::follow(drive->agent, auth->subscribe(), shell::config::api_base()));
  return {};
}

namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

asio::awaitable<void> follow_agent(std::shared_ptr<Drive> drive) {
  // Both receivers are taken before the link starts connecting, so the first connection and its
  // events aren't missed.
  async::BroadcastReceiver<json> events = drive->agent.events();
  async::WatchReceiver<bool> connected = drive->agent.connected();
  drive->runtime.spawn(drive->agent.keep_connected());
  async::IntervalTimer timer(drive->timing.poll);
  agent::RefreshThrottle throttle(drive->timing.throttle, Clock::now());
  enum Wake { connection, due, tick, event };
  for (;;) {
    Wake woke;
    if (const auto postponed = throttle.postponed()) {
      async::Deadline deadline(*postponed);
      const std::size_t i = co_await async::wait_first(connected, deadline, timer, events);
      // The index follows the argument order of wait_first. The deadline takes place 1 here and
      // shifts the timer and the events by one compared with the branch below.
      woke = i == 0 ? connection : i == 1 ? due : i == 2 ? tick : event;
    } else {
      const std::size_t i = co_await async::wait_first(connected, timer, events);
      woke = i == 0 ? connection : i == 1 ? tick : event;
    }
    if (woke == event) {
      std::optional<async::BroadcastReceiver<json>::Result> got = events.try_recv();
      if (!got || !*got) continue;  // fell behind (the lost events stay lost) or closed
      const json value = std::move(**got);
      drive->app.emit(std::string(kAgentEvent), value);
      // The page has already received the event; the throttle decides only about the refresh. One
      // that it postpones shows up as a deadline on the next pass.
      if (!throttle.event(value, Clock::now())) continue;
    } else if (woke == due) {
      // Clears the deadline, which has passed and would otherwise wake the loop again at once.
      throttle.take_postponed();
    }
    // Awaited rather than spawned, so this loop never runs two refreshes at once.
    co_await refresh(drive);
    throttle.refreshed(Clock::now());
  }
}

asio::awaitable<void> refresh(std::shared_ptr<Drive> drive) {
  const agent::Reply status =
      co_await drive->agent.call("status", json::object(), drive->timing.status);
  std::optional<json> folders;
  // After a failed status call the folders aren't asked for, and they count as unknown.
  if (status) {
    agent::Reply listed =
        co_await drive->agent.call("folders", json::object(), drive->timing.status);
    if (listed) folders = std::move(*listed);
  }
  const json* folders_seen = folders ? &*folders : nullptr;
  std::string line = agent::line(status, folders_seen);
  const bool paused = agent::summary(status) == agent::kPaused;
  const tray::Look look = tray::look(!status, status ? *status : json(), folders_seen);

  frame::App& app = drive->app;
  // Named first: a lambda made inside a co_await expression is destroyed twice by g++ 12.
  std::move_only_function<void()> show = [&app, line, paused, look, folders] {
    tray::show(app, line, paused, look, folders ? &*folders : nullptr);
  };
  co_await on_main(std::move(show));
  drive->recent.observe(status ? &*status : nullptr, folders_seen, now_ms());
  // A failed call clears the stored status instead of leaving an old one.
  drive->last_status.set(status ? std::optional<json>(*status) : std::nullopt);
  json snapshot = {{"line", std::move(line)},
                   {"status", status ? *status : json(nullptr)},
                   {"folders", folders ? *folders : json(nullptr)}};
  // Stored before the event goes out, so a reader that reacts to the event finds this snapshot or
  // a newer one.
  drive->snapshot.set(snapshot);
  app.emit(std::string(kStatusEvent), std::move(snapshot));
}

asio::awaitable<void> on_main(std::move_only_function<void()> work) {
  auto initiate = [&work](auto handler) {
    frame::post_to_main([work = std::move(work), handler = std::move(handler)]() mutable {
      work();
      // The executor is fetched before the handler is moved from. Posting to it resumes the task
      // there and not on the GTK thread.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate),
                                                                       asio::use_awaitable);
}

void start_refresh(const std::shared_ptr<Drive>& drive) {
  drive->runtime.spawn(refresh(drive));
}

}  // namespace noreth::app
