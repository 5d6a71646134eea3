// Engine configuration, opening and the clean-up of earlier runs' leftovers.
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <system_error>

#include "agent/core/engine/engine.hpp"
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

}  // namespace

Engine::Engine(EngineConfig config, std::shared_ptr<DriveApi> api, Store store, fs::path space_dir)
    : config_(std::move(config)),
      device_kind_(config_.device_kind),
      store_(std::move(store)),
      api_(std::move(api)),
      events_(256),
      budget_(config_.cache_budget),
      space_dir_(std::move(space_dir)),
      meter_(std::make_shared<Meter>()),
      thumbnails_(std::make_unique<engine::Thumbnails>()) {}

Engine::~Engine() = default;

Result<std::shared_ptr<Engine>> Engine::open(EngineConfig config, std::shared_ptr<DriveApi> api) {
  fs::path state_dir = config.state_dir();
  NORETH_TRY(files::private_dir(state_dir));
  fs::path space_dir = state_dir / files::key({config.space});
  for (const char* sub : {"spool", "cache", "exports", "thumbs"}) {
    NORETH_TRY(files::private_dir(space_dir / sub));
  }
  NORETH_TRY(engine::sweep_exports(space_dir / "exports", std::chrono::seconds(0)));

  auto store = NORETH_TRY(Store::open(config.database_path(), config.account, config.space));
  NORETH_TRY(drop_unknown_cache_files(store, space_dir / "cache"));
  NORETH_TRY(store.evict(config.cache_budget, true));

  std::shared_ptr<Engine> engine(
      new Engine(std::move(config), std::move(api), std::move(store), std::move(space_dir)));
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
