#pragma once
// The state database of one drive space: the mirror of the remote tree, the change log that
// local clients page through, the queue of local changes, pins, the content-cache index, the
// aliases of temporary ids and the tables of the mirrored folders.
//
// File format (created on open, never migrated; only what is missing is added):
//   meta(key TEXT PRIMARY KEY, value)              identity, generation, cursor, state, ...
//   nodes(id, parent, remote, item, dirty, visible) remote = Node JSON, item = Item JSON
//   changes(seq AUTOINCREMENT, id)                  one row per write of a nodes row
//   operations(seq, op_id UNIQUE, node_id, payload, result, pending, error)
//   pins(id), cache(key, node_id, revision, path, size, used, dirty), aliases(local, remote)
//   folder_roots, folder_baseline, folder_effects   the mirrored folders' records
//   folder_models                                   what their passes left known
//   folder_placed                                   downloads put in place, not agreed yet
// See kSchema in store_open.cpp for the exact declarations and indexes.
//
// All methods run on the calling thread under the engine's store lock. Methods that must land
// as one unit run in one deferred transaction and leave nothing behind when they fail; the
// others run statement by statement and join the caller's transaction when one is open.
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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/item.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/records/operation.hpp"
#include "agent/core/records/replies.hpp"
#include "agent/core/store/sqlite.hpp"
#include "base/time.hpp"

namespace noreth {

// Whether the account's role on a node lets it change the node: no role, "manager", "editor".
bool role_can_write(const std::optional<std::string>& role);

// One nodes row read back.
struct Record {
  Node remote;
  Item item;
  bool dirty = false;
  bool visible = false;

  friend bool operator==(const Record&, const Record&) = default;
};

// The planning summary of one pending operation, computed by SQLite from the stored payload.
struct OpMeta {
  std::int64_t seq = 0;
  std::string op_id;
  std::string node_id;
  std::string parent;                 // the item's parent; empty when absent
  std::string action;                 // empty when absent
  std::string kind;                   // the item's kind; empty when absent
  std::string name;                   // the item's name; empty when absent
  std::uint64_t size = 0;             // the item's size; 0 when absent or negative
  std::optional<std::string> origin;  // the mirrored folder that queued it
  std::uint8_t priority = 0;          // clamped to 0..255
  bool fresh = false;                 // nothing of it has been tried yet
  bool spooled = false;               // a spooled copy of the content exists
  bool committed = false;             // the service already holds the content

  friend bool operator==(const OpMeta&, const OpMeta&) = default;
};

// Where a reader of the queue's changes stands (Store::pending_changes). A default cursor has
// read nothing yet.
struct QueueCursor {
  std::uint64_t epoch = 0;
  std::uint64_t position = 0;
  friend bool operator==(const QueueCursor&, const QueueCursor&) = default;
};

// What changed in the pending queue since a cursor.
struct QueueChanges {
  // Everything: `changed` holds every pending operation (in queue order) and the reader
  // starts over from it. Otherwise `changed` holds the operations that became pending or
  // whose summary may have changed, and `gone` the queue positions that are no longer pending.
  bool reload = false;
  std::vector<OpMeta> changed;
  std::vector<std::int64_t> gone;
  QueueCursor cursor;  // for the next call
};

namespace detail {
struct QueueLog;

// The note a store leaves beside its file when it closes cleanly (every connection closed, the
// log folded into the file): the file's size, its BLAKE3 digest and when its structure was last
// checked whole. An open that finds the file byte for byte as noted, with no log beside it,
// skips the structure check (the hash still reads every byte); any other file is checked whole.
class Seal {
 public:
  Seal() = default;
  Seal(std::filesystem::path db, std::int64_t checked_ms)
      : db_(std::move(db)), checked_ms_(checked_ms) {}
  Seal(Seal&& other) noexcept : db_(std::exchange(other.db_, {})), checked_ms_(other.checked_ms_) {}
  // The file this one was to seal is left unsealed: its next open checks it whole.
  Seal& operator=(Seal&& other) noexcept {
    db_ = std::exchange(other.db_, {});
    checked_ms_ = other.checked_ms_;
    return *this;
  }
  ~Seal();

