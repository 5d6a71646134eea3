#include "agent/core/folders/effects.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/lifecycle.hpp"
#include "agent/core/folders/spread.hpp"
#include "base/pages.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kEffects = "SELECT payload FROM folder_effects WHERE folder_id=?1";
// An effect of the folder with its operation's row (NULLs when the operation is gone): whether
// it is there, pending, its error, its text when the outcome depends on it (pending with an
// error, or completed), the result of a completed one, and the effect's key.
#define NORETH_EFFECT_ROWS                                               \
  "SELECT e.payload,o.op_id IS NOT NULL,o.pending,o.error,"              \
  "CASE WHEN (o.pending<>0)=(o.error IS NOT NULL) THEN o.payload END,"   \
  "CASE WHEN o.pending=0 AND o.error IS NULL THEN o.result END,e.op_id " \
  "FROM folder_effects e LEFT JOIN operations o ON o.op_id=e.op_id WHERE e.folder_id=?1 "
// The effects of the folder after the key ?2, in the database's order, ?3 at most.
constexpr std::string_view kEffectsAndOperations =
    NORETH_EFFECT_ROWS "AND e.op_id>?2 ORDER BY e.op_id LIMIT ?3";
// The effect of one operation, by its key.
constexpr std::string_view kEffectAndOperation = NORETH_EFFECT_ROWS "AND e.op_id=?2";
#undef NORETH_EFFECT_ROWS
// Each effect of the folder's key, whether its operation is pending and whether it has an
// error (the operation gone: neither), in journal order.
constexpr std::string_view kJournalStates =
    "SELECT e.op_id,coalesce(o.pending,0),o.error IS NOT NULL FROM folder_effects e "
    "LEFT JOIN operations o ON o.op_id=e.op_id WHERE e.folder_id=?1 ORDER BY e.op_id";
// The effects of the folder whose operations are pending with an error, with that error, in
// journal order.
constexpr std::string_view kFailingEffects =
    "SELECT e.payload,o.error FROM folder_effects e JOIN operations o ON o.op_id=e.op_id "
    "WHERE e.folder_id=?1 AND o.pending<>0 AND o.error IS NOT NULL ORDER BY e.op_id";
// The row Store::record reads: the node's own, or the one its alias names.
constexpr std::string_view kNodeRow =
    "SELECT remote,dirty,visible FROM nodes "
    "WHERE id=coalesce((SELECT remote FROM aliases WHERE local=?1),?1)";

// The effects that the completion after a run reads, decides and saves at a time: a pass that
// journaled a million changes leaves as many effects, and all of them read at once (the
// effect, its operation and node, parsed and as text) took several kilobytes each.
constexpr std::size_t kCompletionChunk = 4096;

enum class Outcome { Keep, Drop, Folded };

// Which completion runs: the one after the executor run, or one beside it.
enum class Completion { After, During };

// The store a completion reads its rows from. A completion after the run reads, and cancels,
// on the store itself. One beside the run reads the last committed state on the store's reader
// (Engine::committed_db), so that its reads never wait for, nor hold, the store's lock, which
// the run's finishes and the journaling need; only its save takes that lock. That state serves
// as well as the store's own:
// - every writer commits before it lets the store's lock go (a batch's shared transaction in
//   Store::together, the journaling's, a single finish's), and a finish writes the rows it held
//   back (Store::write_held: aliases, hidden rows) before it commits. So a read sees an
//   operation's end together with the node rows, aliases and effects of the same commit, and
//   misses only transactions still open: it reads as if it had run just before them, which
//   its read under the lock could have done too.
// - Operations only move on: an end once committed is seen by every later read, and an
//   effect's rows go only with this folder's own save, which commits before its next read.
// - A node may change between the read and the save on either store: the store's lock is let
//   go between them on both, and the baseline keeps the node as the operation left it.
// Each read is a statement of its own, so the rows read later may be newer than those before
// them (an operation read as ended, then its node), as they may under separate lock holds.
Engine::StoreGuard reading(Engine& engine, Completion when) {
  return when == Completion::During ? engine.committed_db() : engine.db();
}

}  // namespace

