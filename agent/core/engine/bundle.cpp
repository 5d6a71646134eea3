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
#include "base/mapped_bytes.hpp"

namespace noreth {

namespace {

// Bundles being read and sent at once in this process, over every running batch: each holds
// a buffer of up to 8 MiB, and with every batch sending four at once one drain's buffers took
// hundreds of megabytes at a time, mostly waiting on each other. As many as the executor runs
// jobs at once, so that each running batch can have a bundle on the way.
constexpr std::size_t kBundlesAtOnce = 8;

// Leaked on purpose: permits may still be held while static objects are destroyed.
async::AsyncSemaphore& bundles_at_once() {
  static auto* gate = new async::AsyncSemaphore(kBundlesAtOnce);
  return *gate;
}

// Gives the buffer back to the pool when the bundle is done with it, on every way out.
struct Returned {
  memory::MappedBytes& buffer;
  ~Returned() { engine::upload::bundle_buffers().give(std::move(buffer)); }
};

}  // namespace

// Leaked, as the gate is: buffers may still be held while static objects are destroyed.
engine::upload::BodyBuffers& engine::upload::bundle_buffers() {
  static auto* pool = new BodyBuffers(kBundlesAtOnce);
  return *pool;
}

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
    memory::MappedBytes content;  // the body's head for every file given, then the contents read
    std::size_t head = 0;
    bool whole = false;  // every file given was prepared: `content` is the body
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

  // Files that cannot be prepared get their failure at once and stay out of the request. The
  // spooled files are read in one go on the blocking pool, straight into the body after the
  // head that names them all, so that when all are prepared the body needs no copy. The body
  // lies in a buffer of the process's pool (see BodyBuffers).
  auto prepare = [inputs = std::move(inputs)](std::stop_token) {
    Prepared p;
    std::uint64_t expected = 0;
    std::vector<engine::upload::BundleFile> given;
    for (const Input& in : inputs) {
      expected += in.size;
      if (in.token) given.push_back({in.size, *in.token});
    }
    auto head = engine::upload::bundle_head(given);
    // One byte more than the contents, to see the last file's end.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(expected, 16u << 20)) + 1;
    p.content = engine::upload::bundle_buffers().take((head ? head->size() : 0) + room);
    if (head) p.content.append(head->data(), head->size());
    p.head = p.content.size();
    for (const Input& in : inputs) {
      if (!in.spool) {
        p.out.emplace_back(in.index, fail(Error::invalid("Missing spool")));
        continue;
      }
      // Read in place after what is there, with a byte to spare to tell a longer file apart.
      const std::size_t start = p.content.size();
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(in.size + 1, p.content.capacity() - start));
      auto read = engine::upload::read_into(*in.spool, {p.content.data() + start, want});
      if (!read) {
        p.out.emplace_back(in.index, fail(std::move(read).error()));
        continue;
      }
      if (!in.token) {
        p.out.emplace_back(in.index, fail(Error::invalid("Upload token")));
        continue;
      }
      if (*read != in.size) {
        p.out.emplace_back(in.index, fail(Error::invalid("Spool size")));
        continue;
      }
      p.content.resize(start + *read);
      if (!p.base) p.base = engine::upload::bundle_base(in.endpoint);
      p.files.push_back({*read, *in.token});
      p.prepared.push_back(in.index);
    }
    p.whole = p.head > 0 && p.files.size() == inputs.size();
    return p;
  };
  // The pool keeps its buffers while bundles wait or are on the way.
  engine::upload::BodyBuffers::Use use(engine::upload::bundle_buffers());
  // One of the process's bundle places, held until the answer is in.
  auto admitting = bundles_at_once().acquire();
  async::AsyncSemaphore::Permit permit = co_await std::move(admitting);
  const auto read_start = std::chrono::steady_clock::now();
  auto reading = async::BlockingPool::shared().run(std::move(prepare));
  Prepared ready = co_await std::move(reading);
  timed("transfer.bundle.read", read_start);
  BundleOutcomes out = std::move(ready.out);
  std::vector<engine::upload::BundleFile> files = std::move(ready.files);
  memory::MappedBytes content = std::move(ready.content);
  Returned returned{content};
  const std::size_t head = ready.head;
  const bool whole = ready.whole;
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
  // Some files failed: the head named them all, so the body is made again without them.
  std::span<const std::uint8_t> body = content.bytes();
  Bytes rebuilt;
  if (!whole) {
    auto built = engine::upload::bundle_body(files, content.bytes().subspan(head));
    if (!built) {
      fail_prepared(built.error());
      co_return out;
    }
    rebuilt = std::move(*built);
    body = rebuilt;
    engine::upload::bundle_buffers().give(std::move(content));
  }
  std::vector<const Operation*> sent;
  for (std::size_t index : prepared) sent.push_back(&ticketed.at(index));
  Tap tap = up_tap(sent);
  auto send =
      api_->send_bytes_counted(Method::Post, *base + "/b", std::nullopt, body, std::move(tap));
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
