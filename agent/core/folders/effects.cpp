#include "agent/core/folders/effects.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/lifecycle.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kEffects = "SELECT payload FROM folder_effects WHERE folder_id=?1";
constexpr std::string_view kDropEffect =
    "DELETE FROM folder_effects WHERE folder_id=?1 AND op_id=?2";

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

bool UnansweredCreates::may_have_made(const Node& node) const {
  if (ids.contains(node.id)) return true;
  return node.kind == "file" && node.sha256 && sha256.contains(*node.sha256);
}

Result<UnansweredCreates> unanswered_creates(Engine& engine,
                                             const std::vector<PendingEffect>& effects) {
  UnansweredCreates out;
  auto store = engine.db();
  for (const PendingEffect& effect : effects) {
    if (!effect.local || !effect.id.starts_with("local:")) continue;  // not a create
    const auto queued = NORETH_TRY(store->operation(effect.op_id));
    if (!queued) continue;
    if (queued->pending) {
      if (queued->operation.item.kind == "file" && queued->operation.sha256) {
        out.sha256.insert(*queued->operation.sha256);
      }
    } else if (!queued->error) {
      if (auto result = NORETH_TRY(store->operation_result(effect.op_id))) {
        out.ids.insert(NORETH_TRY(Item::from_value(*result)).id);
      }
    }
  }
  return out;
}

namespace {

// The node as the operation left it, from the node stored now and the item the operation
// answered: what the service changed since (an edit, a rename, a move or a trash by someone
// else, pulled before this completion) must stay a difference that the next pass sees, never
// be taken as agreed with a local file that does not hold it. The revision the operation made
// is not known by id, so a later edit shows as a revision that differs.
Node as_left(Node node, const std::optional<Item>& produced,
             const std::optional<std::string>& sent_sha256) {
  node.trashed_at.reset();
  // A repeated request (after a restart) is answered with the node as it is now, which may
  // hold someone else's later bytes: then the bytes sent are not what the node holds.
  if (sent_sha256 && node.sha256 && *node.sha256 != *sent_sha256) {
    node.head_revision_id.reset();
    node.sha256.reset();
  }
  if (!produced || produced->version >= node.version) return node;
  if (produced->content_version != node.content_version) {
    node.content_version = produced->content_version;
    node.head_revision_id.reset();
    node.sha256.reset();
    node.size = produced->size;
  }
  node.name = produced->name;
  if (Item::from(node).parent != produced->parent) {
    node.parent_id = produced->parent == "root" ? std::nullopt
                                                : std::optional<std::string>(produced->parent);
  }
  node.version = produced->version;
  return node;
}

// Folds one completed operation's effect into the baseline.
Result<Outcome> fold(Engine& engine, FolderRecord& record, const LocalTree& tree,
                     const PendingEffect& effect, const Operation& op,
                     std::vector<FolderProblem>& problems) {
  std::optional<Record> row;
  std::optional<Item> produced;
  {
    auto store = engine.db();
    std::string id = effect.id;
    if (effect.local) {
      if (auto result = NORETH_TRY(store->operation_result(effect.op_id))) {
        produced = NORETH_TRY(Item::from_value(*result));
        id = produced->id;
      }
    }
    row = NORETH_TRY(store->record(id));
  }
  if (row && row->dirty) return Outcome::Keep;
  if (effect.old_id) record.baseline.remove(*effect.old_id);
  for (const std::string& key : effect.children) record.baseline.remove(key);
  if (!effect.local || !row) return Outcome::Folded;

  LocalEntry local = *effect.local;
  const Node node = as_left(row->remote, produced, op.sha256);
  if (!row->visible) {
    // Trashed or hidden at the service since: agreed as the operation left it, so the next
    // pass sees the node gone rather than a new local file to upload again.
    record.baseline.insert(node.id, Agreed{node, std::move(local), effect.hash});
    return Outcome::Folded;
  }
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
        // The service refused it for a state the engine may not have pulled yet: the sync
        // brings that state and wakes the folder loop to plan the change again.
        engine.main_wake.notify();
      }
    } else if (queued->error) {
      outcome = Outcome::Drop;  // cancelled or failed for good: nothing was agreed
    } else {
      outcome = NORETH_TRY(fold(engine, record, *tree, effect, queued->operation, problems));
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
