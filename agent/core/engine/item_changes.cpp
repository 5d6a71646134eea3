// Client changes: create, modify and delete with claims on their operation ids, and the
// journaling steps they share with the mirrored folders' passes.
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/records/requests.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

// The limit is in bytes, not characters: 512 two-byte characters make 1024 and fit, 513 make 1026
// and do not.
constexpr std::size_t kMaxName = 1024;

// Each client change runs this first, so a malformed id is refused before it can serve as a
// lookup, claim or spool key.
Result<void> check_op_id(std::string_view op_id) {
  if (!is_uuid(op_id)) return fail(Error::invalid("op_id must be a UUID"));
  return {};
}

// The operation every journaling step starts from.
Operation new_operation(std::string op_id, std::string node_id, std::string action, Item item,
                        const std::optional<std::string>& origin, std::uint8_t priority) {
  Operation op;
  op.op_id = std::move(op_id);
  op.node_id = std::move(node_id);
  op.action = std::move(action);
  op.item = std::move(item);
  op.origin = origin;
  op.priority = priority;
  return op;
}

// A null pointer means the change carries no content: spool and sha256 stay unset, as for a folder
// or a rename.
void carry_spool(Operation& op, const Spooled* spooled) {
  if (!spooled) return;
  op.spool = spooled->path.string();
  op.sha256 = spooled->sha256;
}

}  // namespace

namespace engine {

// Only the exact names "." and ".." are refused, so ".hidden" and "..." pass. The view carries its
// own length, so a NUL inside the name is found too.
Result<void> valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail(Error::invalid("Invalid file name"));
  return {};
}

}  // namespace engine

// Gives the key back under the mutex that claim() takes. With engine_ null there is no key to give
// back.
Claim::~Claim() {
  if (!engine_) return;
  std::lock_guard lock(engine_->claims.mu);
  engine_->claims.client.erase(key_);
}

// Looking for the key and adding it are one insert under the lock, so two callers cannot both get
// it. The loser is refused at once and does not wait.
Result<Claim> Engine::claim(std::string key) {
  std::lock_guard lock(claims.mu);
  if (!claims.client.insert(key).second) return fail(Error::api("op_in_progress", 409));
  // The temporary is moved into the Result and destroyed while the mutex is still held. Its
  // engine_ must be null by then, or its destructor would lock claims.mu again.
  return Claim(*this, std::move(key));
}

