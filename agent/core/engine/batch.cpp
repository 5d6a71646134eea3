// Batched uploads: one open request for every file of the job, the bytes in bundles and
// PUTs, commits in chunks of 500, renames and moves, and one finish for the whole batch.
// Whatever the batch path cannot do goes through the single-operation path.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/task_set.hpp"

namespace noreth {

namespace {

using engine::transfer::replicate;
using engine::upload::fail_each;

using engine::transfer::kBundleBytes;
using engine::transfer::kBundleFiles;
constexpr std::size_t kInFlight = 4;  // PUTs, single runs, renames: each at most
// Bundles of one batch on the way at once. The process's gate on bundles (see send_bundle)
// bounds them over every batch; a batch that runs alone may use all its places.
constexpr std::size_t kBundlesInFlight = 8;
constexpr std::size_t kCommitChunk = 500;

using Ops = std::vector<Operation>;
using Tickets = std::map<std::string, Ticket>;
// The batch's operations' row positions, by op_id, as loaded: the store reaches their rows by
// them (Store::save_operation_text).
using Seqs = std::unordered_map<std::string, std::int64_t>;
using Clock = std::chrono::steady_clock;

// Runs the store work `fn` on the blocking pool: the store's lock may be held for long by a
// folder's journaling, and waiting for it must not hold up an io thread and every transfer
// it serves. The work owns what it uses, as the steps below do.
template <class F>
auto store_work(F fn) {
  return async::BlockingPool::shared().run(
      [fn = std::move(fn)](std::stop_token) mutable { return fn(); });
}

// The store as the batch's shared transactions take it.
engine::StoreGroup::Access store_access(std::shared_ptr<Engine> engine) {
  return [engine = std::move(engine)](const std::function<void(Store&)>& fn) { fn(*engine->db()); };
}

// Hands back a stage's list once its items moved on to the next one: a batch of 512
// operations holds about 600 KB per list of moved-from operations, and several batches run at
// once through a first sync.
template <class T>
void release(std::vector<T>& moved_on) {
  std::vector<T>().swap(moved_on);
}

std::int64_t seq_of(const Seqs& seqs, const std::string& op_id) {
  auto found = seqs.find(op_id);
  return found == seqs.end() ? 0 : found->second;
}

// An operation's text with its row's keys, as a save writes it.
struct Saved {
  std::string op_id;
  std::string node_id;
  std::string payload;
  std::int64_t seq;
};
using SavedTexts = std::vector<Saved>;

// Adds the text of `op` to `texts`. The texts are made from the batch's own operations, before
// the store is held and without a copy of each operation.
Result<void> add_text(SavedTexts& texts, const Operation& op, const Seqs& seqs) {
  auto payload = op.to_text();
  if (!payload) return fail(std::move(payload).error());
  texts.push_back({op.op_id, op.node_id, std::move(*payload), seq_of(seqs, op.op_id)});
  return {};
}

// The texts of every operation of `ops`.
Result<SavedTexts> texts_of(std::span<const Operation> ops, const Seqs& seqs) {
  SavedTexts texts;
  texts.reserve(ops.size());
  for (const Operation& op : ops) NORETH_TRY(add_text(texts, op, seqs));
  return texts;
}

// Saves the texts in a transaction shared with other batches' saves; when making a text
// failed, saves nothing and fails with that.
asio::awaitable<Result<void>> save_step(std::shared_ptr<Engine> engine, Result<SavedTexts> made) {
  if (!made) co_return fail(std::move(made).error());
  if (made->empty()) co_return Result<void>();
  auto texts = std::make_shared<const SavedTexts>(std::move(*made));
  auto part = [texts](Store& store) -> Result<void> {
    for (const auto& saved : *texts)
      NORETH_TRY(store.save_operation_text(saved.op_id, saved.node_id, saved.payload, saved.seq));
    return {};
  };
  auto saving = engine->batch_saves.run(store_access(engine), std::move(part));
  co_return co_await std::move(saving);
}

// What a batch needs of the store before it opens its uploads.
struct Loaded {
  Result<Ops> ops;
  std::vector<std::int64_t> seqs;
  Result<void> access;
  nlohmann::json device;
};

// Steps run side by side own what they use (shared, read-only inputs, their own copy of
// the operation), so dropping the batch never leaves one reading freed memory.

asio::awaitable<Engine::BundleOutcomes> bundle_step(std::shared_ptr<Engine> engine,
                                                    std::vector<std::size_t> indices,
                                                    std::shared_ptr<const Ops> ticketed,
                                                    std::shared_ptr<const Tickets> tickets) {
  auto send = engine->send_bundle(std::move(indices), *ticketed, *tickets);
  co_return co_await std::move(send);
}

asio::awaitable<std::pair<std::size_t, Result<std::string>>> put_step(
    std::shared_ptr<Engine> engine, std::size_t index, std::shared_ptr<const Ops> ticketed,
    std::shared_ptr<const Tickets> tickets) {
  const Operation& op = ticketed->at(index);
  auto receipt = co_await engine->send_put(op, tickets->at(op.op_id));
  co_return std::pair(index, std::move(receipt));
}

asio::awaitable<std::pair<std::string, Result<void>>> single_step(std::shared_ptr<Engine> engine,
                                                                  Operation op) {
  auto outcome = co_await engine->perform(op);
  co_return std::pair(op.op_id, std::move(outcome));
}

// Whether a committed operation still has a rename or move to make.
bool rename_due(const Operation& op) {
  return !op.conflict_copy && (op.name_changed || op.parent_changed);
}

// A committed operation: its rename or move when one is due. The operation (with its saved
// committed node) and the final node.
asio::awaitable<std::pair<Operation, Result<Node>>> done_step(std::shared_ptr<Engine> engine,
                                                              Operation op, Node node,
                                                              std::shared_ptr<const Seqs> seqs) {
  if (!rename_due(op)) co_return std::pair(std::move(op), Result<Node>(std::move(node)));
  op.committed_node = node;
  auto saving = save_step(engine, texts_of(std::span(&op, 1), *seqs));
  if (auto saved = co_await std::move(saving); !saved)
    co_return std::pair(std::move(op), Result<Node>(fail(std::move(saved).error())));
  Operation rename = op;
  rename.node_id = node.id;
  rename.base_version = node.version;
  auto request = engine->metadata(std::move(rename));
  auto renamed = co_await std::move(request);
  co_return std::pair(std::move(op), std::move(renamed));
}

// Runs `count` steps, at most `at_once` at a time, started in index order, handing each result
// to `each` as it finishes.
template <class T, class Each>
asio::awaitable<void> run_steps(std::size_t count,
                                std::function<asio::awaitable<T>(std::size_t)> start, Each& each,
                                std::size_t at_once = kInFlight) {
  auto executor = co_await asio::this_coro::executor;
  async::BoundedRun<T> run(executor, count, at_once, std::move(start));
  for (;;) {
    auto next = run.next();
    std::optional<async::Finished<T>> finished = co_await std::move(next);
    if (!finished) break;
    // A step ends by an exception only when the batch itself is being cancelled.
    if (!finished->result) std::rethrow_exception(finished->result.error());
    each(std::move(*finished->result));
  }
}

// An operation that reached the commit phase, with its committed node once it has one.
struct Committing {
  Operation op;
  std::optional<Node> node;
};

// A request's members are put in place one by one: an initializer list would make a pair (an
// array and a key text) per member and copy each value once more.
nlohmann::json open_entry(const Operation& op, const nlohmann::json& device) {
  nlohmann::json entry = nlohmann::json::object();
  entry.emplace("key", op.op_id);
  entry.emplace("parent", engine::upload::parent_value(op.item.parent));
  entry.emplace("area", "mine");
  entry.emplace("name", op.item.name);
  entry.emplace("size", op.item.size);
  entry.emplace("mime", engine::upload::kMime);
  entry.emplace("nodeId",
                op.action == "create" ? nlohmann::json(nullptr) : nlohmann::json(op.node_id));
  entry.emplace("baseRevisionId", engine::upload::text_or_null(op.base_revision_id));
  entry.emplace("deviceId", device);
  return entry;
}

nlohmann::json commit_item(const Operation& op) {
  nlohmann::json item = nlohmann::json::object();
  item.emplace("id", engine::upload::text_or_null(op.upload_id));
  item.emplace("receipt", engine::upload::text_or_null(op.receipt));
  item.emplace("sha256", engine::upload::text_or_null(op.sha256));
  item.emplace("parts", nlohmann::json::array());
  return item;
}

// A body of one member, `key`, holding `value` (moved in, not copied).
nlohmann::json body_of(const char* key, nlohmann::json value) {
  nlohmann::json body = nlohmann::json::object();
  body.emplace(key, std::move(value));
  return body;
}

// The member `key` of `object`, read in place; null when there is none.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The first committing operation whose upload id is `id` (none matches a missing id).
Committing* by_upload(std::vector<Committing>& list, const std::optional<std::string>& id) {
  for (auto& c : list) {
    if (c.op.upload_id == id) return &c;
  }
  return nullptr;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

asio::awaitable<Result<std::string>> Engine::send_put(const Operation& op, const Ticket& ticket) {
  if (!ticket.token) co_return fail(Error::invalid("Upload token"));
  if (!op.spool) co_return fail(Error::invalid("Missing spool"));
  auto read = engine::upload::read_spool(*op.spool);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes).error());
  Tap tap = up_tap({&op});
  auto send =
      api_->send_bytes_counted(Method::Put, ticket.endpoint, ticket.token, *bytes, std::move(tap));
  auto answer = co_await std::move(send);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto checked = engine::verify_receipt(*answer, op); !checked)
    co_return fail(std::move(checked).error());
  co_return (*answer)["receipt"].get<std::string>();
}

