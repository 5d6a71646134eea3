/*
 * Keeps folder records in the store's SQLite tables and gives them out as records, views, events
 * and log lines. A record is split: its header is one payload in folder_roots, its baseline one
 * row per node in folder_baseline, and save_folder writes both in one transaction.
 * engine.folder_shown holds the header texts in memory, so folder_views can answer without the
 * store once show_records has loaded them; saving and deleting keep it in step. The store and
 * folder_shown.mu are taken one after the other here, not nested. The engine reaches this code
 * through Seam.
 */
#include "agent/core/folders/folder_store.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/incremental.hpp"
#include "agent/core/folders/loop.hpp"
#include "agent/core/folders/spread.hpp"
#include "agent/core/store/row_runs.hpp"

namespace noreth::folders {

namespace {

constexpr std::string_view kLoadRecord = "SELECT payload FROM folder_roots WHERE id=?1";
constexpr std::string_view kLoadBaseline =
    "SELECT node_id,payload FROM folder_baseline WHERE folder_id=?1";
// Sorted by id, the order in which folder_views also meets the records in memory.
constexpr std::string_view kListRecords = "SELECT payload FROM folder_roots ORDER BY id";
constexpr std::string_view kSaveRecord =
    "INSERT INTO folder_roots VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload";
// Baseline rows are written many to a statement.
constexpr sqlite::RowsStatement kSaveEntries{
    "INSERT INTO folder_baseline VALUES ", "(?,?,?)",
    " ON CONFLICT(folder_id,node_id) DO UPDATE SET payload=excluded.payload"};
// What the folders agreed on with a drive that went back to an earlier state: every baseline
// entry, and the effects of operations that ended (an effect still waiting for its operation
// stays: it is carried out against the drive as it is now).
constexpr std::string_view kForgetBaselines = "DELETE FROM folder_baseline";
constexpr std::string_view kForgetEnded =
    "DELETE FROM folder_effects WHERE op_id NOT IN (SELECT op_id FROM operations WHERE pending=1)";
constexpr std::string_view kForgetModels = "DELETE FROM folder_models";
constexpr std::string_view kForgetPlaced = "DELETE FROM folder_placed";
// Marking a node again replaces its earlier entry, so a folder has one mark for each node.
constexpr std::string_view kMarkPlaced =
    "INSERT INTO folder_placed VALUES (?1,?2,?3) ON CONFLICT(folder_id,node_id) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view kLoadPlaced =
    "SELECT node_id,payload FROM folder_placed WHERE folder_id=?1 ORDER BY node_id";
constexpr std::string_view kDropPlaced = "DELETE FROM folder_placed WHERE folder_id=?1";
constexpr std::string_view kCountRecords = "SELECT count(*) FROM folder_roots";
constexpr std::string_view kDeleteRecord = "DELETE FROM folder_roots WHERE id=?1";
// OR IGNORE lets migrate_folder_effects run again after a stop halfway: an effect row already
// there is kept.
constexpr std::string_view kMigrateEffect =
    "INSERT OR IGNORE INTO folder_effects VALUES (?1,?2,?3)";

// Every record of the store, read while the caller holds the store lock.
Result<std::vector<FolderRecord>> records_in(Store& store) {
  // The texts are copied out first and the statement ends with the inner block, before any
  // parsing. The records come without their baselines, which only load_baseline reads.
  std::vector<std::string> payloads;
  {
    auto st = NORETH_TRY(store.conn.cached(kListRecords));
    while (NORETH_TRY(st.step())) payloads.push_back(NORETH_TRY(st.text(0)));
  }
  std::vector<FolderRecord> out;
  out.reserve(payloads.size());
  for (const auto& p : payloads) out.push_back(NORETH_TRY(FolderRecord::from_text(p)));
  return out;
}

Transfer idle_transfer() {
  return Transfer{};
}

// Has no fields of its own: everything it works on comes in through the arguments, so one shared
// const instance serves every engine.
class Seam final : public engine::FolderSeam {
 public:
  // Effects are moved first, because that step saves records again; show_records then loads the
  // texts as they stand afterwards.
  Result<void> migrate(Engine& engine) const override {
    NORETH_TRY(migrate_folder_effects(engine));
    return show_records(engine);
  }
  // Gives one entry per record in id order, and folders on the same node repeat it.
  Result<std::vector<std::string>> drive_nodes(Store& store) const override {
    std::vector<std::string> out;
    for (auto& r : NORETH_TRY(records_in(store))) out.push_back(std::move(r.folder.drive_node));
    return out;
  }
  // Runs on the caller's store and begins no transaction, so the four deletes form one unit only
  // inside a transaction of the caller. The number returned is that of the folder records, which
  // stay, not of the rows deleted.
  Result<std::size_t> forget_agreements(Store& store) const override {
    NORETH_TRY(store.conn.exec(kForgetBaselines));
    NORETH_TRY(store.conn.exec(kForgetEnded));
    NORETH_TRY(store.conn.exec(kForgetModels));
    NORETH_TRY(store.conn.exec(kForgetPlaced));
    auto st = NORETH_TRY(store.conn.cached(kCountRecords));
    // count(*) yields exactly one row, even for an empty table, so the result of the step needs no
    // test.
    NORETH_TRY(st.step());
    return static_cast<std::size_t>(NORETH_TRY(st.int64(0)));
  }
  asio::awaitable<void> sync_folders(std::shared_ptr<Engine> engine, async::StopFlag stop,
                                     std::chrono::steady_clock::duration period) const override {
    // The namespace is needed: inside the class the plain name would find this method and not the
    // free function.
    auto syncing = folders::sync_folders(std::move(engine), std::move(stop), period);
    co_await std::move(syncing);
  }
};

}  // namespace

// Reads the record without its baseline, which spares callers the many rows they may not need. The
// store is held only for the query, and the text is parsed after it is let go.
Result<FolderRecord> folder_header(Engine& engine, std::string_view id) {
  std::string payload;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached(kLoadRecord));
    NORETH_TRY(st.bind(1, id));
    if (!NORETH_TRY(st.step())) return fail(mirrored::folder_error("folder_not_found"));
    payload = NORETH_TRY(st.text(0));
  }
  return FolderRecord::from_text(payload);
}

