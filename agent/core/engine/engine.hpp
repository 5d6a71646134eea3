#pragma once
// The sync engine of one drive space. The agent opens one per space and shares it between
// its tasks and request handlers through a shared pointer.
//
// Lock order: the sync lock, then the folders lock, then the write lock, then the store lock;
// the hydrate lock is also taken before the store lock. The store lock and the other plain
// locks are held only for short synchronous work, never two at once, never across a wait, and
// never while an event is sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/engine/folder_seam.hpp"
#include "agent/core/engine/items.hpp"
#include "agent/core/engine/meter.hpp"
#include "agent/core/engine/mirrored.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/engine/spool_removals.hpp"
#include "agent/core/engine/store_group.hpp"
#include "agent/core/engine/transfer_plan.hpp"
#include "agent/core/records/error.hpp"
#include "agent/core/records/replies.hpp"
#include "agent/core/records/transfer_records.hpp"
#include "agent/core/store/local_tree.hpp"
#include "agent/core/store/store.hpp"
#include "base/async/async_mutex.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/notify.hpp"
#include "base/async/wake.hpp"
#include "base/async/watch.hpp"
#include "base/time.hpp"

namespace noreth {

class DriveApi;
struct Create;
struct Delete;
struct Modify;

struct EngineConfig {
  // Every engine file lies under base_dir/"drive".
  EngineConfig(std::filesystem::path base_dir, std::string account, std::string space);

  std::filesystem::path base_dir;
  std::string account;
  std::string space;
  std::string space_name;           // shown in the status; the space id until the agent sets it
  std::string device_name = "Mac";  // towards the service
  std::optional<std::string> machine_id;
  DeviceKind device_kind;
  std::string service_origin;  // base of the web addresses of items
  std::uint64_t cache_budget = 10ull * 1024 * 1024 * 1024;
  // Receives the duration of named steps (debug timing); none by default.
  std::function<void(std::string_view label, std::chrono::nanoseconds elapsed)> timing;
  // The mirrored folders of the space (agent/core/folders installs them); none: no folders.
  std::shared_ptr<const engine::FolderSeam> folders;
  // Receives lines for the agent's log ("space <id>: ..."); none by default.
  std::function<void(std::string_view line)> log;
  // The clocks of the mirrored folders' time rules: the wall clock for pauses with an end and
  // the dates of conflict copies, the monotonic clock for the spacing of folder reports, the
  // settling of the folder loop and the yield and progress rules of a folder pass. Tests move
  // time through them.
  state::Clock wall_clock = std::chrono::system_clock::now;
  std::function<std::chrono::steady_clock::time_point()> steady_clock =
      std::chrono::steady_clock::now;
  // Whether a folder pass compares only the places its watcher and the node changes name, when
  // the pass before left the folder known; off, every pass compares the whole folder (or finds
  // it unchanged by a walk of its tree).
  bool folder_passes_by_change = true;
  // How long passes may go by the changes alone before one walks the whole tree again (on the
  // steady clock above).
  std::chrono::steady_clock::duration folder_rescan_every = std::chrono::hours(1);

  // base_dir/drive/key(account): shared by the spaces of one account.
  std::filesystem::path state_dir() const;
  // state_dir/key(space).db
  std::filesystem::path database_path() const;
};

// The default service origin before the agent sets its configured one.
inline constexpr std::string_view kDefaultServiceOrigin = "https://drive.noreth.com";

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The store, held under the store lock for as long as the guard lives.
  class StoreGuard {
   public:
    Store* operator->() const { return store_; }
    Store& operator*() const { return *store_; }

   private:
    friend class Engine;
    StoreGuard(std::unique_lock<std::mutex> lock, Store& store)
        : lock_(std::move(lock)), store_(&store) {}
    std::unique_lock<std::mutex> lock_;
    Store* store_;
  };

