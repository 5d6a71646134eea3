#include "agent/core/folders/journal.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/effects.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/records/requests.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kInsertEffect = "INSERT INTO folder_effects VALUES (?1,?2,?3)";

bool needs_spool(const Intent& intent) {
  if (const auto* c = std::get_if<Intent::Create>(&intent.kind)) return c->entry.kind == "file";
  if (const auto* m = std::get_if<Intent::Modify>(&intent.kind)) return m->content;
  return false;
}

// Refusals that stay the same however often the change is planned again.
bool permanent(const Error& error) {
  return error.is_api("too_big") || error.is_api("role") ||
         error == Error::invalid("Only regular files can be uploaded") ||
         error == Error::invalid("Parent must be folder");
}

// The folder-relative path a problem of the intent is shown at.
std::string shown_path(const FolderRecord& record, const Intent& intent) {
  if (const auto* c = std::get_if<Intent::Create>(&intent.kind)) return c->entry.path;
  if (const auto* m = std::get_if<Intent::Modify>(&intent.kind)) return m->entry.path;
  const Node& node = std::get<Intent::Delete>(intent.kind).node;
  const Agreed* agreed = record.baseline.find(node.id);
  return agreed ? agreed->local.path : node.name;
}

// No room for the copy: the change waits for space, which the user must be told of, else the
// folder would look in step while the change never goes up.
bool out_of_space(const Error& error) {
  return error.is(Error::Kind::Io) && (error.number() == ENOSPC || error.number() == EDQUOT);
}

void remove_copy(const std::optional<Spooled>& copy) {
  if (!copy) return;
  std::error_code ignored;
  std::filesystem::remove(copy->path, ignored);
}

PendingEffect effect_of(const Intent& intent, const std::optional<Spooled>& copy) {
  PendingEffect e;
  e.op_id = intent.op_id();
  if (const auto* c = std::get_if<Intent::Create>(&intent.kind)) {
    e.id = "local:" + c->op_id;
    e.path = c->entry.path;
    e.local = c->entry;
    if (copy) e.hash = copy->blake3;
  } else if (const auto* m = std::get_if<Intent::Modify>(&intent.kind)) {
    e.old_id = m->node.id;
    e.id = m->node.id;
    e.path = m->entry.path;
    e.local = m->entry;
    e.hash = m->content && copy ? std::optional(copy->blake3) : m->hash;
  } else {
    const auto& d = std::get<Intent::Delete>(intent.kind);
    e.old_id = d.node.id;
    e.id = d.node.id;
    e.children = d.children;
  }
  return e;
}

// Queues one intent through the engine's journaling steps inside the open transaction. The
// parents checked by earlier creates of the transaction are kept until a modify or delete,
// which may change one of them.
Result<void> queue(Store& store, const Intent& intent, const std::optional<Spooled>& copy,
                   const std::optional<std::string>& origin, std::uint8_t priority,
                   Engine::CheckedParents& parents) {
  const Spooled* spooled = copy ? &*copy : nullptr;
  if (const auto* c = std::get_if<Intent::Create>(&intent.kind)) {
    const Create request{c->parent, mirrored::base_name(c->entry.path), c->entry.kind, std::nullopt,
                         c->op_id};
    NORETH_TRY(Engine::enqueue_create(store, request, spooled, origin, priority, &parents));
    return {};
  }
  parents.clear();
  if (const auto* m = std::get_if<Intent::Modify>(&intent.kind)) {
    const Item item = NORETH_TRY(store.item(m->node.id));
    const Modify request{m->node.id, item.version, m->name, m->parent, std::nullopt, m->op_id};
    NORETH_TRY(Engine::enqueue_modify(store, request, m->content ? spooled : nullptr,
                                      m->base ? &*m->base : nullptr, origin, priority));
  } else {
    const auto& d = std::get<Intent::Delete>(intent.kind);
    const Item item = NORETH_TRY(store.item(d.node.id));
    const Delete request{d.node.id, item.version, d.op_id};
    NORETH_TRY(Engine::enqueue_delete(store, request, origin, priority));
  }
  return {};
}

}  // namespace

std::vector<std::string> shown_paths(const FolderRecord& record,
                                     const std::vector<Intent>& intents) {
  std::vector<std::string> out;
  out.reserve(intents.size());
  for (const Intent& intent : intents) out.push_back(shown_path(record, intent));
  return out;
}

