/*
 * Carries out what happens to a mirrored folder after it was added, and withdraws the operations
 * it queued. The folder operations share one path: take the folders lock, load the record, change
 * it in memory, then store it, in most cases through `settle`, which also sends the folder's
 * event. Wakes come last, so that a woken loop finds the new state already stored. Removal saves
 * its intent first and then works from the service inwards to the local record and the watcher.
 * Cancelling uses the database alone, apart from deleting spooled copies.
 */
#include "agent/core/folders/lifecycle.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/registration.hpp"

namespace noreth::folders {

using nlohmann::json;

namespace {

// Matches on the `origin` inside the payload, so an operation queued without an origin is not
// selected: in SQL a missing value equals no folder id.
constexpr std::string_view kPendingOfFolder =
    "SELECT payload FROM operations WHERE pending=1 AND json_extract(payload,'$.origin')=?1 "
    "ORDER BY seq";
// Keeps the row and only ends its pending state, so the operation and its error can still be
// looked up by id afterwards.
constexpr std::string_view kCancel =
    "UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1";
constexpr std::string_view kClean = "UPDATE nodes SET dirty=0 WHERE id=?1";

bool has_problem(const Folder& folder, std::string_view code) {
  return std::any_of(folder.problems.begin(), folder.problems.end(),
                     [&](const FolderProblem& p) { return p.code == code; });
}

void drop_problems(Folder& folder, std::string_view code) {
  std::erase_if(folder.problems, [&](const FolderProblem& p) { return p.code == code; });
}

// Saves and announces a changed record; the folder as saved.
Result<Folder> settle(Engine& engine, const FolderRecord& record) {
  // The save comes first because a failed one returns here; no event then announces a state that
  // was not stored.
  NORETH_TRY(save_folder(engine, record));
  emit_folder(engine, record.folder);
  return record.folder;
}

// Clears the device-removed mark of every folder but `except` (in id order), after the device
// was registered again.
Result<void> reconnect_others(Engine& engine, std::string_view except) {
  for (const FolderRecord& listed : NORETH_TRY(folder_records(engine))) {
    // The caller still holds its own copy of this record and saves it afterwards. Settling it here
    // as well would send a second event for the same folder.
    if (listed.folder.id == except) continue;
    FolderRecord record = NORETH_TRY(folder_header(engine, listed.folder.id));
    drop_problems(record.folder, "device_removed");
    record.folder.state = "scanning";
    NORETH_TRY(settle(engine, record));
  }
  return {};
}

// Gives the folder new options, keeping its state and problems; wakes the folder loop.
Result<Folder> replace_options(Engine& engine, FolderRecord& record, FolderOptions options) {
  record.folder.options = std::move(options);
  Folder saved = NORETH_TRY(settle(engine, record));
  engine.folder_wake.notify();
  return saved;
}

enum class Answer : std::uint8_t { Restore, ConfirmDelete };

// Shared body of the two answers to a warning. They differ only in which approval is recorded; the
// token check, unpausing, saving and waking are the same.
asio::awaitable<Result<Folder>> answer_warning(Engine& engine, std::string id, std::string token,
                                               Answer answer) {
  auto locking = engine.folders_lock.lock();
  // The guard lives in the coroutine frame until the coroutine ends, so loading, checking and
  // saving happen under one hold of the lock.
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  // A warning that carries no token does not match even an empty `token`, because an unset
  // optional is unequal to every string.
  const bool pending = std::any_of(
      record.folder.problems.begin(), record.folder.problems.end(),
      [&](const FolderProblem& p) { return p.code == "mass_delete" && p.token == token; });
  if (!pending) co_return fail(mirrored::folder_error("delete_confirmation_expired"));
  // Setting one approval clears the other, so a record answered first with restore and then with
  // delete holds only the delete approval.
  if (answer == Answer::ConfirmDelete) {
    record.delete_approved = token;
    record.restore_approved.reset();
  } else {
    record.restore_approved = token;
    record.delete_approved.reset();
  }
  record.paused = false;
  record.folder.state = "scanning";
  Folder saved = NORETH_CO_TRY(settle(engine, record));
  engine.folder_wake.notify();
  co_return saved;
}

}  // namespace

// ---- request parameters ----

Result<std::optional<std::uint64_t>> read_minutes(const json& params) {
  auto it = params.find("minutes");
  if (it == params.end() || it->is_null()) return std::optional<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers apart: parsed text such as 5 is unsigned,
  // while a value built from a C++ int is signed. Both branches are needed to accept 5 from either
  // source. Zero passes here and is refused later by `folder_pause`.
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  }
  return fail(Error::invalid("minutes"));
}

Result<bool> read_keep_in_drive(const json& params) {
  // The comparison is with the JSON boolean, so 1 or "true" does not count as a request to move
  // back.
  if (auto back = params.find("move_back"); back != params.end() && *back == true) {
    return fail(mirrored::folder_error("moved_not_supported"));
  }
  auto it = params.find("keep_in_drive");
  if (it == params.end() || !it->is_boolean()) return fail(Error::invalid("keep_in_drive"));
  return it->get<bool>();
}