Result<void> load_baseline(Engine& engine, FolderRecord& record) {
  // Each row is parsed as it is read: the table's text is never held whole.
  auto store = engine.db();
  auto st = NORETH_TRY(store->conn.cached(kLoadBaseline));
  NORETH_TRY(st.bind(1, record.folder.id));
  // The text views point into the current row and end with the next step, so both columns are used
  // within one turn. A failure partway leaves the entries read so far in the record.
  while (NORETH_TRY(st.step())) {
    const std::string_view key = NORETH_TRY(st.text_view(0));
    record.baseline.load(key, NORETH_TRY(Agreed::from_text(NORETH_TRY(st.text_view(1)))));
  }
  return {};
}

// The header must come first, since the baseline query takes its folder id from the record.
Result<FolderRecord> folder_record(Engine& engine, std::string_view id) {
  FolderRecord record = NORETH_TRY(folder_header(engine, id));
  NORETH_TRY(load_baseline(engine, record));
  return record;
}

// The store stays held while the records are parsed as well; the baselines are not filled in.
Result<std::vector<FolderRecord>> folder_records(Engine& engine) {
  auto store = engine.db();
  return records_in(*store);
}

// The empty function passed here is what the test of `also` below skips.
Result<void> save_folder(Engine& engine, const FolderRecord& record) {
  return save_folder(engine, record, {});
}

// Brings the tables in line with the record. flush hands over a set of keys: one still in the
// baseline has its row written, one no longer there has its row deleted. With keys a and b and
// only a in the baseline, a is written and b deleted. The commit comes last, so a failure in any
// earlier step returns without it.
Result<void> save_folder(Engine& engine, const FolderRecord& record,
                         const std::function<Result<void>(Store&)>& also) {
  // Made before anything is written, so a record that cannot become text leaves the tables as they
  // were.
  std::string text = NORETH_TRY(record.to_text());
  const std::string& id = record.folder.id;
  NORETH_TRY(record.baseline.flush([&](const std::set<std::string>& keys) -> Result<void> {
    // The entries' texts are made before the store is locked, on several threads when many.
    std::vector<std::pair<const std::string*, SyncedTree::Ref>> kept;
    std::vector<std::string> dropped;
    for (const std::string& key : keys) {
      if (const SyncedTree::Ref entry = record.baseline.ref(key)) {
        // The pointer refers to a key inside the set, which outlives this callback, so keys are
        // not copied.
        kept.emplace_back(&key, entry);
      } else {
        dropped.push_back(key);
      }
    }
    // Sized in full beforehand, so that each thread writes only its own slot and the vector never
    // grows under them.
    std::vector<std::string> texts(kept.size());
    NORETH_TRY(spread(kept.size(), [&](std::size_t i) -> Result<void> {
      texts[i] = (*kept[i].second).to_text();
      return {};
    }));
    auto store = engine.db();
    auto tx = NORETH_TRY(store->conn.begin());
    NORETH_TRY(store->conn.execute_cached(kSaveRecord, id, text));
    // first is the number of the row's first placeholder, and entry i fills it and the two after
    // it: folder id, node id, payload.
    NORETH_TRY(sqlite::run_rows(store->conn, kSaveEntries, kept.size(), {},
                                [&](sqlite::RowBinder& st, int first, std::size_t i) -> Result<void> {
                                  NORETH_TRY(st.bind(first, id));
                                  NORETH_TRY(st.bind(first + 1, *kept[i].first));
                                  return st.bind(first + 2, texts[i]);
                                }));
    NORETH_TRY(drop_folder_rows(*store, "folder_baseline", "node_id", id, dropped));
    // Runs inside the open transaction, so what the caller adds is committed together with the
    // record or not at all. It has to work through the store it is given.
    if (also) NORETH_TRY(also(*store));
    return tx.commit();
  }));
  // Reached only after flush has succeeded, so the texts in memory do not run ahead of the tables.
  // Before show_records has run there is nothing to update, as it reads every record itself. The
  // text may be moved now because the callback is done with it.
  std::lock_guard lock(engine.folder_shown.mu);
  if (engine.folder_shown.loaded) engine.folder_shown.records.insert_or_assign(id, std::move(text));
  return {};
}

