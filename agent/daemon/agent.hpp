#pragma once
// The agent's one shared object: configuration, sessions, the engines of the running spaces,
// the agent broadcast that every engine event reaches, the settings in force with pausing, and
// discovery, the background task that finds the account's drive spaces and starts an engine
// for each.
//
// Tables: the engine table (space id -> engine) and the running table (space id -> stop flag
// and run task) are filled by discovery, one space at a time, and emptied only all at once by
// `stop_all`. A space enters the engine table before the running table and leaves it after, so
// every running space has its engine in the engine table. Each table has its own lock, held
// only for a lookup or a change, never across a wait and never two at once.
//
// Engines and forwarders are stopped only by `stop_all`; discovery and the pause timer end when
// the shutdown flag given to them is set.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/daemon/config.hpp"
#include "agent/daemon/ipc.hpp"
#include "agent/daemon/session.hpp"
#include "agent/daemon/settings.hpp"
#include "base/async/async_mutex.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/task_handle.hpp"
#include "base/async/wake.hpp"
#include "base/async/watch.hpp"

namespace noreth {

namespace async {
class BlockingPool;
}

// What tests shorten or replace; the defaults are the production values.
struct AgentOptions {
  async::BlockingPool* pool = nullptr;  // the process-wide pool when none
  std::chrono::steady_clock::duration discovery_period = std::chrono::seconds(15);
  Engine::RunPeriods run_periods = Engine::RunPeriods::standard();
  HttpLimits http_limits;
  // The wall clock in whole Unix seconds (settings::now when empty).
  std::function<std::int64_t()> unix_now;
  // The steady clock of the space token caches (the real one when empty).
  std::function<std::chrono::steady_clock::time_point()> token_clock;
  // Run by a create or modify once its source passed the source rule, before the change is
  // handed to the engine (tests act there).
  std::function<void()> source_checked;
};

// What tests shorten in the serving of the socket; the defaults are the production values.
struct ServeOptions {
  ServeOptions() {}
  ipc::ConnectionOptions connection;
  // Connections served at once; a connection accepted beyond them is closed at once.
  std::size_t max_connections = ipc::kMaxConnections;
  // How long the accept loop rests after a failed accept.
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(50);
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static constexpr std::size_t kBroadcastRoom = 512;
  // Longest timed pause, in minutes.
  static constexpr std::uint64_t kMaxPauseMinutes = 43'200;

  // The account and drive spaces one discovery found.
  struct Found {
    std::string account;
    std::vector<SpaceConfig> spaces;
  };

  // Builds the agent: settings from settings.json (a timed pause whose end has come is dropped
  // in memory), sessions over `vault`, empty tables. Tasks it starts run on `executor`.
  static std::shared_ptr<Agent> create(Config config, std::shared_ptr<SessionVault> vault,
                                       asio::any_io_executor executor, AgentOptions options = {});
  // Stops every running space and forwarder that is left (without waiting for them).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Config& config() const { return config_; }
  // Where the agent's tasks run.
  const asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<Sessions>& sessions() const { return sessions_; }

  // ---- engines ----
  // The engine of a running space: Api "space_not_found" (404) when none has that id.
  Result<std::shared_ptr<Engine>> engine(std::string_view space) const;
  // Every engine, in ascending space-id order.
  Result<std::vector<std::shared_ptr<Engine>>> engines() const;
  // Whether the space is in the running table.
  bool running(std::string_view space) const;
  bool nothing_running() const;
  // Empties the running table (stop flag set, run task cancelled, nothing waited for), then
  // cancels every forwarder, then empties the engine table. No log line, no event.
  void stop_all();