 private:
  std::filesystem::path db_;  // empty: nothing to seal
  std::int64_t checked_ms_ = 0;
};
}  // namespace detail

class Store;

// The pending rows as a status counts them (Store::status), kept up to date from the queue
// positions written since it was last brought up to date: by queue position, whether the row
// carries an upload id and its error code.
struct QueueSummary {
  QueueCursor cursor;
  std::unordered_map<std::int64_t, std::pair<bool, std::optional<std::string>>> rows;
  std::uint64_t uploading = 0;
  std::map<std::string, std::uint64_t> errors;  // code -> pending rows that carry it

  void erase(std::int64_t seq);
  void put(std::int64_t seq, bool up, std::optional<std::string> error);
};

// Answers true for a queue position whose state the reader already knows (it wrote it itself).
using QueueKnown = std::function<bool(std::int64_t seq)>;

// The positions of the pending queue written on one store's connection, read without the
// store lock (the log has a lock of its own): a reader that knows what it wrote itself learns
// whether anything else changed the queue without waiting for the store.
class QueueFeed {
 public:
  explicit QueueFeed(std::shared_ptr<const detail::QueueLog> log) : log_(std::move(log)) {}
  // The cursor past every position written since `since` when `known` answers true for each
  // of them; none when something else was written, or the reader must read everything again
  // (ask Store::pending_changes then). Writes of other connections are not seen here: only
  // pending_changes and notice_other_writers notice them.
  std::optional<QueueCursor> past_known(const QueueCursor& since, const QueueKnown& known) const;
  // What Store::pending_changes answers, as far as the writes since `since` are committed, read
  // without the store lock on `reads` (a reader of the store's file, see Store::open_reader,
  // used by nothing else meanwhile): the summaries it reads are those committed when it reads,
  // at least as new as every committed write before the call. Writes still in a transaction
  // are left to a later call. Writes of other connections are noticed as by past_known.
  Result<QueueChanges> committed_changes(Store& reads, const QueueCursor& since,
                                         const QueueKnown& known = {},
                                         std::span<const std::int64_t> also = {}) const;
  // What Store::status answers with `summary`, read on `reads` in the same way, without the
  // store lock (the summary's cursor moves only as far as the log is published).
  Result<SpaceStatus> committed_status(Store& reads, std::string_view id, std::string_view name,
                                       QueueSummary& summary) const;

 private:
  std::shared_ptr<const detail::QueueLog> log_;
};

// A queued operation read back with its queue state.
struct QueuedOperation {
  Operation operation;
  bool pending = false;
  std::optional<std::string> error;  // client code of the last failed attempt
};

// A finished operation and the node the service committed (none after a delete).
using Finished = std::pair<Operation, std::optional<Node>>;

struct CommittedReads;

class Store {
  // First: written once every connection below has closed.
  detail::Seal seal_;

 public:
  using Clock = state::Clock;

  // Opens (creating when missing) the database at `path`, bound to one account and space.
  // The whole file is checked first (read once in order and hashed, then its structure checked
  // unless it is byte for byte as its last clean close sealed it, see detail::Seal): a damaged
  // one is a Database error that names the file, and it is left as it is. Invalid "Database belongs
  // to another account/space" when the file is bound to others. `clock` gives the use times of the
  // content-cache index.
  static Result<Store> open(const std::filesystem::path& path, std::string_view account,
                            std::string_view space, Clock clock = std::chrono::system_clock::now);

  // Reads of the last committed state on a connection of their own (see CommittedReads),
  // usable from any thread without the store lock; none when the file keeps no write-ahead
  // log. Set by `open`, never changed.
  CommittedReads* committed_reads() const { return committed_reads_.get(); }