asio::awaitable<Engine::JobResults> Engine::perform_batch(std::vector<std::string> op_ids) {
  JobResults results;
  auto self = shared_from_this();
  // ---- load, access, device ----
  const auto load_start = Clock::now();
  auto loading = store_work([self, op_ids] {
    // The committed state is all it needs (the operations were journaled before they were
    // handed over, and it writes nothing): read on the store's reader, it never waits behind
    // a folder's journaling for the store lock.
    auto store = self->committed_db();
    std::vector<std::int64_t> seqs;
    auto ops = store->pending_operations(op_ids, &seqs);
    Loaded out{std::move(ops), std::move(seqs), {}, nullptr};
    if (!out.ops) return out;
    out.access = Engine::space_access(*store);
    if (auto stored = store->meta("device_id"); stored && *stored) out.device = **stored;
    return out;
  });
  Loaded loaded = co_await std::move(loading);
  if (!loaded.ops) {
    for (const auto& id : op_ids) results.emplace_back(id, fail(replicate(loaded.ops.error())));
    co_return results;
  }
  timed("transfer.load", load_start);
  Ops ops = std::move(*loaded.ops);
  auto seqs = std::make_shared<Seqs>();
  for (std::size_t i = 0; i < ops.size() && i < loaded.seqs.size(); ++i)
    seqs->emplace(ops[i].op_id, loaded.seqs[i]);
  if (!loaded.access) {
    fail_each(results, ops, loaded.access.error());
    co_return results;
  }
  const nlohmann::json device = std::move(loaded.device);

  // ---- open ----
  nlohmann::json files = nlohmann::json::array();
  for (const Operation& op : ops) files.push_back(open_entry(op, device));
  auto open_start = Clock::now();
  auto open_request =
      api_->json(Method::Post, "/drive/uploads/batch", body_of("files", std::move(files)));
  auto opened = co_await std::move(open_request);
  timed("transfer.batch.open", open_start);
  if (!opened) {
    auto refused = engine::upload::after_refusal(*this, std::move(ops), std::move(opened).error());
    co_return co_await std::move(refused);
  }

  std::map<std::string, nlohmann::json> answer_items;
  if (auto items = opened->is_object() ? opened->find("items") : opened->end();
      items != opened->end() && items->is_array()) {
    for (auto& item : *items) {
      if (auto key = text_member(item, "key")) answer_items.insert_or_assign(*key, std::move(item));
    }
  }
  // The ticketed operations, shared with the steps that send their bytes: the steps only read
  // them, and the batch writes to them again only once every such step has ended.
  auto shared_ticketed = std::make_shared<Ops>();
  Ops& ticketed = *shared_ticketed;
  Tickets tickets;
  std::map<std::string, Node> open_nodes;
  ticketed.reserve(ops.size());
  for (Operation& op : ops) {
    auto found = answer_items.find(op.op_id);
    if (found == answer_items.end()) {
      results.emplace_back(op.op_id, fail(Error::invalid("Batch open answer")));
      continue;
    }
    nlohmann::json item = std::move(found->second);
    answer_items.erase(found);
    if (!engine::upload::is_true(item, "ok")) {
      results.emplace_back(op.op_id, fail(engine::transfer::item_error(item)));
      continue;
    }
    auto ticket = api::from_answer(Ticket::from_value(member_or_null(item, "ticket")));
    if (!ticket) {
      results.emplace_back(op.op_id, fail(std::move(ticket).error()));
      continue;
    }
    op.upload_id = ticket->upload.id;
    if (item.contains("node")) {
      if (auto node = Node::from_value(item["node"])) open_nodes.insert_or_assign(op.op_id, *node);
    }
    tickets.insert_or_assign(op.op_id, std::move(*ticket));
    ticketed.push_back(std::move(op));
  }
  release(ops);
  // From here on every ticketed operation resumes its own upload, never a new one.
  const std::shared_ptr<const Ops> shared_ops = shared_ticketed;
  auto saving = save_step(self, texts_of(ticketed, *seqs));
  Result<void> saved = co_await std::move(saving);
  if (!saved) {
    fail_each(results, ticketed, saved.error());
    co_return results;
  }

  // ---- bytes ----
  auto bytes_start = Clock::now();
  std::vector<std::vector<std::size_t>> bundles;
  std::uint64_t bundle_bytes = 0;
  std::vector<std::size_t> puts;
  std::set<std::size_t> others;
  for (std::size_t i = 0; i < ticketed.size(); ++i) {
    const Operation& op = ticketed[i];
    const Upload& upload = tickets.at(op.op_id).upload;
    if (open_nodes.contains(op.op_id) || upload.state != "open" || upload.mode == "empty") continue;
    if (upload.mode != "put") {
      others.insert(i);
    } else if (op.item.size > engine::upload::kBundleFileMax) {
      puts.push_back(i);
    } else {
      if (bundles.empty() || bundles.back().size() >= kBundleFiles ||
          bundle_bytes + op.item.size > kBundleBytes) {
        bundles.emplace_back();
        bundle_bytes = 0;
      }
      bundles.back().push_back(i);
      bundle_bytes += op.item.size;
    }
  }

  std::map<std::size_t, Result<std::string>> byte_results;
  {
    // The batch reads the tickets and the bundles no more: the steps take them over.
    auto shared_tickets = std::make_shared<const Tickets>(std::move(tickets));
    auto shared_bundles =
        std::make_shared<const std::vector<std::vector<std::size_t>>>(std::move(bundles));
    std::function<asio::awaitable<BundleOutcomes>(std::size_t)> start_bundle = [=](std::size_t b) {
      return bundle_step(self, shared_bundles->at(b), shared_ops, shared_tickets);
    };
    auto note_bundle = [&](BundleOutcomes outcomes) {
      for (auto& [index, outcome] : outcomes)
        byte_results.insert_or_assign(index, std::move(outcome));
    };
    auto bundles_run = run_steps<BundleOutcomes>(shared_bundles->size(), std::move(start_bundle),
                                                 note_bundle, kBundlesInFlight);
    co_await std::move(bundles_run);

    std::function<asio::awaitable<std::pair<std::size_t, Result<std::string>>>(std::size_t)>
        start_put =
            [=](std::size_t k) { return put_step(self, puts.at(k), shared_ops, shared_tickets); };
    auto note_put = [&](std::pair<std::size_t, Result<std::string>> outcome) {
      byte_results.insert_or_assign(outcome.first, std::move(outcome.second));
    };
    auto puts_run = run_steps<std::pair<std::size_t, Result<std::string>>>(
        puts.size(), std::move(start_put), note_put);
    co_await std::move(puts_run);
  }
  // Every step that read the operations has ended: the receipts go into them.
  Result<SavedTexts> received{std::in_place};
  for (auto& [index, outcome] : byte_results) {
    if (!outcome) continue;
    ticketed[index].receipt = *outcome;
    if (received) {
      if (auto added = add_text(*received, ticketed[index], *seqs); !added)
        received = fail(std::move(added).error());
    }
  }
  auto saving_receipts = save_step(self, std::move(received));
  saved = co_await std::move(saving_receipts);
  if (!saved) {
    fail_each(results, ticketed, saved.error());
    co_return results;
  }
  timed("transfer.batch.bytes", bytes_start);

  // ---- commit ----
  auto commit_start = Clock::now();
  std::vector<Committing> committing;
  committing.reserve(ticketed.size());
  Ops singles;
  // The operations move on from here: the batch reads `ticketed` no more.
  for (std::size_t i = 0; i < ticketed.size(); ++i) {
    Operation& op = ticketed[i];
    if (auto node = open_nodes.find(op.op_id); node != open_nodes.end()) {
      committing.push_back({std::move(op), node->second});
    } else if (others.contains(i)) {
      singles.push_back(std::move(op));
    } else if (auto sent = byte_results.find(i); sent != byte_results.end() && !sent->second) {
      results.emplace_back(op.op_id, fail(std::move(sent->second).error()));
    } else {
      committing.push_back({std::move(op), std::nullopt});
    }
  }
  release(ticketed);
  open_nodes.clear();
  std::vector<nlohmann::json> items;
  // Each item's upload id, as the item names it (`committing` keeps its places from here on).
  std::vector<const std::optional<std::string>*> item_ids;
  for (const auto& c : committing) {
    if (!c.node) {
      items.push_back(commit_item(c.op));
      item_ids.push_back(&c.op.upload_id);
    }
  }
  std::set<std::string> copies;
  std::set<std::string> unsupported;
  for (std::size_t first = 0; first < items.size(); first += kCommitChunk) {
    const std::size_t end = std::min(items.size(), first + kCommitChunk);
    nlohmann::json chunk = nlohmann::json::array();
    for (std::size_t k = first; k < end; ++k) chunk.push_back(std::move(items[k]));
    auto request =
        api_->json(Method::Post, "/drive/uploads/commit", body_of("items", std::move(chunk)));
    auto answer = co_await std::move(request);
    if (!answer) {
      const Error& error = answer.error();
      for (std::size_t k = first; k < end; ++k) {
        const std::optional<std::string>& id = *item_ids[k];
        if (engine::upload::combined_missing(error)) {
          if (id) unsupported.insert(*id);
        } else if (Committing* c = by_upload(committing, id)) {
          results.emplace_back(c->op.op_id, fail(replicate(error)));
        }
      }
      continue;
    }
    auto answered = answer->is_object() ? answer->find("items") : answer->end();
    if (answered == answer->end() || !answered->is_array()) continue;
    for (const auto& item : *answered) {
      auto id = text_member(item, "id");
      Committing* c = id ? by_upload(committing, id) : nullptr;
      if (!c) continue;
      if (engine::upload::is_true(item, "ok")) {
        auto node = api::from_answer(Node::from_value(member_or_null(item, "node")));
        if (node) {
          c->node = std::move(*node);
        } else {
          c->node.reset();
          results.emplace_back(c->op.op_id, fail(std::move(node).error()));
        }
      } else if (auto code = text_member(item, "code");
                 code == "role" || code == "revision_conflict") {
        copies.insert(c->op.op_id);
      } else {
        results.emplace_back(c->op.op_id, fail(engine::transfer::item_error(item)));
      }
    }
  }
  timed("transfer.batch.commit", commit_start);

  release(items);
  std::vector<std::pair<Operation, Node>> done;
  done.reserve(committing.size());
  for (auto& c : committing) {
    if (c.node) {
      done.emplace_back(std::move(c.op), std::move(*c.node));
    } else if (copies.contains(c.op.op_id)) {
      c.op.conflict_copy = true;
      singles.push_back(std::move(c.op));
    } else if (c.op.upload_id && unsupported.contains(*c.op.upload_id)) {
      singles.push_back(std::move(c.op));
    }
    // Otherwise the operation has its failure already, or the answer never named it: it
    // stays pending without an outcome.
  }
  release(committing);

  // ---- single operations: multipart uploads, conflict copies, refused commits ----
  {
    auto shared_singles = std::make_shared<const Ops>(std::move(singles));
    // Best effort: `perform` saves what it needs itself.
    if (!shared_singles->empty()) {
      auto saving_singles = save_step(self, texts_of(*shared_singles, *seqs));
      Result<void> ignored = co_await std::move(saving_singles);
      (void)ignored;
    }
    std::function<asio::awaitable<std::pair<std::string, Result<void>>>(std::size_t)> start_single =
        [=](std::size_t k) { return single_step(self, shared_singles->at(k)); };
    auto note_single = [&](std::pair<std::string, Result<void>> outcome) {
      results.push_back(std::move(outcome));
    };
    auto singles_run = run_steps<std::pair<std::string, Result<void>>>(
        shared_singles->size(), std::move(start_single), note_single);
    co_await std::move(singles_run);
  }

  // ---- renames and moves ----
  auto finish = std::make_shared<std::vector<Finished>>();
  {
    // Most operations have nothing to rename or move: they are finished as they are, without a
    // step (a coroutine on a strand) of their own.
    std::vector<std::pair<Operation, Node>> renaming;
    finish->reserve(done.size());
    for (auto& [op, node] : done) {
      if (rename_due(op)) {
        renaming.emplace_back(std::move(op), std::move(node));
      } else {
        finish->emplace_back(std::move(op), std::move(node));
      }
    }
    release(done);
    // Each step is started once and takes its operation and node over.
    auto shared_done =
        std::make_shared<std::vector<std::pair<Operation, Node>>>(std::move(renaming));
    std::function<asio::awaitable<std::pair<Operation, Result<Node>>>(std::size_t)> start_done =
        [=](std::size_t k) {
          auto& [op, node] = shared_done->at(k);
          return done_step(self, std::move(op), std::move(node), seqs);
        };
    auto note_done = [&](std::pair<Operation, Result<Node>> outcome) {
      if (!outcome.second) {
        results.emplace_back(outcome.first.op_id, fail(std::move(outcome.second).error()));
      } else {
        finish->emplace_back(std::move(outcome.first), std::move(*outcome.second));
      }
    };
    auto done_run = run_steps<std::pair<Operation, Result<Node>>>(shared_done->size(),
                                                                  std::move(start_done), note_done);
    co_await std::move(done_run);
  }

  // ---- finish ----
  auto finish_start = Clock::now();
  // In a transaction shared with other batches' finishes, under the write lock: never in the
  // middle of a page of remote changes.
  auto finish_seqs = std::make_shared<std::vector<std::int64_t>>();
  auto finish_texts = std::make_shared<std::vector<Store::NodeTexts>>();
  finish_seqs->reserve(finish->size());
  finish_texts->reserve(finish->size());
  for (const auto& [op, node] : *finish) {
    finish_seqs->push_back(seq_of(*seqs, op.op_id));
    finish_texts->push_back(node ? Store::NodeTexts::of(*node) : Store::NodeTexts{});
  }
  auto finishing = batch_finishes.run(
      store_access(self),
      [finish, finish_seqs, finish_texts](Store& store) {
        return store.finish_many_in(*finish, *finish_seqs, *finish_texts);
      },
      &write_lock);
  Result<void> finished = co_await std::move(finishing);
  timed("transfer.batch.finish", finish_start);
  std::vector<std::string> spools;
  for (const auto& [op, node] : *finish) {
    if (!finished) {
      results.emplace_back(op.op_id, fail(replicate(finished.error())));
      continue;
    }
    results.emplace_back(op.op_id, Result<void>{});
    if (op.spool) spools.push_back(*op.spool);
  }
  // The finished operations' spool copies are removed in the background: removing hundreds of
  // files can wait on the disk, and the job's slot is free for the next batch meanwhile.
  if (!spools.empty()) self->spool_removals().remove_soon(std::move(spools));
  co_return results;
}

}  // namespace noreth