  // ---- settings and pausing ----
  Settings settings() const;
  // Pauses every engine: `params` member "minutes" absent or null for no end, else 1 to 43200
  // (Invalid "minutes must be 1 to 43200"). Saves the settings first; then each engine in
  // space-id order, the first failure returned. {"paused": true, "paused_until": text or null}.
  Result<nlohmann::json> pause(const nlohmann::json& params);
  // Ends the pause of every engine the same way and logs "sync: <reason>".
  // {"paused": false, "paused_until": null}.
  Result<nlohmann::json> resume(std::string_view reason);
  // Saves the changed settings and makes them current; the current ones stay on failure.
  Result<Settings> change_settings(const std::function<Settings(Settings)>& change);
  // A new content-cache budget: saved in the settings first, then set on every engine in
  // space-id order, each evicting its cache to it (the first failure ends the round; later
  // engines keep their budget until they start again). Logs "settings: cache budget <bytes>".
  asio::awaitable<Result<Settings>> set_cache_budget(std::uint64_t bytes);
  // Ends a timed pause when its end comes (resume "resumed (timed pause ended)"); wakes once a
  // day while nothing is timed, and at every pause wake-up. Ends successfully when the shutdown
  // flag is set, with the failure of that resume otherwise.
  static asio::awaitable<Result<void>> pause_timer(std::shared_ptr<Agent> agent,
                                                   async::StopFlag shutdown);
  // Computes the device description once on the blocking pool and hands it to every engine.
  static asio::awaitable<Result<void>> warm_device_kind(std::shared_ptr<Agent> agent);
  // Given by every pause and resume: the pause timer reads the settings again.
  async::Wake pause_wake;

  // ---- events ----
  async::BroadcastReceiver<Event> subscribe() const { return broadcast_.subscribe(); }
  // Sends on the agent broadcast; nobody listening is no failure.
  void broadcast(Event event) { broadcast_.send(std::move(event)); }

  // ---- signing out ----
  // Forgets the session at once (one generation step) and deletes its stored entry; purges
  // the clean cached content of every engine (a failure is logged, the others go on); stops
  // every engine; forgets the reported account; removes spaces.json; sends "auth_needed" and
  // logs "session: signed out". The local sign-out completes whatever the secret store
  // answers; the store's failure is then the result, else {}.
  asio::awaitable<Result<nlohmann::json>> sign_out();

  // ---- serving ----
  // The agent's life once it is built: makes the drive directory (mode 0700), takes the
  // single-instance lock on agent.lock (Invalid "Drive agent is already running" when another
  // process holds it), binds the socket, loads the stored session, starts the device-kind
  // warm-up, discovery and the pause timer, and serves connections until the shutdown flag is
  // set. Then, in this order: every connection ends, discovery and the pause timer end, every
  // space stops, the socket file is removed and the lock released. When discovery or the pause
  // timer ends by itself the agent ends at once with that task's failure ("Background worker
  // stopped" when it ended abnormally), without stopping the spaces.
  static asio::awaitable<Result<void>> serve(std::shared_ptr<Agent> agent, async::StopFlag shutdown,
                                             ServeOptions options = {});

