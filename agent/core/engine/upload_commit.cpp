// Committing an upload into a file revision, or into a conflict copy.
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

asio::awaitable<Result<Node>> Engine::commit_upload(Operation& op) {
  if (auto access = ensure_space_access(); !access) co_return fail(std::move(access).error());
  if (!op.upload_id) co_return fail(Error::invalid("Upload id"));

  nlohmann::json parts = nlohmann::json::array();
  for (const Part& p : op.parts) parts.push_back(p.to_value());
  // Built once, sent unchanged to either request; keys in byte order.
  const nlohmann::json body = {
      {"base_revision_id", engine::upload::text_or_null(op.base_revision_id)},
      {"deviceName", config_.device_name},
      {"op_id", op.op_id},
      {"parts", std::move(parts)},
      {"receipt", engine::upload::text_or_null(op.receipt)},
      {"sha256", engine::upload::text_or_null(op.sha256)}};
  const std::string base = "/drive/uploads/" + engine::segment(*op.upload_id);

  if (!op.conflict_copy) {
    auto request = api_->json(Method::Post, base + "/complete", body);
    auto answer = co_await std::move(request);
    if (answer) co_return engine::parse_node(*answer);
    const Error& refused = answer.error();
    if (!refused.is_api("role") && !refused.is_api("revision_conflict"))
      co_return fail(std::move(answer).error());
    // The flag is saved first, so a later attempt goes straight to the copy.
    op.conflict_copy = true;
    if (auto saved = db()->save_operation(op); !saved) co_return fail(std::move(saved).error());
  }
  auto request = api_->json(Method::Post, base + "/commit_as_copy", body);
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());
  co_return engine::parse_node(*answer);
}

}  // namespace noreth
