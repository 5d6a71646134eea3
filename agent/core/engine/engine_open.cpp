// Engine configuration, opening and the clean-up of earlier runs' leftovers.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/store/files.hpp"
#include "base/utf8.hpp"

namespace noreth {

namespace fs = std::filesystem;

EngineConfig::EngineConfig(fs::path base, std::string account_id, std::string space_id)
    : base_dir(std::move(base)),
      account(std::move(account_id)),
      space(std::move(space_id)),
      space_name(space),
      service_origin(kDefaultServiceOrigin) {}

fs::path EngineConfig::state_dir() const {
  return base_dir / "drive" / files::key({account});
}

fs::path EngineConfig::database_path() const {
  return state_dir() / (files::key({space}) + ".db");
}

namespace {

Error io_error(const std::error_code& ec) {
  return Error::io(ec.value());
}

// Deletes every regular file of the cache directory whose path the cache index does not list:
// interrupted downloads and the files of removed rows.
Result<void> drop_unknown_cache_files(Store& store, const fs::path& cache_dir) {
  std::set<std::string> known;
  {
    auto st = NORETH_TRY(store.conn.prepare("SELECT path FROM cache"));
    while (NORETH_TRY(st.step())) known.insert(NORETH_TRY(st.text(0)));
  }
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return fail(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    bool regular = it->is_regular_file(ec);
    if (ec) return fail(io_error(ec));
    if (!regular) continue;
    if (known.contains(it->path().native())) continue;
    if (!fs::remove(it->path(), ec) && ec) return fail(io_error(ec));
  }
  if (ec) return fail(io_error(ec));
  return {};
}

// The names of the spool copies that pending operations may still read: the file name of each
// one's spool path, and the spool name of its id (the key a copy is made under).
Result<std::set<std::string>> spool_names_in_use(Store& store) {
  std::set<std::string> names;
  auto st = NORETH_TRY(store.conn.prepare(
      "SELECT op_id,CASE WHEN json_valid(payload) AND json_type(payload,'$.spool')='text' "
      "THEN json_extract(payload,'$.spool') END FROM operations WHERE pending=1"));
  while (NORETH_TRY(st.step())) {
    names.insert(engine::spool_path({}, NORETH_TRY(st.text(0))).filename().native());
    if (auto spool = NORETH_TRY(st.optional_text(1)))
      names.insert(fs::path(*spool).filename().native());
  }
  return names;
}

// The regular files of a directory (links and subdirectories left out).
Result<std::vector<fs::path>> regular_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_error(ec));
    if (fs::is_regular_file(status)) out.push_back(it->path());
  }
  if (ec) return fail(io_error(ec));
  return out;
}

}  // namespace

namespace engine {

Result<SpoolSweep> sweep_spool(Store& store, const fs::path& spool_dir) {
  SpoolSweep sweep;
  auto files = NORETH_TRY(regular_files(spool_dir));
  if (store.created()) {
    // A database made at this open knows no operation, so these copies may be the only copies
    // of a user's changes: they move out of the spool's way instead of being removed.
    if (files.empty()) return sweep;
    sweep.kept_in = spool_dir / ("kept-" + store.generation());
    NORETH_TRY(files::private_dir(*sweep.kept_in));
    for (const auto& file : files) {
      if (std::rename(file.c_str(), (*sweep.kept_in / file.filename()).c_str()) != 0)
        return fail(Error::io(errno));
      ++sweep.kept;
    }
    NORETH_TRY(files::sync_dir(*sweep.kept_in));
    NORETH_TRY(files::sync_dir(spool_dir));
    return sweep;
  }
  // A run that stopped between finishing an operation and removing its copy, or between
  // spooling a file and queuing it, leaves copies that nothing will read again.
  const auto in_use = NORETH_TRY(spool_names_in_use(store));
  std::error_code ec;
  for (const auto& file : files) {
    if (in_use.contains(file.filename().native())) continue;
    if (!fs::remove(file, ec) && ec) return fail(io_error(ec));
    ++sweep.removed;
  }
  return sweep;
}

}  // namespace engine

Engine::Engine(EngineConfig config, std::shared_ptr<DriveApi> api, Store store,
               std::optional<Store> status_reads, std::optional<Store> planning_reads,
               std::optional<Store> query_reads, fs::path space_dir)
    : config_(std::move(config)),
      device_kind_(config_.device_kind),
      store_(std::move(store)),
      status_reads_(std::move(status_reads)),
      api_(std::move(api)),
      events_(256),
      budget_(config_.cache_budget),
      space_dir_(std::move(space_dir)),
      meter_(std::make_shared<Meter>()),
      thumbnails_(std::make_unique<engine::Thumbnails>()) {
  store_.on_queue_published([published = queue_published] { published->notify_all(); });
  if (planning_reads) {
    planning_reads_.reset(new CommittedReads{{}, std::move(*planning_reads)});
  }
  if (query_reads) query_reads_.reset(new CommittedReads{{}, std::move(*query_reads)});
}

Engine::~Engine() {
  std::lock_guard lock(watch_relay->mu);  // waits for a report under way
  watch_relay->engine = nullptr;
}

Result<std::shared_ptr<Engine>> Engine::open(EngineConfig config, std::shared_ptr<DriveApi> api) {
  fs::path state_dir = config.state_dir();
  NORETH_TRY(files::private_dir(state_dir));
  fs::path space_dir = state_dir / files::key({config.space});
  for (const char* sub : {"spool", "cache", "exports", "thumbs"}) {
    NORETH_TRY(files::private_dir(space_dir / sub));
  }
  NORETH_TRY(engine::sweep_exports(space_dir / "exports", std::chrono::seconds(0)));

  auto store = NORETH_TRY(Store::open(config.database_path(), config.account, config.space));
  const auto sweep = NORETH_TRY(engine::sweep_spool(store, space_dir / "spool"));
  if (config.log && sweep.kept > 0) {
    config.log("space " + config.space + ": the state database is new; kept " +
               std::to_string(sweep.kept) + " spool copies it has no operations for in " +
               sweep.kept_in->string());
  } else if (config.log && sweep.removed > 0) {
    config.log("space " + config.space + ": removed " + std::to_string(sweep.removed) +
               " spool copies that no pending operation uses");
  }
  NORETH_TRY(drop_unknown_cache_files(store, space_dir / "cache"));
  NORETH_TRY(store.evict(config.cache_budget, true));

  auto status_reads = NORETH_TRY(store.open_reader());
  auto planning_reads = NORETH_TRY(store.open_reader());
  auto query_reads = NORETH_TRY(store.open_reader());
  std::shared_ptr<Engine> engine(new Engine(std::move(config), std::move(api), std::move(store),
                                            std::move(status_reads), std::move(planning_reads),
                                            std::move(query_reads), std::move(space_dir)));
  NORETH_TRY(engine->migrate_folder_effects());
  NORETH_TRY(engine->refresh_provider_hidden());
  return engine;
}

Result<void> Engine::migrate_folder_effects() {
  if (!config_.folders) return {};
  return config_.folders->migrate(*this);
}

namespace engine {

Result<void> sweep_exports(const fs::path& dir, std::chrono::seconds max_age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(ec));
  auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    bool future = modified > now;
    if (!future && now - modified < max_age) continue;
    if (!S_ISREG(st.st_mode)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  return {};
}

}  // namespace engine

}  // namespace noreth