  // Prepares the space's directories, opens its state database, clears leftovers of earlier
  // runs (spool copies no pending operation uses, stray cache files, every exported copy) and
  // evicts the cache to the budget. Blocking.
  static Result<std::shared_ptr<Engine>> open(EngineConfig config, std::shared_ptr<DriveApi> api);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- state, events and status ----
  StoreGuard db();
  // The store when its lock is free at once; none while another holds it.
  std::optional<StoreGuard> try_db();
  // The store as last committed, for reads outside any transaction that need nothing else and
  // should not wait behind the store's writers: its CommittedReads under their own lock, or,
  // when it has none, the store under the store lock.
  StoreGuard committed_db() {
    if (CommittedReads* reads = store_.committed_reads())
      return StoreGuard(std::unique_lock(reads->mu), reads->store);
    return db();
  }
  // A reader of the committed state for the executor's planning, under a lock of its own; none
  // when the store keeps no write-ahead log.
  CommittedReads* planning_reads() { return planning_reads_.get(); }
  // The store for the item interface's reads (items, lists, changes, pins, cache use): the
  // committed state on a connection of its own, under its own lock, so that a client's question
  // never waits behind the store's writers (a folder pass's long statements among them); the
  // store under the store lock when it keeps no write-ahead log. It hides what the store hides
  // from the item interface as of the last committed refresh.
  StoreGuard query_db();
  // Frees the unused page caches of the state database's connections, each only when its lock
  // is free at once (a connection in use is at work, not at rest). Never blocks.
  void release_memory();
  // Sends "changed" when the anchor moved since the last one sent, then "status".
  Result<void> emit();
  async::BroadcastReceiver<Event> subscribe();
  // Sends one event to every receiver; none listening is no error.
  void send(Event event);
  Result<SpaceStatus> status();
  // Records a failure in meta (last_error, state), sends "auth_needed" for a 401, then emits.
  // The log gets the failure with its request and underlying error (Error::log_text), once
  // while the same failure repeats.
  Result<void> set_error(const Error& error);
  // Forgets the failure last logged by set_error (a sync succeeded): the next one is logged.
  void clear_logged_error();
  // Switches pausing; a change wakes the loops (when resuming) and sends "status".
  Result<void> set_paused(bool paused);
  bool paused() const { return paused_.load(); }
  // How many times pausing switched since the engine opened.
  std::uint64_t pause_switches() const { return pause_switches_.load(); }
  // Wakes the main loop, both lanes and the folder loop.
  void wake();
  // Hands the time since `start` to the configuration's timing hook, if any.
  void timed(std::string_view label, std::chrono::steady_clock::time_point start) const;
  std::uint64_t budget() const { return budget_.load(); }
  void set_budget(std::uint64_t bytes) { budget_.store(bytes); }
  DeviceKind device_kind() const;
  // Replaces the device description when it differs and wakes the main loop to register again.
  void set_device_kind(const DeviceKind& kind);
  // Api "space_access_lost" (403) while the space is marked revoked.
  Result<void> ensure_space_access();
  // The same, read from a store the caller holds.
  static Result<void> space_access(Store& store);

  // ---- hidden ids of the virtual drive ----
  // Recomputes the ids hidden from the item interface (this device's roots and the remote
  // folders of mirrored folders), and touches the subtrees whose visibility flipped.
  Result<void> refresh_provider_hidden();

  // ==== remote sync: change feed, snapshot, device registration ====
  // The space (or one subtree) as the service lists it now.
  struct Listing {
    std::vector<Node> nodes;  // every page's nodes, in page order
    std::string cursor;       // the change cursor of the first page that had one
    std::uint64_t access_gen = 0;
  };
  // One remote sync: a snapshot first when the space was never synced, then the change feed.
  // Marks the space "syncing", then "idle"; a failure is recorded (set_error) before it is
  // returned, so callers may drop it. One sync of a space runs at a time (sync lock).
  asio::awaitable<Result<void>> sync_once();
  // The change feed from the stored cursor until it is drained; each page is applied in one
  // transaction together with its cursor. A step of sync_once, under its sync lock.
  asio::awaitable<Result<void>> pull();
  // Reads the listing of the whole space (no root) or of the subtree of `root` page by page.
  // A space that was never synced gets each page of its listing stored (and emitted) as it
  // arrives; otherwise nothing is written.
  asio::awaitable<Result<Listing>> snapshot_pages(std::optional<std::string> root);
  // Rebuilds the whole space from a fresh listing and stores its cursor and access
  // generation. The caller holds the sync lock.
  asio::awaitable<Result<void>> snapshot();
  // The same for a service that went back to an earlier state (it no longer knows the cursor it
  // handed out): every listed node replaces the stored one whatever its version, and in the
  // same transaction the mirrored folders forget what they agreed on with the later drive, so
  // their next passes merge both sides with conflict copies and delete nothing. Logged once.
  // The caller holds the sync lock; this takes the folders lock.
  asio::awaitable<Result<void>> rewind();
  // Registers this device with the service when it never was or when its description changed
  // since; otherwise sends nothing.
  asio::awaitable<Result<void>> register_device();