// The row goes first, then the memo and the text in memory, so a failed delete leaves both in
// place. An id that is not in the map is passed over.
Result<void> delete_folder_record(Engine& engine, std::string_view id) {
  NORETH_TRY(engine.db()->conn.execute_cached(kDeleteRecord, id));
  drop_memo(engine, id);
  std::lock_guard lock(engine.folder_shown.mu);
  if (auto it = engine.folder_shown.records.find(id); it != engine.folder_shown.records.end()) {
    engine.folder_shown.records.erase(it);
  }
  return {};
}

Result<void> show_records(Engine& engine) {
  // Filled apart from folder_shown, so a failed read leaves the earlier texts standing and
  // folder_shown.mu is held only for the swap.
  std::map<std::string, std::string, std::less<>> texts;
  {
    auto store = engine.db();
    auto st = NORETH_TRY(store->conn.cached("SELECT id,payload FROM folder_roots"));
    while (NORETH_TRY(st.step())) texts.emplace(NORETH_TRY(st.text(0)), NORETH_TRY(st.text(1)));
  }
  std::lock_guard lock(engine.folder_shown.mu);
  engine.folder_shown.records = std::move(texts);
  engine.folder_shown.loaded = true;
  return {};
}

// Table and column become part of the SQL, where placeholders cannot stand for names, so callers
// must pass fixed names from the code. The folder id and the keys are bound. For the baseline the
// head reads "DELETE FROM folder_baseline WHERE folder_id=? AND node_id IN (".
Result<void> drop_folder_rows(Store& store, std::string_view table, std::string_view column,
                              std::string_view folder_id, const std::vector<std::string>& keys) {
  std::string head = "DELETE FROM ";
  head.append(table).append(" WHERE folder_id=? AND ").append(column).append(" IN (");
  // The folder id takes placeholder 1 of the head, and the keys follow from the number passed as
  // first.
  auto dropped = sqlite::run_rows(
      store.conn, sqlite::RowsStatement{head, "?", ")"}, keys.size(),
      [&](sqlite::RowBinder& st) { return st.bind(1, folder_id); },
      [&](sqlite::RowBinder& st, int first, std::size_t i) { return st.bind(first, keys[i]); });
  if (!dropped) return fail(std::move(dropped).error());
  return {};
}

Result<void> mark_placed(Engine& engine, std::string_view folder_id, std::string_view key,
                         const Agreed& entry) {
  // Made before the store is taken, to hold it only for the write.
  const std::string text = entry.to_text();
  return engine.db()->conn.execute_cached(kMarkPlaced, folder_id, key, text);
}

// Gives the marks in node order. One entry that cannot be parsed fails the whole call.
Result<std::vector<std::pair<std::string, Agreed>>> placed_marks(Engine& engine,
                                                                 std::string_view folder_id) {
  std::vector<std::pair<std::string, Agreed>> out;
  auto store = engine.db();
  auto st = NORETH_TRY(store->conn.cached(kLoadPlaced));
  NORETH_TRY(st.bind(1, folder_id));
  while (NORETH_TRY(st.step())) {
    out.emplace_back(NORETH_TRY(st.text(0)),
                     NORETH_TRY(Agreed::from_text(NORETH_TRY(st.text_view(1)))));
  }
  return out;
}

// Takes a Store and not the Engine, so it can run within a transaction that is already open, such
// as the one save_folder offers to `also`.
Result<void> drop_placed(Store& store, std::string_view folder_id) {
  return store.conn.execute_cached(kDropPlaced, folder_id);
}

