// Loading, saving and reopening queued operations; renames and moves; upload taps.
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

// The time is recorded only when the read succeeds, since NORETH_TRY returns an error before timed
// runs.
Result<std::vector<Operation>> Engine::load_ops(const std::vector<std::string>& op_ids) {
  auto start = std::chrono::steady_clock::now();
  auto out = NORETH_TRY(read_ops(op_ids));
  timed("transfer.load", start);
  return out;
}

Result<std::vector<Operation>> Engine::read_ops(const std::vector<std::string>& op_ids) {
  return db()->pending_operations(op_ids);
}

Result<void> Engine::save_operations(const std::vector<Operation>& ops) {
  return db()->save_operations(ops);
}

// Takes the operation by value, so the coroutine keeps its own copy across the await. The body
// holds the new name or parent only when its flag is set.
asio::awaitable<Result<Node>> Engine::metadata(Operation op) {
  nlohmann::json body = {{"version", op.base_version},
                         {"op_id", engine::derived_op(op.op_id, "metadata")}};
  if (op.name_changed) body["name"] = op.item.name;
  if (op.parent_changed) {
    // A parent of "root" is sent as null, other parents as their id.
    body["parent"] =
        op.item.parent == "root" ? nlohmann::json(nullptr) : nlohmann::json(op.item.parent);
    body["area"] = "mine";
  }
  std::string path = "/drive/nodes/" + engine::segment(op.node_id);
  auto request = api_->json(Method::Patch, std::move(path), std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());
  co_return engine::parse_node(*answer);
}

// Clears the caller's operation before saving it, so after a failed save the caller still holds
// the reset one with the raised attempt.
Result<void> Engine::reopen_upload(Operation& op) {
  op.upload_id.reset();
  op.parts.clear();
  op.receipt.reset();
  op.join_started = false;
  op.attempt += 1;
  return db()->save_operation(op);
}

Tap Engine::up_tap(const std::vector<const Operation*>& ops) const {
  // The tap's place comes from the first operation, so the order of ops matters; an empty list
  // means the drive.
  Place place = ops.empty() ? Place::drive() : Place::of(ops.front()->origin);
  std::vector<std::string> keys;
  keys.reserve(ops.size());
  for (const Operation* op : ops) keys.push_back(op->op_id);
  return Meter::tap(meter_, Dir::Up, std::move(place), std::move(keys));
}

}  // namespace noreth