Result<std::vector<PendingEffect>> folder_effects(Engine& engine, std::string_view folder_id) {
  std::vector<std::string> payloads;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kEffects));
    NORETH_TRY(st.bind(1, folder_id));
    while (NORETH_TRY(st.step())) payloads.push_back(NORETH_TRY(st.text(0)));
  }
  std::vector<PendingEffect> out(payloads.size());
  NORETH_TRY(spread(payloads.size(), [&](std::size_t i) -> Result<void> {
    out[i] = NORETH_TRY(PendingEffect::from_text(payloads[i]));
    return {};
  }));
  return out;
}

Result<JournalCounts> journal_counts(Engine& engine, std::string_view folder_id,
                                     const std::function<bool(std::string_view)>& claimed) {
  JournalCounts out;
  auto store = engine.db();
  auto st = NORETH_TRY(store->conn.cached(kJournalStates));
  NORETH_TRY(st.bind(1, folder_id));
  while (NORETH_TRY(st.step())) {
    ++out.effects;
    if (!NORETH_TRY(st.boolean(1))) continue;  // gone or ended
    if (claimed(NORETH_TRY(st.text_view(0)))) {
      ++out.running;
    } else if (!NORETH_TRY(st.boolean(2))) {
      ++out.waiting;
    }
  }
  return out;
}

Result<std::vector<std::pair<PendingEffect, std::string>>> failing_effects(
    Engine& engine, std::string_view folder_id) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kFailingEffects));
    NORETH_TRY(st.bind(1, folder_id));
    while (NORETH_TRY(st.step())) rows.emplace_back(NORETH_TRY(st.text(0)), NORETH_TRY(st.text(1)));
  }
  std::vector<std::pair<PendingEffect, std::string>> out;
  out.reserve(rows.size());
  for (auto& [payload, error] : rows) {
    out.emplace_back(NORETH_TRY(PendingEffect::from_text(payload)), std::move(error));
  }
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
    node.parent_id =
        produced->parent == "root" ? std::nullopt : std::optional<std::string>(produced->parent);
  }
  node.version = produced->version;
  return node;
}

// A rename or move carries no bytes: the local file still holds the content agreed before it,
// whatever the node holds now. An edit made at the service before the operation (seen by the
// pass that planned it, which carries a backup folder's rename all the same) stays a difference
// that the next pass sees, never agreed with a local file that does not hold it (a later local
// deletion would trash it).
void kept_content(Node& node, const Node& was) {
  if (node.kind != "file" || was.kind != "file" || mirrored::same_bytes(was, node)) return;
  node.content_version = was.content_version;
  node.head_revision_id = was.head_revision_id;
  node.sha256 = was.sha256;
  node.size = was.size;
}

// Whether a folder's rename was refused for a name that another node of the folder's own
// holds: the service refuses it for as long as that node keeps the name, so it is planned again
// from both sides as they are (where that node is agreed with the renamed item, the plan leaves
// the item to it) instead of being kept failing for ever.
// Whether a folder's rename or move was refused for its new name.
bool refused_for_its_name(std::string_view code, const Operation& op) {
  return code == "name_taken" && op.origin && op.action == "modify" &&
         (op.name_changed || op.parent_changed);
}

bool onto_own_node(const FolderRecord& record, std::string_view code, const Operation& op) {
  if (!refused_for_its_name(code, op)) return false;
  for (const SyncedTree::Ref ref : record.baseline.refs()) {
    const std::string_view key = ref.key();
    const Agreed agreed = *ref;
    const Node& other = agreed.node;
    if (key != op.node_id && other.name == op.item.name &&
        other.parent_id.value_or("root") == op.item.parent) {
      return true;
    }
  }
  return false;
}

// One journaled effect and what its completion reads of the store.
struct Completing {
  PendingEffect effect;
  // The operation's row: none when the operation is gone.
  bool queued = false;
  bool pending = false;
  std::optional<std::string> error;
  std::optional<Operation> op;   // read when the outcome depends on the operation
  std::optional<Item> produced;  // the item a completed create answered
  // The node's row, read for a completed operation.
  std::string remote;
  std::optional<Node> node;
  bool dirty = false;
  bool visible = false;
  // A rename refused for a name that another node the store shows holds (one the drive gave
  // that name since the folder last agreed on it, say): refused for as long as it keeps it.
  bool name_held = false;

