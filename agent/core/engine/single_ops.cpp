// Single operations: trash, folder create, rename or move, and uploads, each finished in the
// store once the service has taken it.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

namespace {

// The folder's subtree as the service lists it now; none when the folder is gone already.
asio::awaitable<Result<std::optional<std::vector<Node>>>> listed_below(Engine& engine,
                                                                       const Operation& op) {
  auto listing_pages = engine.snapshot_pages(op.node_id);
  auto listing = co_await std::move(listing_pages);
  if (!listing) {
    if (listing.error().is_api("not_found")) co_return std::optional<std::vector<Node>>();
    co_return fail(std::move(listing).error());
  }
  co_return std::optional<std::vector<Node>>(std::move(listing->nodes));
}

// The planned nodes that the folder's listing `listed` no longer holds: the drive moved them
// out of the folder, or trashed them, after the pass had read it. Queuing the deletion hid them
// with the folder, and the change feed shows again only a node it changes itself: what lay
// below a folder moved out stayed hidden for good while the drive kept it. Each topmost such
// node is read again with what lies below it now; one the service no longer has stays hidden.
asio::awaitable<Result<std::vector<Node>>> moved_out(Engine& engine, const Operation& op,
                                                     const std::vector<Node>& listed) {
  std::vector<Node> found;
  std::unordered_set<std::string_view> in_folder;
  for (const Node& node : listed) in_folder.insert(node.id);
  std::unordered_set<std::string_view> missing;
  for (const std::string& id : *op.planned_below)
    if (!in_folder.contains(id)) missing.insert(id);
  std::vector<std::string> topmost;
  {
    auto store = engine.db();
    for (const std::string_view id : missing) {
      const auto record = NORETH_CO_TRY(store->record(id));
      if (!record || !record->remote.parent_id || !missing.contains(*record->remote.parent_id))
        topmost.emplace_back(id);
    }
  }
  for (const std::string& id : topmost) {
    auto reading = engine.snapshot_pages(id);
    auto read = co_await std::move(reading);
    if (read) {
      std::move(read->nodes.begin(), read->nodes.end(), std::back_inserter(found));
    } else if (!read.error().is(Error::Kind::Api) ||
               (read.error().status() != 403 && read.error().status() != 404)) {
      co_return fail(std::move(read).error());
    }
  }
  co_return found;
}

// A folder's deletion that will not be made as planned: queuing it hid every node below the
// folder, and the pass that plans again must see them as the service has them now (the change
// feed tells nothing of those it did not change, and they stayed hidden for good: the drive
// kept them while the folder took them for deleted there). The folder itself is shown again
// when the deletion is given up. A deletion that goes on shows again only what the drive moved
// out of the folder. No pass deletes at the service before the next pull.
asio::awaitable<Result<void>> show_below(Engine& engine, const Operation& op,
                                         const std::vector<Node>& listed) {
  engine.pull_owed.store(true);
  engine.main_wake.notify();
  {
    auto locking = engine.write_lock.lock();
    auto write = co_await std::move(locking);
    auto store = engine.db();
    auto tx = NORETH_CO_TRY(store->conn.begin());
    for (const Node& node : listed)
      if (node.id != op.node_id) NORETH_CO_TRY(store->put_remote(node));
    NORETH_CO_TRY(tx.commit());
  }
  co_return engine.emit();
}

// What a folder's deletion hid and shows again, read from the folder's subtree `listed` as the
// service has it now: what the drive moved out of the folder, and, with `with_listed`, all of
// `listed` too.
asio::awaitable<Result<void>> show_again(Engine& engine, const Operation& op,
                                         std::vector<Node> listed, bool with_listed) {
  auto reading = moved_out(engine, op, listed);
  auto out = co_await std::move(reading);
  if (!out) co_return fail(std::move(out).error());
  if (!with_listed) listed.clear();
  listed.insert(listed.end(), std::make_move_iterator(out->begin()),
                std::make_move_iterator(out->end()));
  if (listed.empty()) co_return Result<void>();
  auto showing = show_below(engine, op, listed);
  co_return co_await std::move(showing);
}

// The trash of a folder takes everything below it at the service, also what the drive moved,
// made or edited there after the pass that planned the deletion had read it: that would go to
// the drive's trash unseen, and the next pass would delete it locally too (with a local edit not
// yet sent). So the folder's subtree is read first, and anything below it that the deletion was
// not planned to take, or that changed since (another version), refuses it as a change made at
// the service ("version_conflict"): the folder plans again once the drive's changes are pulled.
// Nothing to check once the folder is gone.
asio::awaitable<Result<void>> check_planned_below(Engine& engine, const Operation& op) {
  if (!op.planned_below) co_return Result<void>();
  auto listing_below = listed_below(engine, op);
  auto listing = co_await std::move(listing_below);
  if (!listing) co_return fail(std::move(listing).error());
  if (!*listing) co_return Result<void>();
  // The planned nodes and their versions then (none known for a deletion queued without them).
  std::unordered_map<std::string_view, std::optional<std::uint64_t>> planned;
  const std::vector<std::string>& below = *op.planned_below;
  const bool versioned = op.planned_versions && op.planned_versions->size() == below.size();
  for (std::size_t i = 0; i < below.size(); ++i) {
    planned.emplace(below[i], versioned ? std::optional((*op.planned_versions)[i]) : std::nullopt);
  }
  // (A shortcut is kept by no store, so no pass plans with one: it never refuses.)
  const bool unplanned = std::any_of((*listing)->begin(), (*listing)->end(), [&](const Node& n) {
    if (n.id == op.node_id || n.kind == "shortcut") return false;
    const auto found = planned.find(n.id);
    return found == planned.end() || (found->second && *found->second != n.version);
  });
  // Refused, the deletion shows again all it hid; going on, what the drive moved out of it.
  auto showing = show_again(engine, op, std::move(**listing), unplanned);
  if (auto done = co_await std::move(showing); !done) co_return fail(std::move(done).error());
  if (unplanned) co_return fail(Error::api("version_conflict", 409));
  co_return Result<void>();
}

// The trash or folder-create request of the operation; the node it answers (none for trash).
asio::awaitable<Result<std::optional<Node>>> trash_or_create(Engine& engine, const Operation& op) {
  if (op.action == "delete") {
    auto checking = check_planned_below(engine, op);
    if (auto checked = co_await std::move(checking); !checked)
      co_return fail(std::move(checked).error());
    nlohmann::json body = {{"op_id", op.op_id}, {"version", op.base_version}};
    std::string path = "/drive/nodes/" + engine::segment(op.node_id) + "/trash";
    auto request = engine.api()->json(Method::Post, std::move(path), std::move(body));
    auto answer = co_await std::move(request);
    // A node that is gone already is what the delete wanted.
    if (answer || answer.error().is_api("not_found")) co_return std::optional<Node>();
    // The folder changed at the service since the deletion was planned: the pass plans again,
    // once all the deletion hid is shown again. Until then the refusal is not the answer: a
    // failure to read the subtree is, and the deletion is tried again (the refusal, taken
    // alone, gave the deletion up and left the subtree hidden for good).
    if (op.planned_below && answer.error().is_api("version_conflict")) {
      auto listing_below = listed_below(engine, op);
      auto listing = co_await std::move(listing_below);
      if (!listing) co_return fail(std::move(listing).error());
      if (*listing) {
        auto showing = show_again(engine, op, std::move(**listing), true);
        if (auto done = co_await std::move(showing); !done) co_return fail(std::move(done).error());
      }
    }
    co_return fail(std::move(answer).error());
  }
  nlohmann::json body = {{"parent", engine::upload::parent_value(op.item.parent)},
                         {"area", "mine"},
                         {"name", op.item.name},
                         {"op_id", op.op_id}};
  auto request = engine.api()->json(Method::Post, "/drive/folders", std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());
  auto node = engine::parse_node(*answer);
  if (!node) co_return fail(std::move(node).error());
  co_return std::optional<Node>(std::move(*node));
}

}  // namespace

