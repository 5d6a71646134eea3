// Discovery: the account's drive spaces from the service, the registry, and one engine per
// space with its token source, client, run task and event forwarder.
#include <sqlite3.h>

#include <cstdio>
#include <exception>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/store/files.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/auth.hpp"
#include "agent/daemon/folder_log.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/platform.hpp"
#include "agent/daemon/registry.hpp"
#include "base/async/timers.hpp"

namespace noreth {

namespace {

// The engine timing hook: a debug line per timed step while the debug switch is on.
void log_timing(std::string_view label, std::chrono::nanoseconds elapsed) {
  // Checked before the text is built, so a timed step costs no formatting while debug logging is
  // off.
  if (!log::debug_enabled()) return;
  log::debug(Agent::span_text(label, elapsed));
}

// Whether an engine failed to open because its state database is damaged (no database at all,
// or the check at opening found damage).
bool damaged_database(const Error& e) {
  // SQLite's extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is
  // 267, and 267 & 0xff is 11, SQLITE_CORRUPT. Comparing the whole number would miss such
  // variants.
  const int primary = e.number() & 0xff;
  return e.is(Error::Kind::Database) && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

// Moves a damaged state database aside, with its journal files, as "<name>.damaged-<n>" (the
// first n not taken): the space is then built anew from the service, and the damaged file stays
// for the user or support to look at. Never deletes. The path the database went to.
Result<std::filesystem::path> set_aside(const std::filesystem::path& db) {
  for (int n = 1;; ++n) {
    std::filesystem::path aside = db;
    aside += ".damaged-" + std::to_string(n);
    std::error_code ec;
    if (std::filesystem::exists(aside, ec) || ec) continue;
    // A false result means the name was taken after the check above, so the next number is tried;
    // nothing is overwritten.
    if (!NORETH_TRY(files::rename_no_replace(db, aside))) continue;
    // A journal left beside a new database would be read into it.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      // The suffix goes after the whole new name: with "state.db" moved to "state.db.damaged-1",
      // its "state.db-wal" becomes "state.db.damaged-1-wal". A journal file that does not exist is
      // passed over. If a target name is taken the call fails, with the database itself already
      // moved.
      std::filesystem::path from = db, to = aside;
      from += suffix;
      to += suffix;
      if (!std::filesystem::exists(from, ec)) continue;
      if (!NORETH_TRY(files::rename_no_replace(from, to)))
        return fail(Error::io("cannot move " + from.string() + " aside: " + to.string() + " exists"));
    }
    NORETH_TRY(files::sync_parent(db));
    return aside;
  }
}

// ["a", "b"] with quotes and backslashes inside a code escaped; [] when empty.
std::string code_list(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : codes[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The status sent in place of events that a forwarder lost.
Event resync_event() {
  SpaceStatus status;
  status.state = "resync";
  status.error_details = {"events_lagged"};
  // The progress fields hold what default-made records serialize to, rather than staying unset.
  status.transfer = Transfer{}.to_value();
  status.drive_transfer = Transfer{}.to_value();
  status.moving = Moving{}.to_value();
  return Event{Event::Status{"", std::move(status)}};
}

}  // namespace

// The state one discovery task keeps from pass to pass.
class Agent::Discovery {
 public:
  explicit Discovery(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  // One round: settle the client for the session's server, ask for the account and its spaces,
  // save them to the registry and start what is not running. When the service gives no answer and
  // nothing runs, the configured or saved spaces are started instead. The generation read at the
  // start is carried through to each start, so that a session change makes the rest of the round
  // stop.
  asio::awaitable<void> pass();

 private:
  void start_account(const std::string& account, const std::vector<SpaceConfig>& spaces,
                     std::uint64_t generation);

  std::shared_ptr<Agent> agent_;
  // Kept between passes and shared by the token sources of the spaces; the origin is compared with
  // each session's server to tell when a new client is needed.
  std::optional<std::pair<std::string, std::shared_ptr<DriveApi>>> held_;  // (origin, client)
  // The account whose spaces were last started. Emptied wherever pass() has already stopped
  // everything, so that start_account does not stop the spaces a second time.
  std::optional<std::string> last_account_;
  // The last failure code logged. A service that keeps failing with the same code gives one line,
  // and a success empties this, so the same code is logged again after a recovery.
  std::optional<std::string> last_error_;
};

asio::awaitable<void> Agent::Discovery::pass() {
  Agent& agent = *agent_;
  // The generation first: a session replaced after this read is caught by the checks below.
  const std::uint64_t generation = agent.sessions_->generation();
  const auto session = agent.sessions_->current();
  if (!session) {
    agent.broadcast(Event{Event::AuthNeeded{}});
    co_return;
  }

  // Running engines hold clients and tokens made for the old server, so they are stopped before a
  // client for the new one is made.
  if (held_ && held_->first != session->api) {
    log::line("session: another server, restarting the spaces");
    agent.stop_all();
    last_account_.reset();
  }
  if (!held_ || held_->first != session->api) {
    HttpApi::Options options;
    options.limits = agent.options_.http_limits;
    options.pool = &agent.pool_;
    auto made = HttpApi::create(session->api, agent.sessions_, options);
    if (!made) {
      log::line("session: unusable api: ", made.error().client_code());
      co_return;
    }
    held_.emplace(session->api, std::move(*made));
  }
  const auto drive_dir = agent.config_.drive_dir();

  auto asking = Agent::find_spaces(held_->second);
  auto found = co_await std::move(asking);
  if (found) {
    last_error_.reset();
    // Checked before the registry is written or a space started, so that one account's files are
    // never synced under a session declared for another.
    if (session->account && *session->account != found->account) {
      log::line("session: the token is another account's than set_session said; not syncing");
      agent.stop_all();
      last_account_.reset();
      agent.broadcast(Event{Event::AuthNeeded{}});
      co_return;
    }
    // A sign-out or a new session while the service answered: this pass is stale.
    if (!agent.generation_is(generation)) co_return;
    // A failed save is only logged: the spaces just found can run without the file, which is
    // needed only when a later pass gets no answer.
    if (auto saved = save_registry(drive_dir, Registry{found->account, found->spaces}); !saved) {
      log::line("discovery: spaces.json not saved: ", saved.error().client_code());
    }
    start_account(found->account, found->spaces, generation);
    co_return;
  }

  const Error& error = found.error();
  const std::string code = error.client_code();
  if (last_error_ != code) {
    log::line("discovery: ", code);
    last_error_ = code;
  }
  if (error.is(Error::Kind::Api) && error.status() == 401) {
    agent.broadcast(Event{Event::AuthNeeded{}});
  }
  // Engines that already run go on through an outage; the fallback below is only for an agent that
  // has none, such as one started while the service cannot be reached.
  if (!agent.nothing_running()) co_return;

  Registry fallback;
  // An account in the configuration wins over the saved registry, which is not even read then.
  // Without either there is nothing to start, and a later pass asks the service again.
  if (agent.config_.account) {
    fallback = Registry{*agent.config_.account, agent.config_.spaces};
  } else {
    auto read = read_registry(drive_dir);
    if (!read || !*read) co_return;
    fallback = std::move(**read);
  }
  // The fallback may stem from an earlier session. If the present one names an account, the two
  // must agree; if it names none, the fallback is taken as it is.
  if (session->account && *session->account != fallback.account) co_return;
  if (!agent.generation_is(generation)) co_return;
  start_account(fallback.account, fallback.spaces, generation);
}

// Starts the spaces that are not yet running, after stopping all of them if the account differs
// from the last one. A space that fails to start is logged and does not hold up the others; the
// next pass to come here tries it again.
void Agent::Discovery::start_account(const std::string& account,
                                     const std::vector<SpaceConfig>& spaces,
                                     std::uint64_t generation) {
  Agent& agent = *agent_;
  if (last_account_ && *last_account_ != account) {
    log::line("session: another account, restarting the spaces");
    agent.stop_all();
  }
  last_account_ = account;
  agent.set_reported_account(account);
  const auto& configured = agent.config_.spaces;
  for (const SpaceConfig& space : spaces) {
    // An empty configured list means no filter. Otherwise only the listed ids are started: with
    // "s1" configured and "s1" and "s2" found, "s2" is skipped.
    if (!configured.empty() &&
        std::none_of(configured.begin(), configured.end(),
                     [&](const SpaceConfig& c) { return c.id == space.id; })) {
      continue;
    }
    if (agent.running(space.id)) continue;
    auto started = agent.start_space_for(held_->second, held_->first, account, space, generation);
    if (!started) {
      log::line("space ", space.id, ": not started: ", started.error().display());
    } else if (!*started) {
      return;  // the session changed: the rest of this pass is stale
    }
  }
}

asio::awaitable<Result<void>> Agent::discover(std::shared_ptr<Agent> agent,
                                              async::StopFlag shutdown) {
  // Subscribed before the loop, so a session change during a pass can wake the next wait instead
  // of being left to the timer.
  auto generation = agent->sessions_->subscribe();
  async::IntervalTimer timer(agent->options_.discovery_period, async::Clock::now(),
                             async::MissedTicks::burst);
  // Lives outside the loop because its client, last account and last error must carry over from
  // pass to pass.
  Discovery discovery(agent);
  for (;;) {
    if (async::stop_requested(shutdown)) co_return Result<void>{};
    // The result is the position of the argument that woke the wait: 0 for shutdown, 1 for a
    // session change, 2 for the timer. Both 1 and 2 lead to a pass, except that a closed
    // generation channel ends the task.
    const std::size_t woken = co_await async::wait_first(shutdown, generation, timer);
    if (woken == 0) continue;  // the flag is looked at again above
    if (woken == 1 && generation.closed()) co_return Result<void>{};
    co_await discovery.pass();
    agent->passes_.fetch_add(1);
  }
}

// Asks for the account, then for its spaces, and fails on an answer of the wrong shape. Elements
// that are not objects of kind "drive" are skipped, but a drive without a string id fails the
// whole answer, so a partial list is not returned. A drive without a string name is called
// "Drive".
asio::awaitable<Result<Agent::Found>> Agent::find_spaces(std::shared_ptr<DriveApi> api) {
  auto asking_me = api->json(Method::Get, "/me", std::nullopt);
  auto me = co_await std::move(asking_me);
  if (!me) co_return fail(std::move(me).error());
  Found found;
  {
    const auto user = me->is_object() ? me->find("user") : me->end();
    if (user == me->end() || !user->is_object()) co_return fail(Error::invalid("Account identity"));
    const auto id = user->find("id");
    if (id == user->end() || !id->is_string()) co_return fail(Error::invalid("Account identity"));
    found.account = id->get<std::string>();
  }

  auto asking_spaces = api->json(Method::Get, "/spaces", std::nullopt);
  auto answer = co_await std::move(asking_spaces);
  if (!answer) co_return fail(std::move(answer).error());
  const auto list = answer->is_object() ? answer->find("spaces") : answer->end();
  if (list == answer->end() || !list->is_array()) co_return fail(Error::invalid("Spaces"));
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto kind = element.find("kind");
    if (kind == element.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "drive")
      continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) co_return fail(Error::invalid("Space id"));
    const auto name = element.find("name");
    found.spaces.push_back(SpaceConfig{
        id->get<std::string>(),
        name != element.end() && name->is_string() ? name->get<std::string>() : "Drive"});
  }
  co_return found;
}

std::string Agent::span_text(std::string_view label, std::chrono::nanoseconds elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart and then added: 1234567890 ns is 1 s and
  // 234567890 ns, which makes 1.23456789 s and prints as "1234.568".
  const double ms = (static_cast<double>(seconds.count()) +
                     static_cast<double>((elapsed - seconds).count()) / 1e9) *
                    1000.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return "engine span=" + std::string(label) + " elapsed_ms=" + text;
}

// Without a generation the answer is yes, which is how start_space starts a space whatever the
// session does.
bool Agent::generation_is(std::optional<std::uint64_t> generation) const {
  return !generation || sessions_->generation() == *generation;
}

Result<void> Agent::start_space(std::shared_ptr<DriveApi> account_api, const std::string& origin,
                                const std::string& account, SpaceConfig space) {
  NORETH_TRY(start_space_for(std::move(account_api), origin, account, std::move(space),
                             std::nullopt));
  return {};
}

// Gives true when the space was started, false when the session changed meanwhile, and an error
// when something failed. The generation is checked twice: before the engine enters the table, and
// again under the lock that files its run task.
Result<bool> Agent::start_space_for(std::shared_ptr<DriveApi> account_api,
                                    const std::string& origin, const std::string& account,
                                    SpaceConfig space, std::optional<std::uint64_t> generation) {
  auto tokens = std::make_shared<SpaceTokens>(std::move(account_api), sessions_, account, space.id,
                                              options_.token_clock);
  HttpApi::Options client_options;
  client_options.limits = options_.http_limits;
  client_options.pool = &pool_;
  auto client = NORETH_TRY(HttpApi::create(origin, std::move(tokens), client_options));

  EngineConfig engine_config(config_.group_container, account, space.id);
  engine_config.space_name = std::move(space.name);
  engine_config.device_name = config_.device_name;
  engine_config.service_origin = origin;
  engine_config.machine_id = platform::machine_id();
  engine_config.device_kind = platform::device_kind_if_ready().value_or(DeviceKind{});
  engine_config.cache_budget = settings().cache_budget.value_or(config_.cache_budget);
  engine_config.timing = log_timing;
  engine_config.log = [](std::string_view line) { log::line(line); };
  // The configuration and client are still needed if the database turns out damaged, so only the
  // second attempt moves them. There is no third: an error from that one is returned.
  auto opened = folders::open_engine(engine_config, client);
  if (!opened && damaged_database(opened.error())) {
    const auto aside = NORETH_TRY(set_aside(engine_config.database_path()));
    log::line("space ", space.id, ": ", opened.error().display(), "; moved aside to ",
              aside.string(), ", the space is built anew");
    opened = folders::open_engine(std::move(engine_config), std::move(client));
  }
  auto engine = NORETH_TRY(std::move(opened));
  // Read before the run task exists, so a failure here leaves nothing to undo. The value is
  // broadcast only once the space is filed.
  auto status = NORETH_TRY(engine->status());

  if (!generation_is(generation)) return false;
  NORETH_TRY(insert_engine(engine));
  // The kind may have become ready since the configuration was filled, when a default stood in for
  // it, so it is asked for again.
  if (auto kind = platform::device_kind_if_ready()) engine->set_device_kind(*kind);

  async::StopSender stop(false);
  auto task = async::TaskHandle::spawn(
      executor_, Engine::run(engine, stop.subscribe(), options_.run_periods));
  bool filed = false;
  {
    std::lock_guard lock(running_mu_);
    // Checked under the running table's lock: a sign-out raises the generation before it
    // empties this table, so a space is either stopped by it or never filed.
    if (generation_is(generation)) {
      running_.insert_or_assign(space.id, Running{std::move(stop), task});
      filed = true;
    }
  }
  if (!filed) {
    // The sender is still held here because it is moved only when the space is filed. The table
    // entry is erased only if it is still this engine, as another start may have replaced it.
    stop.send(true);
    task.cancel();
    std::unique_lock lock(engines_mu_);
    auto it = engines_.find(space.id);
    if (it != engines_.end() && it->second == engine) engines_.erase(it);
    return false;
  }
  log::line("space ", space.id, ": started");
  broadcast(Event{Event::Status{space.id, std::move(status)}});
  return true;
}

Result<void> Agent::insert_engine(std::shared_ptr<Engine> engine) {
  // The pause state is applied and the forwarder subscribed before the caller spawns the run task,
  // so the engine does not begin unpaused and its first events have a receiver.
  NORETH_TRY(engine->set_paused(settings().paused_now(unix_now())));
  auto forwarder =
      async::TaskHandle::spawn(executor_, forward_events(engine->subscribe(), broadcast_));
  {
    std::lock_guard lock(forwarders_mu_);
    forwarders_.push_back(std::move(forwarder));
  }
  std::unique_lock lock(engines_mu_);
  engines_.insert_or_assign(engine->config().space, std::move(engine));
  return {};
}

asio::awaitable<void> Agent::forward_events(async::BroadcastReceiver<Event> events,
                                            async::Broadcast<Event> out) {
  // Per space, the state and error codes last logged. The counts are left out of the comparison,
  // so going from 3 pending to 0 in the same state adds no line, though the event is still sent
  // on.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> logged;
  folder_log::States folder_states;
  for (;;) {
    auto received = co_await events.recv();
    if (!received) {
      // Only a closed channel ends the forwarder. After any other receive error the listeners get
      // a resync status, since events may be missing, and receiving goes on.
      if (received.error().kind == async::RecvError::Kind::closed) co_return;
      out.send(resync_event());
      continue;
    }
    if (const auto* status = std::get_if<Event::Status>(&received->kind)) {
      auto line = std::make_pair(status->status.state, status->status.error_details);
      auto it = logged.find(status->space);
      if (it == logged.end() || it->second != line) {
        log::line("space ", status->space, ": ", status->status.state, " (pending ",
                  status->status.pending_ops, ", uploading ", status->status.uploading,
                  ", errors ", code_list(status->status.error_details), ")");
        logged.insert_or_assign(status->space, std::move(line));
      }
    } else if (const auto* folder = std::get_if<Event::Folder>(&received->kind)) {
      if (auto line = folder_states.seen(folder->folder)) log::line(*line);
    }
    out.send(std::move(*received));
  }
}

}  // namespace noreth