  bool completed() const { return queued && !pending && !error; }
  // Pending with an error planned again: cancelled, its effect dropped.
  bool replanned(const FolderRecord& record) const {
    return queued && pending && error &&
           (mirrored::replan(*error, *op) || onto_own_node(record, *error, *op) || name_held);
  }
  // The node its completion agrees on.
  const std::string& node_id() const { return produced ? produced->id : effect.id; }
};

// An effect's row as read, before it is parsed.
struct EffectRow {
  std::string key;
  std::string effect;
  bool queued = false;
  bool pending = false;
  std::optional<std::string> error;
  std::optional<std::string> payload;
  std::optional<std::string> result;
};

// Reads the row the statement stands on (kEffectsAndOperations, kEffectAndOperation).
Result<EffectRow> effect_row(sqlite::Statement& st) {
  EffectRow row;
  row.effect = NORETH_TRY(st.text(0));
  row.key = NORETH_TRY(st.text(6));
  row.queued = NORETH_TRY(st.boolean(1));
  if (!row.queued) return row;
  row.pending = NORETH_TRY(st.boolean(2));
  row.error = NORETH_TRY(st.optional_text(3));
  row.payload = NORETH_TRY(st.optional_text(4));
  row.result = NORETH_TRY(st.optional_text(5));
  return row;
}

// Parses the rows read on several threads, in their order.
Result<std::vector<Completing>> parse_completing(std::vector<EffectRow>& rows) {
  std::vector<Completing> items;
  if (rows.empty()) return items;
  // A long list is faulted in by one call, not page by page as its items are made.
  items.reserve(rows.size());
  memory::fault_in(items.data(), rows.size() * sizeof(Completing), memory::kFilledAtOnce);
  items.resize(rows.size());
  NORETH_TRY(spread(rows.size(), [&](std::size_t i) -> Result<void> {
    EffectRow& row = rows[i];
    Completing& item = items[i];
    item.effect = NORETH_TRY(PendingEffect::from_text(row.effect));
    item.queued = row.queued;
    item.pending = row.pending;
    item.error = std::move(row.error);
    if (row.payload) item.op = NORETH_TRY(Operation::from_text(*row.payload));
    // Only an operation that made the local item is agreed under the item it answered.
    if (row.result && item.effect.local) item.produced = NORETH_TRY(Item::from_text(*row.result));
    return {};
  }));
  return items;
}

// Marks the renames among `items` refused for a name that another node holds under the same
// parent at the service and keeps as the store shows it: its row has that name both as the
// service gave it and with the changes still queued (one queued to leave the name, as when two
// names are swapped, frees it; one queued to take it holds nothing yet).
Result<void> mark_names_held(Engine& engine, std::vector<Completing>& items, Completion when) {
  static constexpr std::string_view kHolder =
      "SELECT 1 FROM nodes WHERE parent=?1 AND id<>?2 AND visible=1 "
      "AND json_extract(item,'$.name')=?3 AND json_extract(remote,'$.name')=?3 "
      "AND coalesce(json_extract(remote,'$.parentId'),'root')=?1 LIMIT 1";
  std::optional<Engine::StoreGuard> store;
  for (Completing& item : items) {
    if (!item.queued || !item.pending || !item.error || !item.op ||
        !refused_for_its_name(*item.error, *item.op)) {
      continue;
    }
    if (!store) store.emplace(reading(engine, when));
    auto st = NORETH_TRY((*store)->conn.cached(kHolder));
    NORETH_TRY(st.bind(1, item.op->item.parent));
    NORETH_TRY(st.bind(2, item.op->node_id));
    NORETH_TRY(st.bind(3, item.op->item.name));
    item.name_held = NORETH_TRY(st.step());
  }
  return {};
}

// Reads the next `limit` effects of the folder after the key `after` with their operations'
// rows, in one hold of the store; `after` becomes the last key read.
Result<std::vector<Completing>> read_completing(Engine& engine, std::string_view folder_id,
                                                std::string& after, std::size_t limit) {
  std::vector<EffectRow> rows;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kEffectsAndOperations));
    NORETH_TRY(st.bind(1, folder_id));
    NORETH_TRY(st.bind(2, after));
    NORETH_TRY(st.bind(3, limit));
    while (NORETH_TRY(st.step())) rows.push_back(NORETH_TRY(effect_row(st)));
  }
  if (!rows.empty()) after = rows.back().key;
  return parse_completing(rows);
}