  // ---- the socket's methods ----
  // Runs the socket method `method` with its `params`: the agent-wide methods below, pause and
  // resume; Api "method_not_found" (400) for a name that is none of the table's (exact
  // comparison, case and blanks included).
  asio::awaitable<Result<nlohmann::json>> dispatch(std::string method, nlohmann::json params);
  // The status result (results::status) from the session, settings, every engine's status in
  // space-id order (the first failure fails the call), the account and the device kind.
  Result<nlohmann::json> status() const;
  // {"cache_budget", "cache_used", "paused", "paused_until"} with every engine's cache bytes.
  Result<nlohmann::json> settings_get() const;
  // {"items": [...]}: the pinned items of every engine, each with its "space".
  Result<nlohmann::json> pins() const;
  // {"items": [...]}: the view of every mirrored folder, engine after engine.
  Result<nlohmann::json> folder_list() const;
  // Needs "client" ("app" or "extension") and a "version" member of any value: Invalid
  // "hello requires client and version". Logs "ipc: <client> <version as JSON> connected";
  // {"agent_version", "spaces"}.
  Result<nlohmann::json> hello(const nlohmann::json& params) const;
  // "cache_budget": an integer from 10^9 to 2^44 (Invalid "cache_budget must be 1 GB to 16
  // TiB in bytes"), then set_cache_budget; the settings result.
  asio::awaitable<Result<nlohmann::json>> settings_set(const nlohmann::json& params);
  // Takes the session the desktop application hands over: "token" (1 to 8191 bytes without
  // white space: Invalid "token"), "api" (a service origin, config::api_origin) and "account"
  // (absent, null or a non-empty text). An equal session changes nothing; another is saved in
  // the secret store first, then made current, logged ("session: set for <host>") and every
  // engine woken. {"signed_in": true}.
  asio::awaitable<Result<nlohmann::json>> set_session(const nlohmann::json& params);
  // {"items": [...]}: the known folders, read on the blocking pool.
  asio::awaitable<Result<nlohmann::json>> known_folders();

  // ---- the item methods (item_methods.cpp) ----
  // Runs one item method on the engine of the space that `space` names ("Missing string
  // space", Api "space_not_found" (404)): item, items, list, changes, web_url, fetch, create,
  // modify, delete, pin, unpin, thumbnail, thumbnails, read_range, share_link.
  asio::awaitable<Result<nlohmann::json>> item_method(std::string method, nlohmann::json params);
  // The source rule of create and modify: no `source_path` (absent or null) passes with none;
  // a text must name a regular file inside the group container once both are made canonical
  // (Invalid "source_path must be a file in the App Group container"; the file system's Io
  // error when either cannot be made canonical); any other value is Invalid "source_path".
  // Gives the canonical source, which is what the engine copies and what is deleted afterwards.
  Result<std::optional<std::filesystem::path>> check_source(const nlohmann::json& params) const;
  // The canonical source when it sits directly in the staging directory (drive/spool): the
  // client handed the file over, and it is deleted once the change has run.
  std::optional<std::filesystem::path> staged_source(
      const std::optional<std::filesystem::path>& source) const;

  // ---- the account that discovery settled on ----
  std::optional<std::string> reported_account() const;
  void set_reported_account(std::optional<std::string> account);

  // Held by a folder add for its whole run.
  async::AsyncMutex folder_add_lock;

  // ---- the mirrored-folder methods (folder_methods.cpp) ----
  // The engine of a folder_add or folder_check: the space that a text `space` names, else the
  // only running one (Invalid "space is required when multiple Drive spaces are active").
  Result<std::shared_ptr<Engine>> folder_engine(const nlohmann::json& params) const;
  // folder_add, one at a time (under the folder-add lock): `target` inside the options gives
  // parent_id and space; the space is chosen; the FolderAdd record is read (Json); a folder
  // named "downloads" keeps deleted files unless its options name keepDeleted; only "synced"
  // (Api "moved_not_supported" (409)); the path made canonical (Io); no overlap with a folder
  // of any space (Api "folder_overlap" (409)); then the engine adds it. The new folder's view
  // with its transfer figures.
  asio::awaitable<Result<nlohmann::json>> add_folder(nlohmann::json params);
  // The paths of the mirrored folders of the engines other than `chosen`, once `root` was found
  // to overlap none of the folders of any engine (Api "folder_overlap" (409)).
  Result<std::vector<std::string>> other_folders(const Engine& chosen,
                                                 const std::string& root) const;
  // folder_check: the preview of the directory `path` under the request's options (without
  // `target`), with the space's free quota; changes nothing.
  asio::awaitable<Result<nlohmann::json>> check_folder(nlohmann::json params);
  // The six methods that change one folder (folder_pause, folder_resume, folder_update,
  // folder_remove, folder_restore, folder_confirm_delete): the folder is found first on every
  // running engine in space-id order (Api "folder_not_found" (404) when none holds `id`), then
  // the method's own parameters are read. Answers the folder's view with its transfer figures,
  // {} for folder_remove; Invalid "Folder method" for another name.
  asio::awaitable<Result<nlohmann::json>> folder_method(std::string method, nlohmann::json params);
  // The engine that holds the folder: the first in space-id order whose folders include `id`
  // (Api "folder_not_found" (404) when none does; an engine that cannot list its folders ends
  // the search with its error).
  Result<std::shared_ptr<Engine>> folder_holder(std::string_view id) const;