  // Whether this open checked the file's structure whole (it was not as a clean close left it,
  // or its last whole check is older than kWholeCheckEvery).
  bool checked_whole() const { return checked_whole_; }
  // How long a file that closed cleanly each time may go without a whole check.
  static constexpr std::chrono::hours kWholeCheckEvery{24 * 7};

  // Whether this open bound the file to its account and space: the file was missing or empty
  // (or left by a first open that stopped early), so it knows no earlier state.
  bool created() const { return created_; }

  // The generation id of this file (UUID v4 text), made at its first open; every anchor
  // carries it.
  const std::string& generation() const { return generation_; }

  // Item ids whose subtrees the item interface does not show; the engine fills it.
  std::vector<std::string> provider_hidden;
  // The connection; the engine runs statements and transactions of its own on it.
  sqlite::Connection conn;

  // ---- meta ----
  Result<std::optional<std::string>> meta(std::string_view key);
  Result<void> set_meta(std::string_view key, std::string_view value);

  // ---- nodes, aliases and the change log ----
  // Applies one remote node: shortcuts are skipped, trashed nodes hide their subtree (and are
  // kept as the remote record of a row that a pending deletion hides already), older
  // versions are ignored (unless `any_version`: the service went back to an earlier state, so
  // what it lists now holds whatever its version), a dirty row keeps its item, an unchanged
  // row logs nothing.
  Result<void> put_remote(const Node& node, bool any_version = false);
  // Writes a node's item and flags and logs a change (also when no row has the id).
  Result<void> set_item(const Item& item, bool dirty, bool visible);
  // Stores the row of a node no row nor alias has the id of yet, with `item` as its item, dirty
  // and visible, and logs it as put_remote followed by set_item would. False, with nothing
  // written, when the id is known already: the caller then takes that general way.
  Result<bool> put_new(const Node& node, const Item& item);
  // put_new with the texts of the node and of the item made already (node.to_text(),
  // item.to_text()), so that none of that work is done under the store lock.
  Result<bool> put_new(std::string_view id, std::string_view parent, std::string_view remote_text,
                       std::string_view item_text);
  // The texts of a new row, for put_new_many.
  struct NewRow {
    std::string_view id, parent, remote_text, item_text;
  };
  // put_new of every row, in order, with statements of many rows each: exactly the rows and
  // changes put_new writes for each in turn. False, with nothing written, when an id is known
  // already or comes twice: the caller then takes put_new's way for each.
  // The statements are OR FAIL, so that SQLite keeps no statement journal for them (a copy of
  // every page a statement changes, taken to undo a statement of many rows alone): a failure
  // may leave the rows written before it, and the caller rolls the transaction back whole.
  Result<bool> put_new_many(std::span<const NewRow> rows);
  // Hides the id and every row below it; dirty rows show "access_lost_local_copy_retained".
  Result<void> hide_subtree(std::string_view id);
  // Hides what the service trashed or took away with the id: as hide_subtree, but a node that
  // only a queued move of this device places below the id stays as it is, with what lies below
  // it: the service still has it where it was, and the move will be refused.
  Result<void> hide_gone(std::string_view id);
  // Logs a change for the id and every row below it without writing any row.
  Result<void> touch_subtree(std::string_view id);
  Result<void> changed(std::string_view id);
  // Applies a set of nodes that is complete for `scope` (the whole space when none), in one
  // transaction: stored rows that are missing are hidden with their subtrees (dirty "local:"
  // rows excepted), every node is applied, and `cursor` is stored when given.
  Result<void> reconcile(const std::vector<Node>& nodes, std::optional<std::string_view> scope,
                         std::optional<std::string_view> cursor);
  // The same inside the caller's transaction, with put_remote's `any_version`; with it, the
  // rows left out of the listing also forget their version.
  Result<void> reconcile_in(const std::vector<Node>& nodes, std::optional<std::string_view> scope,
                            std::optional<std::string_view> cursor, bool any_version);
  // The row of the id (through its alias), or none.
  Result<std::optional<Record>> record(std::string_view id);
  Result<std::vector<Record>> all();
  // The id first, then every row below it, hidden ones included.
  Result<std::vector<std::string>> subtree(std::string_view id);
  // subtree as the service has it: the walk does not enter a node of the service (no "local:"
  // id) that lies below only by a queued move, its stored remote parent being another.
  Result<std::vector<std::string>> subtree_at_service(std::string_view id);
  // The visible nodes of the subtree, descending through visible rows only.
  Result<std::map<std::string, Node>> visible_subtree(std::string_view id);
  // The same nodes handed to `take` one at a time, in no particular order, none of them kept.
  Result<void> visible_subtree_each(std::string_view id,
                                    const std::function<void(const Node&)>& take);
  // The ids of the visible rows below the hidden row `id` (none while it is visible), found
  // through hidden rows too: nodes shown again below a folder that stays hidden, which
  // visible_subtree does not reach.
  Result<std::vector<std::string>> visible_below_hidden(std::string_view id);
  // The server id that replaced a temporary id, or the id itself.
  Result<std::string> resolve(std::string_view id);
  // Visible top-level nodes of the given device.
  Result<std::vector<std::string>> device_roots(std::string_view device);
  // At most `limit` visible files with a head revision (every one when negative).
  Result<std::vector<Node>> some_files(std::int64_t limit);
  // The generation of the nodes table: raised by every write of a nodes row on this connection,
  // whatever statement made it (the connection's update hook counts them), rolled back or not,
  // and at the first reading after another connection committed anything. Two equal readings:
  // no nodes row changed in between.
  Result<std::uint64_t> node_generation();

