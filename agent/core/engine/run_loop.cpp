// The engine's run loop and its background tasks: hint watcher, folder loop, status pulse and
// the two lanes.
#include <asio/this_coro.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/async/task_set.hpp"
#include "base/async/timers.hpp"
#include "base/memory.hpp"

namespace noreth {

namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Waits for the next round of a loop: a change of the stop flag, a tick of the timer or the
// wake-up, preferred in that order. False when the loop must end: the flag is true, or its
// sender is gone.
asio::awaitable<bool> next_round(async::StopFlag& stop, async::IntervalTimer& timer,
                                 async::Wake* wake) {
  if (async::stop_requested(stop)) co_return false;
  std::size_t which = 0;
  if (wake) {
    auto waiting = async::wait_first(stop, timer, *wake);
    which = co_await std::move(waiting);
  } else {
    auto waiting = async::wait_first(stop, timer);
    which = co_await std::move(waiting);
  }
  co_return which != 0 || !async::stop_requested(stop);
}

// The end of one change-hint call, for waiting on it beside the stop flag.
struct HintCall {
  async::Wake ended;
  Result<void> result;  // written before `ended` fires
};

asio::awaitable<void> call_for_hint(std::shared_ptr<DriveApi> api, std::shared_ptr<HintCall> call) {
  auto waiting = api->wait_for_hint();
  call->result = co_await std::move(waiting);
  call->ended.notify();
}

// The folder loop's rounds without passes.
asio::awaitable<void> idle_folder_loop(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                       Duration period) {
  async::IntervalTimer timer(period);
  for (;;) {
    auto waiting = next_round(stop, timer, &engine->folder_wake);
    if (!co_await std::move(waiting)) break;
  }
}

}  // namespace

Engine::RunPeriods Engine::RunPeriods::standard() {
  return RunPeriods{60s, 1s, 5s, 60s, 60s};
}

asio::awaitable<void> Engine::run(std::shared_ptr<Engine> engine, async::StopFlag stop) {
  return run(std::move(engine), std::move(stop), RunPeriods::standard());
}

asio::awaitable<void> Engine::run(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                  RunPeriods periods) {
  engine->pull_owed.store(true);
  auto executor = co_await asio::this_coro::executor;
  async::TaskSet<Result<void>> tasks(executor);
  tasks.spawn(hint_watcher(engine, stop, periods.hint_retry));
  tasks.spawn(folder_loop(engine, stop, periods.folder));
  tasks.spawn(status_pulse(engine, stop, periods.pulse));
  tasks.spawn(lane_worker(engine, stop, 0, periods.lane));
  tasks.spawn(lane_worker(engine, stop, 1, periods.lane));

  async::IntervalTimer timer(periods.main);
  for (;;) {
    auto waiting = next_round(stop, timer, &engine->main_wake);
    if (!co_await std::move(waiting)) break;
    if (engine->paused()) continue;
    auto asking = engine->api_->signed_in();
    if (!co_await std::move(asking)) {
      engine->send(Event{Event::AuthNeeded{}});
      continue;
    }
    // Both record their own failures; the next pass tries again.
    auto syncing = engine->sync_once();
    (void)co_await std::move(syncing);
    if (engine->remote_changed.exchange(false)) {
      engine->folder_wake.notify();
      engine->hydration_wake.notify();
    }
    auto registering = engine->register_device();
    (void)co_await std::move(registering);
    // Until the next hint or tick: what the sync freed goes back.
    memory::give_back();
  }
  auto ending = tasks.shutdown();
  co_await std::move(ending);
}

asio::awaitable<Result<void>> Engine::hint_watcher(std::shared_ptr<Engine> engine,
                                                   async::StopFlag stop, Duration retry) {
  auto executor = co_await asio::this_coro::executor;
  while (!async::stop_requested(stop)) {
    async::TaskSet<void> calls(executor);
    auto call = std::make_shared<HintCall>();
    calls.spawn(call_for_hint(engine->api_, call));
    auto waiting = async::wait_first(stop, call->ended);
    if (co_await std::move(waiting) == 0) {
      // A change that leaves the flag false drops the pending call (with `calls`).
      if (!async::stop_requested(stop)) continue;
      auto ending = calls.shutdown();
      co_await std::move(ending);
      break;
    }
    if (call->result) {
      engine->wake();
      continue;
    }
    // A failed stream is tried again after a pause; its error is of no further use.
    async::Deadline pause(retry);
    auto pausing = async::wait_first(stop, pause);
    if (co_await std::move(pausing) == 0 && async::stop_requested(stop)) break;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Engine::status_pulse(std::shared_ptr<Engine> engine,
                                                   async::StopFlag stop, Duration period) {
  async::IntervalTimer timer(period);
  bool resting = false;
  for (;;) {
    if (resting) {
      // Nothing moves: no tick until bytes move again (an idle agent is not woken every period).
      if (async::stop_requested(stop)) break;
      auto waiting = async::wait_first(stop, engine->meter().moving());
      if (co_await std::move(waiting) == 0) {
        if (async::stop_requested(stop)) break;
        continue;
      }
      resting = false;
    }
    auto waiting = next_round(stop, timer, nullptr);
    if (!co_await std::move(waiting)) break;
    if (!engine->meter().pulse()) {
      resting = true;
      continue;
    }
    auto status = engine->status();
    if (!status) co_return fail(std::move(status).error());
    engine->send(Event{Event::Status{engine->config_.space, std::move(*status)}});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Engine::folder_loop(std::shared_ptr<Engine> engine,
                                                  async::StopFlag stop, Duration period) {
  // The mirrored folders run their passes through the seam; without them the loop only keeps
  // its rhythm of timer and wake-ups.
  if (auto folders = engine->config_.folders) {
    auto syncing = folders->sync_folders(std::move(engine), std::move(stop), period);
    co_await std::move(syncing);
    co_return Result<void>{};
  }
  auto idling = idle_folder_loop(std::move(engine), std::move(stop), period);
  co_await std::move(idling);
  co_return Result<void>{};
}

asio::awaitable<void> engine::FolderSeam::sync_folders(std::shared_ptr<Engine> engine,
                                                       async::StopFlag stop,
                                                       Duration period) const {
  auto idling = idle_folder_loop(std::move(engine), std::move(stop), period);
  co_await std::move(idling);
}

asio::awaitable<Result<void>> Engine::lane_worker(std::shared_ptr<Engine> engine,
                                                  async::StopFlag stop, int lane, Duration period) {
  async::Wake& wake = lane == 0 ? engine->executor_wake : engine->hydration_wake;
  async::IntervalTimer timer(period);
  for (;;) {
    auto waiting = next_round(stop, timer, &wake);
    if (!co_await std::move(waiting)) break;
    if (engine->paused()) continue;
    auto asking = engine->api_->signed_in();
    if (!co_await std::move(asking)) continue;
    auto state = NORETH_CO_TRY(engine->db()->meta("state"));
    if (state == "revoked") continue;
    if (lane == 0) {
      // The executor records its failures per operation; its answer is not needed here.
      if (engine->flush_hook) {
        auto flushing = engine->flush_hook();
        (void)co_await std::move(flushing);
      } else {
        auto flushing = engine->flush();
        (void)co_await std::move(flushing);
      }
      // Until the next operation or tick: what the transfers freed goes back.
      memory::give_back();
      continue;
    }
    auto hydrating = engine->hydrate_pins();
    auto done = co_await std::move(hydrating);
    memory::give_back();
    if (!done) NORETH_CO_TRY(engine->set_error(done.error()));
  }
  co_return Result<void>{};
}

}  // namespace noreth