  // Content links reused while fresh, by (node id, revision id). Emptied when the space's
  // access is lost.
  struct LinkCache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>,
             std::pair<std::chrono::steady_clock::time_point, ContentLink>>
        links;
  } link_cache;
  // ==== end of remote sync ====

  // ==== content links, hydration, downloads into place and the run loop ====
  // -- content links and share links --
  // The content link of the node's head revision: the cached one while it is younger than
  // 18000 s, else asked for together with up to 199 other files of the space (whose links are
  // cached as well). Api "content_unavailable" (404) when the service gave none for it.
  asio::awaitable<Result<ContentLink>> content_link(Node node);
  // Forgets the cached link of one revision (after the service refused it).
  void forget_link(const std::string& node_id, const std::string& revision_id);
  // A new public viewer link of the item (one request per call); its address.
  asio::awaitable<Result<std::string>> share_link(std::string id);

  // -- the content cache and hydration --
  // A file made available locally, and the write lock that keeps eviction from removing it
  // until the caller is done with it.
  struct Hydrated {
    std::filesystem::path path;
    async::AsyncMutex::Guard write;
  };
  // The newest content of a file: its spooled copy when a local change is pending, else its
  // head revision in the content cache, downloaded first when missing. A download marks the
  // item "local".
  asio::awaitable<Result<Hydrated>> hydrate(std::string id);
  // Hydrates every pinned file (the first failure ends the round), then evicts to the budget
  // and emits.
  asio::awaitable<Result<void>> hydrate_pins();
  // Sets the budget at once, then evicts to it and emits.
  asio::awaitable<Result<void>> set_cache_budget(std::uint64_t bytes);
  // Removes every clean cached content and emits.
  asio::awaitable<Result<void>> purge_clean_cache();
  Result<std::uint64_t> cache_bytes();

  // -- downloads into a mirrored folder --
  // A placed download: the entry now at its path, and the BLAKE3 of a file's content.
  struct Placed {
    LocalEntry entry;
    std::optional<std::string> blake3;
    friend bool operator==(const Placed&, const Placed&) = default;
  };
  using Downloaded = std::pair<engine::mirrored::Download, Result<Placed>>;
  // Runs on a blocking thread right before a downloaded file is renamed into place, with what
  // it is to place (the entry as the file will be there); its failure places nothing and is the
  // download's outcome.
  using BeforePlace = std::function<Result<void>(const engine::mirrored::Download&, const Placed&)>;
  // Brings the planned downloads of a folder pass into the folder, at most 8 at once, with
  // content links asked for in groups of 200; the outcomes in the order the downloads ended.
  // A download is refused with "local_changed_during_download" (409) when the entry at its
  // path is no longer the one the pass planned against. Cancelled while it waits, it starts no
  // further download, lets those under way end (a file being put in place is put in place) and
  // answers them all; the cancellation then goes into `stopped` for the caller to go on with
  // once it has taken in what was placed (without `stopped`, it is rethrown). `before_place`,
  // when given, runs before each file's rename.
  asio::awaitable<std::vector<Downloaded>> download_many(
      std::shared_ptr<const LocalTree> tree, std::string folder,
      std::vector<engine::mirrored::Download> downloads, std::exception_ptr* stopped = nullptr,
      BeforePlace before_place = {});
  // One download; `link` when download_many got one for the node.
  asio::awaitable<Result<Placed>> download_one(std::shared_ptr<const LocalTree> tree,
                                               engine::mirrored::Download download,
                                               std::optional<ContentLink> link, Tap tap,
                                               BeforePlace before_place = {});
  // The accepted links of one group of at most 200 file nodes, by node id; none when the
  // request fails.
  asio::awaitable<std::map<std::string, ContentLink>> links_for(std::vector<Node> group);
  // Downloads the node's head revision into the new file `temp` through `link` (fetched when
  // none). A link the service refuses (401/403) is forgotten and replaced once. Every link must
  // name the node's id, head revision and size, and takes the node's SHA-256 when it has none;
  // `before` sees each link before its download. The link used; `temp` is gone on failure.
  asio::awaitable<Result<ContentLink>> fetch_content(
      Node node, std::optional<ContentLink> link, std::filesystem::path temp, Tap tap,
      std::function<void(const ContentLink&)> before);

  // -- the run loop --
  struct RunPeriods {
    std::chrono::steady_clock::duration main;        // remote sync and device registration
    std::chrono::steady_clock::duration pulse;       // status while transfers move
    std::chrono::steady_clock::duration hint_retry;  // pause after a failed change-hint stream
    std::chrono::steady_clock::duration lane;        // both lanes
    std::chrono::steady_clock::duration folder;      // the folder loop
    static RunPeriods standard();                    // 60 s, 1 s, 5 s, 60 s, 60 s
  };
  // The life of the engine after open: starts the hint watcher, the folder loop, the status
  // pulse and both lanes, then syncs and registers the device at every tick of the main timer
  // and at every main wake-up, until the stop flag is true (or its sender is gone); then ends
  // every task and waits for them. Cancelling it cancels the tasks as well.
  static asio::awaitable<void> run(std::shared_ptr<Engine> engine, async::StopFlag stop);
  static asio::awaitable<void> run(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                   RunPeriods periods);
  // The tasks of run. The hint watcher wakes every loop at each change hint and pauses
  // `retry` after a failed stream; the status pulse sends "status" at each tick while
  // transfers move (and once after), and waits for bytes to move (Meter::moving) while none
  // do; the folder loop waits on its timer and wake-up (the folder passes come with the
  // mirrored folders).
  static asio::awaitable<Result<void>> hint_watcher(std::shared_ptr<Engine> engine,
                                                    async::StopFlag stop,
                                                    std::chrono::steady_clock::duration retry);
  static asio::awaitable<Result<void>> status_pulse(std::shared_ptr<Engine> engine,
                                                    async::StopFlag stop,
                                                    std::chrono::steady_clock::duration period);
  static asio::awaitable<Result<void>> folder_loop(std::shared_ptr<Engine> engine,
                                                   async::StopFlag stop,
                                                   std::chrono::steady_clock::duration period);
  // Lane 0 drains the operation queue, lane 1 hydrates the pinned files; a cycle at once, then
  // at every tick and wake-up of the lane, skipped while paused, signed out or revoked.
  static asio::awaitable<Result<void>> lane_worker(std::shared_ptr<Engine> engine,
                                                   async::StopFlag stop, int lane,
                                                   std::chrono::steady_clock::duration period);
  // Replaces the executor lane's `flush` when set (tests count lane cycles with it).
  std::function<asio::awaitable<Result<void>>()> flush_hook;
  // ==== end of content links, hydration, downloads and the run loop ====

  // ---- mirrored folders ----
  // Moves effects kept inside folder records of an earlier layout into `folder_effects`, through
  // the configured folder seam (nothing without one).
  Result<void> migrate_folder_effects();

  // ---- request and operation helpers ----
  // The pending operations among `op_ids`, in the given order, with their node and parent ids
  // resolved through the aliases.
  Result<std::vector<Operation>> load_ops(const std::vector<std::string>& op_ids);
  // The same without its timing, for work run off the engine's threads.
  Result<std::vector<Operation>> read_ops(const std::vector<std::string>& op_ids);
  // Rewrites the operations in one transaction (nothing for an empty list).
  Result<void> save_operations(const std::vector<Operation>& ops);
  // Renames or moves the operation's node (PATCH /drive/nodes/{id}); the node the service
  // answers. Retries carry the same derived op id.
  asio::awaitable<Result<Node>> metadata(Operation op);
  // Starts the upload anew after the service dropped it: clears the upload state, raises
  // `attempt` and saves the operation. The in-memory changes stay even when the save fails.
  Result<void> reopen_upload(Operation& op);
  // A meter tap for uploading the operations' bytes, in order, placed by the first one's folder.
  Tap up_tap(const std::vector<const Operation*>& ops) const;

  // ==== operation execution: single operations, uploads, folder trees, batches ====
  // What a job answers: one (operation id, outcome) per operation it settled. A job never
  // fails as a whole; an operation without a pair stays pending. Successful operations are
  // finished in the store by the job itself; the caller records the failures.
  using JobResults = std::vector<std::pair<std::string, Result<void>>>;
  // The outcome of every file of one bundle, by its index into the batch's ticketed list:
  // the receipt text of the stored file, or its failure.
  using BundleOutcomes = std::vector<std::pair<std::size_t, Result<std::string>>>;

  // Runs one queued operation against the service (trash, folder create, rename or move, or
  // an upload) and finishes it in the store. The operation is changed in place; the caller
  // keeps it alive until the call ends.
  asio::awaitable<Result<void>> perform(Operation& op);
  // `perform` for each operation in turn; one pair per operation, in input order.
  asio::awaitable<JobResults> perform_each(std::vector<Operation> ops);
  // The content step of `perform`: the bytes and the commit (one reopen when the service
  // dropped the upload), the committed node saved, then a pending rename or move.
  asio::awaitable<Result<Node>> upload(Operation& op);
  // Opens or resumes the operation's upload, sends what the ticket asks for, checks the
  // receipt and commits. Every step is saved on the operation, so a later call resumes
  // without sending again what the service already holds.
  asio::awaitable<Result<Node>> upload_bytes(Operation& op);
  // Commits the upload into a revision; a refusal for a stale base ("revision_conflict") or
  // a missing right ("role") commits it once as a conflict copy, the flag saved first.
  asio::awaitable<Result<Node>> commit_upload(Operation& op);
  // Creates the folders of one tree job (paths below `key`) in one request and finishes
  // them in one transaction; one folder at a time when the service has no tree request.
  asio::awaitable<JobResults> perform_tree(
      std::string key, std::vector<std::pair<std::string, std::string>> entries);
  // One batch job of small spooled files: open, bytes (bundles and PUTs), commit, renames,
  // finish; whatever the batch path cannot do goes through `perform`.
  asio::awaitable<JobResults> perform_batch(std::vector<std::string> op_ids);
  // Sends the files at `indices` of the ticketed list as one bundle to the transfer host; one
  // outcome per index, failures of preparation first. Every index names an operation of
  // `ticketed` whose ticket is in `tickets` (by op id).
  asio::awaitable<BundleOutcomes> send_bundle(std::vector<std::size_t> indices,
                                              const std::vector<Operation>& ticketed,
                                              const std::map<std::string, Ticket>& tickets);
  // Sends one spooled file whole to its ticket's endpoint; the checked receipt text.
  asio::awaitable<Result<std::string>> send_put(const Operation& op, const Ticket& ticket);
  // ==== end of operation execution ====

  // ==== transfer executor and spooling ====
  // What one executor run answers: the failure of the first operation that failed in it, if
  // any, and the number of operations it completed.
  struct ExecutorRun {
    std::optional<Error> first_failure;
    std::uint64_t completed = 0;
    // Time the run spent bringing its view of the queue up to date and planning, the part of
    // it spent waiting for the store while jobs used it, and the processor time of its thread
    // in it (the rest of the time the thread waited or the machine ran other work).
    std::chrono::nanoseconds planning{0};
    std::chrono::nanoseconds planning_store_wait{0};
    std::chrono::nanoseconds planning_cpu{0};
  };
  // One run of the executor: plans the pending operations into jobs (all of them, or those of
  // one mirrored folder), runs at most 8 at once, records every outcome and ends when nothing
  // more can start and nothing runs. `stop` is asked before each planning step; yes starts no
  // more jobs. Failures of operations are recorded (store, meter, set_error) and answered as
  // the first failure; a failure that halts the executor stops the planning. An Error is a
  // failure of the engine's own machinery; the jobs still running are then dropped. No
  // operation id of the run is left in the in-flight set after it, by whatever exit. `ended`,
  // when given, is told the id of each operation whose outcome the run has recorded, once it is
  // recorded.
  asio::awaitable<Result<ExecutorRun>> run_executor(
      std::optional<std::string> folder, std::function<bool()> stop,
      std::function<void(const std::string&)> ended = {});
  // Drains the queue: one run with no folder that is never stopped. The completed count, or
  // the first failure (already recorded), or the run's own Error.
  asio::awaitable<Result<std::uint64_t>> flush();
  // Runs one job and reports its time ("transfer.single", "transfer.batch", "transfer.tree").
  asio::awaitable<JobResults> run_job(engine::transfer::Job job);
  // Runs one job: a single operation as the store holds it now (success without a request
  // when it is gone or finished), a batch or a folder tree.
  asio::awaitable<JobResults> run_job_inner(engine::transfer::Job job);
  // The mirrored folders whose operations must wait: being removed, or paused without an end
  // or until a time after `now_unix` (Unix seconds; the current time when not given).
  Result<engine::transfer::IdSet> held_folders();
  Result<engine::transfer::IdSet> held_folders(std::int64_t now_unix);
  // Whether a running executor job holds the operation.
  bool claimed(std::string_view op_id);
  // Woken, all at once, whenever a run has processed a finished job and when a run ends.
  async::Notify flush_waiters;

  // Spools one client file (none: an empty file) into the spool directory under `key`, with
  // the directory flushed. Blocking.
  Result<Spooled> spool(const std::optional<std::filesystem::path>& source, std::string_view key);
  // Spools (source, key) pairs, written on up to 4 threads and flushed together, with one
  // directory flush; one result per pair, in order. Blocking.
  std::vector<Result<Spooled>> spool_many(
      const std::vector<std::pair<std::filesystem::path, std::string>>& request);
  // spool_many in its two steps: the copies written, then flushed with the directory (the
  // next request's copies may be written meanwhile). Blocking.
  engine::SpoolWrites spool_written(const engine::SpoolRequest& request);
  std::vector<Result<Spooled>> spool_flushed(engine::SpoolWrites writes);
  // Where finished operations' spool copies go; a journaling holds their removal while it
  // flushes new copies.
  engine::SpoolRemovals& spool_removals() { return spool_removals_; }
  // ==== end of transfer executor and spooling ====

  // ==== the item interface of local clients (items.hpp) ====
  // -- client changes --
  // Each journals one change (operation, item and change feed in one transaction), emits and
  // wakes the executor lane; none talks to the service. The op id must be a UUID and is used as
  // sent; a known op id answers its stored result and changes nothing. A create or modify copies
  // its source into the spool first (blocking: call them on a blocking pool): `source_path` is
  // resolved once to its canonical form, and exactly that file is checked and copied.
  Result<Item> create(const Create& request);  // provisional id "local:{op_id}"
  Result<Item> modify(const Modify& request);
  Result<void> delete_item(const Delete& request);
  // Api "op_in_progress" (409) while the key is claimed.
  Result<Claim> claim(std::string key);
  // Validates a client's modify against the database without changing anything. The caller
  // holds the store lock.
  static Result<std::pair<Item, Record>> check_modify(Store& store, const Modify& request);
  // The journaling steps shared with the mirrored folders' passes. The caller holds the store
  // lock and an open transaction, commits it afterwards and lets it roll back on an error;
  // these steps open, lock and commit nothing. `origin` names the mirrored folder that queues
  // the change (none for a client), `priority` orders the queue (0 first). A modify's `base`
  // gives the revision the change was made against (else the stored node's). A create's
  // `parents`, kept by a caller that queues many creates in one transaction, remembers the
  // parents found to be folders (asked id → resolved id); the caller empties it whenever it
  // queues a change that could move, hide or alter one of them.
  using CheckedParents = std::map<std::string, std::string, std::less<>>;
  static Result<std::pair<Item, Operation>> enqueue_create(Store& store, const Create& request,
                                                           const Spooled* spooled,
                                                           const std::optional<std::string>& origin,
                                                           std::uint8_t priority,
                                                           CheckedParents* parents = nullptr);
  // A create made ready for the store without it: its node, item and operation for a parent
  // resolved as `parent`, and the texts of their rows. Made before the store lock is taken, so
  // that enqueue_made_create holds it only for the parent's check and the statements.
  struct MadeCreate {
    std::string parent;  // the resolved parent it was made for
    Node node;
    Item item;
    Operation op;
    std::string remote_text, item_text, payload, result_text;
  };
  static Result<MadeCreate> make_create(const Create& request, std::string parent,
                                        const Spooled* spooled,
                                        const std::optional<std::string>& origin,
                                        std::uint8_t priority);
  // enqueue_create of a create made by make_create, with the same arguments, for the parent
  // the request names (resolved through no alias): it writes exactly what enqueue_create writes,
  // remaking it when the parent resolves otherwise.
  static Result<void> enqueue_made_create(Store& store, const Create& request,
                                          const MadeCreate& made, const Spooled* spooled,
                                          const std::optional<std::string>& origin,
                                          std::uint8_t priority, CheckedParents* parents);
  // A create for enqueue_made_creates: enqueue_made_create's arguments.
  struct MadeRun {
    const Create* request;
    const MadeCreate* made;
    const Spooled* spooled;
  };
  // enqueue_made_create of each create in turn, the rows of consecutive creates written with
  // statements of many rows: the rows written are those enqueue_made_create writes for each in
  // turn. A refusal ends it with the creates before it written; a failure of the database
  // leaves the transaction to be rolled back.
  static Result<void> enqueue_made_creates(Store& store, std::span<const MadeRun> creates,
                                           const std::optional<std::string>& origin,
                                           std::uint8_t priority, CheckedParents* parents);
  static Result<std::pair<Item, Operation>> enqueue_modify(Store& store, const Modify& request,
                                                           const Spooled* spooled, const Node* base,
                                                           const std::optional<std::string>& origin,
                                                           std::uint8_t priority);
  // `planned_below`: of a folder, the nodes below it that its deletion was planned to take
  // with it (the executor refuses the deletion when the service holds any other there).
  static Result<Operation> enqueue_delete(Store& store, const Delete& request,
                                          const std::optional<std::string>& origin,
                                          std::uint8_t priority,
                                          const std::vector<std::string>* planned_below = nullptr);
  // Where tests act between a client source's check and its copy.
  engine::SpoolProbes client_spool_probes;

  // -- queries and pins --
  Result<Item> item(std::string_view id);  // not_found for items hidden from clients
  Result<std::vector<std::optional<Item>>> items(const std::vector<std::string>& ids);
  Result<ListPage> list(std::string_view parent, std::optional<std::string_view> page);
  Result<LocalChanges> changes(std::string_view anchor);
  Result<std::string> web_url(std::string_view id);
  // Pins or unpins, emits, and wakes every loop (the hydration lane fetches a new pin).
  Result<void> pin(std::string_view id, bool pinned);
  // The pinned items in id order; pinned ids that are gone are left out.
  Result<std::vector<Item>> pins();

  // -- fetch, exports and range reads --
  // Hydrates the file and copies it into a new private file (0600) of the exports directory;
  // Api "version_conflict" (409) when its content version is no longer `content_version`.
  asio::awaitable<Result<FetchResult>> fetch(std::string id, std::uint64_t content_version);
  // At most `length` bytes from `offset`: from the spooled copy of a pending change, else from
  // the cached or the remote head revision (at most 8 MiB then).
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_content(
      std::string id, std::uint64_t offset, std::uint64_t length,
      std::optional<std::uint64_t> content_version);
  // Bytes of one revision: from the content cache, else from the service (one new link after a
  // refused one).
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_range(std::string node_id,
                                                                std::string revision_id,
                                                                std::uint64_t offset,
                                                                std::uint64_t length);

  // -- thumbnails --
  // The path of the head revision's thumbnail in the thumbs directory, downloaded when missing
  // (one download per thumbnail at a time, a few at once, each within a time limit).
  asio::awaitable<Result<std::filesystem::path>> thumbnail(std::string id);
  // Asks the service for the node's thumbnail address, fetches it into `target` and removes
  // the node's other thumbnails.
  asio::awaitable<Result<void>> download_thumbnail(std::string node_id, std::string revision_id,
                                                   std::string node_key,
                                                   std::filesystem::path target);
  engine::Thumbnails& thumbnails() { return *thumbnails_; }
  // Replaces the thumbnail state with one of other limits (tests, before any request).
  void set_thumbnail_limits(engine::ThumbnailLimits limits);
  // ==== end of the item interface ====

  // ---- fields other parts of the engine work with ----
  const EngineConfig& config() const { return config_; }
  const std::shared_ptr<DriveApi>& api() const { return api_; }
  const std::filesystem::path& space_dir() const { return space_dir_; }
  std::filesystem::path spool_dir() const { return space_dir_ / "spool"; }
  std::filesystem::path cache_dir() const { return space_dir_ / "cache"; }
  std::filesystem::path exports_dir() const { return space_dir_ / "exports"; }
  std::filesystem::path thumbs_dir() const { return space_dir_ / "thumbs"; }
  Meter& meter() const { return *meter_; }
  const std::shared_ptr<Meter>& meter_handle() const { return meter_; }

  async::AsyncMutex sync_lock;     // one remote sync at a time
  async::AsyncMutex write_lock;    // store updates that must not interleave with remote pages
  async::AsyncMutex hydrate_lock;  // one hydration at a time
  async::AsyncMutex folders_lock;  // around folder records

  async::Wake main_wake;
  async::Wake executor_wake;   // lane 0
  async::Wake hydration_wake;  // lane 1
  async::Wake folder_wake;
  // Notified after each commit that the executor's planning may read from the committed state;
  // each run listens for itself, so that two runs at once both see every commit.
  const std::shared_ptr<async::Notify> queue_published = std::make_shared<async::Notify>();

  std::atomic<std::uint64_t> local_change_count{0};  // raised by folder watchers
  // How folder watchers reach the engine: through this relay, which the engine's end clears,
  // never through the engine itself, so that the engine never ends on a watcher's thread (its
  // end ends the watches, which join their threads).
  struct WatchRelay {
    explicit WatchRelay(Engine* e) : engine(e) {}
    std::mutex mu;
    Engine* engine;  // none once the engine ends
  };
  const std::shared_ptr<WatchRelay> watch_relay = std::make_shared<WatchRelay>(this);
  std::atomic<bool> remote_changed{true};            // a change page or snapshot brought nodes
  // True from the start of a run until a sync of that run completes: the stored drive may lack
  // what changed at the service while the agent was stopped. The folder loop syncs before its
  // passes while it is set, and a pass of that time (the sync failed) carries no deletion to
  // the service: an item that looks unchanged may have been edited there.
  std::atomic<bool> pull_owed{false};

  // The mirrored folders' per-engine state kept in memory: when each folder's last report to
  // the service started (by folder id), and the running watcher of each folder (by folder id;
  // dropping one ends its watch). Each lock is held only for one lookup or change.
  struct FolderReports {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> started;
  } folder_reports;
  struct FolderWatchers {
    std::mutex mu;
    std::map<std::string, TreeWatch, std::less<>> watches;
  } folder_watchers;
  // The failure last logged for each folder whose passes fail (by folder id), so that one that
  // repeats is logged once; a pass that succeeds drops its folder's.
  struct FolderFailures {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> logged;
  } folder_failures;
  // What the folders keep in memory of each folder between its passes (by folder id). Kept in
  // memory only, so an engine opens with none; the lock is held only for one lookup or change.
  struct FolderMemos {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<engine::FolderMemo>, std::less<>> by_folder;
  } folder_memos;
  // The text of every mirrored folder's record as last committed (by folder id), so that the
  // folder list is answered from memory, whatever holds the store meanwhile. Filled while the
  // engine opens with its folders and kept by every write and deletion of a record; until it
  // is filled (`loaded` false) the list is read from the store. The lock is held only for one
  // lookup or change.
  struct FolderShown {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> records;
  } folder_shown;

  // Operation ids taken by running executor jobs, and operation ids claimed by client changes
  // (two separate sets).
  struct Claims {
    std::mutex mu;
    engine::transfer::IdSet in_flight;
    std::set<std::string> client;
  } claims;

  // The executor's batches' saves and finishes, each kind served by shared transactions.
  engine::StoreGroup batch_saves;
  engine::StoreGroup batch_finishes;

 private:
  Engine(EngineConfig config, std::shared_ptr<DriveApi> api, Store store,
         std::optional<Store> status_reads, std::optional<Store> planning_reads,
         std::optional<Store> query_reads, std::filesystem::path space_dir);
  // snapshot (false) or rewind (true).
  asio::awaitable<Result<void>> relist(bool rewound);

  EngineConfig config_;
  mutable std::shared_mutex device_kind_mu_;
  DeviceKind device_kind_;
  std::mutex store_mu_;
  Store store_;
  // Statuses are read one at a time (status_mu_, taken before the store lock): the pending
  // rows' counts they keep, and the reader of the committed state they read on beside the
  // store's writers (none without a write-ahead log). Closed before the store.
  std::mutex status_mu_;
  QueueSummary status_summary_;
  std::optional<Store> status_reads_;
  std::unique_ptr<CommittedReads> planning_reads_;  // closed before the store
  std::unique_ptr<CommittedReads> query_reads_;     // closed before the store
  // The ids hidden from the item interface as last committed, for query_db's reader.
  std::mutex hidden_mu_;
  std::vector<std::string> hidden_committed_;
  std::shared_ptr<DriveApi> api_;
  async::Broadcast<Event> events_;
  std::mutex event_mu_;  // the last anchor sent
  std::string last_anchor_;
  std::mutex error_log_mu_;  // the failure set_error logged last
  std::string error_logged_;
  std::atomic<std::uint64_t> budget_;
  std::filesystem::path space_dir_;
  std::shared_ptr<Meter> meter_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> pause_switches_{0};
  std::unique_ptr<engine::Thumbnails> thumbnails_;
  engine::SpoolRemovals spool_removals_;
};

namespace engine {
// What the spool sweep of an engine's open did.
struct SpoolSweep {
  std::size_t removed = 0;  // copies no pending operation uses
  std::size_t kept = 0;     // copies moved aside because the database is new
  std::optional<std::filesystem::path> kept_in;
};
// Removes every regular file of the spool directory that no pending operation of the store
// may read. When the store was created at this open, every file is moved instead into the new
// subdirectory "kept-<generation>", which later sweeps leave alone. Io errors stop the sweep
// (files already handled stay handled).
Result<SpoolSweep> sweep_spool(Store& store, const std::filesystem::path& spool_dir);

// Removes every regular file of `dir` at least `max_age` old (by modification time; a time in
// the future counts as old). Entries that cannot be read or removed are skipped; fails only when
// the directory cannot be listed.
Result<void> sweep_exports(const std::filesystem::path& dir, std::chrono::seconds max_age);
}  // namespace engine

}  // namespace noreth