  // ---- change feed and item views ----
  Result<std::string> anchor();
  // The changes after the anchor, 500 change rows at most; "" starts at the beginning.
  Result<LocalChanges> changes(std::string_view anchor);
  // One visible item (with the synthetic "root" and "trash"), pinned and can_write filled in.
  Result<Item> item(std::string_view id);
  // `item`, but not_found for an item hidden from the item interface.
  Result<Item> provider_item(std::string_view id);
  // One answer per id (at most 1000), none for an absent, invisible or hidden item.
  Result<std::vector<std::optional<Item>>> items(const std::vector<std::string>& ids);
  // A page of 1000 visible children in id order ("working_set": every visible item).
  Result<ListPage> list(std::string_view parent, std::optional<std::string_view> page);
  // Whether the id or one of its ancestors is pinned.
  Result<bool> pinned(std::string_view id);

  // ---- operation queue ----
  Result<void> enqueue(const Operation& op, const nlohmann::json& result);
  // enqueue with an item as the result, stored as the text of `result.to_value()`.
  Result<void> enqueue_item(const Operation& op, const Item& result);
  // The result text enqueue_item stores for `result`.
  static Result<std::string> item_result_text(const Item& result);
  // The queue's row of a new operation with its payload (op.to_text()) and result texts made
  // already.
  Result<void> enqueue_texts(const Operation& op, std::string_view payload,
                             std::string_view result_text);
  // The texts of a new operation's row, for enqueue_texts_many.
  struct OperationTexts {
    std::string_view op_id, node_id, payload, result_text;
  };
  // enqueue_texts of every operation, in order, with statements of many rows each.
  Result<void> enqueue_texts_many(std::span<const OperationTexts> ops);
  Result<std::optional<QueuedOperation>> operation(std::string_view op_id);
  Result<std::optional<nlohmann::json>> operation_result(std::string_view op_id);
  Result<void> save_operation(const Operation& op);
  // save_operation with the operation's text made beforehand (Operation::to_text). `seq`, when
  // not 0, is the row's position as read before (pending_operations): the row is then reached
  // by it, which costs less than a look-up by op_id, and only when it still holds `op_id`.
  Result<void> save_operation_text(const std::string& op_id, const std::string& node_id,
                                   const std::string& payload, std::int64_t seq = 0);
  // Every operation of the list saved, in one transaction.
  Result<void> save_operations(const std::vector<Operation>& ops);
  // The pending operations among `op_ids` (in that order; the others left out), their node id
  // and their item's parent resolved through the aliases. With `seqs`, each one's row position
  // too, in the same order.
  Result<std::vector<Operation>> pending_operations(const std::vector<std::string>& op_ids,
                                                    std::vector<std::int64_t>* seqs = nullptr);
  Result<std::vector<OpMeta>> pending_meta();
  // The changes of the pending queue since `since`: the summaries of the operations written
  // since then (read again from their rows), or, when the reader is too far behind, when
  // another connection wrote the database or a transaction was rolled back, every pending
  // operation. Every write of the `operations` table on this connection is seen, whichever
  // statement made it, so a reader that applies each answer holds the same list as
  // pending_meta; reading it costs what changed, not the length of the queue. Unless it reads
  // everything, it leaves out the positions `known` answers true for and reads those of `also`
  // as well.
  Result<QueueChanges> pending_changes(const QueueCursor& since, const QueueKnown& known = {},
                                       std::span<const std::int64_t> also = {});
  // A handle on the queue's positions written on this connection, for use without the store
  // lock; it stays valid after the store is gone.
  QueueFeed queue_feed() const;
  // Calls `f` (on the writing thread) whenever the queue's positions written so far are
  // published to QueueFeed::committed_changes. Set before the store is shared.
  void on_queue_published(std::function<void()> f);
  // Looks whether another connection committed since pending_changes (or this) last looked:
  // when so, readers of the queue's changes must read everything again, and the feed's
  // past_known answers none until they have. For a reader that only needs to notice other
  // writers now and then, this costs no reading of the queue.
  Result<void> notice_other_writers();
  Result<std::vector<Operation>> pending_for_node(std::string_view node_id);
  // Pending operations acting on the id or whose item's parent is the id, each once.
  Result<std::vector<Operation>> pending_referencing(std::string_view id);
  Result<std::optional<std::string>> local_spool(std::string_view node_id);
  // The status of the space without its transfer fields.
  Result<SpaceStatus> status(std::string_view id, std::string_view name);
  // The same, its pending rows counted in `summary`, which it brings up to date from the rows
  // written since (so a status costs what changed in the queue). With `reads` (a reader of
  // this store's file, see open_reader, used by nothing else meanwhile), the caller holds the
  // store lock on entry and this holds it only to take the positions written and begin the
  // reader's read: it calls `let_go` then, and reads the rows and the rest on the reader. It
  // reads as a status read whole under the lock would have read then.
  Result<SpaceStatus> status(std::string_view id, std::string_view name, QueueSummary& summary,
                             Store* reads, const std::function<void()>& let_go);
  // A reader of the last committed state of this store's file on a connection of its own, for
  // one user at a time (its writing methods fail); none when the file keeps no write-ahead log.
  Result<std::optional<Store>> open_reader();

