// Upload tickets and the bytes they ask for: nothing, one body, a one-file bundle, or
// numbered parts and their join. Each step is saved on the operation as it happens, so a
// later call resumes where this one stopped.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"

namespace noreth {

namespace {

using engine::upload::kBundleFileMax;
using engine::upload::kPartMax;
using engine::upload::kPutMax;

Result<void> save(Engine& engine, const Operation& op) {
  return engine.db()->save_operation(op);
}

// The upload's ticket: the stored session resumed, or a new one opened (also after the
// service dropped the stored one).
asio::awaitable<Result<Ticket>> ticket_for(Engine& engine, Operation& op) {
  if (op.upload_id) {
    std::string path = "/drive/uploads/" + engine::segment(*op.upload_id);
    auto request = engine.api()->json(Method::Get, std::move(path), std::nullopt);
    auto answer = co_await std::move(request);
    if (answer) co_return api::from_answer(Ticket::from_value(*answer));
    if (!answer.error().is_api("upload_gone")) co_return fail(std::move(answer).error());
    if (auto reopened = engine.reopen_upload(op); !reopened)
      co_return fail(std::move(reopened).error());
  }
  auto device = engine.db()->meta("device_id");
  if (!device) co_return fail(std::move(device).error());
  // A reopened upload opens under a new id, stable across restarts.
  std::string ticket_op =
      op.attempt == 0 ? op.op_id
                      : engine::derived_op(op.op_id, "reopen-" + std::to_string(op.attempt));
  nlohmann::json body = {
      {"area", "mine"},
      {"baseRevisionId", engine::upload::text_or_null(op.base_revision_id)},
      {"deviceId", engine::upload::text_or_null(*device)},
      {"mime", engine::upload::kMime},
      {"name", op.item.name},
      {"nodeId", op.action == "create" ? nlohmann::json(nullptr) : nlohmann::json(op.node_id)},
      {"op_id", std::move(ticket_op)},
      {"parent", engine::upload::parent_value(op.item.parent)},
      {"size", op.item.size}};
  auto request = engine.api()->json(Method::Post, "/drive/uploads", std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());
  auto ticket = api::from_answer(Ticket::from_value(*answer));
  if (!ticket) co_return ticket;
  op.upload_id = ticket->upload.id;
  if (auto saved = save(engine, op); !saved) co_return fail(std::move(saved).error());
  co_return ticket;
}

// Mode "put": a one-file bundle for at most 1 MiB, else one PUT with the ticket's token.
// The receipt answer.
asio::awaitable<Result<nlohmann::json>> send_whole(Engine& engine, const Operation& op,
                                                   const Ticket& ticket) {
  if (op.item.size > kPutMax) co_return fail(Error::invalid("PUT exceeds 16 MiB"));
  auto read = engine::upload::read_spool(*op.spool);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes).error());
  if (bytes->size() > kBundleFileMax) {
    Tap tap = engine.up_tap({&op});
    auto send = engine.api()->send_bytes_counted(Method::Put, ticket.endpoint, ticket.token,
                                                 *bytes, std::move(tap));
    co_return co_await std::move(send);
  }
  auto base = engine::upload::bundle_base(ticket.endpoint);
  if (!base) co_return fail(Error::invalid("Worker endpoint"));
  std::vector<engine::upload::BundleFile> files{{bytes->size(), *ticket.token}};
  auto body = engine::upload::bundle_body(files, *bytes);
  if (!body) co_return fail(std::move(body).error());
  Tap tap = engine.up_tap({&op});
  auto send = engine.api()->send_bytes_counted(Method::Post, *base + "/b", std::nullopt, *body,
                                               std::move(tap));
  auto answer = co_await std::move(send);
  if (!answer) co_return fail(std::move(answer).error());
  const nlohmann::json* item = engine::upload::bundle_item(*answer, ticket.upload.id);
  if (!item) co_return fail(Error::invalid("Bundle result"));
  if (!engine::upload::is_true(*item, "ok")) co_return fail(engine::transfer::item_error(*item));
  co_return *item;
}

