#pragma once
// The three-way comparison of one mirrored folder: the scan, the remote subtree and the
// baseline. It carries out on the local side what needs no service call (trash, conflict
// copies, moves to the remote place, remote folders created locally, downloads), records in the
// baseline what both sides agree on, adds the folder's problems, and returns the local changes
// to carry to the service as intents.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/core/folders/intents.hpp"
#include "agent/core/folders/views.hpp"

namespace noreth {
class Engine;
}

namespace noreth::folders {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Brings the planned downloads into the folder (at most 8 at once, content links in groups of
// 200), showing their number in the folder's `downloading` meanwhile: each written item goes
// into `local` and the baseline; each failure becomes a problem ("waiting_for_close" /
// "close_file" for a locked target, else the error's code with the download's fix). Cancelled,
// it takes in what the downloads under way placed once they have ended (their failures raise no
// problem), and answers the cancellation for the caller to rethrow once the record is saved;
// none otherwise. Each file is marked placed (see mark_placed) right before its rename; the
// caller's save of the record drops the marks.
asio::awaitable<std::exception_ptr> download_into(Engine& engine, FolderRecord& record,
                                                  std::shared_ptr<const LocalTree> tree,
                                                  mirrored::Scanned& local,
                                                  std::vector<Download> downloads);

// Compares the views (changed in place: `local` follows the folder on disk, `remote` loses the
// nodes that delete intents take) by the folder's direction, in five phases: remote deletions
// deepest first, new local folders shallowest first, remote items (shallow first, folders
// before files, small before large), the downloads, the remaining local items. `restored` are
// baseline keys that a restore decision dropped (fetched even in backup). The record is saved
// at every 256th baseline change, after the downloads with their placed marks dropped (also
// when the pass is stopped during them, before it ends with that stop), and before an early
// return when the engine is paused
// while remote items are compared. A folder deleted at the service whose local
// tree is all unchanged agreed items deleted there too (nothing else below it on disk, no queued
// work) goes to the trash as one entry, so that restoring it brings back the whole tree; other
// deleted items go one by one. Each move to the trash is logged with the trash folder it went
// to. A local folder deleted while its remote folder holds anything that is not an agreed,
// unchanged item of it (added or edited elsewhere, skipped here, or with queued work) is not
// deleted remotely: it comes back (two-way)
// or stays (backup), and its children follow their own rules. A folder deleted at the service
// that holds an item with queued work of the folder (an upload not yet answered) stays where it
// is until that work has finished; the next pass then decides with the item settled (an item
// the service had made gets a conflict name inside the folder's conflict copy). `now` dates
// conflict copies.
asio::awaitable<Result<std::vector<Intent>>> reconcile_folder(
    Engine& engine, FolderRecord& record, std::shared_ptr<const LocalTree> tree, Views& views,
    const std::set<std::string>& restored, Clock now = std::chrono::system_clock::now);

}  // namespace noreth::folders