  // ---- finishing operations (each call is one transaction) ----
  Result<void> finish(const Operation& op, const std::optional<Node>& node);
  // All or nothing: every operation of the list is finished, or none.
  Result<void> finish_many(const std::vector<Finished>& finished);
  // Records the client code of a failed attempt on the operation and its item.
  Result<void> failed(const Operation& op, const Error& error);

  // ---- several writers' work in one transaction ----
  // A writer's share of a transaction: statements only, no transaction of its own.
  using Part = std::function<Result<void>(Store&)>;
  // Runs every part in one write transaction, each but the transaction's first under a
  // savepoint of its own (the first is undone by the transaction's rollback), and answers
  // each part's outcome in order, as a transaction of its own would have ended: a part that
  // fails is rolled back alone and answers its error; the others are committed together, and
  // a failed commit is the outcome of each of them. When a failure ends the whole transaction
  // (SQLite rolls everything back on some errors), the parts that had succeeded run again in
  // a new one.
  std::vector<Result<void>> together(const std::vector<Part>& parts);
  // The texts a finish writes of its node (node.to_text(), Item::from(node).to_text()), made
  // before the store is taken so that finishing does not make them under the lock.
  struct NodeTexts {
    std::string remote, item;
    static NodeTexts of(const Node& node);
  };
  // finish_many's statements, within a transaction the caller holds. `seqs` holds the row
  // positions, as read before, of the first `seqs.size()` finished operations, each or 0 (see
  // save_operation_text); the others are reached by op_id. `texts`, when given, holds the
  // NodeTexts::of the first `texts.size()` finished nodes (anything for one without a node).
  Result<void> finish_many_in(const std::vector<Finished>& finished,
                              std::span<const std::int64_t> seqs = {},
                              std::span<const NodeTexts> texts = {});

