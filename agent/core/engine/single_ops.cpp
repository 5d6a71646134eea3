// Single operations: trash, folder create, rename or move, and uploads, each finished in the
// store once the service has taken it.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

namespace {

// The trash or folder-create request of the operation; the node it answers (none for trash).
asio::awaitable<Result<std::optional<Node>>> trash_or_create(Engine& engine, const Operation& op) {
  if (op.action == "delete") {
    nlohmann::json body = {{"op_id", op.op_id}, {"version", op.base_version}};
    std::string path = "/drive/nodes/" + engine::segment(op.node_id) + "/trash";
    auto request = engine.api()->json(Method::Post, std::move(path), std::move(body));
    auto answer = co_await std::move(request);
    // A node that is gone already is what the delete wanted.
    if (!answer && !answer.error().is_api("not_found")) co_return fail(std::move(answer).error());
    co_return std::optional<Node>();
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
