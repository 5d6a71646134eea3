/*
 * Carries out pausing, cache budget changes, stopping and sign-out across the engines, and guards
 * the tables and settings these share. Such operations copy the engine table under its lock and
 * work on the copy, so no table lock is held while an engine is called. A settings change goes to
 * the file first, then to memory, and last to the engines. Pausing and resuming finish by
 * notifying pause_wake, on which the pause timer reads the settings again and works out its next
 * wait. Sign-out purges caches while the engines are still listed, then empties the tables through
 * stop_all.
 */
#include "agent/daemon/agent.hpp"

#include <algorithm>
#include <exception>

#include "agent/core/store/files.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/platform.hpp"
#include "agent/daemon/registry.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/timers.hpp"

namespace noreth {

std::shared_ptr<Agent> Agent::create(Config config, std::shared_ptr<SessionVault> vault,
                                     asio::any_io_executor executor, AgentOptions options) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Agent>(
      new Agent(std::move(config), std::move(vault), std::move(executor), std::move(options)));
}

// pool_ is chosen from the stored options_, because the parameter has been moved from by then;
// options_ must therefore stay declared before pool_ in the class.
Agent::Agent(Config config, std::shared_ptr<SessionVault> vault, asio::any_io_executor executor,
             AgentOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      pool_(options_.pool ? *options_.pool : async::BlockingPool::shared()),
      executor_(std::move(executor)),
      sessions_(std::make_shared<Sessions>(std::move(vault), &pool_)) {
  settings_ = Settings::load(config_.settings_path());
  // A timed pause that ended while the agent was not running is over; the file keeps it until
  // the next save.
  if (settings_.paused && settings_.paused_until && *settings_.paused_until <= unix_now()) {
    // An end equal to the current second counts as past; a pause without an end is left in force.
    settings_.paused = false;
    settings_.paused_until.reset();
  }
}

Agent::~Agent() {
  // No lock is taken: the last owner is gone, so no other thread can be using the tables through a
  // handle.
  for (auto& [space, running] : running_) {
    running.stop.send(true);
    running.task.cancel();
  }
  for (const auto& forwarder : forwarders_) forwarder.cancel();
}

std::int64_t Agent::unix_now() const {
  return options_.unix_now ? options_.unix_now() : settings::now();
}

// ---- engines ----

Result<std::shared_ptr<Engine>> Agent::engine(std::string_view space) const {
  std::shared_lock lock(engines_mu_);
  auto it = engines_.find(space);
  if (it == engines_.end()) return fail(Error::api("space_not_found", 404));
  // The caller gets its own handle, so the engine outlives a stop_all that empties the table
  // meanwhile.
  return it->second;
}

Result<std::vector<std::shared_ptr<Engine>>> Agent::engines() const {
  std::shared_lock lock(engines_mu_);
  // A snapshot: an engine in it may be stopped while the caller is still going through it.
  std::vector<std::shared_ptr<Engine>> out;
  out.reserve(engines_.size());
  for (const auto& [space, engine] : engines_) out.push_back(engine);
  return out;
}

bool Agent::running(std::string_view space) const {
  std::lock_guard lock(running_mu_);
  return running_.contains(space);
}

bool Agent::nothing_running() const {
  std::lock_guard lock(running_mu_);
  return running_.empty();
}

void Agent::stop_all() {
  std::map<std::string, Running, std::less<>> running;
  {
    std::lock_guard lock(running_mu_);
    // Swapping empties the table in one step, so each entry is stopped by exactly one caller and a
    // repeated stop_all finds nothing to do.
    running.swap(running_);
  }
  for (auto& [space, entry] : running) {
    entry.stop.send(true);
    entry.task.cancel();
  }
  std::vector<async::TaskHandle> forwarders;
  {
    std::lock_guard lock(forwarders_mu_);
    forwarders.swap(forwarders_);
  }
  for (const auto& forwarder : forwarders) forwarder.cancel();
  std::map<std::string, std::shared_ptr<Engine>, std::less<>> engines;
  {
    std::unique_lock lock(engines_mu_);
    engines.swap(engines_);
  }
  // The agent's handles go here, outside every lock; an engine ends with its last handle.
}

// ---- settings and pausing ----

Settings Agent::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

// The caller must hold settings_mu_, which this does not check. Either step failing returns before
// the assignment, so memory never runs ahead of the file.
Result<void> Agent::save_settings_locked(const Settings& next) {
  NORETH_TRY(files::create_dirs(config_.drive_dir()));
  NORETH_TRY(next.save(config_.settings_path()));
  settings_ = next;
  return {};
}

Result<void> Agent::pause_engines(bool paused) {
  const auto engines = NORETH_TRY(this->engines());
  // A failure leaves the engines before it switched and the later ones as they were; the settings
  // saved beforehand are not rolled back.
  for (const auto& engine : engines) NORETH_TRY(engine->set_paused(paused));
  return {};
}

namespace {

// The "minutes" of a pause: none for no end; Invalid unless a whole number from 1 to 43200.
Result<std::optional<std::uint64_t>> pause_minutes(const nlohmann::json& params) {
  if (!params.is_object()) return std::optional<std::uint64_t>();
  auto it = params.find("minutes");
  if (it == params.end() || it->is_null()) return std::optional<std::uint64_t>();
  // Stays 0 for text, fractions and negative numbers, so the one range check below refuses them
  // too: 1.5 and -5 both end as 0. The signed branch serves positive values that the JSON object
  // stores as signed.
  std::uint64_t minutes = 0;
  if (it->is_number_unsigned()) {
    minutes = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
    minutes = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (minutes < 1 || minutes > Agent::kMaxPauseMinutes) {
    return fail(Error::invalid("minutes must be 1 to 43200"));
  }
  return std::optional<std::uint64_t>(minutes);
}

nlohmann::json pause_answer(const Settings& s, std::int64_t now) {
  auto until = s.until_text(now);
  return {{"paused", s.paused},
          {"paused_until", until ? nlohmann::json(*until) : nlohmann::json(nullptr)}};
}

}  // namespace

Result<nlohmann::json> Agent::pause(const nlohmann::json& params) {
  const auto minutes = NORETH_TRY(pause_minutes(params));
  // Read once, so that the stored end and the answer refer to the same moment.
  const std::int64_t now = unix_now();
  Settings next;
  {
    std::lock_guard lock(settings_mu_);
    next = settings_;
    next.paused = true;
    // Clears the end of an earlier timed pause, which would otherwise cut short a new one without
    // minutes.
    next.paused_until.reset();
    // With now at 1000 and 30 minutes the end is 2800. The longest pause adds 2592000 seconds, so
    // the product stays small.
    if (minutes) next.paused_until = now + 60 * static_cast<std::int64_t>(*minutes);
    NORETH_TRY(save_settings_locked(next));
  }
  NORETH_TRY(pause_engines(true));
  // Must follow the save: the timer woken here reads the settings to find the new end.
  pause_wake.notify();
  if (minutes) {
    log::line("sync: paused for ", *minutes, " min");
  } else {
    log::line("sync: paused");
  }
  return pause_answer(next, now);
}

Result<nlohmann::json> Agent::resume(std::string_view reason) {
  Settings next;
  {
    std::lock_guard lock(settings_mu_);
    next = settings_;
    next.paused = false;
    next.paused_until.reset();
    NORETH_TRY(save_settings_locked(next));
  }
  NORETH_TRY(pause_engines(false));
  pause_wake.notify();
  log::line("sync: ", reason);
  return pause_answer(next, unix_now());
}

Result<Settings> Agent::change_settings(const std::function<Settings(Settings)>& change) {
  std::lock_guard lock(settings_mu_);
  // The change runs with the settings lock held, so concurrent changes cannot overwrite each
  // other; it must not call back into settings() or another method that takes this lock.
  const Settings next = change(settings_);
  NORETH_TRY(save_settings_locked(next));
  return next;
}

asio::awaitable<Result<Settings>> Agent::set_cache_budget(std::uint64_t bytes) {
  auto changed = change_settings([bytes](Settings s) {
    s.cache_budget = bytes;
    return s;
  });
  if (!changed) co_return fail(std::move(changed).error());
  auto engines = this->engines();
  if (!engines) co_return fail(std::move(engines).error());
  for (const auto& engine : *engines) {
    auto evicting = engine->set_cache_budget(bytes);
    auto evicted = co_await std::move(evicting);
    if (!evicted) co_return fail(std::move(evicted).error());
  }
  log::line("settings: cache budget ", bytes);
  co_return std::move(*changed);
}

asio::awaitable<Result<void>> Agent::pause_timer(std::shared_ptr<Agent> agent,
                                                 async::StopFlag shutdown) {
  for (;;) {
    if (async::stop_requested(shutdown)) co_return Result<void>{};
    const Settings s = agent->settings();
    const std::optional<std::int64_t> end = s.paused ? s.paused_until : std::nullopt;
    // An end of 2800 at time 1000 waits 1800 seconds; an end already past gives 0 and fires at
    // once.
    const std::int64_t wait = end ? std::max<std::int64_t>(0, *end - agent->unix_now()) : 86'400;
    async::Deadline deadline{std::chrono::seconds(wait)};
    switch (co_await async::wait_first(shutdown, agent->pause_wake, deadline)) {
      // Shutdown and a pause wake-up both just go round again: the loop's top tests the flag and
      // then reads fresh settings.
      case 0:
      case 1:
        break;
      default:
        // The wall clock is read again because it may have been set back during the wait; the loop
        // then waits for the rest. The daily wake-up has no end and falls through here.
        if (end && agent->unix_now() >= *end) {
          auto resumed = agent->resume("resumed (timed pause ended)");
          if (!resumed) co_return fail(std::move(resumed).error());
        }
        break;
    }
  }
}

asio::awaitable<Result<void>> Agent::warm_device_kind(std::shared_ptr<Agent> agent) {
  DeviceKind kind;
  try {
    auto job = [](std::stop_token) { return platform::device_kind(); };
    kind = co_await agent->pool_.run(job);
  } catch (const std::exception&) {
    // Without a description the engines simply keep what they have, and the task still counts as
    // successful.
    co_return Result<void>{};
  }
  auto engines = agent->engines();
  if (!engines) co_return fail(std::move(engines).error());
  for (const auto& engine : *engines) engine->set_device_kind(kind);
  co_return Result<void>{};
}

// ---- signing out ----

asio::awaitable<Result<nlohmann::json>> Agent::sign_out() {
  // The one replace of the session: discovery and every reader see the sign-out once.
  auto clearing = sessions_->clear();
  // A failure is kept for the end instead of returned here, so the local sign-out runs through
  // first.
  auto cleared = co_await std::move(clearing);
  auto engines = this->engines();
  if (!engines) co_return fail(std::move(engines).error());
  for (const auto& engine : *engines) {
    auto purging = engine->purge_clean_cache();
    auto purged = co_await std::move(purging);
    if (!purged) {
      log::line("sign out: cache of ", engine->config().space,
                " not purged: ", purged.error().client_code());
    }
  }
  // Drops this snapshot's handles, which would otherwise keep the engines alive past stop_all
  // until the coroutine ends.
  engines->clear();
  stop_all();
  set_reported_account(std::nullopt);
  // The error code overload keeps a failed removal from throwing; a file that does not exist is no
  // error.
  std::error_code ignored;
  std::filesystem::remove(config_.drive_dir() / registry::kFileName, ignored);
  broadcast(Event{Event::AuthNeeded{}});
  log::line("session: signed out");
  if (!cleared) co_return fail(std::move(cleared).error());
  co_return nlohmann::json::object();
}

// ---- the account that discovery settled on ----

std::optional<std::string> Agent::reported_account() const {
  std::shared_lock lock(account_mu_);
  return reported_account_;
}

void Agent::set_reported_account(std::optional<std::string> account) {
  std::unique_lock lock(account_mu_);
  reported_account_ = std::move(account);
}

std::uint64_t Agent::discovery_passes() const {
  return passes_.load();
}

}  // namespace noreth
