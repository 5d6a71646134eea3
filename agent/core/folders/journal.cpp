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

void refused(FolderRecord& record, const Intent& intent, const Error& error) {
  if (!permanent(error) && !out_of_space(error)) return;
  record.folder.problems.push_back(
      FolderProblem::make(shown_path(record, intent), error.client_code(), "retry"));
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

// Queues one intent through the engine's journaling steps inside the open transaction.
Result<void> queue(Store& store, const Intent& intent, const std::optional<Spooled>& copy,
                   const std::optional<std::string>& origin, std::uint8_t priority) {
  const Spooled* spooled = copy ? &*copy : nullptr;
  if (const auto* c = std::get_if<Intent::Create>(&intent.kind)) {
    const Create request{c->parent, mirrored::base_name(c->entry.path), c->entry.kind, std::nullopt,
                         c->op_id};
    NORETH_TRY(Engine::enqueue_create(store, request, spooled, origin, priority));
  } else if (const auto* m = std::get_if<Intent::Modify>(&intent.kind)) {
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

Result<std::set<std::string>> enqueue_intents(Engine& engine, FolderRecord& record,
                                              const LocalTree& tree, std::vector<Intent> intents,
                                              bool bulk) {
  const std::optional<std::string> origin = record.folder.id;
  const std::uint8_t priority = bulk ? 1 : 0;
  std::set<std::string> journaled;

  for (std::size_t at = 0; at < intents.size(); at += kJournalBatch) {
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
    std::vector<std::pair<const Intent*, std::optional<Spooled>>> kept;
    for (std::size_t i = at; i < end; ++i) {
      if (!needs_spool(intents[i])) {
        kept.emplace_back(&intents[i], std::nullopt);
        continue;
      }
      const auto job = job_of[i - at];
      if (!job || *job >= copies.size()) continue;
      if (!copies[*job]) {
        refused(record, intents[i], copies[*job].error());
        continue;
      }
      kept.emplace_back(&intents[i], std::move(*copies[*job]));
    }
    engine.timed("folder.spool", spooling);

    const auto journaling = std::chrono::steady_clock::now();
    std::set<std::string> batch;
    {
      auto store = engine.db();
      auto tx = NORETH_TRY(store->conn.begin());
      for (auto& [intent, copy] : kept) {
        NORETH_TRY(store->conn.exec("SAVEPOINT intent"));
        Result<void> queued = queue(*store, *intent, copy, origin, priority);
        if (!queued) {
          NORETH_TRY(store->conn.exec("ROLLBACK TO intent"));
          NORETH_TRY(store->conn.exec("RELEASE intent"));
          remove_copy(copy);
          if (queued.error().is(Error::Kind::Database)) return fail(std::move(queued).error());
          refused(record, *intent, queued.error());
          continue;
        }
        const PendingEffect effect = effect_of(*intent, copy);
        NORETH_TRY(store->conn.execute_cached(kInsertEffect, record.folder.id, effect.op_id,
                                              effect.to_text()));
        NORETH_TRY(store->conn.exec("RELEASE intent"));
        batch.insert(effect.op_id);
      }
      NORETH_TRY(tx.commit());
    }
    engine.timed("folder.journal", journaling);
    journaled.merge(batch);
  }

  record.folder.pending = NORETH_TRY(folder_effects(engine, record.folder.id)).size();
  if (!journaled.empty()) (void)engine.emit();
  return journaled;
}

}  // namespace noreth::folders
