// Bundles: up to 256 small files in one request to the transfer host, each file authorised
// by its own ticket token in the header and answered by its own receipt.
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/semaphore.hpp"

namespace noreth {

namespace {

// Bundles being sent at once in this process, over every running batch. As many as the
// executor runs jobs at once, so that each running batch can have a bundle on the way.
constexpr std::size_t kBundlesAtOnce = 8;

// Leaked on purpose: permits may still be held while static objects are destroyed.
async::AsyncSemaphore& bundles_at_once() {
  static auto* gate = new async::AsyncSemaphore(kBundlesAtOnce);
  return *gate;
}

}  // namespace

asio::awaitable<Engine::BundleOutcomes> Engine::send_bundle(
    std::vector<std::size_t> indices, const std::vector<Operation>& ticketed,
    const std::map<std::string, Ticket>& tickets) {
  // What preparing needs of each file, copied so the reading job owns all it uses.
  struct Input {
    std::size_t index;
    std::optional<std::string> spool;
    std::uint64_t size;
    std::optional<std::string> token;
    std::string endpoint;
  };
  struct Prepared {
    BundleOutcomes out;  // the files that could not be prepared
    std::vector<engine::upload::BundleFile> files;
    std::vector<engine::upload::SpoolPiece> pieces;
    std::optional<Result<Bytes>> head;  // of the prepared files, when there are any
    std::optional<std::string> base;
    std::vector<std::size_t> prepared;
  };
  std::vector<Input> inputs;
  inputs.reserve(indices.size());
  for (std::size_t index : indices) {
    const Operation& op = ticketed.at(index);
    const Ticket& ticket = tickets.at(op.op_id);
    inputs.push_back({index, op.spool, op.item.size, ticket.token, ticket.endpoint});
  }

  // Files that cannot be prepared get their failure at once and stay out of the request. Each
  // spooled file's length is checked on the blocking pool; its bytes are read only as the body
  // is sent (see BundleSource), so that no bundle lies in memory whole.
  auto prepare = [inputs = std::move(inputs)](std::stop_token) {
    Prepared p;
    for (const Input& in : inputs) {
      if (!in.spool) {
        p.out.emplace_back(in.index, fail(Error::invalid("Missing spool")));
        continue;
      }
      auto size = engine::upload::spool_size(*in.spool);
      if (!size) {
        p.out.emplace_back(in.index, fail(std::move(size).error()));
        continue;
      }
      if (!in.token) {
        p.out.emplace_back(in.index, fail(Error::invalid("Upload token")));
        continue;
      }
      if (*size != in.size) {
        p.out.emplace_back(in.index, fail(Error::invalid("Spool size")));
        continue;
      }
      if (!p.base) p.base = engine::upload::bundle_base(in.endpoint);
      p.files.push_back({in.size, *in.token});
      p.pieces.push_back({*in.spool, in.size});
      p.prepared.push_back(in.index);
    }
    if (!p.prepared.empty() && p.base) p.head = engine::upload::bundle_head(p.files);
    return p;
  };
  // One of the process's bundle places, held until the answer is in.
  auto admitting = bundles_at_once().acquire();
  async::AsyncSemaphore::Permit permit = co_await std::move(admitting);
  const auto read_start = std::chrono::steady_clock::now();
  auto reading = async::BlockingPool::shared().run(std::move(prepare));
  Prepared ready = co_await std::move(reading);
  timed("transfer.bundle.read", read_start);
  BundleOutcomes out = std::move(ready.out);
  std::optional<std::string> base = std::move(ready.base);
  std::vector<std::size_t> prepared = std::move(ready.prepared);
  if (prepared.empty()) co_return out;

  auto fail_prepared = [&](const Error& error) {
    for (std::size_t index : prepared)
      out.emplace_back(index, fail(engine::transfer::replicate(error)));
  };
  if (!base) {
    fail_prepared(Error::invalid("Worker endpoint"));
    co_return out;
  }
  if (!*ready.head) {
    fail_prepared(ready.head->error());
    co_return out;
  }
  auto body = std::make_shared<engine::upload::BundleSource>(std::move(**ready.head),
                                                             std::move(ready.pieces));
  std::vector<const Operation*> sent;
  for (std::size_t index : prepared) sent.push_back(&ticketed.at(index));
  Tap tap = up_tap(sent);
  auto send = api_->send_source_counted(Method::Post, *base + "/b", std::nullopt, std::move(body),
                                        std::move(tap));
  const auto send_start = std::chrono::steady_clock::now();
  auto answer = co_await std::move(send);
  timed("transfer.bundle.send", send_start);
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