// Reads the effects of the operations `op_ids` (sorted, each once) with their operations' rows
// by their keys, in one hold of the store's reader; ids without an effect of the folder are
// passed by. The effects come in the order of the ids, which is the journal's.
Result<std::vector<Completing>> read_ended(Engine& engine, std::string_view folder_id,
                                           const std::vector<std::string>& op_ids) {
  std::vector<EffectRow> rows;
  {
    auto store = reading(engine, Completion::During);
    auto st = NORETH_TRY(store->conn.cached(kEffectAndOperation));
    NORETH_TRY(st.bind(1, folder_id));
    for (const std::string& op_id : op_ids) {
      st.reset();
      NORETH_TRY(st.bind(2, op_id));
      if (NORETH_TRY(st.step())) rows.push_back(NORETH_TRY(effect_row(st)));
    }
  }
  return parse_completing(rows);
}

// Reads the node rows of the completed operations among items [from, to) in one hold of the
// store it reads, then parses them.
Result<void> read_nodes(Engine& engine, std::vector<Completing>& items, std::size_t from,
                        std::size_t to, Completion when) {
  {
    auto store = reading(engine, when);
    auto st = NORETH_TRY(store->conn.cached(kNodeRow));
    for (std::size_t i = from; i < to; ++i) {
      Completing& item = items[i];
      if (!item.completed()) continue;
      st.reset();
      NORETH_TRY(st.bind(1, item.node_id()));
      if (!NORETH_TRY(st.step())) continue;
      item.remote = NORETH_TRY(st.text(0));
      item.node.emplace();
      item.dirty = NORETH_TRY(st.boolean(1));
      item.visible = NORETH_TRY(st.boolean(2));
    }
  }
  return spread(to - from, [&](std::size_t i) -> Result<void> {
    Completing& item = items[from + i];
    if (item.node) item.node = NORETH_TRY(Node::from_text(item.remote));
    return {};
  });
}

// Folds one completed operation's effect into the baseline, from the node's row read for it.
// The item's node and local entry go into the baseline.
Result<Outcome> fold(FolderRecord& record, const LocalTree& tree, Completing& item,
                     std::vector<FolderProblem>& problems) {
  const PendingEffect& effect = item.effect;
  if (item.node && item.dirty) return Outcome::Keep;
  std::optional<Node> was;  // the node as agreed before the operation
  if (effect.old_id) {
    if (std::optional<Agreed> agreed = record.baseline.remove(*effect.old_id)) {
      was = std::move(agreed->node);
    }
  }
  for (const std::string& key : effect.children) record.baseline.remove(key);
  if (!effect.local || !item.node) return Outcome::Folded;

  LocalEntry local = std::move(*item.effect.local);
  Node node = as_left(std::move(*item.node), item.produced, item.op->sha256);
  if (was && !item.op->sha256) kept_content(node, *was);
  if (!item.visible) {
    // Trashed or hidden at the service since: agreed as the operation left it, so the next
    // pass sees the node gone rather than a new local file to upload again.
    record.baseline.insert(node.id, node, local, effect.hash);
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
  record.baseline.insert(node.id, node, local, effect.hash);
  return Outcome::Folded;
}

// Cancels an operation planned again, in a transaction of its own, and wakes the main loop.
Result<void> cancel_replanned(Engine& engine, const Operation& op) {
  {
    auto store = engine.db();
    auto tx = NORETH_TRY(store->conn.begin());
    NORETH_TRY(cancel_in(*store, op, /*replanned=*/true));
    NORETH_TRY(tx.commit());
  }
  // The service refused it for a state the engine may not have pulled yet: the sync brings
  // that state and wakes the folder loop to plan the change again.
  engine.main_wake.notify();
  return {};
}

}  // namespace

