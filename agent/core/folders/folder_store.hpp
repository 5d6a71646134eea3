#pragma once
// Reading and writing mirrored folders through their engine: load one folder with its baseline,
// list every folder, save a folder with the baseline rows that changed, move effects kept in an
// older record layout into the effect journal, the views clients see with their live transfer
// figures, and the "folder" and "folder_problem" events.
//
// Whoever loads, changes and saves a record holds the engine's folders lock around the whole
// sequence; each step here takes the store lock only for its statements.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth::folders {

// The folder's record with its baseline loaded (nothing marked as changed). Api
// "folder_not_found" (409) when there is no such folder; Json when a stored payload does not
// read (the whole load fails).
Result<FolderRecord> folder_record(Engine& engine, std::string_view id);
// The folder's record with an empty baseline (the same failures).
Result<FolderRecord> folder_header(Engine& engine, std::string_view id);
// Loads the folder's baseline into a record read by folder_header (nothing marked as changed).
Result<void> load_baseline(Engine& engine, FolderRecord& record);
// Every folder's record, in id order, with empty baselines; the first payload that does not
// read fails the listing.
Result<std::vector<FolderRecord>> folder_records(Engine& engine);
// Writes the record and its changed baseline rows (upserts, and deletes for keys without an
// entry) in one transaction, then forgets the changes; a failure writes nothing and keeps them.
Result<void> save_folder(Engine& engine, const FolderRecord& record);
// The same, with `also` run on the store inside the same transaction before the commit (its
// failure writes nothing either).
Result<void> save_folder(Engine& engine, const FolderRecord& record,
                         const std::function<Result<void>(Store&)>& also);
// Deletes the folder's record (its baseline, effects and kept model go with it) and what the
// engine keeps of it in memory.
Result<void> delete_folder_record(Engine& engine, std::string_view id);
// Reads every record's text into the engine's memory (Engine::folder_shown), from which the
// folder list is answered from then on.
Result<void> show_records(Engine& engine);
// Deletes the folder's rows of `table` (folder_baseline or folder_effects) whose `column` holds
// one of `keys`, with statements of many keys each; within the caller's transaction when it
// holds one.
Result<void> drop_folder_rows(Store& store, std::string_view table, std::string_view column,
                              std::string_view folder_id, const std::vector<std::string>& keys);
// The files a download put in place, each with the entry the folder is to agree on (the node
// as downloaded, the file as placed, its digest), kept from right before the rename until the
// save that records that agreement, so that a pass that ended between the two (the agent
// stopped) leaves the file tied to its node. `mark_placed` writes one (replacing the node's
// earlier one) in a transaction of its own; `placed_marks` reads the folder's, in key order;
// `drop_placed` deletes them all, within the caller's transaction when it holds one.
Result<void> mark_placed(Engine& engine, std::string_view folder_id, std::string_view key,
                         const Agreed& entry);
Result<std::vector<std::pair<std::string, Agreed>>> placed_marks(Engine& engine,
                                                                 std::string_view folder_id);
Result<void> drop_placed(Store& store, std::string_view folder_id);
// Moves every effect kept under "pending" in a record into `folder_effects` (an existing row
// for its operation stays as it is) and saves the record without it. Records handled before a
// failure stay migrated; a record whose save failed is migrated again at the next opening.
Result<void> migrate_folder_effects(Engine& engine);

// The view of every folder, in id order, each with its transfer figures from one meter report;
// read from the records' texts in memory once they are there (never waiting for the store).
Result<std::vector<Folder>> folder_views(Engine& engine);
// The folder with its transfer figures from a fresh meter report.
Folder with_transfer(Engine& engine, Folder folder);
// The folder with `transfer` set from the report: its figures, or all zero with no time left.
Folder moving(Folder folder, const MeterReport& report);
// Sends "folder" with the folder's view, then one "folder_problem" per problem whose code does
// not begin with "skipped_", in list order. Every call sends them all again: events carry the
// folder's current state. Never fails (a view whose path cannot be written is not sent).
void emit_folder(Engine& engine, const Folder& folder);

// Logs every problem of the folder that `before` (the problems it showed until now) does not
// hold with the same path, code and message, one line each: the code, the folder-relative path
// and the message, never anything read from a file. Skip problems are not logged.
void log_new_problems(const Engine& engine, const Folder& folder,
                      const std::vector<FolderProblem>& before);

// The engine's seam to the folders: migration at opening and the drive folders to hide.
std::shared_ptr<const engine::FolderSeam> seam();
// Opens an engine with its mirrored folders.
Result<std::shared_ptr<Engine>> open_engine(EngineConfig config, std::shared_ptr<DriveApi> api);

}  // namespace noreth::folders