  // ---- pins and the content-cache index ----
  // Pins or unpins the item (stored under the id the item has now, aliases followed).
  Result<void> pin(std::string_view id, bool pin);
  Result<std::vector<std::string>> pin_ids();
  Result<std::vector<std::string>> pinned_files();
  // Records a cached file; the path is kept byte for byte.
  Result<void> cache_insert(std::string_view key, std::string_view node_id,
                            std::string_view revision, const std::filesystem::path& path,
                            std::uint64_t size);
  Result<std::optional<std::filesystem::path>> cache_path(std::string_view node_id,
                                                          std::string_view revision);
  // Evicts clean cached contents, least recently used first, down to the budget; with `prune`
  // every row is examined and contents of hidden or unknown nodes go too. Returns the bytes left.
  Result<std::uint64_t> evict(std::uint64_t budget, bool prune);
  // Removes every clean cached content, pinned ones too. Returns the bytes removed.
  Result<std::uint64_t> purge_clean();
  Result<std::uint64_t> cache_bytes();

 private:
  // A stored item text and the role of its remote node.
  using StoredRow = std::pair<std::string, std::optional<std::string>>;

  Store(sqlite::Connection c, std::string generation, bool created, Clock clock,
        std::shared_ptr<detail::QueueLog> queue_log,
        std::shared_ptr<std::atomic<std::uint64_t>> node_writes)
      : conn(std::move(c)),
        generation_(std::move(generation)),
        created_(created),
        clock_(std::move(clock)),
        queue_log_(std::move(queue_log)),
        node_writes_(std::move(node_writes)) {}

  // Hides each row of `ids` that is visible (hide_subtree's step for one row).
  Result<void> hide_rows(const std::vector<std::string>& ids);

  // `open` without the file named in its database errors.
  static Result<Store> open_file(const std::filesystem::path& path, std::string_view account,
                                 std::string_view space, Clock clock);

  // The queue positions written since a cursor (each once, ascending), or `reload` when the
  // reader must read everything again.
  struct Touched {
    bool reload = false;
    std::vector<std::int64_t> seqs;
    QueueCursor cursor;
  };
  Result<Touched> touched_since(const QueueCursor& since);

