/*
 * Compares the baseline view with the local scan and the remote tree, and holds a folder pass back
 * when too many files would be deleted. The two lists of missing files feed both the limits and a
 * token, and the token is compared with the answers kept in the record. That decision changes
 * nothing; the coroutine at the end then applies it to the view, the record and the problem list.
 * The view, scan, index and remote tree must describe the same moment throughout, since keys found
 * in one step are looked up again in the next without a check.
 */
#include "agent/core/folders/guard.hpp"

#include <array>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/registration.hpp"
#include "agent/core/records/json_value.hpp"

namespace noreth::folders {

namespace {

// Exactly 500 still passes this limit; the quarter rule may stop it all the same.
constexpr std::size_t kAlwaysTooMany = 500;  // more deletions than this always stop
constexpr std::size_t kGuardedTotal = 40;    // smaller folders are never stopped

bool is_file(const Agreed& entry) {
  return entry.local.kind == "file";
}

// Parts "a" and "b" give "a;b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ';';
    out += part;
  }
  return out;
}

// Which sides count for the folder's options.
struct Guarded {
  bool upload = false;
  bool download = false;
};
// TwoWay guards both sides, Backup only the upload side and Download only the download side.
// `keep_deleted` takes the upload side out of the guard and leaves the download side as it is.
Guarded guarded(const FolderOptions& options) {
  return Guarded{options.direction != Direction::Download && !options.keep_deleted,
                 options.direction != Direction::Backup};
}

}  // namespace

DeleteSides delete_sides(const BaselineView& view, const mirrored::Scanned& local,
                         const mirrored::IdentityIndex& index, const RemoteTree& remote) {
  DeleteSides sides;
  mirrored::InOrder listed(remote);
  for (const auto& [key, ref] : view) {
    const Agreed entry = *ref;
    if (!is_file(entry)) continue;
    // Counted before looking at either side, so a file that is gone on both is part of the total
    // but of neither list.
    ++sides.total;
    // The lookup also gets the identity index, so a file renamed locally is still found and does
    // not count as deleted.
    const bool here = mirrored::locate_local(entry.local, local, index) != nullptr;
    const bool there = listed.contains(key);
    if (!here && there) sides.upload.push_back(key);
    if (here && !there) sides.download.push_back(key);
  }
  return sides;
}

// Multiplying by four keeps the quarter in whole numbers. Of 41 files, 10 deletions pass (40 > 41
// is false) and 11 are too many (44 > 41). With 39 files even 39 deletions pass, and 501 of
// 100,000 are stopped by the first limit alone.
bool too_many(std::size_t n, std::size_t total) {
  return n > kAlwaysTooMany || (total >= kGuardedTotal && 4 * n > total);
}

// `sides` must come from `delete_sides` over the same view, scan, index and tree: the upload keys
// are then sure to be remote and the download keys to have a local entry, which the lookups below
// rely on. Both sides enter the token in full, also one that the options do not guard or that is
// within its limit.
std::string mass_delete_token(std::string_view folder_id, const DeleteSides& sides,
                              const BaselineView& view, const mirrored::Scanned& local,
                              const mirrored::IdentityIndex& index, const RemoteTree& remote,
                              const FolderOptions& options) {
  std::vector<std::string> up;
  up.reserve(sides.upload.size());
  for (const std::string& key : sides.upload) {
    const Node node = remote.find(key).node();
    const std::string revision =
        node.head_revision_id ? "Some(\"" + *node.head_revision_id + "\")" : "None";
    up.push_back(key + ":" + std::to_string(node.version) + ":" + revision);
  }
  std::vector<std::string> down;
  down.reserve(sides.download.size());
  for (const std::string& key : sides.download) {
    const LocalEntry* found = mirrored::locate_local((*view.find(key)->second).local, local, index);
    down.push_back(key + ":" + found->identity + ":" + std::to_string(found->size) + ":" +
                   jsonio::TextWriter().integer128(found->modified_ns).take());
  }
  // The order and the format of the parts are fixed: a change to either gives another token for
  // the same situation, and an answer given earlier no longer matches.
  const std::array<std::string, 4> parts = {std::string(folder_id), joined(up), joined(down),
                                            write_text(options)};
  return mirrored::op_id(parts);
}

