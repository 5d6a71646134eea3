// Bundles: up to 256 small files in one request to the transfer host, each file authorised
// by its own ticket token in the header and answered by its own receipt.
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

asio::awaitable<Engine::BundleOutcomes> Engine::send_bundle(
    std::vector<std::size_t> indices, const std::vector<Operation>& ticketed,
    const std::map<std::string, Ticket>& tickets) {
  BundleOutcomes out;
  std::vector<engine::upload::BundleFile> files;
  Bytes content;
  std::optional<std::string> base;
  std::vector<std::size_t> prepared;

  // Files that cannot be prepared get their failure at once and stay out of the request.
  for (std::size_t index : indices) {
    const Operation& op = ticketed.at(index);
    const Ticket& ticket = tickets.at(op.op_id);
    if (!op.spool) {
      out.emplace_back(index, fail(Error::invalid("Missing spool")));
      continue;
    }
    auto read = engine::upload::read_spool(*op.spool);
    auto bytes = co_await std::move(read);
    if (!bytes) {
      out.emplace_back(index, fail(std::move(bytes).error()));
      continue;
    }
    if (!ticket.token) {
      out.emplace_back(index, fail(Error::invalid("Upload token")));
      continue;
    }
    if (bytes->size() != op.item.size) {
      out.emplace_back(index, fail(Error::invalid("Spool size")));
      continue;
    }
    if (!base) base = engine::upload::bundle_base(ticket.endpoint);
    files.push_back({bytes->size(), *ticket.token});
    content.insert(content.end(), bytes->begin(), bytes->end());
    prepared.push_back(index);
  }
  if (prepared.empty()) co_return out;

  auto fail_prepared = [&](const Error& error) {
    for (std::size_t index : prepared)
      out.emplace_back(index, fail(engine::transfer::replicate(error)));
  };
  if (!base) {
    fail_prepared(Error::invalid("Worker endpoint"));
    co_return out;
  }
  auto body = engine::upload::bundle_body(files, content);
  if (!body) {
    fail_prepared(body.error());
    co_return out;
  }
  content = Bytes();
  std::vector<const Operation*> sent;
  for (std::size_t index : prepared) sent.push_back(&ticketed.at(index));
  Tap tap = up_tap(sent);
  auto send = api_->send_bytes_counted(Method::Post, *base + "/b", std::nullopt, std::move(*body),
                                       std::move(tap));
  auto answer = co_await std::move(send);
  if (!answer) {
    fail_prepared(answer.error());
    co_return out;
  }

  for (std::size_t index : prepared) {
    const Operation& op = ticketed.at(index);
    const nlohmann::json* item =
        engine::upload::bundle_item(*answer, tickets.at(op.op_id).upload.id);
    if (!item) {
      out.emplace_back(index, fail(Error::invalid("Bundle result")));
    } else if (!engine::upload::is_true(*item, "ok")) {
      out.emplace_back(index, fail(engine::transfer::item_error(*item)));
    } else if (auto checked = engine::verify_receipt(*item, op); !checked) {
      out.emplace_back(index, fail(std::move(checked).error()));
    } else if (auto receipt = item->find("receipt");
               receipt == item->end() || !receipt->is_string()) {
      out.emplace_back(index, fail(Error::verification("Upload receipt")));
    } else {
      out.emplace_back(index, receipt->get<std::string>());
    }
  }
  co_return out;
}

}  // namespace noreth