namespace {

// The item stored as the result of an operation id, if the id is known. A result that is no
// item (a delete's) is a Json error.
Result<std::optional<Item>> stored_item(Engine& engine, std::string_view op_id) {
  auto result = NORETH_TRY(engine.db()->operation_result(op_id));
  // An unknown id is a success holding nothing, which callers take as leave to go on; an error
  // ends their call.
  if (!result) return std::optional<Item>();
  return Item::from_value(*result);
}

// Resolves a client's source once and copies exactly the resolved file into the spool.
Result<Spooled> spool_client(Engine& engine, const std::optional<std::string>& source,
                                    const std::string& key) {
  std::optional<fs::path> resolved;
  if (source) {
    std::error_code ec;
    // canonical() follows links and needs the path to exist. Only its result is passed on, so a
    // link turned to another file later does not change which file is copied. Without a source,
    // `resolved` stays empty and the copy is an empty file.
    resolved = fs::canonical(fs::path(*source), ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  return engine::spool_exact(engine.spool_dir(), resolved, key, true, engine.client_spool_probes);
}

// Journals one client change in its own transaction; a spooled copy is removed again when that
// fails. Then emits and wakes the executor lane.
template <class Step>
Result<Item> journal(Engine& engine, const std::optional<Spooled>& spooled, Step&& step) {
  // As a lambda, every early return of NORETH_TRY lands in the one failure check below. Its end
  // also drops the transaction, then the store, before the file is removed or anything is emitted.
  auto journaled = [&]() -> Result<Item> {
    auto store = engine.db();
    auto tx = NORETH_TRY(store->conn.begin());
    auto made = NORETH_TRY(step(*store));
    NORETH_TRY(tx.commit());
    return std::move(made.first);
  }();
  if (!journaled) {
    if (spooled) {
      // A failed removal is ignored so that the caller still gets the error that stopped the
      // journaling.
      std::error_code ignored;
      fs::remove(spooled->path, ignored);
    }
    return journaled;
  }
  NORETH_TRY(engine.emit());
  engine.executor_wake.notify();
  return journaled;
}

}  // namespace

Result<Item> Engine::create(const Create& request) {
  NORETH_TRY(check_op_id(request.op_id));
  NORETH_TRY(engine::valid_name(request.name));
  // A replay is answered before the kind and parent are looked at, so it still succeeds when the
  // parent has gone since.
  if (auto stored = NORETH_TRY(stored_item(*this, request.op_id))) return std::move(*stored);
  if (request.kind != "file" && request.kind != "folder")
    return fail(Error::invalid("kind must be file or folder"));
  {
    // An early refusal that saves the copy. enqueue_create checks the parent again inside the
    // transaction, because it can change while the file is being spooled.
    const Item parent = NORETH_TRY(db()->item(request.parent));
    if (parent.kind != "folder") return fail(Error::invalid("Parent must be folder"));
  }
  // Held until the function returns, so it covers both the copying and the commit.
  const Claim claimed = NORETH_TRY(claim(request.op_id));
  // Another call with this id may have committed and dropped its claim after the first lookup.
  // Without this second one, the id would be spooled and queued again.
  if (auto stored = NORETH_TRY(stored_item(*this, request.op_id))) return std::move(*stored);
  std::optional<Spooled> spooled;
  // A folder's source_path is ignored here, while a file is spooled even without a source.
  if (request.kind == "file") spooled = NORETH_TRY(spool_client(*this, request.source_path, request.op_id));
  return journal(*this, spooled, [&](Store& store) {
    return enqueue_create(store, request, spooled ? &*spooled : nullptr, std::nullopt, 0);
  });
}

Result<Item> Engine::modify(const Modify& request) {
  NORETH_TRY(check_op_id(request.op_id));
  if (request.name) NORETH_TRY(engine::valid_name(*request.name));
  if (auto stored = NORETH_TRY(stored_item(*this, request.op_id))) return std::move(*stored);
  {
    // Refuses a bad change before its content is copied. The store is let go at the end of the
    // block; enqueue_modify repeats the check against the state it writes to.
    auto store = db();
    NORETH_TRY(check_modify(*store, request));
  }
  const Claim claimed = NORETH_TRY(claim(request.op_id));
  if (auto stored = NORETH_TRY(stored_item(*this, request.op_id))) return std::move(*stored);
  std::optional<Spooled> spooled;
  if (request.source_path)
    spooled = NORETH_TRY(spool_client(*this, request.source_path, request.op_id));
  return journal(*this, spooled, [&](Store& store) {
    return enqueue_modify(store, request, spooled ? &*spooled : nullptr, nullptr, std::nullopt, 0);
  });
}

// There is no file to copy, so the store can be held throughout and no claim is needed.
Result<void> Engine::delete_item(const Delete& request) {
  NORETH_TRY(check_op_id(request.op_id));
  {
    // Held from the lookup through the commit, so one op id journals once.
    auto store = db();
    // Whatever result is stored counts as done, even if the request now names another item or a
    // stale version.
    if (NORETH_TRY(store->operation_result(request.op_id))) return {};
    auto tx = NORETH_TRY(store->conn.begin());
    NORETH_TRY(enqueue_delete(*store, request, std::nullopt, 0));
    NORETH_TRY(tx.commit());
  }
  NORETH_TRY(emit());
  executor_wake.notify();
  return {};
}

namespace {

// The resolved id of a create's parent, once it is found to be a folder; remembered in
// `parents` when given.
Result<std::string> checked_parent(Store& store, const std::string& asked,
                                   Engine::CheckedParents* parents) {
  // The map is keyed by the id as asked, not as resolved. Entries are not checked again, so the
  // caller must drop the map once a parent in it may have changed.
  if (parents) {
    if (auto known = parents->find(asked); known != parents->end()) return known->second;
  }
  const Item parent_item = NORETH_TRY(store.item(asked));
  if (parent_item.kind != "folder") return fail(Error::invalid("Parent must be folder"));
  // An alias gives the current id: with 'local:p' aliased to 'A', a create below "local:p" is
  // stored below "A".
  std::string parent = NORETH_TRY(store.resolve(asked));
  if (parents) parents->emplace(asked, parent);
  return parent;
}

// The rows of a made create. The id is new unless the op id was used before: then the row is
// written the general way.
Result<void> write_create(Store& store, const Engine::MadeCreate& made) {
  if (!NORETH_TRY(store.put_new(made.node.id, made.item.parent, made.remote_text, made.item_text))) {
    NORETH_TRY(store.put_remote(made.node));
    NORETH_TRY(store.set_item(made.item, true, true));
  }
  // Comes after the row: an op id that is queued already fails here, and only the rollback of the
  // caller's transaction takes the row back out.
  return store.enqueue_texts(made.op, made.payload, made.result_text);
}

}  // namespace

// Uses no store, so it can run before one is taken. The parent is taken as given, resolved or not,
// and kept in made.parent so that the queuing step can tell whether the texts still fit.
Result<Engine::MadeCreate> Engine::make_create(const Create& request, std::string parent,
                                               const Spooled* spooled,
                                               const std::optional<std::string>& origin,
                                               std::uint8_t priority) {
  MadeCreate made;
  Node& node = made.node;
  // Built from the op id, so a later create can name this folder as its parent by an id known at
  // once.
  node.id = "local:" + request.op_id;
  // The top level is "root" in an item but an absent parent in a node.
  if (parent != "root") node.parent_id = parent;
  node.name = request.name;
  node.kind = request.kind;
  node.size = spooled ? spooled->size : 0;
  node.version = 1;
  node.content_version = 1;
  node.updated_at = state::now();
  node.created_at = state::now();
  if (spooled) node.sha256 = spooled->sha256;

  made.item = Item::from(node);
  // Set before the operation copies the item and before the texts are made, so that the row, the
  // payload and the stored result all say "uploading".
  made.item.state = "uploading";
  made.op = new_operation(request.op_id, node.id, "create", made.item, origin, priority);
  carry_spool(made.op, spooled);
  made.parent = std::move(parent);
  made.remote_text = node.to_text();
  made.item_text = made.item.to_text();
  made.payload = NORETH_TRY(made.op.to_text());
  made.result_text = NORETH_TRY(Store::item_result_text(made.item));
  return made;
}

// Writes inside the caller's transaction and neither commits nor emits; both are left to the
// caller.
Result<std::pair<Item, Operation>> Engine::enqueue_create(Store& store, const Create& request,
                                                          const Spooled* spooled,
                                                          const std::optional<std::string>& origin,
                                                          std::uint8_t priority,
                                                          CheckedParents* parents) {
  std::string parent = NORETH_TRY(checked_parent(store, request.parent, parents));
  MadeCreate made =
      NORETH_TRY(make_create(request, std::move(parent), spooled, origin, priority));
  NORETH_TRY(write_create(store, made));
  return std::pair{std::move(made.item), std::move(made.op)};
}

Result<void> Engine::enqueue_made_create(Store& store, const Create& request,
                                         const MadeCreate& made, const Spooled* spooled,
                                         const std::optional<std::string>& origin,
                                         std::uint8_t priority, CheckedParents* parents) {
  std::string parent = NORETH_TRY(checked_parent(store, request.parent, parents));
  // The texts contain the parent's id, so they serve only while it resolves to the same one. Made
  // for "local:p" and now resolving to "A", the create is made again.
  if (parent == made.parent) return write_create(store, made);
  return write_create(store,
                      NORETH_TRY(make_create(request, std::move(parent), spooled, origin, priority)));
}

Result<void> Engine::enqueue_made_creates(Store& store, std::span<const MadeRun> creates,
                                          const std::optional<std::string>& origin,
                                          std::uint8_t priority, CheckedParents* parents) {
  // Creates whose parent is checked, waiting to be written together.
  std::vector<const MadeCreate*> waiting;
  // On an error `waiting` stays filled, but each use below returns that error at once, so nothing
  // is written from it again.
  const auto write_waiting = [&]() -> Result<void> {
    if (waiting.empty()) return {};
    std::vector<Store::NewRow> rows;
    std::vector<Store::OperationTexts> ops;
    rows.reserve(waiting.size());
    ops.reserve(waiting.size());
    for (const MadeCreate* m : waiting) {
      rows.push_back({m->node.id, m->item.parent, m->remote_text, m->item_text});
      ops.push_back({m->op.op_id, m->op.node_id, m->payload, m->result_text});
    }
    // When the rows cannot go in together as new ones, each create takes the single path, which
    // copes with an id that has a row.
    if (NORETH_TRY(store.put_new_many(rows))) {
      NORETH_TRY(store.enqueue_texts_many(ops));
    } else {
      for (const MadeCreate* m : waiting) NORETH_TRY(write_create(store, *m));
    }
    waiting.clear();
    return {};
  };
  // For three files and a folder below "A", then files below that folder, the first four wait
  // together. The fifth names an unchecked parent, so the four are written and the lookup finds
  // the folder. Without a `parents` map each create is written before the next is checked.
  for (const MadeRun& c : creates) {
    // A parent not checked yet may be one of the creates waiting: they are written first.
    if (!parents || !parents->contains(c.request->parent)) NORETH_TRY(write_waiting());
    auto parent = checked_parent(store, c.request->parent, parents);
    if (!parent) {
      // The creates before the refused one are written first, as they would have been if queued
      // one by one.
      NORETH_TRY(write_waiting());
      return fail(std::move(parent).error());
    }
    if (*parent == c.made->parent) {
      waiting.push_back(c.made);
      continue;
    }
    // Those waiting go first, so that rows and operations keep the order of the run.
    NORETH_TRY(write_waiting());
    NORETH_TRY(write_create(store, NORETH_TRY(make_create(*c.request, std::move(*parent), c.spooled,
                                                         origin, priority))));
  }
  return write_waiting();
}

Result<std::pair<Item, Operation>> Engine::enqueue_modify(Store& store, const Modify& request,
                                                          const Spooled* spooled, const Node* base,
                                                          const std::optional<std::string>& origin,
                                                          std::uint8_t priority) {
  // Runs within the caller's transaction, so the version, role and destination are judged on the
  // state about to be changed.
  auto [item, record] = NORETH_TRY(check_modify(store, request));
  if (request.name) item.name = *request.name;
  if (request.parent) item.parent = NORETH_TRY(store.resolve(*request.parent));
  if (spooled) {
    item.size = spooled->size;
    // Counts content changes only, while version counts each change: a rename takes 3 to 4 and
    // leaves this alone.
    item.content_version += 1;
  }
  item.version += 1;
  item.modified = state::now();
  item.state = "uploading";
  item.error.reset();

  Operation op = new_operation(request.op_id, item.id, "modify", item, origin, priority);
  // A caller that passes `base` decides the revision, even when that node has none.
  op.base_revision_id = base ? base->head_revision_id : record.remote.head_revision_id;
  // This is the stored node's version, not the item's. After a queued rename the item is at 4 and
  // the node still at 3, so the next request names 4 and its operation carries 3.
  op.base_version = record.remote.version;
  carry_spool(op, spooled);
  op.name_changed = request.name.has_value();
  op.parent_changed = request.parent.has_value();

  NORETH_TRY(store.set_item(item, true, true));
  NORETH_TRY(store.enqueue_item(op, item));
  return std::pair{std::move(item), std::move(op)};
}

Result<Operation> Engine::enqueue_delete(Store& store, const Delete& request,
                                         const std::optional<std::string>& origin,
                                         std::uint8_t priority,
                                         const std::vector<std::string>* planned_below) {
  const std::string id = NORETH_TRY(store.resolve(request.id));
  const Item item = NORETH_TRY(store.item(id));
  // Compared with the item's version, which also counts changes still queued.
  if (item.version != request.base_version) return fail(Error::api("version_conflict", 409));
  const auto record = NORETH_TRY(store.record(id));
  if (!record) return fail(Error::invalid("Missing item"));
  if (!role_can_write(record->remote.role)) return fail(Error::api("role", 403));

  Operation op = new_operation(request.op_id, id, "delete", item, origin, priority);
  op.base_revision_id = record->remote.head_revision_id;
  op.base_version = record->remote.version;
  if (planned_below && item.kind == "folder") {
    // Made present even when the plan is empty, which keeps "nothing planned below" apart from "no
    // plan given".
    std::vector<std::string>& below = op.planned_below.emplace();
    std::vector<std::uint64_t>& versions = op.planned_versions.emplace();
    below.reserve(planned_below->size());
    versions.reserve(planned_below->size());
    // Both lists grow by one each round, so versions[i] belongs to below[i]. A key without a
    // record gets version 0.
    for (const std::string& key : *planned_below) {
      below.push_back(NORETH_TRY(store.resolve(key)));
      const auto planned = NORETH_TRY(store.record(below.back()));
      versions.push_back(planned ? planned->remote.version : 0);
    }
  }

  NORETH_TRY(store.set_item(item, true, false));
  NORETH_TRY(store.hide_subtree(item.id));
  // The empty object makes the op id known, so a repeated delete is quiet, but it is no item: a
  // create under the same id fails to read it.
  NORETH_TRY(store.enqueue(op, nlohmann::json::object()));
  return op;
}

}  // namespace noreth