GuardDecision decide_mass_delete(const FolderRecord& record, const BaselineView& view,
                                 const mirrored::Scanned& local,
                                 const mirrored::IdentityIndex& index, const RemoteTree& remote) {
  const FolderOptions& options = record.folder.options;
  const DeleteSides sides = delete_sides(view, local, index, remote);
  const Guarded counted = guarded(options);
  // A side the options do not guard is never too large, whatever its count.
  const bool upload = counted.upload && too_many(sides.upload.size(), sides.total);
  const bool download = counted.download && too_many(sides.download.size(), sides.total);

  GuardDecision decision;
  if (!upload && !download) return decision;

  const std::string token =
      mass_delete_token(record.folder.id, sides, view, local, index, remote, options);
  // An approval that is not set equals no token. Restore is checked first, so it wins over a
  // delete approval when both hold this token.
  if (record.restore_approved == token) {
    decision.outcome = GuardDecision::Outcome::Restore;
    // Walks the whole view again instead of taking the lists in `sides`, because those hold files
    // only and folders missing on the same side must be restored too. A side within its limit is
    // left out, so its deletions still go ahead.
    for (const auto& [key, ref] : view) {
      const bool here = mirrored::locate_local((*ref).local, local, index) != nullptr;
      const bool there = remote.contains(key);
      if ((upload && !here && there) || (download && here && !there)) {
        decision.restore.push_back(key);
      }
    }
    return decision;
  }
  if (record.delete_approved == token) {
    decision.outcome = GuardDecision::Outcome::Delete;
    return decision;
  }
  FolderProblem problem = FolderProblem::make("", "mass_delete", "confirm_delete");
  problem.token = token;
  problem.direction = upload && download ? "both" : upload ? "upload" : "download";
  // Only the sides that are too large are added up: 11 upload and 10 download deletions of 40
  // files are reported as 11.
  problem.files = (upload ? sides.upload.size() : 0) + (download ? sides.download.size() : 0);
  decision.outcome = GuardDecision::Outcome::Stop;
  decision.problem = std::move(problem);
  return decision;
}

// The arguments are held by reference across a suspension, so the caller must keep them alive
// until the step has finished.
asio::awaitable<Result<GuardStep>> guard_mass_delete(Engine& engine, FolderRecord& record,
                                                     BaselineView& view,
                                                     const mirrored::Scanned& local,
                                                     const mirrored::IdentityIndex& index,
                                                     const RemoteTree& remote,
                                                     std::vector<FolderProblem>& problems) {
  GuardDecision decision = decide_mass_delete(record, view, local, index, remote);
  GuardStep step;
  switch (decision.outcome) {
    case GuardDecision::Outcome::Clear:
      record.delete_approved.reset();
      record.restore_approved.reset();
      break;
    case GuardDecision::Outcome::Delete:
      break;
    case GuardDecision::Outcome::Restore:
      for (std::string& key : decision.restore) {
        // The view entry goes before the baseline entry, so the view never refers to something
        // already removed. The key is moved out last, as both removals still read it.
        view.erase(key);
        record.baseline.remove(key);
        step.restored.insert(std::move(key));
      }
      break;
    case GuardDecision::Outcome::Stop: {
      problems.push_back(std::move(*decision.problem));
      // The folder gets the whole list, so problems found earlier in the pass stay visible next to
      // this one.
      record.folder.problems = problems;
      record.paused = true;
      record.folder.state = "paused";
      // Saved before it is announced: when the save fails, the step returns here and neither the
      // event nor the report goes out, though `record` and `problems` in memory are already
      // changed.
      NORETH_CO_TRY(save_folder(engine, record));
      emit_folder(engine, record.folder);
      auto reporting = report_folder(engine, record.folder);
      (void)co_await std::move(reporting);
      step.stopped = true;
      break;
    }
  }
  co_return step;
}

}  // namespace noreth::folders