Result<std::set<std::string>> journal_groups(Engine& engine, const std::string& folder_id,
                                             const LocalTree& tree,
                                             const std::vector<Intent>& intents,
                                             const std::vector<std::string>& shown, bool bulk,
                                             std::vector<FolderProblem>& problems,
                                             const JournalSteps& steps) {
  // The copies of operations that finish meanwhile are removed once the journaling has ended:
  // their removal would slow the flushes of the copies journaled here.
  const engine::SpoolRemovals::Hold removals_held = engine.spool_removals().hold();
  const std::optional<std::string> origin = folder_id;
  const std::uint8_t priority = bulk ? 1 : 0;
  std::set<std::string> journaled;
  const auto refused = [&](std::size_t i, const Error& error) {
    if (!permanent(error) && !out_of_space(error)) return;
    problems.push_back(FolderProblem::make(shown[i], error.client_code(), "retry"));
  };

  for (std::size_t at = 0; at < intents.size(); at += kJournalBatch) {
    if (steps.stop && steps.stop()) break;
    const std::size_t end = std::min(intents.size(), at + kJournalBatch);
    auto spooling = std::chrono::steady_clock::now();

    // Spool jobs, in intent order; an intent whose source path cannot be formed gets none.
    std::vector<std::pair<std::filesystem::path, std::string>> jobs;
    std::vector<std::optional<std::size_t>> job_of(end - at);
    for (std::size_t i = at; i < end; ++i) {
      if (!needs_spool(intents[i])) continue;
      const std::string& rel = std::holds_alternative<Intent::Create>(intents[i].kind)
                                   ? std::get<Intent::Create>(intents[i].kind).entry.path
                                   : std::get<Intent::Modify>(intents[i].kind).entry.path;
      if (auto source = tree.path(rel)) {
        job_of[i - at] = jobs.size();
        jobs.emplace_back(std::move(*source), intents[i].op_id());
      }
    }
    std::vector<Result<Spooled>> copies;
    if (!jobs.empty()) copies = engine.spool_many(jobs);

    // Pair every intent with its copy; one whose copy failed is not journaled.
    std::vector<std::pair<std::size_t, std::optional<Spooled>>> kept;
    for (std::size_t i = at; i < end; ++i) {
      if (!needs_spool(intents[i])) {
        kept.emplace_back(i, std::nullopt);
        continue;
      }
      const auto job = job_of[i - at];
      if (!job || *job >= copies.size()) continue;
      if (!copies[*job]) {
        refused(i, copies[*job].error());
        continue;
      }
      kept.emplace_back(i, std::move(*copies[*job]));
    }
    engine.timed("folder.spool", spooling);

    const auto journaling = std::chrono::steady_clock::now();
    std::set<std::string> batch;
    {
      auto store = engine.db();
      auto tx = NORETH_TRY(store->conn.begin());
      Engine::CheckedParents parents;
      for (auto& [i, copy] : kept) {
        const Intent& intent = intents[i];
        NORETH_TRY(store->conn.execute_cached("SAVEPOINT intent"));
        Result<void> queued = queue(*store, intent, copy, origin, priority, parents);
        if (!queued) {
          NORETH_TRY(store->conn.execute_cached("ROLLBACK TO intent"));
          NORETH_TRY(store->conn.execute_cached("RELEASE intent"));
          remove_copy(copy);
          if (queued.error().is(Error::Kind::Database)) return fail(std::move(queued).error());
          refused(i, queued.error());
          continue;
        }
        const PendingEffect effect = effect_of(intent, copy);
        NORETH_TRY(
            store->conn.execute_cached(kInsertEffect, folder_id, effect.op_id, effect.to_text()));
        NORETH_TRY(store->conn.execute_cached("RELEASE intent"));
        batch.insert(effect.op_id);
      }
      NORETH_TRY(tx.commit());
    }
    engine.timed("folder.journal", journaling);
    journaled.merge(batch);
    if (steps.committed) steps.committed();
  }
  return journaled;
}

Result<std::set<std::string>> enqueue_intents(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, std::vector<Intent> intents,
                                              bool bulk) {
  std::vector<FolderProblem> problems;
  auto journaled = journal_groups(engine, record.folder.id, tree, intents,
                                  shown_paths(record, intents), bulk, problems, {});
  for (FolderProblem& p : problems) record.folder.problems.push_back(std::move(p));
  if (!journaled) return journaled;
  record.folder.pending = NORETH_TRY(folder_effects(engine, record.folder.id)).size();
  if (!journaled->empty()) (void)engine.emit();
  return journaled;
}

}  // namespace noreth::folders
