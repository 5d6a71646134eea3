#pragma once
// The life of a mirrored folder after it was added: pause (for a number of minutes or until
// resumed), resume, new options, removal (the drive copy kept or trashed), the two answers to a
// mass-delete warning (restore, confirm delete), and cancelling the operations a folder queued.
//
// Each folder operation holds the engine's folders lock from loading the record to the end,
// across its service requests, so it waits for a running folder pass and a pass waits for it.
// It saves the record, sends the folder's events and wakes what has new work; a failure at any
// step returns that failure and runs nothing after it (in-memory changes of a failed save are
// lost). The readers of request parameters are here too, so that the socket layer hands the
// operations exactly what they expect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth::folders {

// The longest timed pause, in minutes (30 days).
inline constexpr std::uint64_t kMaxPauseMinutes = 43200;

// ---- request parameters ----
// `minutes`: absent or null gives none; anything but a non-negative integer is Invalid "minutes".
Result<std::optional<std::uint64_t>> read_minutes(const nlohmann::json& params);
// `keep_in_drive`, which must be a boolean (else Invalid "keep_in_drive"). `move_back` true is
// refused first with Api "moved_not_supported" (409); false, null or absent is ignored.
Result<bool> read_keep_in_drive(const nlohmann::json& params);
// The folder's options with the request's `options` object merged in, keys taken in byte order:
// `skip` (an object) sets only the presets it names, `keep_deleted` sets keepDeleted,
// `max_file_bytes` and `max_file_size` set maxFileBytes, every other key replaces its value.
// Invalid "options must be an object", "skip must be an object"; the reader's Json error for a
// key that is no option or a value of a wrong type.
Result<FolderOptions> merge_options(const FolderOptions& current, const nlohmann::json& options);
// merge_options over the current options of the engine's folder `id`; Invalid "Folder
// disappeared" when the engine has no such folder any more. Read outside the folders lock: for a
// change of a client's request use the folder_update that merges.
Result<FolderOptions> updated_options(Engine& engine, std::string_view id,
                                      const nlohmann::json& options);

// ---- folder operations ----
// Pauses the folder: until resumed, or for `minutes` (1 to 43200, else Invalid "minutes must be
// 1 to 43200", checked before anything else) from the current whole second. Wakes nothing.
asio::awaitable<Result<Folder>> folder_pause(Engine& engine, std::string id,
                                             std::optional<std::uint64_t> minutes);
// Resumes the folder (state "scanning"), dropping its "device_removed" problems; wakes the
// folder loop and the executor lane. Api "delete_confirmation_required" (409) while a mass-delete
// warning is shown. When the service had removed this device, the device is registered again
// first and every other folder of the engine loses its "device_removed" problems too; when that
// registration fails the device stays marked removed and nothing changes.
asio::awaitable<Result<Folder>> folder_resume(Engine& engine, std::string id);
// Validates the options, then replaces the folder's options whole and wakes the folder loop;
// state and problems stay as they are.
asio::awaitable<Result<Folder>> folder_update(Engine& engine, std::string id,
                                              FolderOptions options);
// A client's change of options: under the folders lock, merges the request's `options`
// (merge_options) onto the options of the record loaded there, validates and saves them, so two
// changes made at the same time both take effect. Invalid "Folder disappeared" when the record
// is gone; the errors of merge_options and FolderOptions::validate, with nothing changed.
asio::awaitable<Result<Folder>> folder_update(Engine& engine, std::string id,
                                              nlohmann::json options);
// Marks the folder as being removed (paused, `removing` = keep), saves that, then carries the
// removal out with remove_folder_remote. When that fails, the mark stays and a folder pass
// finishes the removal. Sends no folder event.
asio::awaitable<Result<void>> folder_remove(Engine& engine, std::string id, bool keep_in_drive);
// The removal itself, for a caller that holds the folders lock (folder_remove and a pass that
// finds a record being removed): removes the folder at the service when it was registered;
// cancels its queued operations unless the drive copy is kept; deletes its record (its
// baseline and journal go with it); ends its watcher; recomputes the ids hidden from the virtual
// drive. The first failure is returned and nothing after it runs.
asio::awaitable<Result<void>> remove_folder_remote(Engine& engine, const FolderRecord& record,
                                                   bool keep_in_drive);
// The answers to the mass-delete warning whose token is `token`: the next pass restores the
// deleted items, or carries the deletions out. Api "delete_confirmation_expired" (409) when no
// "mass_delete" problem carries exactly that token. Unpauses (the end of a timed pause stays),
// state "scanning", problems unchanged; wakes the folder loop.
asio::awaitable<Result<Folder>> folder_restore(Engine& engine, std::string id, std::string token);
asio::awaitable<Result<Folder>> folder_confirm_delete(Engine& engine, std::string id,
                                                      std::string token);

// ---- cancelling queued operations ----
// Cancels every pending operation the folder queued, in queue order, in one transaction: all or
// nothing.
Result<void> cancel_folder_operations(Engine& engine, std::string_view id);
// Cancels one operation inside the caller's open transaction: no longer pending, error
// "cancelled"; its node restored (a provisional item hidden, a deletion's node made clean, a
// node without other pending operations shown again as the service has it); its spooled copy
// deleted (a failure to delete is ignored). A deletion cancelled to be planned again
// (`replanned`: the service refused it for a change made there since) shows its node again as
// the service has it, as any other operation does: left hidden, the next pass took the node for
// deleted at the service too, and that change never came down.
Result<void> cancel_in(Store& store, const Operation& op, bool replanned = false);

}  // namespace noreth::folders