  Result<void> finish_in(const Operation& op, const std::optional<Node>& node, std::int64_t seq = 0,
                         const NodeTexts* texts = nullptr);
  // Writes the rows held back (the changes in the order logged) and holds none from then on.
  Result<void> write_held();
  // The row put_remote decides on, found through the id's alias as resolve() finds it (the
  // stored texts as they are), and whether a pending delete of the id hides it.
  struct RemoteRow {
    struct Stored {
      std::string id;  // the row's own id (the node's, or the one its alias names)
      std::int64_t rowid = 0;
      std::uint64_t version = 0;  // of the stored remote node
      std::string parent;
      std::string remote;
      std::string item;
      bool dirty = false;
      bool visible = false;
    };
    std::optional<Stored> stored;
    bool pending_delete = false;
    std::string resolved;  // the id resolve() answers
  };
  Result<RemoteRow> remote_row(std::string_view id);
  // What refers to an id a finish replaces: rows below it; queued operations of it or below
  // it; a pin. And whether operations of the id that replaces it are queued.
  struct References {
    bool children = false;
    bool queued = false;
    bool pinned = false;
    bool queued_for_id = false;
    bool any() const { return children || queued || pinned || queued_for_id; }
  };
  // remote_row of `id`, and in the same statement the references to `refs_of`.
  Result<RemoteRow> remote_row(std::string_view id, std::string_view refs_of, References& refs);
  // The remote row the current row of a remote_row statement holds.
  static Result<RemoteRow> read_remote_row(const sqlite::Statement& st);
  // put_remote on `read`, the row already read for the node's id, when given, with the node's
  // texts when made already.
  Result<void> put_remote(const Node& node, bool any_version, const RemoteRow* read,
                          const NodeTexts* texts = nullptr);
  // put_remote's step for a trashed node whose row a pending deletion hides (`read`): hiding it
  // again says nothing, so the trashed node becomes its remote record (unless that holds a
  // later version). A deletion given up later, refused for a change made at the service before
  // the trash, then leaves the node hidden (cancel_in reads the trash there) instead of showing
  // it again as last pulled: the feed tells of the trash only once, and the node stayed shown
  // while the service no longer had it.
  Result<void> keep_trash_under_deletion(const Node& node, const RemoteRow& read,
                                         const NodeTexts* texts);
  // put_remote's writing half for a node that is no shortcut nor trashed, on the row read for
  // its id, whatever the versions.
  Result<void> put_remote_on(const Node& node, const RemoteRow& read,
                             const NodeTexts* texts = nullptr);
  // The queue's row of a new operation with its payload and result texts.
  Result<void> insert_operation(const Operation& op, std::string_view payload,
                                std::string_view result_text);
  // The row with exactly this id (no alias lookup), or none.
  Result<std::optional<Record>> row(std::string_view id);
  Result<std::vector<Item>> project(const std::vector<StoredRow>& rows);
  Result<bool> is_provider_hidden(std::string_view id);
  Result<std::set<std::string>> hidden_among(const std::vector<std::string>& ids);
  Result<std::optional<std::string>> parent_of(std::string_view id);
  Result<std::vector<StoredRow>> read_rows(sqlite::Statement& st);
  std::int64_t now_ms() const;

  std::string generation_;
  bool created_ = false;
  bool checked_whole_ = true;
  Clock clock_;
  std::shared_ptr<detail::QueueLog> queue_log_;  // the queue positions written, in order
  std::shared_ptr<std::atomic<std::uint64_t>> node_writes_;  // raised by every nodes row write
  std::optional<std::int64_t> data_version_;                 // at the last node_generation reading
  // Rows a finish of many operations writes at its end, by statements of many rows, instead of
  // one statement each: the changes `changed` logs (in order; nothing in between reads the
  // change log), and the alias and hidden row of each finished new file whose committed node
  // needs no look-up of temporary ids (nothing in between reads those rows then). Written
  // before the next statement that logs changes otherwise, and before a finish that may read
  // them.
  struct HeldRows {
    std::vector<std::string> changes;
    std::vector<std::pair<std::string, std::string>> aliases;  // temporary id, committed id
    std::vector<std::string> hidden;                            // the temporary rows
  };
  HeldRows* held_ = nullptr;
  // Last: its connection is closed before `conn`, which as the last one ends the log.
  std::shared_ptr<CommittedReads> committed_reads_;

  // A reader of the last committed state of the file `conn` has open, when it is in WAL mode.
  static Result<std::optional<Store>> open_reader(sqlite::Connection& conn,
                                                  const std::string& generation,
                                                  const Clock& clock);
};

// A Store on a second, read-only connection to the file, behind a lock of its own. Under WAL a
// read sees every transaction committed before it began and none still open, and never waits
// for the store's writer nor its lock: it suits reads that must see the last committed state
// and nothing else (outside any transaction of their caller). Its writing methods fail.
struct CommittedReads {
  std::mutex mu;
  Store store;
};

}  // namespace noreth