// Moves an effect kept inside a record into its own row of folder_effects. The row is written
// before the record is saved without the effect, so a stop between the two leaves the effect in
// both places and not in neither.
Result<void> migrate_folder_effects(Engine& engine) {
  std::vector<FolderRecord> records = NORETH_TRY(folder_records(engine));
  for (FolderRecord& record : records) {
    if (!record.pending) continue;
    const PendingEffect effect = std::move(*record.pending);
    // Moving out of an optional leaves it holding a value, so it has to be emptied explicitly or
    // the record would be saved with a hollow effect.
    record.pending.reset();
    {
      // The block lets go of the store before save_folder takes it again.
      auto store = engine.db();
      NORETH_TRY(store->conn.execute_cached(kMigrateEffect, record.folder.id, effect.op_id,
                                            effect.to_text()));
    }
    NORETH_TRY(save_folder(engine, record));
  }
  return {};
}

// Replaces whatever transfer the folder carried. One the report does not list gets a default
// Transfer, so old figures do not linger.
Folder moving(Folder folder, const MeterReport& report) {
  auto it = report.folders.find(folder.id);
  folder.transfer = it == report.folders.end() ? idle_transfer() : it->second;
  return folder;
}

Folder with_transfer(Engine& engine, Folder folder) {
  return moving(std::move(folder), engine.meter().report());
}

// One report serves all folders, so their transfers show the same moment. Texts are copied under
// the lock and parsed after it, and the table is read only while nothing has been loaded.
Result<std::vector<Folder>> folder_views(Engine& engine) {
  const MeterReport report = engine.meter().report();
  std::vector<FolderRecord> records;
  // Being optional tells a loaded list without folders, which gives an empty answer, from one not
  // loaded yet, which sends the call to the store.
  std::optional<std::vector<std::string>> texts;
  {
    std::lock_guard lock(engine.folder_shown.mu);
    if (engine.folder_shown.loaded) {
      texts.emplace();
      texts->reserve(engine.folder_shown.records.size());
      for (const auto& [id, text] : engine.folder_shown.records) texts->push_back(text);
    }
  }
  if (texts) {
    records.reserve(texts->size());
    for (const std::string& text : *texts) {
      records.push_back(NORETH_TRY(FolderRecord::from_text(text)));
    }
  } else {
    records = NORETH_TRY(folder_records(engine));
  }
  std::vector<Folder> out;
  out.reserve(records.size());
  for (FolderRecord& record : records) {
    out.push_back(moving(std::move(record.folder), report));
  }
  return out;
}

// The folder goes out before its problems. If its value cannot be made, that event is left out but
// the problems are still sent; codes starting with "skipped_" get no event of their own.
void emit_folder(Engine& engine, const Folder& folder) {
  const Folder view = with_transfer(engine, folder);
  if (auto value = to_value(view)) engine.send(Event{Event::Folder{std::move(*value)}});
  for (const FolderProblem& problem : folder.problems) {
    if (problem.code.starts_with("skipped_")) continue;
    engine.send(Event{Event::FolderProblem{folder.id, folder.space, to_value(problem)}});
  }
}

// A problem counts as known only if path, code and message all match one in `before`, so a changed
// message is logged again. Two absent messages are equal.
void log_new_problems(const Engine& engine, const Folder& folder,
                      const std::vector<FolderProblem>& before) {
  const auto& log = engine.config().log;
  if (!log) return;
  for (const FolderProblem& problem : folder.problems) {
    if (problem.code.starts_with("skipped_")) continue;
    const bool shown = std::any_of(before.begin(), before.end(), [&](const FolderProblem& p) {
      return p.path == problem.path && p.code == problem.code && p.message == problem.message;
    });
    if (shown) continue;
    // The path as a quoted JSON text: a name with a line break or a quotation mark stays on its
    // line and readable.
    const std::string path =
        nlohmann::json(problem.path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string line = "space " + engine.config().space + ": folder " + folder.id + ": problem " +
                       problem.code + " at " + path;
    if (problem.message) {
      line += ": ";
      // Control characters become spaces to keep the entry on one line. The cast spares UTF-8
      // bytes: 0xC3 is -61 as a signed char and would be blanked too.
      for (char c : *problem.message) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    log(line);
  }
}

// The static is built on the first call, and C++ makes that initialization happen once even with
// several threads.
std::shared_ptr<const engine::FolderSeam> seam() {
  static const auto kSeam = std::make_shared<const Seam>();
  return kSeam;
}

// Sets config.folders whatever the caller put there, so an engine opened here always works with
// this folder code.
Result<std::shared_ptr<Engine>> open_engine(EngineConfig config, std::shared_ptr<DriveApi> api) {
  config.folders = seam();
  return Engine::open(std::move(config), std::move(api));
}

}  // namespace noreth::folders