Result<FolderOptions> merge_options(const FolderOptions& current, const json& options) {
  if (!options.is_object()) return fail(Error::invalid("options must be an object"));
  // Merging works on the JSON form of the current options, so keys the request leaves out keep
  // their values, and names and types are checked once, by the reader at the end.
  json merged = to_value(current);
  for (const auto& [key, value] : options.items()) {  // a json object iterates in key byte order
    if (key == "skip") {
      if (!value.is_object()) return fail(Error::invalid("skip must be an object"));
      for (const auto& [preset, on] : value.items()) merged["skip"][preset] = on;
    } else if (key == "keep_deleted") {
      // Capital D sorts before the underscore, so when a request has both `keepDeleted` and
      // `keep_deleted`, this one is applied later and wins.
      merged["keepDeleted"] = value;
    } else if (key == "max_file_bytes" || key == "max_file_size") {
      merged["maxFileBytes"] = value;
    } else {
      merged[key] = value;
    }
  }
  return read_value<FolderOptions>(merged);
}

Result<FolderOptions> updated_options(Engine& engine, std::string_view id, const json& options) {
  for (const FolderRecord& record : NORETH_TRY(folder_records(engine))) {
    if (record.folder.id == id) return merge_options(record.folder.options, options);
  }
  return fail(Error::invalid("Folder disappeared"));
}

// ---- folder operations ----

asio::awaitable<Result<Folder>> folder_pause(Engine& engine, std::string id,
                                             std::optional<std::uint64_t> minutes) {
  // Checked before the lock is awaited, so a bad request does not wait for a running pass. The
  // upper bound also keeps the addition below small: 43200 minutes are 2592000 seconds.
  if (minutes && (*minutes < 1 || *minutes > kMaxPauseMinutes)) {
    co_return fail(Error::invalid("minutes must be 1 to 43200"));
  }
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  record.paused = true;
  if (minutes) {
    // The fraction is dropped so that the two forms of the end, epoch seconds and RFC 3339 text,
    // name the same instant. At 1700000000.7 a pause of 1 minute ends at 1700000060.
    const auto now = std::chrono::floor<std::chrono::seconds>(engine.config().wall_clock());
    const std::chrono::sys_seconds until = now + std::chrono::minutes(*minutes);
    record.pause_until = until.time_since_epoch().count();
    record.folder.paused_until = format_rfc3339(until, 0);
  } else {
    // An earlier timed pause may have left an end here; both forms must go, or the new open-ended
    // pause would still show it.
    record.pause_until.reset();
    record.folder.paused_until.reset();
  }
  record.folder.state = "paused";
  co_return settle(engine, record);
}

asio::awaitable<Result<Folder>> folder_resume(Engine& engine, std::string id) {
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  if (has_problem(record.folder, "mass_delete")) {
    co_return fail(mirrored::folder_error("delete_confirmation_required"));
  }
  if (NORETH_CO_TRY(device_removed(engine))) {
    {
      // The block releases the store handle before the registration below is awaited.
      auto store = engine.db();
      NORETH_CO_TRY(store->set_meta(kDeviceRemovedKey, "0"));
      NORETH_CO_TRY(store->set_meta("device_id", ""));
    }
    auto registering = engine.register_device();
    auto registered = co_await std::move(registering);
    if (!registered) {
      // The mark was cleared before registering, so a failure puts it back; the next resume then
      // tries to register again.
      NORETH_CO_TRY(engine.db()->set_meta(kDeviceRemovedKey, "1"));
      co_return fail(std::move(registered).error());
    }
    NORETH_CO_TRY(reconnect_others(engine, id));
  }
  // Runs whether or not the device had to be registered, because the folder may still carry the
  // problem after the device mark is gone.
  drop_problems(record.folder, "device_removed");
  record.paused = false;
  record.pause_until.reset();
  record.folder.paused_until.reset();
  record.folder.state = "scanning";
  Folder saved = NORETH_CO_TRY(settle(engine, record));
  engine.folder_wake.notify();
  engine.executor_wake.notify();
  co_return saved;
}

asio::awaitable<Result<Folder>> folder_update(Engine& engine, std::string id,
                                              FolderOptions options) {
  NORETH_CO_TRY(options.validate());
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  co_return replace_options(engine, record, std::move(options));
}

asio::awaitable<Result<Folder>> folder_update(Engine& engine, std::string id,
                                              nlohmann::json options) {
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  // The result is opened by hand because a missing folder gets a different error here than in the
  // other operations; other errors pass through unchanged.
  auto loaded = folder_header(engine, id);
  if (!loaded) {
    if (loaded.error().is_api("folder_not_found")) {
      co_return fail(Error::invalid("Folder disappeared"));
    }
    co_return fail(std::move(loaded).error());
  }
  // Merging and validating both work on copies, so a refusal at either step leaves the stored
  // record as it was.
  FolderOptions merged = NORETH_CO_TRY(merge_options(loaded->folder.options, options));
  NORETH_CO_TRY(merged.validate());
  co_return replace_options(engine, *loaded, std::move(merged));
}