namespace {

// Decides the outcome of each of `items` (in journal order) and saves the baseline with the
// finished journal rows dropped. Beside the run (`During`), it stops before the first effect
// whose operation is to be planned again, and adds to `left` the ids of the effects kept and of
// those from that stop on.
Result<std::uint64_t> complete_items(Engine& engine, FolderRecord& record, const LocalTree& tree,
                                     std::vector<FolderProblem>& problems,
                                     std::vector<Completing>& items, Completion when,
                                     std::vector<std::string>& left) {
  NORETH_TRY(mark_names_held(engine, items, when));
  std::vector<std::string> finished;
  for (std::size_t from = 0; from < items.size();) {
    // A cancellation changes node rows: the nodes of later effects are read after it.
    std::size_t to = from;
    while (to < items.size() && !items[to].replanned(record)) ++to;
    NORETH_TRY(read_nodes(engine, items, from, to, when));
    for (std::size_t i = from; i < to; ++i) {
      Completing& item = items[i];
      Outcome outcome = Outcome::Drop;  // gone, cancelled or failed for good: nothing agreed
      if (item.queued && item.pending) {
        outcome = Outcome::Keep;
      } else if (item.completed()) {
        outcome = NORETH_TRY(fold(record, tree, item, problems));
      }
      if (outcome != Outcome::Keep) {
        finished.push_back(item.effect.op_id);
      } else if (when == Completion::During) {
        left.push_back(item.effect.op_id);
      }
    }
    if (to < items.size()) {
      if (when == Completion::During) {
        for (std::size_t i = to; i < items.size(); ++i) left.push_back(items[i].effect.op_id);
        break;
      }
      NORETH_TRY(cancel_replanned(engine, *items[to].op));
      finished.push_back(items[to].effect.op_id);
    }
    from = to + 1;
  }
  if (finished.empty()) return 0;
  NORETH_TRY(save_folder(engine, record, [&](Store& store) -> Result<void> {
    return drop_folder_rows(store, "folder_effects", "op_id", record.folder.id, finished);
  }));
  return finished.size();
}

}  // namespace

Result<std::uint64_t> complete_effects(Engine& engine, FolderRecord& record,
                                       const std::shared_ptr<const LocalTree>& tree,
                                       std::vector<FolderProblem>& problems) {
  // The outcomes are decided in journal order, as one effect after another would be, a chunk
  // at a time, each saved with its finished rows dropped.
  std::uint64_t finished = 0;
  std::string after;
  for (;;) {
    std::vector<Completing> items =
        NORETH_TRY(read_completing(engine, record.folder.id, after, kCompletionChunk));
    if (items.empty()) return finished;
    const bool last = items.size() < kCompletionChunk;
    std::vector<std::string> left;
    finished +=
        NORETH_TRY(complete_items(engine, record, *tree, problems, items, Completion::After, left));
    if (last) return finished;
  }
}

void EndedOperations::add(std::string op_id) {
  std::lock_guard lock(mu_);
  ids_.push_back(std::move(op_id));
}

std::vector<std::string> EndedOperations::take() {
  std::lock_guard lock(mu_);
  return std::exchange(ids_, {});
}

void EndedOperations::put_back(std::vector<std::string> op_ids) {
  if (op_ids.empty()) return;
  std::lock_guard lock(mu_);
  if (ids_.empty()) {
    ids_ = std::move(op_ids);
    return;
  }
  ids_.insert(ids_.end(), std::make_move_iterator(op_ids.begin()),
              std::make_move_iterator(op_ids.end()));
}

Result<std::uint64_t> complete_effects(Engine& engine, FolderRecord& record,
                                       const std::shared_ptr<const LocalTree>& tree,
                                       std::vector<FolderProblem>& problems,
                                       EndedOperations& ended) {
  std::vector<std::string> op_ids = ended.take();
  if (op_ids.empty()) return 0;
  // The journal's order is its ids' (ORDER BY op_id).
  std::sort(op_ids.begin(), op_ids.end());
  op_ids.erase(std::unique(op_ids.begin(), op_ids.end()), op_ids.end());
  std::vector<std::string> left;
  Result<std::uint64_t> completed = [&]() -> Result<std::uint64_t> {
    std::vector<Completing> items = NORETH_TRY(read_ended(engine, record.folder.id, op_ids));
    return complete_items(engine, record, *tree, problems, items, Completion::During, left);
  }();
  ended.put_back(completed ? std::move(left) : std::move(op_ids));
  return completed;
}

}  // namespace noreth::folders
