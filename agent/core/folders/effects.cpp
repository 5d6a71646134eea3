#include "agent/core/folders/effects.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kEffects = "SELECT payload FROM folder_effects WHERE folder_id=?1";
constexpr std::string_view kDropEffect =
    "DELETE FROM folder_effects WHERE folder_id=?1 AND op_id=?2";
constexpr std::string_view kCancel =
    "UPDATE operations SET pending=0,error='cancelled' WHERE op_id=?1";
constexpr std::string_view kClean = "UPDATE nodes SET dirty=0 WHERE id=?1";

enum class Outcome { Keep, Drop, Folded };

}  // namespace

Result<std::vector<PendingEffect>> folder_effects(Engine& engine, std::string_view folder_id) {
  std::vector<std::string> payloads;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kEffects));
    NORETH_TRY(st.bind(1, folder_id));
    while (NORETH_TRY(st.step())) payloads.push_back(NORETH_TRY(st.text(0)));
  }
  std::vector<PendingEffect> out;
  out.reserve(payloads.size());
  for (const std::string& p : payloads) out.push_back(NORETH_TRY(PendingEffect::from_text(p)));
  return out;
}

Result<void> cancel_in(Store& store, const Operation& operation) {
  NORETH_TRY(store.conn.execute_cached(kCancel, operation.op_id));
  if (auto record = NORETH_TRY(store.record(operation.node_id))) {
    if (operation.node_id.starts_with("local:")) {
      NORETH_TRY(store.set_item(record->item, false, false));
    } else if (operation.action == "delete") {
      NORETH_TRY(store.conn.execute_cached(kClean, operation.node_id));
    } else if (NORETH_TRY(store.pending_for_node(operation.node_id)).empty()) {
      NORETH_TRY(store.conn.execute_cached(kClean, operation.node_id));
      Item item = Item::from(record->remote);
      item.state = record->item.state == "error" || record->item.state == "uploading"
                       ? "cloud"
                       : record->item.state;
      NORETH_TRY(store.set_item(item, false, !record->remote.trashed_at.has_value()));
    }
  }
  if (operation.spool) {
    std::error_code ignored;
    std::filesystem::remove(*operation.spool, ignored);
  }
  return {};
}

namespace {

// Folds one completed operation's effect into the baseline.
Result<Outcome> fold(Engine& engine, FolderRecord& record, const LocalTree& tree,
                     const PendingEffect& effect, std::vector<FolderProblem>& problems) {
  std::optional<Record> row;
  {
    auto store = engine.db();
    std::string id = effect.id;
    if (effect.local) {
      if (auto result = NORETH_TRY(store->operation_result(effect.op_id))) {
        id = NORETH_TRY(Item::from_value(*result)).id;
      }
    }
    row = NORETH_TRY(store->record(id));
  }
  if (row && row->dirty) return Outcome::Keep;
  if (effect.old_id) record.baseline.remove(*effect.old_id);
  for (const std::string& key : effect.children) record.baseline.remove(key);
  if (!effect.local || !row || !row->visible) return Outcome::Folded;

  LocalEntry local = *effect.local;
  const Node& node = row->remote;
  if (record.folder.options.direction != Direction::Backup &&
      mirrored::base_name(local.path) != node.name) {
    const std::string parent = mirrored::parent_path(local.path);
    std::string renamed = parent.empty() ? node.name : parent + "/" + node.name;
    if (auto moved = tree.move_path(local.path, renamed)) {
      local.path = std::move(renamed);
    } else {
      problems.push_back(FolderProblem::make(
          local.path, mirrored::is_locked(moved.error()) ? "waiting_for_close" : "name_conflict",
          "rename"));
    }
  }
  record.baseline.insert(node.id, Agreed{node, std::move(local), effect.hash});
  return Outcome::Folded;
}

}  // namespace

Result<std::uint64_t> complete_effects(Engine& engine, FolderRecord& record,
                                       const std::shared_ptr<const LocalTree>& tree,
                                       std::vector<FolderProblem>& problems) {
  const std::vector<PendingEffect> effects = NORETH_TRY(folder_effects(engine, record.folder.id));
  if (effects.empty()) return 0;
  std::vector<std::string> finished;
  for (const PendingEffect& effect : effects) {
    std::optional<QueuedOperation> queued;
    {
      auto store = engine.db();
      queued = NORETH_TRY(store->operation(effect.op_id));
    }
    Outcome outcome = Outcome::Drop;
    if (!queued) {
      outcome = Outcome::Drop;
    } else if (queued->pending) {
      outcome = Outcome::Keep;
      if (queued->error && mirrored::replan(*queued->error, queued->operation)) {
        auto store = engine.db();
        auto tx = NORETH_TRY(store->conn.begin());
        NORETH_TRY(cancel_in(*store, queued->operation));
        NORETH_TRY(tx.commit());
        outcome = Outcome::Drop;
      }
    } else if (queued->error) {
      outcome = Outcome::Drop;  // cancelled or failed for good: nothing was agreed
    } else {
      outcome = NORETH_TRY(fold(engine, record, *tree, effect, problems));
    }
    if (outcome != Outcome::Keep) finished.push_back(effect.op_id);
  }
  if (finished.empty()) return 0;
  NORETH_TRY(save_folder(engine, record, [&](Store& store) -> Result<void> {
    for (const std::string& op_id : finished) {
      NORETH_TRY(store.conn.execute_cached(kDropEffect, record.folder.id, op_id));
    }
    return {};
  }));
  return finished.size();
}

}  // namespace noreth::folders