asio::awaitable<Result<void>> Engine::perform(Operation& op) {
  if (auto access = ensure_space_access(); !access) co_return fail(std::move(access).error());
  {
    auto store = db();
    auto node_id = store->resolve(op.node_id);
    if (!node_id) co_return fail(std::move(node_id).error());
    auto parent = store->resolve(op.item.parent);
    if (!parent) co_return fail(std::move(parent).error());
    op.node_id = std::move(*node_id);
    op.item.parent = std::move(*parent);
  }

  if (op.action == "delete" || (op.action == "create" && op.item.kind == "folder")) {
    auto node = co_await trash_or_create(*this, op);
    if (!node) co_return fail(std::move(node).error());
    co_return db()->finish(op, *node);
  }
  if (!op.spool) {
    auto request = metadata(op);
    auto node = co_await std::move(request);
    if (!node) co_return fail(std::move(node).error());
    co_return db()->finish(op, *node);
  }

  auto node = co_await upload(op);
  if (!node) co_return fail(std::move(node).error());
  auto write = co_await write_lock.lock();
  Result<void> finished = db()->finish(op, *node);
  // The spooled copy goes only once the operation has left the queue.
  if (finished && op.spool) spool_removals().remove({*op.spool});
  co_return finished;
}

asio::awaitable<Engine::JobResults> Engine::perform_each(std::vector<Operation> ops) {
  JobResults results;
  results.reserve(ops.size());
  for (Operation& op : ops) {
    std::string id = op.op_id;
    auto outcome = co_await perform(op);
    results.emplace_back(std::move(id), std::move(outcome));
  }
  co_return results;
}

asio::awaitable<Result<Node>> Engine::upload(Operation& op) {
  // A saved committed node means the service took the content already: send nothing.
  if (!op.committed_node) {
    auto node = co_await upload_bytes(op);
    if (!node && node.error().client_code() == "upload_gone" && op.upload_id) {
      // The service dropped the session: one fresh upload, no third attempt in this run.
      if (auto reopened = reopen_upload(op); !reopened) co_return fail(std::move(reopened).error());
      node = co_await upload_bytes(op);
    }
    if (!node) co_return fail(std::move(node).error());
    op.committed_node = std::move(*node);
    if (auto saved = db()->save_operation(op); !saved) co_return fail(std::move(saved).error());
  }
  Node node = *op.committed_node;
  if (op.conflict_copy || (!op.name_changed && !op.parent_changed)) co_return node;
  // The rename or move addresses the committed node at its committed version.
  Operation rename = op;
  rename.node_id = node.id;
  rename.base_version = node.version;
  auto request = metadata(std::move(rename));
  co_return co_await std::move(request);
}

}  // namespace noreth