// Exactly `length` bytes of the file from `offset`, read on the blocking pool.
asio::awaitable<Result<Bytes>> read_part(std::shared_ptr<files::Reader> file, std::uint64_t offset,
                                         std::uint64_t length) {
  auto job = [file = std::move(file), offset, length](std::stop_token) -> Result<Bytes> {
    Bytes out(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < out.size()) {
      ssize_t n = ::pread(file->fd(), out.data() + filled, out.size() - filled,
                          static_cast<off_t>(offset + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::io(errno));
      if (n == 0) return fail(Error::io("Spool file is shorter than the upload"));
      filled += static_cast<std::size_t>(n);
    }
    return out;
  };
  auto read = async::BlockingPool::shared().run(std::move(job));
  co_return co_await std::move(read);
}

// Mode "chunked": every part the service does not hold yet, one after another, then their
// join. The receipt answer.
asio::awaitable<Result<nlohmann::json>> send_parts(Engine& engine, Operation& op,
                                                   const Ticket& ticket) {
  const std::uint64_t size = op.item.size;
  const std::uint64_t chunk = ticket.upload.chunk_size;
  const std::uint32_t chunks = ticket.upload.chunks;
  if (chunk == 0 || chunk > kPartMax || chunks == 0 ||
      size / chunk + (size % chunk != 0 ? 1 : 0) != chunks)
    co_return fail(Error::invalid("Multipart geometry"));

  op.parts = ticket.parts;
  if (auto saved = save(engine, op); !saved) co_return fail(std::move(saved).error());
  auto opened = files::Reader::open(*op.spool);
  if (!opened) co_return fail(std::move(opened).error());
  auto file = std::make_shared<files::Reader>(std::move(*opened));

  for (std::uint32_t n = 1; n <= chunks; ++n) {
    // A revoked space stops a long upload between parts.
    if (auto access = engine.ensure_space_access(); !access)
      co_return fail(std::move(access).error());
    const std::uint64_t offset = std::uint64_t{n - 1} * chunk;
    const std::uint64_t length = std::min(size - offset, chunk);
    const bool stored = std::ranges::any_of(
        op.parts, [&](const Part& p) { return p.n == n && p.size == length && !p.etag.empty(); });
    if (stored) continue;
    auto read = read_part(file, offset, length);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return fail(std::move(bytes).error());
    Tap tap = engine.up_tap({&op});
    std::string url = ticket.endpoint + "/" + std::to_string(n);
    auto send = engine.api()->send_bytes_counted(Method::Put, std::move(url), ticket.token,
                                                 *bytes, std::move(tap));
    auto answer = co_await std::move(send);
    if (!answer) co_return fail(std::move(answer).error());
    auto etag = answer->is_object() ? answer->find("etag") : answer->end();
    if (etag == answer->end() || !etag->is_string() || etag->get_ref<const std::string&>().empty())
      co_return fail(Error::invalid("Part ETag"));
    std::erase_if(op.parts, [n](const Part& p) { return p.n == n; });
    op.parts.push_back(Part{n, etag->get<std::string>(), length});
    std::ranges::stable_sort(op.parts, {}, &Part::n);
    if (auto saved = save(engine, op); !saved) co_return fail(std::move(saved).error());
  }

  // Saved before the join, so the join is never repeated: a later call commits at once.
  op.join_started = true;
  if (auto saved = save(engine, op); !saved) co_return fail(std::move(saved).error());
  nlohmann::json parts = nlohmann::json::array();
  for (const Part& p : op.parts) parts.push_back(p.to_value());
  std::string text = nlohmann::json{{"parts", std::move(parts)}}.dump();
  auto send = engine.api()->send_bytes(Method::Post, ticket.endpoint + "/complete", ticket.token,
                                       Bytes(text.begin(), text.end()));
  co_return co_await std::move(send);
}

// Steps before the commit: the ticket, then the bytes it asks for and their receipt.
asio::awaitable<Result<void>> send_content(Engine& engine, Operation& op) {
  auto ticket = co_await ticket_for(engine, op);
  if (!ticket) co_return fail(std::move(ticket).error());
  const std::string& state = ticket->upload.state;
  if (state == "done" || state == "committed") co_return Result<void>{};
  if (state != "open") co_return fail(Error::api("upload_gone", 410));
  const std::string& mode = ticket->upload.mode;
  if (mode == "empty") co_return Result<void>{};
  if (!ticket->token) co_return fail(Error::invalid("Upload token"));
  if (!op.spool) co_return fail(Error::invalid("Missing spool"));
  Result<nlohmann::json> answer = fail(Error::invalid("Upload mode"));
  if (mode == "put") {
    answer = co_await send_whole(engine, op, *ticket);
  } else if (mode == "chunked") {
    answer = co_await send_parts(engine, op, *ticket);
  }
  if (!answer) co_return fail(std::move(answer).error());
  if (auto checked = engine::verify_receipt(*answer, op); !checked)
    co_return fail(std::move(checked).error());
  op.receipt = (*answer)["receipt"].get<std::string>();
  co_return save(engine, op);
}

}  // namespace

asio::awaitable<Result<Node>> Engine::upload_bytes(Operation& op) {
  // A receipt, or a join already asked for, means the service holds the bytes.
  if (!op.receipt && !op.join_started) {
    auto sent = co_await send_content(*this, op);
    if (!sent) co_return fail(std::move(sent).error());
  }
  co_return co_await commit_upload(op);
}

}  // namespace noreth