asio::awaitable<Result<void>> folder_remove(Engine& engine, std::string id, bool keep_in_drive) {
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  record.paused = true;
  // Stores the choice itself, not just a flag, so whoever finishes an interrupted removal knows
  // whether to keep the drive copy.
  record.removing = keep_in_drive;
  NORETH_CO_TRY(save_folder(engine, record));
  auto removing = remove_folder_remote(engine, record, keep_in_drive);
  co_return co_await std::move(removing);
}

asio::awaitable<Result<void>> remove_folder_remote(Engine& engine, const FolderRecord& record,
                                                   bool keep_in_drive) {
  // `record` is a reference held across a suspension, so the caller must keep it alive until this
  // coroutine ends; `folder_remove` does so by awaiting it from its own frame.
  const std::string id = record.folder.id;
  if (record.registered) {
    auto removing = remove_at_service(engine, id, keep_in_drive);
    auto removed = co_await std::move(removing);
    NORETH_CO_TRY(std::move(removed));
  }
  if (!keep_in_drive) NORETH_CO_TRY(cancel_folder_operations(engine, id));
  NORETH_CO_TRY(delete_folder_record(engine, id));
  std::optional<TreeWatch> watch;
  {
    std::lock_guard lock(engine.folder_watchers.mu);
    // Extracting takes the entry out of the map under the mutex without destroying the watch. A
    // folder without a watcher leaves `watch` empty.
    if (auto node = engine.folder_watchers.watches.extract(id)) watch = std::move(node.mapped());
  }
  watch.reset();  // ends the watch, outside the map's lock
  co_return engine.refresh_provider_hidden();
}

asio::awaitable<Result<Folder>> folder_restore(Engine& engine, std::string id, std::string token) {
  auto answering = answer_warning(engine, std::move(id), std::move(token), Answer::Restore);
  co_return co_await std::move(answering);
}

asio::awaitable<Result<Folder>> folder_confirm_delete(Engine& engine, std::string id,
                                                      std::string token) {
  auto answering = answer_warning(engine, std::move(id), std::move(token), Answer::ConfirmDelete);
  co_return co_await std::move(answering);
}

// ---- cancelling queued operations ----

Result<void> cancel_folder_operations(Engine& engine, std::string_view id) {
  std::vector<Operation> ops;
  {
    // Every payload is read and parsed before the transaction begins, so an unreadable one fails
    // the call with nothing cancelled. The block also ends the statement and its store handle
    // before the writes.
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kPendingOfFolder));
    NORETH_TRY(st.bind(1, id));
    std::vector<std::string> payloads;
    while (NORETH_TRY(st.step())) payloads.push_back(NORETH_TRY(st.text(0)));
    for (const std::string& payload : payloads)
      ops.push_back(NORETH_TRY(Operation::from_text(payload)));
  }
  auto store = engine.db();
  auto tx = NORETH_TRY(store->conn.begin());
  for (const Operation& op : ops) NORETH_TRY(cancel_in(*store, op));
  return tx.commit();
}

Result<void> cancel_in(Store& store, const Operation& op, bool replanned) {
  // Must come before the check for other pending operations, which would otherwise count this one.
  // With two renames of one node, cancelling the first finds the second and leaves the node alone;
  // cancelling the second finds none and restores it.
  NORETH_TRY(store.conn.execute_cached(kCancel, op.op_id));
  if (auto record = NORETH_TRY(store.record(op.node_id))) {
    const std::string node = record->item.id;
    if (op.node_id.starts_with("local:")) {
      NORETH_TRY(store.set_item(record->item, /*dirty=*/false, /*visible=*/false));
    } else if (op.action == "delete" && !replanned) {
      NORETH_TRY(store.conn.execute_cached(kClean, node));
    } else if (NORETH_TRY(store.pending_for_node(op.node_id)).empty()) {
      NORETH_TRY(store.conn.execute_cached(kClean, node));
      Item item = Item::from(record->remote);
      const std::string& state = record->item.state;
      // An upload state makes no sense once the upload is withdrawn, so "uploading" and "error"
      // become "cloud"; any other state is carried over from the current item.
      item.state = state == "error" || state == "uploading" ? "cloud" : state;
      // A row the change feed hid meanwhile (the node trashed at the service, or out of reach)
      // stays hidden: the feed does not write such a change into the stored node, and showing
      // the node again brought it back for good, to be updated at every pass in vain. A
      // deletion hid its node itself; a trash pulled meanwhile is kept in its remote record.
      const bool shown = op.action == "delete" || record->visible;
      // The trash mark overrules `shown`. A replanned deletion counts as shown, yet if the node
      // was trashed at the service meanwhile, it stays hidden.
      NORETH_TRY(store.set_item(item, /*dirty=*/false,
                                /*visible=*/shown && !record->remote.trashed_at));
    }
  }
  // Done even when the node has no record, since the copy belongs to the operation. With an error
  // code passed, the filesystem call reports a missing file there and does not throw.
  if (op.spool) {
    std::error_code ignored;
    std::filesystem::remove(*op.spool, ignored);
  }
  return {};
}

}  // namespace noreth::folders