  // ---- discovery ----
  // The discovery task: a pass at once, then one every discovery period and one at every
  // change of the session generation, until the shutdown flag is set or the sessions are gone.
  static asio::awaitable<Result<void>> discover(std::shared_ptr<Agent> agent,
                                                async::StopFlag shutdown);
  // GET "/me" and GET "/spaces": the account id (Invalid "Account identity") and the spaces of
  // kind "drive" in the answer's order (Invalid "Spaces" for no array, "Space id" for a drive
  // element without a text id; "Drive" names one without a text name).
  static asio::awaitable<Result<Found>> find_spaces(std::shared_ptr<DriveApi> api);
  // Builds and starts the engine of one space with its own token source and client; never
  // waits (the engine opens on the calling task).
  Result<void> start_space(std::shared_ptr<DriveApi> account_api, const std::string& origin,
                           const std::string& account, SpaceConfig space);
  // Applies the pause in force to a new engine, starts its event forwarder and files it.
  Result<void> insert_engine(std::shared_ptr<Engine> engine);
  // Passes every event of one engine on to `out` unchanged, logging a space's status line when
  // its state or error list changes; a receiver that fell behind sends a "resync" status. Ends
  // when the engine's channel closes.
  static asio::awaitable<void> forward_events(async::BroadcastReceiver<Event> events,
                                              async::Broadcast<Event> out);
  // The debug line of the engines' timing hook: "engine span=<label> elapsed_ms=<ms, three
  // decimals>".
  static std::string span_text(std::string_view label, std::chrono::nanoseconds elapsed);
  // Discovery passes finished so far (each ends here whatever it did).
  std::uint64_t discovery_passes() const;

 private:
  struct Running {
    async::StopSender stop;
    async::TaskHandle task;
  };
  class Discovery;

  Agent(Config config, std::shared_ptr<SessionVault> vault, asio::any_io_executor executor,
        AgentOptions options);

  std::int64_t unix_now() const;
  // Saves `next` as the current settings under the settings lock; the current ones stay on
  // failure.
  Result<void> save_settings_locked(const Settings& next);
  // Sets every engine's pause, in space-id order.
  Result<void> pause_engines(bool paused);
  // start_space that gives up when the session generation is no longer `generation`: false
  // then, with nothing of the space left running.
  Result<bool> start_space_for(std::shared_ptr<DriveApi> account_api, const std::string& origin,
                               const std::string& account, SpaceConfig space,
                               std::optional<std::uint64_t> generation);
  bool generation_is(std::optional<std::uint64_t> generation) const;

  Config config_;
  AgentOptions options_;
  async::BlockingPool& pool_;
  asio::any_io_executor executor_;
  std::shared_ptr<Sessions> sessions_;

  mutable std::shared_mutex engines_mu_;
  std::map<std::string, std::shared_ptr<Engine>, std::less<>> engines_;
  mutable std::mutex running_mu_;
  std::map<std::string, Running, std::less<>> running_;
  async::Broadcast<Event> broadcast_{kBroadcastRoom};
  std::mutex forwarders_mu_;
  std::vector<async::TaskHandle> forwarders_;
  mutable std::mutex settings_mu_;
  Settings settings_;
  mutable std::shared_mutex account_mu_;
  std::optional<std::string> reported_account_;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace noreth
